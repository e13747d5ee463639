// Bounded waits for tests that wait on a child process, a marker file or a
// flag. What they wait for takes milliseconds when all is well; the bound is
// there so that a fault fails the test with its own message in seconds
// instead of hanging until ctest's limit. It measures nothing.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace banklift_test {

inline constexpr std::chrono::seconds WAIT_BOUND{30};

// Polls `done` every 5 ms until it holds; false when it still does not once
// `bound` has passed.
template <class Condition>
bool wait_until(Condition done, std::chrono::milliseconds bound = WAIT_BOUND) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The state letter of the process from /proc/<pid>/stat ('R', 'S', 'Z', ...),
// or nothing when there is no such process. The name in parentheses may hold
// spaces and parentheses itself, so the state is read after the last ')'.
inline std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// The processes whose command line holds `text` (the FUSE server of a mount
// names its mount point, for one).
inline std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line;
    try {
      std::ifstream in(it->path() / "cmdline", std::ios::binary);
      line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      // The process ended while its command line was read (ESRCH).
      continue;
    }
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// True while the process exists and has not ended: a zombie has ended and
// only waits for its parent to reap it.
inline bool process_running(pid_t pid) {
  const std::optional<char> state = process_state(pid);
  return state && *state != 'Z';
}

// Waits until the process has ended (gone or a zombie). One that still runs
// after `bound` is killed, and the answer is false.
inline bool wait_until_ended(pid_t pid, std::chrono::milliseconds bound = WAIT_BOUND) {
  if (wait_until([pid] { return !process_running(pid); }, bound)) return true;
  ::kill(pid, SIGKILL);
  return false;
}

// Waits until a signal sent to the process is no longer pending there: one
// of its threads has taken it (or the process is gone). Two signals of one
// kind still pending together would arrive as one, so a test that sends a
// signal twice waits for this in between.
inline bool wait_until_delivered(pid_t pid, int signal_number, std::chrono::milliseconds bound = WAIT_BOUND) {
  const unsigned long long bit = 1ULL << (signal_number - 1);
  return wait_until(
      [&] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
          if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
              (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) {
            return false;
          }
        }
        return true;
      },
      bound);
}

// Reaps a child of this process and gives its wait status; with `usage`,
// also what the child used (its peak memory the largest of it and of every
// descendant it reaped). A child still running after `bound` is killed and
// reaped, and the answer is nothing, as it is when `child` is no child of
// this process.
inline std::optional<int> reap_child(pid_t child, std::chrono::milliseconds bound = WAIT_BOUND,
                                     rusage* usage = nullptr) {
  int status = 0;
  pid_t got = 0;
  const auto reaped = [&] {
    got = ::wait4(child, &status, WNOHANG, usage);
    return got == child || (got < 0 && errno != EINTR);
  };
  bool ended = false;
  // A descriptor of the process turns readable when it ends, so the wait
  // wakes at once rather than at the next poll: the crash matrices reap
  // thousands of short-lived children. Polling where there is none.
#ifdef SYS_pidfd_open
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
#else
  const int process = -1;
#endif
  if (process >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if ((ended = reaped())) break;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd readable{process, POLLIN, 0};
      (void)::poll(&readable, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    }
    ::close(process);
  } else {
    ended = wait_until(reaped, bound);
  }
  if (ended) return got == child ? std::optional<int>(status) : std::nullopt;
  ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// What a wait on a running child for a condition came to.
enum class ChildWait { Reached, Ended, TimedOut };

// Polls `done` every 5 ms while the child runs, until it holds (Reached).
// Ended: the child ended first and is reaped. TimedOut: `bound` passed
// first; the child is then killed and reaped.
template <class Condition>
ChildWait wait_on_child(pid_t child, Condition done, std::chrono::milliseconds bound = WAIT_BOUND) {
  bool ended = false;
  const bool stopped = wait_until(
      [&] {
        int status = 0;
        ended = ::waitpid(child, &status, WNOHANG) == child;
        return ended || done();
      },
      bound);
  if (ended) return ChildWait::Ended;
  if (stopped) return ChildWait::Reached;
  ::kill(child, SIGKILL);
  (void)reap_child(child);
  return ChildWait::TimedOut;
}

// Runs `body` in a forked child that ends with _exit(body()), never
// returning into the test, and reaps it as reap_child does: its wait status,
// or nothing when it still ran after `bound` (then killed) or could not be
// started.
template <class Body>
std::optional<int> run_in_child(Body body, std::chrono::milliseconds bound = WAIT_BOUND) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) ::_exit(body());
  return reap_child(child, bound);
}

}  // namespace banklift_test
