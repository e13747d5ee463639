// Choosing which official Authorizer application to open for a mode, among
// the applications of the last stored scan, and checking the choice again
// before it is handed to the system's open command.
//
// The choice runs a signature check (up to 30 s) and waits for the open
// command: run it on a worker thread. Nothing here keeps state.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/json_util.hpp"
#include "liftcore/components/authorizer.hpp"
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

// Reply codes of a choice that found nothing to open.
inline constexpr std::string_view MISSING_AUTHORIZER = "missing_authorizer";
inline constexpr std::string_view AUTHORIZER_SCAN_ERROR = "scan_error";

struct DeactivationCandidate {
  liftcore::authorizer::VersionTuple version{};  // 0.0.0 when unreadable
  std::string path;
};

// The validly signed records ("signature_valid" exactly true), in array order.
std::vector<DeactivationCandidate> deactivation_candidates(const liftcore::json_util::Value& records);

// The path to open for the mode, or the reply code that says why there is
// none. "deactivate" takes the newest validly signed application found;
// other modes take the scan's selection for "offline" or "legacy", inspected
// again with the checker.
std::expected<std::string, std::string_view> choose_authorizer(const std::optional<liftcore::json_util::Value>& scan,
                                                               std::string_view mode,
                                                               const liftcore::authorizer::SignatureChecker& check);

// Hands a path to the system's open command; the rejection text otherwise.
using SystemOpener = std::function<std::expected<void, std::string>(const std::string& target)>;

// {"opened": path} or {"error": code}; a failing open rejects the call.
Reply open_authorizer_with(const std::optional<liftcore::json_util::Value>& scan, std::string_view mode,
                           const liftcore::authorizer::SignatureChecker& check, const SystemOpener& open);

}  // namespace liftdesk
