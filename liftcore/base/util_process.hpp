// The one primitive that runs external programs: a command, its bounds, a
// time-out, and how its run ended. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "liftcore/base/error.hpp"

namespace liftcore::util {

namespace fs = std::filesystem;

// One prepared external command. The program is run directly (never through
// a shell); its standard input is always the null device.
struct Command {
  fs::path program;
  std::vector<std::string> args;  // arguments after the program itself
  // Environment for the child; nullopt inherits the caller's.
  std::optional<std::vector<std::string>> env;
  std::optional<fs::path> cwd;
  // Output beyond these limits is not kept: the program is killed (with its
  // process group) and the run ends as `truncated`. For contents read from
  // untrusted media the caller sets a tight limit.
  std::size_t stdout_limit = std::size_t{1} << 30;
  std::size_t stderr_limit = std::size_t{1} << 30;
  // The most memory the program may take, in bytes (0: no bound): an
  // address-space limit set before it runs where the system enforces one,
  // else a MemoryWatch on its process group. A program past it fails as the
  // system ends it there (a failed allocation, or SIGKILL from the watch).
  // Only for programs that are not ours: the sanitizers of a test build
  // need far more address space than any bound.
  std::uint64_t memory_limit = 0;
  // A clean-up tool (a detach), which must run with whatever memory is
  // left: its output is read on the calling thread, between the looks at the
  // program, instead of by two threads that might not start (their stacks
  // alone take more address space than a run at its limit has).
  bool clean_up = false;
};

// The bounds of a tool that reads untrusted media: the cabinet extractor, 7z,
// and tar, xar and pkgutil on an updater package. A hostile file can make
// such a tool allocate or print without end; these bounds end it far above
// anything real media needs.
//
// Memory. On the 1024 MiB benchmark media (bench/bench_media.hpp) unshield
// peaks at 2.1 MiB resident and 5.2 MiB of address space (listing, testing,
// and extracting the 1 GiB voice group); 7z listing the same set as a
// 0.8 GiB ISO image and extracting its volumes, at 5.6 MiB resident and
// 9.6 MiB of address space. The bound is a hundred times that.
inline constexpr std::uint64_t MEDIA_TOOL_MEMORY = std::uint64_t{1} << 30;
// Output: each stream of such a run, and each log of one. The extractor
// prints a line per file ("  SIZE  group\folder\name"): 20,000 files, the
// most a cabinet may list, with names of a whole Windows path (260
// characters) print under 16 MB, and under 32 MB in the log even when every
// byte of the names is in another encoding and becomes three. A real disc
// prints a few hundred lines.
inline constexpr std::size_t MEDIA_TOOL_OUTPUT = std::size_t{64} << 20;

// The command that runs argv[0] with the rest of `argv` as its arguments as
// a tool that reads untrusted media: command_for's, within MEDIA_TOOL_MEMORY
// and with each output bounded by MEDIA_TOOL_OUTPUT.
Command media_tool_command(const std::vector<std::string>& argv);

// The command that runs argv[0] with the rest of `argv` as its arguments,
// with the default limits and the caller's environment. `argv` must not be
// empty: callers refuse an empty list in their own words first.
Command command_for(const std::vector<std::string>& argv);

// The bound of a child's memory where the system does not enforce an
// address-space limit (macOS): each look measures the memory of the child's
// process group (host_os::group_memory) and, once it is past the bound,
// kills the whole group, whose program then ends as one killed by SIGKILL.
// The runner looks at every turn of its wait, so at least every 15 ms. One
// watch belongs to one thread.
class MemoryWatch {
 public:
  MemoryWatch(pid_t group, std::uint64_t limit) : group_(group), limit_(limit) {}
  // One look; true once the group has been killed for passing the bound.
  bool look();

 private:
  pid_t group_;
  std::uint64_t limit_;
  bool killed_ = false;
};

struct Finished {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int wait_status = 0;           // as waitpid reported it
  bool output_truncated = false; // a limit was hit and the program was killed
};
struct TimedOut {};
using RunOutcome = std::variant<Finished, TimedOut>;

// The one spawning primitive of the core. Starts the command with stdin from
// /dev/null and both outputs on pipes, read by two threads (by the calling
// thread for a clean-up tool), polls every 15 ms
// on a monotonic clock and kills the child's whole process group at the
// deadline. A failure to start or to wait is an Io error (the group is killed
// then too), except a reader thread that cannot start for want of memory,
// which is memory running out (abnormal_end::memory_ran_out, once the child
// is killed and reaped). Safe to call from several threads at once. A pending
// cancellation (liftcore::cancel) refuses the start, and one that comes while
// the program runs kills its group; either fails with cancel::cancelled().
// The wait for the readers is bounded: when the program has ended but
// something it started still holds its pipes at the deadline, that group is
// killed, the readers get a short grace to drain, and the outcome is
// `Finished` with what was read.
// Without a time-out (the logged runners) it waits for the program and for
// both pipes to reach end of file, however long that takes, unless
// cancelled. The child runs in a process group of its own, within the
// command's memory limit, and inherits no descriptor but its three standard
// streams. A program without "/" in its name is looked up with `which`.
Result<RunOutcome> run_with_timeout(const Command& command,
                                    std::optional<std::chrono::nanoseconds> timeout);

// Exit code from a wait status: the status, minus the signal, or -1.
int exit_code(int wait_status);

// How a run of a tool whose standard output is the answer ended; each
// caller words the ends that are not an answer in its own errors.
enum class ToolEnd {
  Answered,   // exited 0 with both outputs whole
  TimedOut,   // killed at the deadline
  OutputCut,  // standard output reached its limit and the tool was killed
  Failed,     // any other end: another exit code, a signal, standard error cut
};
struct ToolRun {
  ToolEnd end = ToolEnd::Answered;
  std::string stdout_bytes;  // whole only when Answered
  std::string stderr_bytes;
  // The standard error as text (invalid UTF-8 replaced), white space
  // trimmed at both ends: what a failed tool says of its failure.
  std::string complaint() const;
};
// Runs the command with run_with_timeout (whose errors it gives: a tool that
// cannot start, a cancellation) and sorts how it ended.
Result<ToolRun> run_for_output(const Command& command, std::chrono::nanoseconds timeout);

}  // namespace liftcore::util
