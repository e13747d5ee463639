// The desktop scan and the Authorizer choice of open_authorizer, on sealed
// test bundles checked by the codesign stand-in with the compiled-in team.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "liftcore/base/json_util.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/install/environment.hpp"
#include "desktop/liftdesk/authorizer_open.hpp"
#include "desktop/liftdesk/scan.hpp"
#include "support/authorizer_bundle.hpp"
#include "support/desk_reply.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

namespace fs = std::filesystem;
using banklift_test::ScopedEnv;
using banklift_test::sealed_authorizer;
using banklift_test::shown;
using banklift_test::TempDir;
using banklift_test::write_file;
using liftcore::json_util::Value;

// Runs the desktop scan over Authorizer bundles sealed in a temporary folder, then checks which of
// them would be opened. The scan sees only that folder and a fixed probe, so its report does not
// depend on the machine running the test. The choice for deactivation is tested on hand-built
// reports, while the opening test scans real bundles, changes them on disk and reuses the old
// report. Openers passed in by the tests record the target or fail, so no application is started.
// The team identifier returned here is the one the bundles must be signed with to count as valid.
const std::string& team() { return liftcore::official::values().signing_team_id; }
// Differs from team() whatever value is compiled in: should that be ten times A, the result is ten
// times B.
std::string other_team() { return team() == "AAAAAAAAAA" ? "BBBBBBBBBB" : "AAAAAAAAAA"; }

// A Mac on macOS 14 with an Intel processor, without running anything.
liftcore::environment::ProbeOutput intel_mac(const std::vector<std::string>& argv) {
  // Only the program name is looked at, so its arguments and folder do not matter; the vector must
  // not be empty.
  if (argv.front().ends_with("sw_vers")) return {0, "14.0", ""};
  return {0, "0", ""};
}

// Keeps the order in which the object yields its keys, so the comparisons below fix the order of
// the report's fields as well as their names.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Gives each test its own Applications folder, which a test fills before it calls scan().
class DeskScan : public ::testing::Test {
 protected:
  Value scan() {
    ScanSources sources;
    // Limits the search to the test's folder, so that an Authorizer installed on the machine
    // cannot enter the report.
    sources.search_roots = std::vector<std::string>{apps_.string()};
    sources.probe = intel_mac;
    Reply report = scan_blocking_with(sources);
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // so a failure is recorded here and a null report is handed on.
    EXPECT_TRUE(report.has_value()) << report.error();
    return report.value_or(Value());
  }
  TempDir dir_;
  fs::path apps_ = dir_ / "Applications";
};

// The folder exists but is empty, which must give a full report with nothing selected and not an
// error.
TEST_F(DeskScan, NoAuthorizer) {
  fs::create_directories(apps_);
  const Value report = scan();
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"environment", "windows_v2", "windows_voice_refs", "offline", "legacy"}));
  // The expected value is computed with the same probe, so both sides describe the same pretended
  // Mac.
  EXPECT_EQ(report["environment"], liftcore::environment::check_environment(std::nullopt, std::nullopt, intel_mac));
  EXPECT_EQ(report["windows_v2"]["state"], "not_applicable");
  EXPECT_EQ(report["windows_voice_refs"]["state"], "not_applicable");
  EXPECT_EQ(report["offline"]["state"], "needs-official-authorizer");
  EXPECT_EQ(report["legacy"]["state"], "needs-5.3.1-package");
  // Both modes share one layout, so a field added to either changes what is expected here.
  for (const char* mode : {"offline", "legacy"}) {
    EXPECT_EQ(keys_of(report[mode]),
              (std::vector<std::string>{"state", "mode", "selected", "authorizers", "scan_errors", "policy",
                                        "offline_evidence", "system_modified"}));
    EXPECT_TRUE(report[mode]["selected"].is_null());
    EXPECT_EQ(report[mode]["authorizers"], Value::array());
  }
}

