// What host_os.cpp (the code every branch of the system seam shares) and the
// one branch file a build compiles (host_os_linux.cpp, host_os_macos.cpp or
// host_os_posix.cpp, chosen in CMakeLists.txt) give each other; not for other
// modules, which use host_os.hpp. Same rules as there: system-call style, no
// state, any thread.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace liftcore::host_os::detail {

// ---- Supplied by the branch file ---------------------------------------------

// Whether posix_spawn can start the child in its folder here.
bool can_spawn_in_folder();
// Adds the change of folder to a posix_spawn start; ENOTSUP where it cannot.
int add_chdir(posix_spawn_file_actions_t* actions, const char* folder);

// Keeps every descriptor but the three streams from a child that posix_spawn
// starts, by an action or a flag of the start. 0 or an errno value.
int close_others_at_spawn(posix_spawn_file_actions_t* actions, short& flags);

// What a forked child closes before exec, besides what its start sets up:
// the descriptors listed (by the parent, before the fork), or every one above
// the standard streams.
struct ForkedCloses {
  std::vector<int> descriptors;
  bool all_above = false;
};
ForkedCloses closes_after_fork();

// ---- In host_os.cpp, for the branches that need them ---------------------------

// -1 with errno `error`: the answer of a branch whose system has no such call.
inline int unavailable(int error) {
  errno = error;
  return -1;
}

// Descriptors above 2 that a child would inherit (no close-on-exec).
std::vector<int> inheritable_descriptors();
// close_others_at_spawn from that list, for a branch without a close-from action.
int close_inheritable_at_spawn(posix_spawn_file_actions_t* actions);

// The C library's description of an error number, from whichever strerror_r
// it declares.
std::string c_library_error_text(int os_error);

// pipe(2), then close-on-exec on both ends.
int pipe_then_cloexec(int fds[2]);

// Creates `destination` with `mode`, never an existing name, never through a
// link, open for writing and close-on-exec.
int create_new_file(const char* destination, mode_t mode);

// is_mount_root by device number alone: a folder on another device than
// the open folder holding it.
int mount_root_by_device(int folder_fd, const char* name);

// The exclusive rename from plain calls (link, or mkdir and rename).
int rename_without_replacing(const char* from, const char* to);

// Linux's process files, which both branches a Linux build can take read:
// POSIX has no such calls. Defined on Linux only.
std::optional<std::uint64_t> proc_group_memory(pid_t group);
std::optional<std::filesystem::path> proc_executable_path();

}  // namespace liftcore::host_os::detail
