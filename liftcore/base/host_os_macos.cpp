// The macOS branch of the system seam: the Mac's own calls (the close-on-exec
// spawn flag, the process list and footprint of libproc, the loader's path
// of the program, clonefile, F_FULLFSYNC, renamex_np), the rest answered as
// "not here" as in the plain POSIX branch. Written from the documented macOS
// calls for Apple's compiler, and compiled only on a Mac: Linux builds, and
// the tests they run, never see this file (CMakeLists.txt).
#include "liftcore/base/host_os.hpp"

#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <spawn.h>
#include <sys/attr.h>
#include <sys/clonefile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "liftcore/base/host_os_branch.hpp"

namespace liftcore::host_os {

namespace detail {

bool can_spawn_in_folder() {
  if (__builtin_available(macOS 10.15, *)) return true;
  return false;
}

int add_chdir(posix_spawn_file_actions_t* actions, const char* folder) {
  if (__builtin_available(macOS 10.15, *)) return posix_spawn_file_actions_addchdir_np(actions, folder);
  return ENOTSUP;
}

int close_others_at_spawn(posix_spawn_file_actions_t*, short& flags) {
  // Only the descriptors the start sets up reach the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

ForkedCloses closes_after_fork() {
  // Every descriptor not set up here is closed at exec: macOS has no
  // close-from action, and a listing is not async-signal-safe.
  return {{}, true};
}

}  // namespace detail

std::string_view branch() { return "macos"; }

// ---- Errors ------------------------------------------------------------------

std::string error_text(int os_error) {
  char buffer[256] = {};
  // The XSI form: the text is always in the buffer.
  if (::strerror_r(os_error, buffer, sizeof buffer) != 0 && buffer[0] == '\0') {
    return "Unknown error: " + std::to_string(os_error);
  }
  return buffer;
}

// ---- Processes ---------------------------------------------------------------

bool enforces_address_space_limit() { return false; }

std::optional<std::uint64_t> group_memory(pid_t group) {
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
}

int pipe_cloexec(int fds[2]) { return detail::pipe_then_cloexec(fds); }

std::optional<std::filesystem::path> executable_path() {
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
}

// ---- Files -------------------------------------------------------------------

ssize_t copy_range(int, int, std::size_t) { return detail::unavailable(ENOSYS); }

int create_clone(int source_fd, const char* destination, mode_t mode, bool& cloned) {
  cloned = false;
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
  return detail::create_new_file(destination, mode);
}

int full_sync(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Some file systems (network shares, FAT) do not know the full flush.
  if (errno != ENOTSUP && errno != EINVAL) return -1;
  return ::fsync(fd);
}

void advise_sequential(int) {}

void start_writeback(int, off_t, off_t) {}

int open_unnamed(const char*, int, mode_t, bool) { return detail::unavailable(EOPNOTSUPP); }

int link_unnamed(int, const char*) { return detail::unavailable(EOPNOTSUPP); }

// macOS has no bind mounts: whatever is mounted lies on a device of its own.
int is_mount_root(int folder_fd, const char* name) { return detail::mount_root_by_device(folder_fd, name); }

int rename_exclusive(const char* from, const char* to) {
  if (::renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP) return -1;
  return detail::rename_without_replacing(from, to);
}

struct timespec modified_time(const struct stat& info) { return info.st_mtimespec; }

struct timespec changed_time(const struct stat& info) { return info.st_ctimespec; }

}  // namespace liftcore::host_os