// One bundle gives opposite answers: version 5.3.1 is ready for legacy use and not eligible
// offline.
TEST_F(DeskScan, OnlyAuthorizer531IsReadyForLegacyButNotOffline) {
  sealed_authorizer(apps_ / "VOCALOID Authorizer 5.3.1.app", "5.3.1", team());
  const Value report = scan();
  const std::string path = (apps_ / "VOCALOID Authorizer 5.3.1.app").string();
  EXPECT_EQ(report["legacy"]["state"], "ready");
  EXPECT_EQ(report["legacy"]["selected"], path);
  EXPECT_EQ(report["offline"]["state"], "needs-official-authorizer");
  EXPECT_TRUE(report["offline"]["selected"].is_null());
  // The bundle is listed under offline although it cannot be selected there; eligibility is
  // recorded in its entry and does not filter the list.
  ASSERT_EQ(report["offline"]["authorizers"].size(), 1u);
  const Value& record = report["offline"]["authorizers"][0];
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"path", "version", "build", "signature_valid", "signature_error",
                                                       "activation_eligible", "offline_eligible"}));
  EXPECT_EQ(record["signature_valid"], true);
  EXPECT_EQ(record["activation_eligible"], true);
  EXPECT_EQ(record["offline_eligible"], false);
}

// B 7 is newer but sealed with another team's identifier, so its signature is invalid and the
// older A 6 is selected.
TEST_F(DeskScan, TwoAuthorizersAndABrokenSignatureThatIsNeverSelected) {
  sealed_authorizer(apps_ / "A 6.app", "6.1.0", team());
  sealed_authorizer(apps_ / "B 7.app", "7.0.0", other_team());
  const Value report = scan();
  EXPECT_EQ(report["offline"]["state"], "offline-candidate-found");
  EXPECT_EQ(report["offline"]["selected"], (apps_ / "A 6.app").string());
  ASSERT_EQ(report["offline"]["authorizers"].size(), 2u);
  EXPECT_EQ(report["offline"]["authorizers"][1]["signature_valid"], false);
  EXPECT_TRUE(report["offline"]["authorizers"][1]["signature_error"].is_string());
  // A valid 6.1.0 does not help the legacy mode, which still asks for its package.
  EXPECT_EQ(report["legacy"]["state"], "needs-5.3.1-package");
}

// ---- Choosing what open_authorizer opens --------------------------------------

Value record(const std::string& path, std::optional<std::string> version, bool valid) {
  // Builds one scan entry with just three fields; an absent version becomes null, as for a bundle
  // whose version could not be read.
  Value r = Value::object();
  r["path"] = path;
  r["version"] = version ? Value(*version) : Value();
  r["signature_valid"] = valid;
  return r;
}

// Nothing is selected in either mode, so a choice made from this report has to come from the list
// of authorizers.
Value scan_with(const Value& authorizers) {
  Value scan = Value::object();
  scan["offline"] = Value{{"selected", nullptr}, {"authorizers", authorizers}};
  scan["legacy"] = Value{{"selected", nullptr}, {"authorizers", authorizers}};
  return scan;
}

