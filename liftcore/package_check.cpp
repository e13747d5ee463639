#include "liftcore/package_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "liftcore/util.hpp"

namespace liftcore::package_check {
namespace {

// Creates or replaces the log file; a link planted in its place is not followed.
Status write_log(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(Error::last_io());
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error error = Error::last_io();
      ::close(fd);
      return fail(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(Error::last_io());
  return {};
}

}  // namespace

std::string log_file_name(std::uint32_t number, std::string_view label) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03u", number);
  return std::string(digits) + "-" + std::string(label) + ".txt";
}

Result<std::string> Runs::run(const std::vector<std::string>& argv, std::string_view label) {
  count += 1;
  const std::filesystem::path log = log_dir / log_file_name(count, label);
  auto output = runner.run(argv, STEP_TIMEOUT);
  if (!output) return fail(output.error());

  const std::string stdout_text = util::lossy_utf8(output->stdout_bytes);
  if (auto written = write_log(log, stdout_text + util::lossy_utf8(output->stderr_bytes)); !written) {
    return fail(written.error());
  }
  const std::string log_text = util::path_string(log);
  if (output->timed_out) {
    return fail_message(std::string(label) + ": package check timed out. Log: " + log_text);
  }
  if (output->code != 0) {
    return fail_message(std::string(label) + ": package check failed. Log: " + log_text);
  }
  return stdout_text;
}

}  // namespace liftcore::package_check
