/*
 * Turns the outcome of a scan into one JSON report and examines nothing itself. scan_report loads
 * the catalog and passes scan_report_with a pointer to it, or nullptr when loading failed; the
 * pointer refers to a local that outlives the call. scan_report_with then builds the whole object,
 * one row per entry in the order given. Missing text or names become null, so a reader finds the
 * same keys in each report.
 */
#include "liftcore/components/windows_voice_refs.hpp"

namespace liftcore::windows_voice_refs {
namespace {

// Only an absent value becomes null; a present but empty string stays an empty string.
json_util::Value optional_text(const std::optional<std::string>& text) {
  return text ? json_util::Value(*text) : json_util::Value(nullptr);
}

// An absent catalog and an unknown component id both give null, so the report does not tell them
// apart.
json_util::Value bank_name(const catalog::Catalog* catalog, std::string_view component_id) {
  const catalog::Component* component = catalog == nullptr ? nullptr : catalog->get(component_id);
  return component == nullptr ? json_util::Value(nullptr) : json_util::Value(component->bank_name);
}

}  // namespace

json_util::Value scan_report(std::string_view state, const std::vector<VoiceReference>& entries,
                             const std::vector<std::string>& view_errors, const std::optional<std::string>& error) {
  // Loaded once per report, before the entries; a catalog that does not load
  // only leaves the names empty.
  const auto catalog = catalog::load_catalog();
  return scan_report_with(state, entries, view_errors, error, catalog ? &*catalog : nullptr);
}

json_util::Value scan_report_with(std::string_view state, const std::vector<VoiceReference>& entries,
                                  const std::vector<std::string>& view_errors,
                                  const std::optional<std::string>& error, const catalog::Catalog* catalog) {
  json_util::Value report = json_util::Value::object();
  report["schema_version"] = 1;
  report["applicable"] = state != "not_applicable";
  report["state"] = std::string(state);
  // Compared by exact text: "missing" and "unknown" warn, while "not_applicable" gives false both
  // here and in "applicable".
  report["show_warning"] = state == "missing" || state == "unknown";
  // Created as an array up front, so a scan without entries reports [] and not null.
  json_util::Value rows = json_util::Value::array();
  for (const VoiceReference& entry : entries) {
    json_util::Value row = json_util::Value::object();
    row["component_id"] = entry.component_id;
    row["view"] = entry.view;
    row["state"] = entry.state;
    row["reason"] = optional_text(entry.reason);
    row["path"] = optional_text(entry.path);
    row["missing_extensions"] = entry.missing_extensions;
    row["name"] = bank_name(catalog, entry.component_id);
    rows.push_back(std::move(row));
  }
  report["entries"] = std::move(rows);
  report["view_errors"] = view_errors;
  report["error"] = optional_text(error);
  // From here on the values are constants, whatever the scan found, except that the cleanup order
  // is a list whose sequence matters to its reader.
  report["system_modified"] = false;
  report["scope"] = "catalogued_v2_components_in_v5";
  report["activation_state"] = "not_checked";
  report["payload_identity_state"] = "not_checked";
  report["ownership"] = "not_checked";
  report["automatic_cleanup"] = false;
  report["cleanup_available"] = false;
  report["required_cleanup_order"] = {"confirm_deactivation", "verify_tool_ownership", "remove_only_v5_reference"};
  return report;
}

}  // namespace liftcore::windows_voice_refs
