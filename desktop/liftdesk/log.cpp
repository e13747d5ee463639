#include "desktop/liftdesk/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace liftdesk {

std::string log_time_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

void log_line(const std::optional<std::string>& smoke_report, std::string_view line) {
  log_line_at(smoke_report, line, std::chrono::system_clock::now());
}

void log_line_at(const std::optional<std::string>& smoke_report, std::string_view line,
                 std::chrono::system_clock::time_point when) {
  const std::string text = std::string(line) + "\n";
  // One write per line, so lines of threads logging at once stay whole.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  if (!smoke_report) return;

  const std::string path = *smoke_report + ".log";
  // O_NONBLOCK: a FIFO in the log's place fails at once instead of hanging
  // the caller; anything but a regular file is passed over.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const std::string stamped = log_time_stamp(when) + " " + text;
    [[maybe_unused]] const auto appended = ::write(fd, stamped.data(), stamped.size());
  }
  ::close(fd);
}

void emit_progress(App& app, std::string_view phase) {
  Json payload = Json::object();
  payload["phase"] = std::string(phase);
  app.host().emit("progress", payload);
}

void emit_batch_step(App& app, const Json& step) { app.host().emit("batch_step", step); }

}  // namespace liftdesk
