// A race between the checks of a file and the open that reads it, made
// deterministic: a forked child runs the code under test, traced (ptrace) by
// the test, and when the child first asks to open a path the test picked,
// the test exchanges that path with another file (renameat2
// RENAME_EXCHANGE) while the open waits to run. The open then finds the
// other file, exactly as if a hostile process had won the race after every
// look at the path (a stat of any kind, which the run reports). Tracing ends
// there; the child runs on untraced.
//
// Where the system refuses to let a test trace its own child (a Yama
// ptrace scope of 3, a seccomp policy), the run says why and the test skips.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "support/waits.hpp"

namespace banklift_test {

// What a traced run came to.
struct ExchangedRun {
  std::optional<int> status;               // the child's wait status; nothing when it did not end
  std::string exchanged;                   // the path exchanged before its open ran; empty when none was
  bool looked_before = false;              // the child had looked at that path by a stat first
  std::optional<std::string> unavailable;  // why no child could be traced here
};

namespace exchange_detail {

// The exit code of a child that could not ask to be traced.
inline constexpr int TRACE_REFUSED = 121;

enum class PathCall { Other, Look, Open };

// Which calls name a path and where: the stat family looks at it, the open
// family opens it. Numbers the system lacks are left out.
inline PathCall classify(std::uint64_t number, int& argument) {
  switch (number) {
#ifdef SYS_open
    case SYS_open:
      argument = 0;
      return PathCall::Open;
#endif
    case SYS_openat:
#ifdef SYS_openat2
    case SYS_openat2:
#endif
      argument = 1;
      return PathCall::Open;
#ifdef SYS_stat
    case SYS_stat:
#endif
#ifdef SYS_lstat
    case SYS_lstat:
#endif
#if defined(SYS_stat) || defined(SYS_lstat)
      argument = 0;
      return PathCall::Look;
#endif
#ifdef SYS_newfstatat
    case SYS_newfstatat:
#endif
#ifdef SYS_statx
    case SYS_statx:
#endif
      argument = 1;
      return PathCall::Look;
    default:
      return PathCall::Other;
  }
}

// The NUL-terminated text at `address` in the stopped child, word by word;
// nothing when it cannot be read or is longer than any path.
inline std::optional<std::string> child_text(pid_t child, std::uint64_t address) {
  std::string text;
  const std::uint64_t start = address & ~std::uint64_t{sizeof(long) - 1};
  for (std::uint64_t at = start; text.size() < 8192; at += sizeof(long)) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, child, reinterpret_cast<void*>(at), nullptr);
    if (errno != 0) return std::nullopt;
    char bytes[sizeof(long)];
    std::memcpy(bytes, &word, sizeof word);
    for (std::size_t i = at < address ? address - at : 0; i < sizeof word; ++i) {
      if (bytes[i] == '\0') return text;
      text.push_back(bytes[i]);
    }
  }
  return std::nullopt;
}

}  // namespace exchange_detail

// Runs `body` (an int() callable: the child's exit code) in a traced child;
// at the child's first open of a path for which `matches` (a bool(const
// std::string&) callable, given the path as the child passes it) holds,
// that path and `replacement` (on the same file system) are exchanged
// before the open runs. The child ends within WAIT_BOUND.
template <class Matches, class Body>
ExchangedRun run_exchanging_at_open(Matches matches, const std::filesystem::path& replacement, Body body) {
  using namespace exchange_detail;
  ExchangedRun run;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    run.unavailable = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(TRACE_REFUSED);
    // A child that hangs ends itself; the signal reaches it through the tracer.
    ::alarm(static_cast<unsigned>(WAIT_BOUND.count()));
    ::raise(SIGSTOP);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) {
    run.unavailable = std::string("waitpid: ") + std::strerror(errno);
    return run;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == TRACE_REFUSED) {
    run.unavailable = "this system does not let a test trace its own child";
    return run;
  }
  if (!WIFSTOPPED(status) ||
      ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    ::kill(child, SIGKILL);
    (void)reap_child(child);
    run.unavailable = "the traced child did not stop for its tracer";
    return run;
  }
  std::set<std::string> looked;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, deliver) != 0) break;
    deliver = 0;
    if (::waitpid(child, &status, 0) != child) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      run.status = status;
      return run;
    }
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // the child's own signal, passed on
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY) {
      continue;
    }
    int argument = 0;
    const PathCall call = classify(info.entry.nr, argument);
    if (call == PathCall::Other) continue;
    const auto named = child_text(child, info.entry.args[argument]);
    if (!named || !matches(*named)) continue;
    if (call == PathCall::Look) {
      looked.insert(*named);
      continue;
    }
    if (::renameat2(AT_FDCWD, named->c_str(), AT_FDCWD, replacement.c_str(), RENAME_EXCHANGE) == 0) {
      run.exchanged = *named;
      run.looked_before = looked.contains(*named);
    }
    ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
    break;
  }
  run.status = reap_child(child);
  return run;
}

}  // namespace banklift_test
