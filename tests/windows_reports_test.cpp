/*
 * Pins the JSON form of two Windows reports, one on component checks and one on voice references.
 * Each test passes a state and plain records to a report builder and compares the returned Value
 * with literal JSON or with single keys. The inputs are all made up in the tests, so the results
 * depend on them, on the official values and on the catalog that supplies names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "liftcore/records/catalog.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/components/windows_v2.hpp"
#include "liftcore/components/windows_voice_refs.hpp"

namespace liftcore {
namespace {

using json_util::Value;

// ordered_json's == also compares key order, which is part of the form.
void expect_same(const Value& actual, const Value& expected) {
  // Comparing printed text lets a failure show both reports line by line, and a moved key fails
  // just as a changed value does.
  EXPECT_EQ(json_util::to_pretty(actual), json_util::to_pretty(expected));
}

TEST(WindowsReports, NotApplicableOnThisPlatform) {
  Value v2 = Value::parse(R"({
    "schema_version": 1, "applicable": false, "state": "not_applicable", "show_warning": false,
    "checks": [], "error": null, "activation_state": "not_checked", "conflict_state": "not_verified",
    "recommended_updater_version": "5.3.1", "recommended_authorizer_file_version": "5.0.3.1",
    "download_url": "", "system_modified": false})");
  // Taken from the shared official values so the address is not repeated here. Assigning to a key
  // that already exists keeps its place, which the order-sensitive comparison needs; that is why
  // the literal above lists the key.
  v2["download_url"] = official::values().download_url;
  expect_same(windows_v2::status_report("not_applicable", {}, std::nullopt), v2);

  expect_same(windows_voice_refs::scan_report("not_applicable", {}, {}, std::nullopt), Value::parse(R"({
    "schema_version": 1, "applicable": false, "state": "not_applicable", "show_warning": false,
    "entries": [], "view_errors": [], "error": null, "system_modified": false,
    "scope": "catalogued_v2_components_in_v5", "activation_state": "not_checked",
    "payload_identity_state": "not_checked", "ownership": "not_checked",
    "automatic_cleanup": false, "cleanup_available": false,
    "required_cleanup_order": ["confirm_deactivation", "verify_tool_ownership", "remove_only_v5_reference"]})"));
}

// States are matched as whole, case-sensitive strings. Only "not_applicable" turns applicable off,
// so the same text with a trailing space, or an empty state, still counts as applicable but raises
// no warning.
TEST(WindowsReports, ApplicableAndWarningByExactState) {
  struct Case {
    std::string state;
    bool applicable;
    // The two reports warn on different states: "detected" concerns only the component report,
    // "missing" only the reference report, and "unknown" both.
    bool v2_warning;
    bool refs_warning;
  };
  const std::vector<Case> cases = {
      {"not_applicable", false, false, false}, {"detected", true, true, false},
      {"Detected", true, false, false},        {"missing", true, false, true},
      {"unknown", true, true, true},           {"Unknown", true, false, false},
      {"", true, false, false},                {"not_applicable ", true, false, false},
  };
  for (const auto& c : cases) {
    // Adds the state to any failure message below. The checks do not stop the test, so the
    // remaining states still run.
    SCOPED_TRACE(c.state);
    const Value v2 = windows_v2::status_report(c.state, {}, std::nullopt);
    const Value refs = windows_voice_refs::scan_report(c.state, {}, {}, std::nullopt);
    EXPECT_EQ(v2["state"], c.state);
    EXPECT_EQ(v2["applicable"], c.applicable);
    EXPECT_EQ(v2["show_warning"], c.v2_warning);
    EXPECT_EQ(refs["applicable"], c.applicable);
    EXPECT_EQ(refs["show_warning"], c.refs_warning);
  }
}

TEST(WindowsReports, ChecksAndEntriesKeepTheirOrderWithNulls) {
  // Rows must come out in the order given, and an absent error must appear as an explicit null
  // instead of the key being left out.
  const Value v2 = windows_v2::status_report(
      "unknown", {{"HKLM", "64", "absent", std::nullopt}, {"HKCU", "32", "error", "access denied"}}, "partial");
  expect_same(v2["checks"], Value::parse(R"([
    {"hive": "HKLM", "view": "64", "status": "absent", "error": null},
    {"hive": "HKCU", "view": "32", "status": "error", "error": "access denied"}])"));
  EXPECT_EQ(v2["error"], "partial");

  // Initialised by position, so the order of members in VoiceReference matters. The first entry
  // fills every member; the second leaves reason and path unset and has no missing extensions.
  const std::vector<windows_voice_refs::VoiceReference> entries = {
      {"BEKF6B63DMXLRECA", "64", "missing", "files_missing", "C:\\VOCALOID\\rin", {"ddb", "ddi"}},
      {"ZZZZZZZZZZZZZZZZ", "32", "present", std::nullopt, std::nullopt, {}},
  };
  const Value refs = windows_voice_refs::scan_report("missing", entries, {"view 32 unreadable"}, std::nullopt);
  // The name is not part of the input: it is looked up by component ID and becomes null when the
  // catalog has no match, as for the second entry. An empty extension list stays an array.
  expect_same(refs["entries"], Value::parse(R"([
    {"component_id": "BEKF6B63DMXLRECA", "view": "64", "state": "missing", "reason": "files_missing",
     "path": "C:\\VOCALOID\\rin", "missing_extensions": ["ddb", "ddi"], "name": "Rin_ACT2"},
    {"component_id": "ZZZZZZZZZZZZZZZZ", "view": "32", "state": "present", "reason": null,
     "path": null, "missing_extensions": [], "name": null}])"));
  expect_same(refs["view_errors"], Value::parse(R"(["view 32 unreadable"])"));

  // A catalog that does not load leaves every name null and nothing else changed.
  const Value without_catalog =
      windows_voice_refs::scan_report_with("missing", entries, {"view 32 unreadable"}, std::nullopt, nullptr);
  EXPECT_TRUE(without_catalog["entries"][0]["name"].is_null());
  Value expected = refs;
  // Only the first name needs changing, because the second is already null; every other part must
  // equal the report made with the catalog.
  expected["entries"][0]["name"] = nullptr;
  expect_same(without_catalog, expected);
}

}  // namespace
}  // namespace liftcore
