// What kind of machine the programs run on, before anything is installed or
// an Authorizer is opened: a Mac, its macOS version, Intel or Apple silicon,
// and on Apple silicon whether Intel programs can run; and the command
// line's start-up preflight, which adds the Authorizer scan to that answer.
//
// Every external command of the check goes through a probe callback, so the
// decision logic runs without the real tools; `probe` is the real callback.
// Nothing here writes anything or keeps state: any thread may call it, and a
// check blocks its caller for up to three probes of 15 seconds each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcore::environment {

// The result of one probed command; never a failure of its own.
struct ProbeOutput {
  // Exit status 0..255, minus the signal number, or -1 when the program was
  // stopped, timed out, or could not be started or waited for.
  std::int32_t code = -1;
  std::string stdout_text;  // lossy UTF-8, trimmed of Unicode white space
  std::string stderr_text;  // the same; "timed out", or the system error text
  bool operator==(const ProbeOutput&) const = default;
};

// Program path first, then its arguments; never empty.
using ProbeFn = std::function<ProbeOutput(const std::vector<std::string>&)>;

// {"state", "system", "process_architecture", "hardware", "macos_version",
// "intel_execution", "system_modified"} in that order, then "error" and
// "message" where a state needs them.
using EnvironmentReport = json_util::Value;

// Runs the program with no input for at most 15 seconds.
ProbeOutput probe(const std::vector<std::string>& argv);

// The check; the system name defaults to "Darwin" and the process
// architecture to "x86_64". Never fails: every failure is a state.
EnvironmentReport check_environment(const std::optional<std::string>& system_name,
                                    const std::optional<std::string>& process_architecture,
                                    const ProbeFn& probe_command);

// Takes the activation mode and gives the Authorizer scan report (at least
// its "state"), or the scan's error.
using AuthorizerScanner = std::function<Result<json_util::Value>(std::string_view mode)>;

// The warning of a full preflight on a Mac that cannot run the Intel runtime.
inline constexpr std::string_view DATE_COMPONENT_WARNING =
    "First installation needs a compatible date component; use the verified ARM-native component when Intel "
    "execution is unavailable";

// Combines the environment report with an Authorizer scan. The scan runs only
// where an Authorizer can be used: on a "ready" Mac, and for "offline" on a
// Mac without the Intel runtime (then with DATE_COMPONENT_WARNING). Anything
// else gives {"state", "environment", "authorizer": null} without scanning;
// a scan gives {"state" (the scan's), "environment", "authorizer",
// "legacy_authorizer_required", "installation_dependency_warning"}. Fails
// only with the scanner's error.
Result<json_util::Value> startup_preflight_with(std::string_view mode, EnvironmentReport environment,
                                                const AuthorizerScanner& scanner);

// The number before the first "." (optional leading "+", ASCII digits only,
// at most 4294967295), or nothing.
std::optional<std::uint32_t> major_version(std::string_view version);

// Sets each key in list order: an existing key keeps its place, a new key is
// appended.
void insert_fields(json_util::Value& object,
                   const std::vector<std::pair<std::string, json_util::Value>>& fields);

}  // namespace liftcore::environment
