// The Linux branch of the system seam: the kernel's own calls where Linux
// has them (pipe2, copy_file_range, FICLONE, sync_file_range, O_TMPFILE,
// renameat2, statx) and the C library's newer spawn actions. A Linux build with
// BANKLIFT_FORCE_POSIX compiles host_os_posix.cpp instead.
#include "liftcore/base/host_os.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "liftcore/base/host_os_branch.hpp"

namespace liftcore::host_os {

namespace detail {

// The GNU C library has a spawn action that changes folder from 2.29, and
// one that closes every descriptor from a number up from 2.34; other C
// libraries take the plain roads.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
bool can_spawn_in_folder() { return true; }
int add_chdir(posix_spawn_file_actions_t* actions, const char* folder) {
  return posix_spawn_file_actions_addchdir_np(actions, folder);
}
#else
bool can_spawn_in_folder() { return false; }
int add_chdir(posix_spawn_file_actions_t*, const char*) { return ENOTSUP; }
#endif

int close_others_at_spawn(posix_spawn_file_actions_t* actions, short&) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  return close_inheritable_at_spawn(actions);
#endif
}

ForkedCloses closes_after_fork() { return {inheritable_descriptors(), false}; }

}  // namespace detail

std::string_view branch() { return "linux"; }

// ---- Errors ------------------------------------------------------------------

std::string error_text(int os_error) { return detail::c_library_error_text(os_error); }

// ---- Processes ---------------------------------------------------------------

bool enforces_address_space_limit() { return true; }

std::optional<std::uint64_t> group_memory(pid_t group) { return detail::proc_group_memory(group); }

int pipe_cloexec(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

std::optional<std::filesystem::path> executable_path() { return detail::proc_executable_path(); }

// ---- Files -------------------------------------------------------------------

ssize_t copy_range(int in, int out, std::size_t size) { return ::copy_file_range(in, nullptr, out, nullptr, size, 0); }

int create_clone(int source_fd, const char* destination, mode_t mode, bool& cloned) {
  cloned = false;
  const int fd = detail::create_new_file(destination, mode);
  if (fd >= 0) cloned = ::ioctl(fd, FICLONE, source_fd) == 0;
  return fd;
}

int full_sync(int fd) { return ::fsync(fd); }

void advise_sequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

void start_writeback(int fd, off_t offset, off_t length) {
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int open_unnamed(const char* folder, int access, mode_t mode, bool linkable) {
  const int fd = ::open(folder, O_TMPFILE | access | O_CLOEXEC | (linkable ? 0 : O_EXCL), mode);
  // A file system without such files answers one of these.
  if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
  return fd;
}

int link_unnamed(int fd, const char* path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

int is_mount_root(int folder_fd, const char* name) {
  struct statx entry {};
  if (::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &entry) != 0) {
    return errno == ENOSYS ? detail::mount_root_by_device(folder_fd, name) : -1;
  }
  if (!S_ISDIR(entry.stx_mode)) return 0;
  if ((entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
  }
  struct statx folder {};
  if ((entry.stx_mask & STATX_MNT_ID) != 0 &&
      ::statx(folder_fd, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, STATX_MNT_ID, &folder) == 0 &&
      (folder.stx_mask & STATX_MNT_ID) != 0) {
    return entry.stx_mnt_id != folder.stx_mnt_id ? 1 : 0;
  }
  // A kernel that tells neither (before 5.8): only the device numbers are left.
  return detail::mount_root_by_device(folder_fd, name);
}

int rename_exclusive(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // File systems without the flag answer EINVAL.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  return detail::rename_without_replacing(from, to);
}

struct timespec modified_time(const struct stat& info) { return info.st_mtim; }

struct timespec changed_time(const struct stat& info) { return info.st_ctim; }

}  // namespace liftcore::host_os
