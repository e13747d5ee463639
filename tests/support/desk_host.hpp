// Recording doubles of the window around the desktop command table, and a
// way to call a command and wait for its one answer. For the liftdesk tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/liftdesk/app.hpp"
#include "desktop/liftdesk/commands.hpp"

namespace banklift_test {

class RecordingHost : public liftdesk::Host {
 public:
  void emit(std::string_view event, const liftdesk::Json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  void exit(int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    exits_.push_back(code);
  }
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }

  std::vector<std::pair<std::string, liftdesk::Json>> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int> exits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exits_;
  }
  std::optional<std::filesystem::path> resource_dir_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, liftdesk::Json>> events_;
  std::vector<int> exits_;
};

// Records every target; answers with `failure` when one is set.
struct RecordingOpener {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> targets = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::optional<std::string>> failure = std::make_shared<std::optional<std::string>>();

  liftdesk::Opener opener() const {
    return [m = mutex, t = targets, f = failure](const std::string& target) -> std::expected<void, std::string> {
      std::lock_guard<std::mutex> lock(*m);
      t->push_back(target);
      if (*f) return std::unexpected(**f);
      return {};
    };
  }
  std::vector<std::string> opened() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return *targets;
  }
};

// A command's one answer, waiting for a long command's task; fails the test
// when the name is unknown or the answer never or twice comes.
inline liftdesk::Reply call_with(const liftdesk::CommandTable& table, liftdesk::App& app, std::string_view name,
                                 const liftdesk::Json& args) {
  std::mutex mutex;
  std::vector<liftdesk::Reply> replies;
  const bool known = liftdesk::invoke_handler_with(table, app, name, args, [&](liftdesk::Reply reply) {
    std::lock_guard<std::mutex> lock(mutex);
    replies.push_back(std::move(reply));
  });
  app.wait_idle();
  std::lock_guard<std::mutex> lock(mutex);
  if (!known) return std::unexpected("<not in the table>");
  EXPECT_EQ(replies.size(), 1u) << name;
  if (replies.empty()) return std::unexpected("<no answer>");
  return replies.front();
}

inline liftdesk::Reply call(liftdesk::App& app, std::string_view name, const liftdesk::Json& args) {
  return call_with(liftdesk::command_table(), app, name, args);
}

}  // namespace banklift_test
