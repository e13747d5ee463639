// The parts of the system seam that every branch shares: starting a child by
// posix_spawn or by fork (by vfork when memory is too short for either), and
// the plain calls that more than one branch builds on. The branch itself
// (host_os_linux.cpp, host_os_macos.cpp or host_os_posix.cpp) is one file,
// chosen in CMakeLists.txt.
#include "liftcore/base/host_os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "liftcore/base/host_os_branch.hpp"

namespace liftcore::host_os {

namespace {

// Whichever strerror_r the C library declares: the XSI one gives an int, the
// GNU one may return a static text instead of filling the buffer.
[[maybe_unused]] const char* described(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* described(const char* text, const char*) { return text; }

// Every signal a process can handle; the rest of the numbers fail harmlessly.
#ifdef NSIG
constexpr int SIGNAL_LIMIT = NSIG;
#else
constexpr int SIGNAL_LIMIT = 65;
#endif

struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// A close-on-exec descriptor above the standard streams (so that the child's
// stream set-up can never overwrite it).
int above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// The address-space limit of a child: the bound asked for, never above the
// limits the caller already has (an unprivileged process cannot raise them).
int address_space_for(std::uint64_t bound, rlimit& limit) {
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return errno;
  const rlim_t wanted = bound < static_cast<std::uint64_t>(RLIM_INFINITY) ? static_cast<rlim_t>(bound) : RLIM_INFINITY;
  if (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max) limit.rlim_max = wanted;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_max < limit.rlim_cur) limit.rlim_cur = limit.rlim_max;
  return 0;
}

// What a child does between its start and its exec, the same whichever way
// it was started: only async-signal-safe calls (setrlimit is one system
// call). Gives the errno value of what failed; on success it never returns.
struct ChildPlan {
  const SpawnRequest* request = nullptr;
  bool limit_memory = false;
  rlimit memory_limit{};
  // Descriptors to close (listed by the parent before the start), or every
  // one above the standard streams below `open_max` but `keep`.
  const std::vector<int>* inherited = nullptr;
  bool close_all_above = false;
  int open_max = 0;
  int keep = -1;
};

int become_program(const ChildPlan& plan) {
  const SpawnRequest& request = *plan.request;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int signal_number = 1; signal_number < SIGNAL_LIMIT; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &fallback, nullptr);
  }
  if (::setpgid(0, 0) != 0) return errno;
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) return errno;
  if (null != 0) {
    if (::dup2(null, 0) < 0) return errno;
    ::close(null);
  }
  if (::dup2(request.stdout_fd, 1) < 0 || ::dup2(request.stderr_fd, 2) < 0) return errno;
  if (plan.limit_memory && ::setrlimit(RLIMIT_AS, &plan.memory_limit) != 0) return errno;
  if (plan.inherited != nullptr) {
    for (const int fd : *plan.inherited) ::close(fd);
  }
  if (plan.close_all_above) {
    for (int fd = 3; fd < plan.open_max; ++fd) {
      if (fd != plan.keep) ::close(fd);
    }
  }
  if (request.cwd != nullptr && ::chdir(request.cwd) != 0) return errno;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(request.program, request.argv, request.envp);
  return errno;
}

// The descriptors a child may close, however many the limit allows (a huge
// limit is capped: every start would be slow).
int open_max() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  return limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
}

