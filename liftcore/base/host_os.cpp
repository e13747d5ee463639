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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

// Exactly one branch: macOS, Linux (unless forced to the POSIX one), or POSIX.
#if defined(__APPLE__)
#define BANKLIFT_HOST_MACOS 1
#elif defined(__linux__) && !defined(BANKLIFT_FORCE_POSIX)
#define BANKLIFT_HOST_LINUX 1
#else
#define BANKLIFT_HOST_POSIX 1
#endif

#if BANKLIFT_HOST_MACOS
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/attr.h>
#include <sys/clonefile.h>
#endif
#if BANKLIFT_HOST_LINUX
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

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

#if !BANKLIFT_HOST_MACOS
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
#endif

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

// The start for a child that needs what posix_spawn cannot give (a folder of
// its own where it cannot change folder, an address-space limit): fork, then
// only async-signal-safe calls before exec (setrlimit is one system call).
// A failure in the child reaches the parent through a close-on-exec pipe
// (end of file there means exec succeeded).
int fork_exec(const SpawnRequest& request, bool limit_memory, pid_t& pid) {
  rlimit memory_limit{};
  if (limit_memory) {
    if (const int err = address_space_for(request.address_space_limit, memory_limit); err != 0) return err;
  }
#if BANKLIFT_HOST_MACOS
  // Every descriptor not set up here is closed at exec: macOS has no
  // close-from action, and a listing is not async-signal-safe.
  const std::vector<int> inherited;
  const bool close_all_above = true;
#else
  const std::vector<int> inherited = inheritable_descriptors();
  const bool close_all_above = false;
#endif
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
  int open_max = 0;
  if (close_all_above) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    open_max = limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
  }

  // No handler of the parent may run in the child before its signals are
  // back to their defaults.
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::fork();
  if (child == 0) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signal_number = 1; signal_number < SIGNAL_LIMIT; ++signal_number) {
      if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &fallback, nullptr);
    }
    int failure = 0;
    if (::setpgid(0, 0) != 0) failure = errno;
    if (failure == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null < 0) {
        failure = errno;
      } else if (null != 0) {
        if (::dup2(null, 0) < 0) failure = errno;
        ::close(null);
      }
    }
    if (failure == 0 && (::dup2(request.stdout_fd, 1) < 0 || ::dup2(request.stderr_fd, 2) < 0)) failure = errno;
    if (failure == 0 && limit_memory && ::setrlimit(RLIMIT_AS, &memory_limit) != 0) failure = errno;
    if (failure == 0) {
      for (const int fd : inherited) ::close(fd);
      if (close_all_above) {
        for (int fd = 3; fd < open_max; ++fd) {
          if (fd != report[1]) ::close(fd);
        }
      }
      if (request.cwd != nullptr && ::chdir(request.cwd) != 0) failure = errno;
    }
    if (failure == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(request.program, request.argv, request.envp);
      failure = errno;
    }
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

#if !BANKLIFT_HOST_MACOS
#if BANKLIFT_HOST_LINUX && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
constexpr bool HAVE_CLOSEFROM_ACTION = true;
#else
constexpr bool HAVE_CLOSEFROM_ACTION = false;
#endif
#if BANKLIFT_HOST_LINUX && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
constexpr bool HAVE_CHDIR_ACTION = true;
#else
constexpr bool HAVE_CHDIR_ACTION = false;
#endif
#endif

// Whether posix_spawn can start the child in its folder here.
bool can_spawn_in_folder() {
#if BANKLIFT_HOST_MACOS
  if (__builtin_available(macOS 10.15, *)) return true;
  return false;
#else
  return HAVE_CHDIR_ACTION;
#endif
}

int add_chdir([[maybe_unused]] posix_spawn_file_actions_t* actions, [[maybe_unused]] const char* folder) {
#if BANKLIFT_HOST_MACOS
  if (__builtin_available(macOS 10.15, *)) return posix_spawn_file_actions_addchdir_np(actions, folder);
  return ENOTSUP;
#elif BANKLIFT_HOST_LINUX && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
  return posix_spawn_file_actions_addchdir_np(actions, folder);
#else
  return ENOTSUP;
#endif
}

#if !BANKLIFT_HOST_MACOS && defined(__linux__)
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
#endif

}  // namespace

std::string_view branch() {
#if BANKLIFT_HOST_MACOS
  return "macos";
#elif BANKLIFT_HOST_LINUX
  return "linux";
#else
  return "posix";
#endif
}

// ---- Errors ------------------------------------------------------------------

