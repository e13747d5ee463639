// The plain POSIX branch of the system seam: what a system without the Linux
// or macOS calls has, each of those calls answered as "not here" so that the
// caller takes its plain road. A Linux build with BANKLIFT_FORCE_POSIX
// compiles this file instead of host_os_linux.cpp, so that the code a Mac
// runs, apart from its few macOS-only calls, runs there too; only the two
// questions POSIX has no call for are put to the Linux kernel.
#include "liftcore/base/host_os.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "liftcore/base/host_os_branch.hpp"

namespace liftcore::host_os {

namespace detail {

bool can_spawn_in_folder() { return false; }
int add_chdir(posix_spawn_file_actions_t*, const char*) { return ENOTSUP; }

int close_others_at_spawn(posix_spawn_file_actions_t* actions, short&) { return close_inheritable_at_spawn(actions); }

ForkedCloses closes_after_fork() { return {inheritable_descriptors(), false}; }

}  // namespace detail

std::string_view branch() { return "posix"; }

// ---- Errors ------------------------------------------------------------------

std::string error_text(int os_error) { return detail::c_library_error_text(os_error); }

// ---- Processes ---------------------------------------------------------------

bool enforces_address_space_limit() { return true; }

#if defined(__linux__)
// POSIX has no such calls; a Linux build forced to the POSIX branch still
// asks the kernel, as the Mac asks its own loader.
std::optional<std::uint64_t> group_memory(pid_t group) { return detail::proc_group_memory(group); }
std::optional<std::filesystem::path> executable_path() { return detail::proc_executable_path(); }
#else
std::optional<std::uint64_t> group_memory(pid_t) { return std::nullopt; }
std::optional<std::filesystem::path> executable_path() { return std::nullopt; }
#endif

int pipe_cloexec(int fds[2]) { return detail::pipe_then_cloexec(fds); }

// ---- Files -------------------------------------------------------------------

ssize_t copy_range(int, int, std::size_t) { return detail::unavailable(ENOSYS); }

int create_clone(int, const char* destination, mode_t mode, bool& cloned) {
  cloned = false;
  return detail::create_new_file(destination, mode);
}

int full_sync(int fd) { return ::fsync(fd); }

void advise_sequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

void start_writeback(int, off_t, off_t) {}

int open_unnamed(const char*, int, mode_t, bool) { return detail::unavailable(EOPNOTSUPP); }

int link_unnamed(int, const char*) { return detail::unavailable(EOPNOTSUPP); }

// Device numbers are all POSIX tells: a bind mount of the same file system
// is not told apart from a plain folder here.
int is_mount_root(int folder_fd, const char* name) { return detail::mount_root_by_device(folder_fd, name); }

int rename_exclusive(const char* from, const char* to) { return detail::rename_without_replacing(from, to); }

struct timespec modified_time(const struct stat& info) { return info.st_mtim; }

struct timespec changed_time(const struct stat& info) { return info.st_ctim; }

}  // namespace liftcore::host_os