// The start for a child that needs what posix_spawn cannot give (a folder of
// its own where it cannot change folder, an address-space limit): fork, then
// become_program. A failure in the child reaches the parent through a
// close-on-exec pipe (end of file there means exec succeeded).
int fork_exec(const SpawnRequest& request, bool limit_memory, pid_t& pid) {
  ChildPlan plan;
  plan.request = &request;
  plan.limit_memory = limit_memory;
  if (limit_memory) {
    if (const int err = address_space_for(request.address_space_limit, plan.memory_limit); err != 0) return err;
  }
  const detail::ForkedCloses closes = detail::closes_after_fork();
  plan.inherited = &closes.descriptors;
  plan.close_all_above = closes.all_above;
  int report[2];
  if (pipe_cloexec(report) != 0) return errno;
  report[0] = above_standard(report[0]);
  report[1] = above_standard(report[1]);
  if (report[0] < 0 || report[1] < 0) {
    const int err = errno;
    if (report[0] >= 0) ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
    return err;
  }
  if (plan.close_all_above) plan.open_max = open_max();
  plan.keep = report[1];

  // No handler of the parent may run in the child before its signals are
  // back to their defaults.
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::fork();
  if (child == 0) {
    const int failure = become_program(plan);
    while (::write(report[1], &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_error;
  }
  // Also from this side, so the group exists whichever process runs first;
  // after the child's exec this fails harmlessly.
  ::setpgid(child, child);
  int failure = 0;
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == sizeof failure) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return failure != 0 ? failure : ECHILD;
  }
  pid = child;
  return 0;
}

// The start for when memory is too short for the other two: posix_spawn
// maps a stack of its own for the child, which a run at its address-space
// limit may not get, and fork copies the caller's page tables and commits
// its writable memory once more, which a system short of memory may refuse
// (a detach must still start then). vfork maps and copies nothing: the child
// borrows the caller's memory, on the caller's stack, until its exec, while
// the caller waits. It makes only system calls there, closes every
// descriptor above the standard streams (listing them would allocate), and
// leaves a failure in the memory it shares with the caller.
int start_sharing_memory(const SpawnRequest& request, bool limit_memory, pid_t& pid) {
  ChildPlan plan;
  plan.request = &request;
  plan.limit_memory = limit_memory;
  if (limit_memory) {
    if (const int err = address_space_for(request.address_space_limit, plan.memory_limit); err != 0) return err;
  }
  plan.close_all_above = true;
  plan.open_max = open_max();
  volatile int failure = 0;
  // A handler of the caller would run in the child on the caller's memory.
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::vfork();
  if (child == 0) {
    failure = become_program(plan);
    ::_exit(127);
  }
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return start_error;
  if (failure != 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return failure;
  }
  pid = child;
  return 0;
}

// The ordinary start: one call that sets the child up as asked.
int spawn_process(const SpawnRequest& request, pid_t& pid) {
  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, request.stdout_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, request.stderr_fd, 2);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = detail::close_others_at_spawn(&setup.actions, flags);
  if (rc == 0 && request.cwd != nullptr) rc = detail::add_chdir(&setup.actions, request.cwd);
  if (rc != 0) return rc;

  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  rc = posix_spawnattr_setflags(&setup.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
  if (rc != 0) return rc;
  // posix_spawn reports a failed exec through its return value.
  return ::posix_spawn(&pid, request.program, &setup.actions, &setup.attr, request.argv, request.envp);
}

}  // namespace

// ---- Processes ---------------------------------------------------------------

int spawn(const SpawnRequest& request, pid_t& pid) {
  // posix_spawn sets no resource limit: a child with one starts by fork.
  const bool limit_memory = request.address_space_limit != 0 && enforces_address_space_limit();
  const int rc = limit_memory || (request.cwd != nullptr && !detail::can_spawn_in_folder())
                     ? fork_exec(request, limit_memory, pid)
                     : spawn_process(request, pid);
  if (rc == ENOMEM || rc == EAGAIN) return start_sharing_memory(request, limit_memory, pid);
  return rc;
}

namespace detail {

// Descriptors above 2 that a child would inherit (no close-on-exec): another
// library may have opened them so. Read from /dev/fd where the system has it,
// else probed up to the descriptor limit (capped: a huge limit would make
// every start slow).
std::vector<int> inheritable_descriptors() {
  std::vector<int> found;
  const auto consider = [&found](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
  };
  if (DIR* listing = ::opendir("/dev/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
      consider(static_cast<int>(fd));
    }
    ::closedir(listing);
    return found;
  }
  rlimit limit{};
  rlim_t highest = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < highest) {
    highest = limit.rlim_cur;
  }
  for (rlim_t fd = 3; fd < highest; ++fd) consider(static_cast<int>(fd));
  return found;
}

