// The application handle that commands receive: the application state, the
// window's host interface, the opener, and the runner of long commands.
//
// Threads: `state`, `host` and `open` may be used from any thread (the host
// and the opener must allow that). `spawn` starts each task on a thread of
// its own, so several long commands run at once and answer in the order
// they finish. The destructor waits for every running task; a shell that
// must not wait for a long task at exit keeps its App alive and ends the
// process instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "desktop/liftdesk/app_state.hpp"
#include "desktop/liftdesk/host.hpp"

namespace liftdesk {

class App {
 public:
  // The opener defaults to `open_with_system` (opener.hpp).
  App(AppState& state, Host& host);
  App(AppState& state, Host& host, Opener opener);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppState& state() { return state_; }
  Host& host() { return host_; }
  // Opens an address or a path with the configured opener.
  std::expected<void, std::string> open(const std::string& target) const { return opener_(target); }

  // Runs the work on a new thread and returns at once. The work must not
  // let an exception escape (invoke_handler wraps every task in its panic
  // boundary).
  void spawn(std::function<void()> work);
  // Blocks until no spawned task is running.
  void wait_idle();

 private:
  AppState& state_;
  Host& host_;
  Opener opener_;
  std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  std::size_t running_ = 0;
};

}  // namespace liftdesk
