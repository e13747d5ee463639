#include "desktop/liftdesk/opener.hpp"

#include <variant>

#include "build_config.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftdesk {

std::expected<void, std::string> open_with_system(const std::string& target) {
  return open_with_system_with(std::filesystem::path(liftcore::build_config::OPEN), target, OPEN_TIMEOUT);
}

std::expected<void, std::string> open_with_system_with(const std::filesystem::path& tool, const std::string& target,
                                                       std::chrono::nanoseconds timeout) {
  liftcore::util::Command command{tool, {target}, std::nullopt, std::nullopt};
  // The tool prints a line or two; keep far less than the default.
  command.stdout_limit = std::size_t{1} << 20;
  command.stderr_limit = std::size_t{1} << 20;
  auto outcome = liftcore::util::run_with_timeout(command, timeout);
  if (!outcome) return std::unexpected(outcome.error().text());
  if (std::holds_alternative<liftcore::util::TimedOut>(*outcome)) {
    return std::unexpected("Opening " + target + " timed out");
  }
  const auto& finished = std::get<liftcore::util::Finished>(*outcome);
  if (WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == 0) return {};
  return std::unexpected(liftcore::util::trim_white_space(liftcore::util::lossy_utf8(finished.stderr_bytes)));
}

}  // namespace liftdesk
