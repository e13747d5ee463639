// The desktop command table in-process, as the window drives it: a recording
// host in place of the window, a recording opener, and calls that wait for
// their one answer (long commands answer from their own thread).
#pragma once

#include <expected>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/liftdesk/app.hpp"
#include "desktop/liftdesk/app_state.hpp"
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/host.hpp"

namespace banklift_test {

// Keeps every event sent, from any thread.
class RecordingHost : public liftdesk::Host {
 public:
  void emit(std::string_view event, const liftdesk::Json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  void exit(int code) override { exit_code_ = code; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }

  std::vector<std::pair<std::string, liftdesk::Json>> take_events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }
  std::optional<int> exit_code_;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, liftdesk::Json>> events_;
};

// One application as the window holds it, with the targets it was asked to open.
struct DeskApp {
  liftdesk::AppState state = liftdesk::AppState(std::nullopt, std::nullopt);
  RecordingHost host;
  std::vector<std::string> opened;
  std::mutex opened_mutex;
  liftdesk::App app{state, host, [this](const std::string& target) -> std::expected<void, std::string> {
                      std::lock_guard<std::mutex> lock(opened_mutex);
                      opened.push_back(target);
                      return {};
                    }};

  // The answer of one call through the program's table; an unknown name
  // gives the shell's rejection.
  liftdesk::Reply call(std::string_view name, const liftdesk::Json& arguments = liftdesk::Json::object()) {
    std::promise<liftdesk::Reply> answer;
    std::future<liftdesk::Reply> future = answer.get_future();
    if (!liftdesk::invoke_handler(app, name, arguments,
                                  [&answer](liftdesk::Reply reply) { answer.set_value(std::move(reply)); })) {
      return std::unexpected(liftdesk::unknown_command_text(name));
    }
    return future.get();
  }
};

}  // namespace banklift_test
