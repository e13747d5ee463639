#include "desktop/liftdesk/app.hpp"

#include <thread>
#include <utility>

#include "desktop/liftdesk/opener.hpp"

namespace liftdesk {

App::App(AppState& state, Host& host) : App(state, host, open_with_system) {}

App::App(AppState& state, Host& host, Opener opener) : state_(state), host_(host), opener_(std::move(opener)) {}

App::~App() { wait_idle(); }

void App::spawn(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    ++running_;
  }
  // Detached: the count, not the thread, tells when the task is done. The
  // task touches nothing of the App after its last decrement.
  std::thread([this, work = std::move(work)]() mutable {
    work();
    work = nullptr;
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    --running_;
    tasks_done_.notify_all();
  }).detach();
}

void App::wait_idle() {
  std::unique_lock<std::mutex> lock(tasks_mutex_);
  tasks_done_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace liftdesk
