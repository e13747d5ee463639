#include "liftcore/base/exec.hpp"

#include <cerrno>

#include "liftcore/base/util.hpp"

namespace liftcore::exec {

bool CommandRunner::is_mount_point(const std::filesystem::path& path) const {
  return util::is_mount_point(path);
}

Result<CommandOutput> SystemRunner::run(const std::vector<std::string>& argv,
                                        std::chrono::seconds timeout) const {
  // An empty list is the caller's mistake; answer it rather than crash.
  if (argv.empty()) return fail(Error::io(EINVAL));
  auto outcome = util::run_with_timeout(util::command_for(argv), timeout);
  if (!outcome) return fail(outcome.error());
  CommandOutput output;
  if (auto* finished = std::get_if<util::Finished>(&*outcome)) {
    output.stdout_bytes = std::move(finished->stdout_bytes);
    output.stderr_bytes = std::move(finished->stderr_bytes);
    output.code = util::exit_code(finished->wait_status);
  } else {
    output.code = -1;
    output.timed_out = true;
  }
  return output;
}

const SystemRunner SYSTEM{};

}  // namespace liftcore::exec