// Feeds hand-built lists to the choice for deactivation, which relies on the signature result
// already in the report.
TEST(DeskOpenAuthorizer, DeactivationTakesTheNewestValidlySignedFoundFirst) {
  // Passed as the signature check, it fails the test as soon as it is called.
  const auto never = [](const fs::path&) -> liftcore::authorizer::SignatureCheck {
    ADD_FAILURE() << "deactivation inspects nothing again";
    return {};
  };
  struct Case {
    const char* name;
    Value authorizers;
    std::expected<std::string, std::string_view> chosen;
  };
  // Versions are compared by value and not as text: 6.1 equals 6.1.0, so the entry listed first
  // wins. A null version and "beta" are equally unreadable, and again the first is taken.
  const std::vector<Case> table = {
      {"newest of three",
       Value::array(
           {record("/A/5.app", "5.3.1", true), record("/A/7.app", "7.0.1", true), record("/A/6.app", "6.13.4", true)}),
       "/A/7.app"},
      {"equal versions: the first listed",
       Value::array({record("/A/first.app", "6.1", true), record("/A/second.app", "6.1.0", true)}), "/A/first.app"},
      {"an unsigned newer one is ignored",
       Value::array({record("/A/8.app", "8.0.0", false), record("/A/6.app", "6.0.0", true)}), "/A/6.app"},
      {"only unreadable versions: the first of them",
       Value::array({record("/A/x.app", std::nullopt, true), record("/A/y.app", "beta", true)}), "/A/x.app"},
      {"nothing validly signed", Value::array({record("/A/8.app", "8.0.0", false)}),
       std::unexpected(MISSING_AUTHORIZER)},
      {"no authorizers", Value::array(), std::unexpected(MISSING_AUTHORIZER)},
  };
  for (const Case& c : table) {
    EXPECT_EQ(choose_authorizer(scan_with(c.authorizers), "deactivate", never), c.chosen) << c.name;
  }
  // A list of the wrong type is answered like an empty one.
  Value broken = scan_with(Value::array());
  broken["offline"]["authorizers"] = "not a list";
  EXPECT_EQ(choose_authorizer(broken, "deactivate", never), std::unexpected(MISSING_AUTHORIZER));
}

// Keeps one report while the bundles on disk change, to show that opening checks the selected
// bundle again.
TEST_F(DeskScan, OpeningRechecksTheSelectionAndAnswersCodesBeforeTheFirstScan) {
  std::vector<std::string> opened;
  const SystemOpener open = [&](const std::string& target) -> std::expected<void, std::string> {
    opened.push_back(target);
    return {};
  };
  // Without a report every mode gives the same code, as a normal reply and not as a rejection.
  for (const char* mode : {"offline", "legacy-online", "deactivate"}) {
    EXPECT_EQ(shown(open_authorizer_with(std::nullopt, mode, signature_check_callback, open)),
              shown(Value{{"error", "missing_authorizer"}}));
  }

  const fs::path v6 = apps_ / "Authorizer 6.app";
  const fs::path v5 = apps_ / "Authorizer 5.app";
  sealed_authorizer(v6, "6.1.0", team());
  sealed_authorizer(v5, "5.3.1", team());
  const Value report = scan();
  EXPECT_EQ(shown(open_authorizer_with(report, "offline", signature_check_callback, open)),
            shown(Value{{"opened", v6.string()}}));
  // Deactivation takes 6.1.0 over 5.3.1, so it opens the same bundle as offline does.
  EXPECT_EQ(shown(open_authorizer_with(report, "deactivate", signature_check_callback, open)),
            shown(Value{{"opened", v6.string()}}));
  EXPECT_EQ(opened, (std::vector<std::string>{v6.string(), v6.string()}));

  // Replaced by an unsigned copy after the scan; moved out of the legacy range.
  write_file(v6 / "Contents" / "MacOS" / "VOCALOID Authorizer", "changed");
  // The new seal is valid, so it is the version 5.4.0 that makes the legacy choice fail.
  sealed_authorizer(v5, "5.4.0", team());
  EXPECT_EQ(shown(open_authorizer_with(report, "offline", signature_check_callback, open)),
            shown(Value{{"error", "scan_error"}}));
  EXPECT_EQ(shown(open_authorizer_with(report, "legacy-online", signature_check_callback, open)),
            shown(Value{{"error", "scan_error"}}));
  // Still the two openings from before: the refused calls never reached the opener.
  EXPECT_EQ(opened.size(), 2u);

  // A failing open command rejects the call with its text.
  sealed_authorizer(v5, "5.3.1", team());
  // With the bundle back at 5.3.1 the check passes again, so the call gets as far as this opener,
  // and its error text becomes the rejection instead of a code.
  const SystemOpener refusing = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("LSOpenURLsWithRole() failed"));
  };
  EXPECT_EQ(shown(open_authorizer_with(report, "legacy-online", signature_check_callback, refusing)),
            "rejected: LSOpenURLsWithRole() failed");
}

}  // namespace
}  // namespace liftdesk