std::string error_text(int os_error) {
  char buffer[256] = {};
#if BANKLIFT_HOST_MACOS
  // The XSI form: the text is always in the buffer.
  if (::strerror_r(os_error, buffer, sizeof buffer) != 0 && buffer[0] == '\0') {
    return "Unknown error: " + std::to_string(os_error);
  }
  return buffer;
#else
  const char* text = described(::strerror_r(os_error, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(os_error);
  return text;
#endif
}

// ---- Processes ---------------------------------------------------------------

int spawn(const SpawnRequest& request, pid_t& pid) {
  // posix_spawn sets no resource limit: a child with one starts by fork.
  const bool limit_memory = request.address_space_limit != 0 && enforces_address_space_limit();
  if (limit_memory || (request.cwd != nullptr && !can_spawn_in_folder())) return fork_exec(request, limit_memory, pid);

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, request.stdout_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, request.stderr_fd, 2);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if BANKLIFT_HOST_MACOS
  // Only the descriptors set up above reach the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif BANKLIFT_HOST_LINUX && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
#if !BANKLIFT_HOST_MACOS
  if (!HAVE_CLOSEFROM_ACTION) {
    for (const int fd : inheritable_descriptors()) {
      if (rc == 0) rc = posix_spawn_file_actions_addclose(&setup.actions, fd);
    }
  }
#endif
  if (rc == 0 && request.cwd != nullptr) rc = add_chdir(&setup.actions, request.cwd);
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

bool enforces_address_space_limit() {
#if BANKLIFT_HOST_MACOS
  return false;
#else
  return true;
#endif
}

std::optional<std::uint64_t> group_memory(pid_t group) {
#if BANKLIFT_HOST_MACOS
  // The kernel lists the group's processes; the list grows until it holds
  // them all (a group of more than 65,536 is measured by its first ones).
  std::vector<pid_t> members(64);
  std::size_t count = 0;
  for (;;) {
    const int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<std::uint32_t>(group), members.data(),
                                      static_cast<int>(members.size() * sizeof(pid_t)));
    if (bytes < 0) return std::nullopt;
    count = static_cast<std::size_t>(bytes) / sizeof(pid_t);
    if (count < members.size() || members.size() >= 65536) break;
    members.resize(members.size() * 2);
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count && i < members.size(); ++i) {
    if (members[i] <= 0) continue;
    rusage_info_v2 usage{};
    // A process that has just ended answers nothing and holds nothing.
    if (::proc_pid_rusage(members[i], RUSAGE_INFO_V2, reinterpret_cast<rusage_info_t*>(&usage)) == 0) {
      total += usage.ri_phys_footprint;
    }
  }
  return total;
#elif defined(__linux__)
  // POSIX has no such call; a Linux build forced to the POSIX branch asks
  // the kernel too. Every process's stat line names its group and its
  // resident pages.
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
#else
  (void)group;
  return std::nullopt;
#endif
}

int pipe_cloexec(int fds[2]) {
#if BANKLIFT_HOST_LINUX
  return ::pipe2(fds, O_CLOEXEC);
#else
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
#endif
}

std::optional<std::filesystem::path> executable_path() {
#if BANKLIFT_HOST_MACOS
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(buffer.find('\0'));
  // The path the program was started by may hold links and "..".
  char* resolved = ::realpath(buffer.c_str(), nullptr);
  if (resolved == nullptr) return std::filesystem::path(buffer);
  std::filesystem::path path(resolved);
  std::free(resolved);
  return path;
#elif defined(__linux__)
  // POSIX has no such call; a Linux build forced to the POSIX branch still
  // asks the kernel, as the Mac asks its own loader.
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
#else
  return std::nullopt;
#endif
}

// ---- Files -------------------------------------------------------------------

ssize_t copy_range([[maybe_unused]] int in, [[maybe_unused]] int out, [[maybe_unused]] std::size_t size) {
#if BANKLIFT_HOST_LINUX
  return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
#else
  errno = ENOSYS;
  return -1;
#endif
}

int create_clone(int source_fd, const char* destination, mode_t mode, bool& cloned) {
  cloned = false;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
#if BANKLIFT_HOST_MACOS
  if (::fclonefileat(source_fd, AT_FDCWD, destination, CLONE_NOFOLLOW) == 0) {
    const int fd = ::open(destination, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      ::unlink(destination);
      errno = err;
      return -1;
    }
    // A clone takes the source's permission bits; the new file has `mode`.
    if (::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(destination);
      errno = err;
      return -1;
    }
    cloned = true;
    return fd;
  }
  if (errno == EEXIST) return -1;
  return ::open(destination, flags, mode);
#elif BANKLIFT_HOST_LINUX
  const int fd = ::open(destination, flags, mode);
  if (fd >= 0) cloned = ::ioctl(fd, FICLONE, source_fd) == 0;
  return fd;
#else
  (void)source_fd;
  return ::open(destination, flags, mode);
#endif
}

int full_sync(int fd) {
#if BANKLIFT_HOST_MACOS
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Some file systems (network shares, FAT) do not know the full flush.
  if (errno != ENOTSUP && errno != EINVAL) return -1;
#endif
  return ::fsync(fd);
}

void advise_sequential([[maybe_unused]] int fd) {
#if BANKLIFT_HOST_LINUX || BANKLIFT_HOST_POSIX
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void start_writeback([[maybe_unused]] int fd, [[maybe_unused]] off_t offset, [[maybe_unused]] off_t length) {
#if BANKLIFT_HOST_LINUX
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#endif
}

int open_unnamed([[maybe_unused]] const char* folder, [[maybe_unused]] int access, [[maybe_unused]] mode_t mode,
                 [[maybe_unused]] bool linkable) {
#if BANKLIFT_HOST_LINUX
  const int fd = ::open(folder, O_TMPFILE | access | O_CLOEXEC | (linkable ? 0 : O_EXCL), mode);
  // A file system without such files answers one of these.
  if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
  return fd;
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int link_unnamed([[maybe_unused]] int fd, [[maybe_unused]] const char* path) {
#if BANKLIFT_HOST_LINUX
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW);
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

namespace {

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

}  // namespace

int rename_exclusive(const char* from, const char* to) {
#if BANKLIFT_HOST_MACOS
  if (::renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP) return -1;
#elif BANKLIFT_HOST_LINUX && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // File systems without the flag answer EINVAL.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  return rename_without_replacing(from, to);
}

struct timespec modified_time(const struct stat& info) {
#if BANKLIFT_HOST_MACOS
  return info.st_mtimespec;
#else
  return info.st_mtim;
#endif
}

struct timespec changed_time(const struct stat& info) {
#if BANKLIFT_HOST_MACOS
  return info.st_ctimespec;
#else
  return info.st_ctim;
#endif
}

}  // namespace liftcore::host_os