int close_inheritable_at_spawn(posix_spawn_file_actions_t* actions) {
  // The file actions refuse a descriptor at or above the current limit (one
  // inherited before the limit was lowered) with EBADF, which would stop
  // every start: such a one is kept from the child by close-on-exec instead.
  const int limit = ::getdtablesize();
  int rc = 0;
  for (const int fd : inheritable_descriptors()) {
    if (rc != 0) break;
    if (fd >= limit) {
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) rc = errno;
    } else {
      rc = posix_spawn_file_actions_addclose(actions, fd);
    }
  }
  return rc;
}

std::string c_library_error_text(int os_error) {
  char buffer[256] = {};
  const char* text = described(::strerror_r(os_error, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(os_error);
  return text;
}

int pipe_then_cloexec(int fds[2]) {
  // Children of the runner never inherit these either way (every start
  // closes what it does not set up); the flag covers other starters.
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = err;
      return -1;
    }
  }
  return 0;
}

int create_new_file(const char* destination, mode_t mode) {
  return ::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

int mount_root_by_device(int folder_fd, const char* name) {
  struct stat entry {};
  struct stat folder {};
  if (::fstatat(folder_fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(folder_fd, &folder) != 0) return -1;
  return S_ISDIR(entry.st_mode) && entry.st_dev != folder.st_dev ? 1 : 0;
}

// The exclusive rename from plain calls: link refuses an existing name for a
// file; a folder goes over an empty folder made for it, and rename refuses
// one that someone filled in between.
int rename_without_replacing(const char* from, const char* to) {
  struct stat info {};
  if (::lstat(from, &info) != 0) return -1;
  if (!S_ISDIR(info.st_mode)) {
    if (::link(from, to) != 0) return -1;
    if (::unlink(from) != 0) {
      const int err = errno;
      ::unlink(to);
      errno = err;
      return -1;
    }
    return 0;
  }
  if (::mkdir(to, 0700) != 0) return -1;
  if (::rename(from, to) != 0) {
    const int err = errno;
    ::rmdir(to);  // only if it is still the empty placeholder
    errno = err;
    return -1;
  }
  return 0;
}

#if defined(__linux__)
namespace {

// The resident pages of a process when it belongs to the group: from its
// stat line, whose name in parentheses may hold anything, so the fields are
// read after the last ")" (state, parent, group, ..., resident pages 22nd).
std::optional<std::uint64_t> resident_in_group(pid_t process, pid_t group) {
  const std::string path = "/proc/" + std::to_string(process) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char line[1024];
  const ssize_t got = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  line[got] = '\0';
  const char* fields = std::strrchr(line, ')');
  if (fields == nullptr) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const char* at = fields + 1; *at != '\0' && numbers.size() < 22;) {
    while (*at == ' ') ++at;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(at, &end, 10);
    numbers.push_back(end == at ? 0 : value);  // the state letter reads as 0
    at = end == at ? std::strchr(at, ' ') : end;
    if (at == nullptr) break;
  }
  if (numbers.size() < 22 || numbers[2] != static_cast<std::uint64_t>(group)) return std::nullopt;
  return numbers[21];
}

}  // namespace

// Every process's stat line names its group and its resident pages.
std::optional<std::uint64_t> proc_group_memory(pid_t group) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(processes)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || id <= 0) continue;
    if (const auto resident = resident_in_group(static_cast<pid_t>(id), group)) {
      total += *resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
    }
  }
  ::closedir(processes);
  return total;
}

std::optional<std::filesystem::path> proc_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}
#endif

}  // namespace detail

}  // namespace liftcore::host_os
