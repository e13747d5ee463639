/*
 * Picks one authorizer application out of a stored scan report and hands its path to the system
 * opener. The mode decides the route: "deactivate" ranks the scan's offline records by version,
 * while other modes take the path the scan already selected and inspect it again. The chosen path,
 * or an error code, then becomes the JSON reply. The functions here keep no state between calls.
 */
#include "desktop/liftdesk/authorizer_open.hpp"

#include <algorithm>

namespace liftdesk {

namespace authorizer = liftcore::authorizer;
using liftcore::json_util::Value;

// Members are type-checked before they are read, so a malformed record is skipped instead of
// failing the whole list. Input that is not an array gives an empty list, and the result keeps the
// order of the records.
std::vector<DeactivationCandidate> deactivation_candidates(const Value& records) {
  std::vector<DeactivationCandidate> candidates;
  if (!records.is_array()) return candidates;
  for (const Value& record : records) {
    if (!record.is_object()) continue;
    const auto valid = record.find("signature_valid");
    if (valid == record.end() || !valid->is_boolean() || !valid->get<bool>()) continue;
    DeactivationCandidate candidate;
    const auto version = record.find("version");
    if (version != record.end() && version->is_string()) {
      // A missing or unparsable version does not drop the record; it stays a candidate with a
      // default tuple.
      candidate.version = authorizer::version_tuple(version->get<std::string>()).value_or(authorizer::VersionTuple{});
    }
    const auto path = record.find("path");
    if (path != record.end() && path->is_string()) candidate.path = path->get<std::string>();
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

namespace {

std::expected<std::string, std::string_view> newest_signed(const Value& scan) {
  const auto offline = scan.find("offline");
  if (offline == scan.end() || !offline->is_object()) return std::unexpected(MISSING_AUTHORIZER);
  const auto records = offline->find("authorizers");
  if (records == offline->end() || !records->is_array()) return std::unexpected(MISSING_AUTHORIZER);
  std::vector<DeactivationCandidate> candidates = deactivation_candidates(*records);
  if (candidates.empty()) return std::unexpected(MISSING_AUTHORIZER);
  // Stable, so that among equal versions the one found first wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.version > b.version; });
  return candidates.front().path;
}

// The selection of the scan for the mode, if it still passes the mode's check.
std::expected<std::string, std::string_view> selected_and_rechecked(const Value& scan, std::string_view mode,
                                                                    const authorizer::SignatureChecker& check) {
  // Every mode other than "offline" reads the "legacy" member.
  const auto member = scan.find(mode == "offline" ? "offline" : "legacy");
  if (member == scan.end() || !member->is_object()) return std::unexpected(MISSING_AUTHORIZER);
  const auto selected = member->find("selected");
  if (selected == member->end() || !selected->is_string()) return std::unexpected(MISSING_AUTHORIZER);
  const std::string path = selected->get<std::string>();

  // Checked again: the application may have been replaced since the scan.
  const auto record = authorizer::inspect_authorizer(path, check);
  // The has_value() test must come first, as it keeps an empty record from being dereferenced; the
  // two mode tests below rely on `usable` for the same reason.
  bool usable = record.has_value() && record->signature_valid;
  if (usable && mode == "offline") usable = record->offline_eligible;
  if (usable && mode == "legacy-online") usable = record->activation_eligible;
  // A different code from the ones above: here a selection exists but no longer qualifies.
  if (!usable) return std::unexpected(AUTHORIZER_SCAN_ERROR);
  return path;
}

Value error_reply(std::string_view code) {
  Value reply = Value::object();
  reply["error"] = code;
  return reply;
}

}  // namespace

std::expected<std::string, std::string_view> choose_authorizer(const std::optional<Value>& scan, std::string_view mode,
                                                               const authorizer::SignatureChecker& check) {
  if (!scan || !scan->is_object()) return std::unexpected(MISSING_AUTHORIZER);
  if (mode == "deactivate") return newest_signed(*scan);
  return selected_and_rechecked(*scan, mode, check);
}

Reply open_authorizer_with(const std::optional<Value>& scan, std::string_view mode,
                           const authorizer::SignatureChecker& check, const SystemOpener& open) {
  auto path = choose_authorizer(scan, mode, check);
  // A failed choice is still a successful Reply, carrying the code under "error"; only a failure
  // of the opener rejects the call.
  if (!path) return error_reply(path.error());
  auto opened = open(*path);
  if (!opened) return std::unexpected(opened.error());
  Value reply = Value::object();
  reply["opened"] = *path;
  return reply;
}

}  // namespace liftdesk
