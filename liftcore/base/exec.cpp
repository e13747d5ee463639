/*
 * Runs external programs and reduces each outcome to one CommandOutput. SystemRunner's three entry
 * points differ only in the util::Command they build; all of them then go through run_command. The
 * base class supplies defaults that fall back to the subclass's own `run`, so a substitute runner
 * need only define that one.
 */
#include "liftcore/base/exec.hpp"

#include <signal.h>

#include <cerrno>

#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"

namespace liftcore::exec {

namespace {

Result<CommandOutput> run_command(const util::Command& command, std::chrono::seconds timeout) {
  auto outcome = util::run_with_timeout(command, timeout);
  // Only a run without an outcome is an error here; a non-zero exit or a time-out is still a
  // value, so callers must check `code` and `timed_out` too.
  if (!outcome) return fail(outcome.error());
  CommandOutput output;
  if (auto* finished = std::get_if<util::Finished>(&*outcome)) {
    output.stdout_bytes = std::move(finished->stdout_bytes);
    output.stderr_bytes = std::move(finished->stderr_bytes);
    // Replaced by -9 below when output was cut off, so that an exit status of 0 never vouches for
    // partial output.
    output.code = util::exit_code(finished->wait_status);
    // The runner killed the program at the limit; one that had just ended
    // on its own still handed over less than it printed.
    if (finished->output_truncated) output.code = -SIGKILL;
  } else {
    // A program killed by signal 1 also yields -1, so `timed_out` is what tells the two apart.
    output.code = -1;
    output.timed_out = true;
  }
  return output;
}

}  // namespace

Result<CommandOutput> CommandRunner::run_media_tool(const std::vector<std::string>& argv,
                                                    std::chrono::seconds timeout) const {
  return run(argv, timeout);
}

Result<CommandOutput> CommandRunner::run_clean_up(const std::vector<std::string>& argv,
                                                  std::chrono::seconds timeout) const {
  return run(argv, timeout);
}

bool CommandRunner::is_mount_point(const std::filesystem::path& path) const {
  return util::is_mount_point(path);
}

Result<CommandOutput> SystemRunner::run(const std::vector<std::string>& argv,
                                        std::chrono::seconds timeout) const {
  // An empty list is the caller's mistake; answer it rather than crash.
  if (argv.empty()) return fail(Error::io(EINVAL));
  return run_command(util::command_for(argv), timeout);
}

Result<CommandOutput> SystemRunner::run_media_tool(const std::vector<std::string>& argv,
                                                   std::chrono::seconds timeout) const {
  if (argv.empty()) return fail(Error::io(EINVAL));
  return run_command(util::media_tool_command(argv), timeout);
}

Result<CommandOutput> SystemRunner::run_clean_up(const std::vector<std::string>& argv,
                                                 std::chrono::seconds timeout) const {
  if (argv.empty()) return fail(Error::io(EINVAL));
  util::Command command = util::command_for(argv);
  // Must be set before the run starts, as run_command passes the command on unchanged.
  command.clean_up = true;
  return run_command(command, timeout);
}

// The header's extern declaration gives this const object external linkage; without it, each
// source file would need its own.
const SystemRunner SYSTEM{};

}  // namespace liftcore::exec
