/*
 * Builds the registry report from a state, the examined locations and an optional error, mixing
 * values derived from these inputs with fixed ones that do not depend on them.
 */
#include "liftcore/components/windows_v2.hpp"

#include "liftcore/records/official.hpp"

namespace liftcore::windows_v2 {
namespace {

// Absent text becomes an explicit null, so the key is still present in the report.
json_util::Value optional_text(const std::optional<std::string>& text) {
  return text ? json_util::Value(*text) : json_util::Value(nullptr);
}

}  // namespace

json_util::Value status_report(std::string_view state, const std::vector<RegistryCheck>& checks,
                               const std::optional<std::string>& error) {
  json_util::Value report = json_util::Value::object();
  report["schema_version"] = 1;
  // Both flags follow from `state` alone: "detected" sets applicable and the warning,
  // "not_applicable" clears both, and an unlisted state is applicable without a warning.
  report["applicable"] = state != "not_applicable";
  report["state"] = std::string(state);
  report["show_warning"] = state == "unknown" || state == "detected";
  json_util::Value rows = json_util::Value::array();
  // Rows keep the order of `checks`; with none, the report holds an empty array.
  for (const RegistryCheck& check : checks) {
    json_util::Value row = json_util::Value::object();
    row["hive"] = check.hive;
    row["view"] = check.view;
    row["status"] = check.status;
    row["error"] = optional_text(check.error);
    rows.push_back(std::move(row));
  }
  report["checks"] = std::move(rows);
  report["error"] = optional_text(error);
  report["activation_state"] = "not_checked";
  report["conflict_state"] = "not_verified";
  report["recommended_updater_version"] = "5.3.1";
  report["recommended_authorizer_file_version"] = "5.0.3.1";
  // The vendor's address is not something this program can know by itself.
  report["download_url"] = official::values().download_url;
  report["system_modified"] = false;
  return report;
}

}  // namespace liftcore::windows_v2
