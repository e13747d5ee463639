// The one seam for calls that differ between the systems the core runs on:
// spawning a child (and bounding its memory), close-on-exec pipes, kernel
// copies and clones, the full flush to disk, files without a name, the
// exclusive rename, the program's own path, stat time fields and error
// texts, and whether a folder is where something is mounted. Each function
// has a Linux branch, a macOS branch and a plain POSIX
// branch, each branch a source file of its own of which the build compiles
// one (liftcore/base/README.md); a build option (BANKLIFT_FORCE_POSIX) makes
// a Linux build take the POSIX branch, so that the code a Mac runs, apart
// from its few macOS-only calls, runs here too.
//
// The functions keep the system-call style (a result or -1 with errno, or an
// errno value where stated), hold no state and are callable from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace liftcore::host_os {

// "linux", "macos" or "posix": the branch this build takes.
std::string_view branch();

// ---- Errors ------------------------------------------------------------------

// The system's description of an error number ("No such file or directory").
std::string error_text(int os_error);

// ---- Processes ---------------------------------------------------------------

// One child to start. Arrays end with a null pointer; `program` holds a "/".
struct SpawnRequest {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: the caller's folder
  int stdout_fd = -1;         // both above 2
  int stderr_fd = -1;
  // The most address space the child may take, in bytes (0: no bound): set
  // in the child before the program runs, and never above a limit the
  // caller already has. Only where the system enforces such a limit
  // (enforces_address_space_limit); elsewhere the caller watches the
  // child's memory instead (group_memory).
  std::uint64_t address_space_limit = 0;
};

// Starts the program in a process group of its own, with standard input from
// the null device, the two outputs on the given descriptors, no other
// descriptor (close-on-exec or not), default signal handling, no blocked
// signal, and within its address-space limit where one is asked for and
// enforced. Returns 0 and the child's id, or the errno value of what failed
// (a missing folder or a program that cannot be executed included). A start
// that memory is too short for (ENOMEM, EAGAIN) is made once more in a way
// that maps and copies nothing (vfork), so that a clean-up still starts its
// tool at the run's address-space limit.
int spawn(const SpawnRequest& request, pid_t& pid);

// Whether the system enforces an address-space limit set on a process
// (RLIMIT_AS): Linux and plain POSIX do; macOS accepts one and ignores it.
bool enforces_address_space_limit();

// The memory that the processes of a process group hold now, in bytes: their
// resident memory (on macOS their physical footprint, which counts memory
// the system has compressed too). 0 for a group without processes; nothing
// where the system does not tell.
std::optional<std::uint64_t> group_memory(pid_t group);

// pipe(2) with both ends close-on-exec.
int pipe_cloexec(int fds[2]);

// The path of the running program, or nothing where the system does not tell.
std::optional<std::filesystem::path> executable_path();

// ---- Files -------------------------------------------------------------------

// Moves up to `size` bytes from `in` to `out` (current offsets) inside the
// kernel. Returns the bytes moved (0 at the end of `in`), or -1 with errno;
// ENOSYS, EXDEV, EOPNOTSUPP and EINVAL mean "copy by reading and writing"
// (always so where the system has no such call).
ssize_t copy_range(int in, int out, std::size_t size);

// Creates `destination` (never an existing name, never through a link) with
// `mode` and opens it for writing, its content a copy-on-write clone of the
// whole file `source_fd` where the file system can clone (`cloned` true),
// else empty for the caller to fill. -1 with errno when it cannot be created.
int create_clone(int source_fd, const char* destination, mode_t mode, bool& cloned);

// The full flush of one descriptor to the disk: F_FULLFSYNC on macOS (fsync
// where the file system refuses it), fsync elsewhere. Not repeated when
// interrupted.
int full_sync(int fd);

// Tells the system that the file will be read from start to end, so that it
// reads ahead further (as cp does). Only a hint; does nothing where the
// system has no such advice.
void advise_sequential(int fd);

// Asks the system to start writing a range of the file to the disk now,
// without waiting, so that a later full_sync finds less left to write. Only
// a hint: nothing is durable before full_sync, and where the system has no
// such request it does nothing.
void start_writeback(int fd, off_t offset, off_t length);

// A file without a name in `folder`, opened with `access` (O_WRONLY or
// O_RDWR) and close-on-exec; `linkable` allows giving it a name later with
// link_unnamed. -1 with EOPNOTSUPP where the system or the file system has
// no such files: the caller then uses a named temporary file.
int open_unnamed(const char* folder, int access, mode_t mode, bool linkable);
// Gives a file from open_unnamed(linkable) the name `path`; fails with
// EEXIST when something is there.
int link_unnamed(int fd, const char* path);

// Whether the folder `name` in the open folder `folder_fd` (the name itself,
// no link followed) is where a file system is mounted, by the mount's own
// identity where the system tells it: Linux asks statx for the mount-root
// attribute (kernels from 5.8), else compares mount ids, else device
// numbers, so that a bind mount of the same file system counts too; macOS,
// which has no bind mounts, and the plain POSIX branch compare the device
// number with the folder's. 1 when it is, 0 when it is not (a file, a link,
// a plain folder), -1 with errno when it cannot be examined (ENOTCONN or
// ECONNABORTED for a FUSE mount whose server has gone).
int is_mount_root(int folder_fd, const char* name);

// rename(2) that never replaces anything at `to`, not even an empty folder:
// fails with EEXIST (or ENOTEMPTY) when something is there. Where the system
// has no such rename, a file is linked and unlinked, and a folder renamed
// over an empty placeholder folder made for it; nothing at `to` is lost.
int rename_exclusive(const char* from, const char* to);

// The modification and status-change times of a stat result.
struct timespec modified_time(const struct stat& info);
struct timespec changed_time(const struct stat& info);

}  // namespace liftcore::host_os
