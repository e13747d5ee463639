// The registration metadata plan: dates through the date plan, versions by
// the fixed policy, and the preview report.
#include "liftcore/install/registration.hpp"

#include <gtest/gtest.h>

namespace {

namespace plist = liftcore::plist_util;
namespace json = liftcore::json_util;
using liftcore::registration::plan_registration_metadata;
using liftcore::registration::version_value;
using std::chrono::year_month_day;

constexpr year_month_day MARCH15{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{15}};
const std::string ID = "BXEPEDXAN5RW3XEL";
const std::string TOKEN = "FILLEDTOKEN00001";
const std::string OLD_TOKEN = "OLDTOKEN00000001";

plist::Value dict(std::initializer_list<std::pair<std::string, plist::Value>> members) {
  plist::Dictionary d;
  for (const auto& [key, value] : members) d.set(key, value);
  return d;
}

plist::Value registration_with(plist::Value record) {
  return dict({{"Other", "kept"}, {"Voice", dict({{"Components", dict({{ID, std::move(record)}})}})}});
}

plist::Value version(std::int64_t major, std::int64_t minor, std::int64_t revision) {
  return dict({{"Major", major}, {"Minor", minor}, {"Revision", revision}});
}

struct CountingEncoder {
  int calls = 0;
  liftcore::dates::DateEncoder encoder() {
    return [this](year_month_day) -> liftcore::Result<std::string> {
      ++calls;
      return TOKEN;
    };
  }
};

const plist::Dictionary& record_of(const plist::Value& root) {
  return *root.dict()->find("Voice")->dict()->find("Components")->dict()->find(ID)->dict();
}

std::vector<std::string> keys_of(const plist::Dictionary& d) {
  std::vector<std::string> keys;
  for (const auto& member : d) keys.push_back(member.key);
  return keys;
}

TEST(RegistrationPlan, NewComponentGetsDateThenVersionAndTheFullReport) {
  CountingEncoder counting;
  auto plan = plan_registration_metadata(dict({{"Other", "kept"}}), dict({}), {ID}, counting.encoder(), MARCH15);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(keys_of(*plan->root.dict()), (std::vector<std::string>{"Other", "Voice"}));
  const plist::Dictionary& record = record_of(plan->root);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"Date", "Version"}));
  EXPECT_TRUE(plist::deep_equal(*record.find("Version"), version_value()));

  const std::string expected =
      R"({"schema_version":1,"scope":"v2-v5-metadata-preview","system_modified":false,)"
      R"("executable_install_plan":false,"version_policy":{"Major":5,"Minor":0,"Revision":0},)"
      R"("date_receipt":)" + json::to_compact(plan->report["date_receipt"]) +
      R"(,"version_changes":[{"component_id":"BXEPEDXAN5RW3XEL","existed":false,"before":null,)"
      R"("after":{"Major":5,"Minor":0,"Revision":0}}],)"
      R"("unresolved":["DRP","Key","Name/BankName integration","destination Path","installation transaction"],)"
      R"("warning":"Date + Version only; not a complete voice registration. Version replacements are explicit in receipt."})";
  EXPECT_EQ(json::to_compact(plan->report), expected);
  EXPECT_EQ(plan->report["date_receipt"]["scope"], "date-only-preview");
  EXPECT_EQ(plan->report["date_receipt"]["resolutions"][0]["date"], TOKEN);
}

TEST(RegistrationPlan, CurrentVersionIsLeftAlone) {
  CountingEncoder counting;
  plist::Value destination = registration_with(dict({{"Date", OLD_TOKEN}, {"Version", version(5, 0, 0)}}));
  auto plan = plan_registration_metadata(destination, dict({}), {ID}, counting.encoder(), MARCH15);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(counting.calls, 0);
  EXPECT_TRUE(plan->report["version_changes"].empty());
  EXPECT_TRUE(plist::deep_equal(plan->root, destination));
}

TEST(RegistrationPlan, OlderVersionIsRaisedInPlaceKeepingFurtherKeys) {
  CountingEncoder counting;
  plist::Value old_version = dict({{"Major", 2}, {"Minor", 0}, {"Revision", 0}, {"Build", 7}});
  plist::Value destination = registration_with(dict({{"Date", OLD_TOKEN}, {"Version", old_version}}));
  auto plan = plan_registration_metadata(destination, dict({}), {ID}, counting.encoder(), MARCH15);
  ASSERT_TRUE(plan) << plan.error().text();
  const plist::Dictionary& updated = *record_of(plan->root).find("Version")->dict();
  EXPECT_EQ(keys_of(updated), (std::vector<std::string>{"Major", "Minor", "Revision", "Build"}));
  EXPECT_EQ(*updated.find("Major")->get_if<plist::Integer>(), plist::Integer::from_unsigned(5));
  EXPECT_EQ(json::to_compact(plan->report["version_changes"]),
            R"([{"component_id":"BXEPEDXAN5RW3XEL","existed":true,)"
            R"("before":{"Major":2,"Minor":0,"Revision":0,"Build":7},)"
            R"("after":{"Major":5,"Minor":0,"Revision":0,"Build":7}}])");
}

TEST(RegistrationPlan, RefusalsComeBeforeTheHelperRuns) {
  struct Case {
    const char* name;
    plist::Value destination;
    std::vector<std::string> ids;
    const char* message;
  } cases[] = {
      {"version is a string", registration_with(dict({{"Version", "5.0.0"}})), {ID},
       "Malformed Version; manual review required"},
      {"version lacks Revision", registration_with(dict({{"Version", dict({{"Major", 5}, {"Minor", 0}})}})),
       {ID}, "Malformed Version; manual review required"},
      {"negative Minor", registration_with(dict({{"Version", version(5, -1, 0)}})), {ID},
       "Malformed Version; manual review required"},
      {"real Major", registration_with(dict({{"Version", dict({{"Major", 5.0}, {"Minor", 0}, {"Revision", 0}})}})),
       {ID}, "Malformed Version; manual review required"},
      {"record is an array", registration_with(plist::Array{}), {ID}, "Invalid destination component"},
      {"no components", dict({}), {}, "Missing or duplicate component IDs"},
      {"voice is a string", dict({{"Voice", "x"}}), {ID}, "Voice must be a dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingEncoder counting;
    auto plan = plan_registration_metadata(c.destination, dict({}), c.ids, counting.encoder(), MARCH15);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), c.message);
    EXPECT_EQ(counting.calls, 0);
  }
}

// ---- Undoing a metadata preview ----------------------------------------------

using liftcore::registration::rollback_registration_metadata;

TEST(RegistrationRollback, UndoesVersionsAndDates) {
  const std::vector<std::pair<const char*, plist::Value>> destinations = {
      {"nothing registered", dict({{"Other", "kept"}})},
      {"older version kept in place", registration_with(dict({{"Date", OLD_TOKEN}, {"Version", version(2, 1, 0)}}))},
      {"version with an extra key", registration_with(dict({{"Version", dict({{"Major", 1}, {"Minor", 0},
                                                                               {"Revision", 0}, {"Build", 7}})}}))},
      {"already the policy version", registration_with(dict({{"Version", version(5, 0, 0)}, {"Name", "n"}}))},
  };
  for (const auto& [label, destination] : destinations) {
    SCOPED_TRACE(label);
    CountingEncoder counting;
    auto plan = plan_registration_metadata(destination, dict({}), {ID}, counting.encoder(), MARCH15);
    ASSERT_TRUE(plan) << plan.error().text();
    auto undone = rollback_registration_metadata(plan->root, plan->report);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_TRUE(plist::deep_equal(*undone, destination));
  }
}

TEST(RegistrationRollback, WithoutVersionChangesTheDatesAreStillUndone) {
  CountingEncoder counting;
  const plist::Value destination = dict({{"Other", "kept"}});
  auto plan = plan_registration_metadata(destination, dict({}), {ID}, counting.encoder(), MARCH15);
  ASSERT_TRUE(plan);
  plist::Value dates_only = plan->root;
  plist::Dictionary& record = *dates_only.dict()->find("Voice")->dict()->find("Components")->dict()->find(ID)->dict();
  record.remove("Version");
  json::Value receipt = plan->report;
  receipt.erase("version_changes");
  auto undone = rollback_registration_metadata(dates_only, receipt);
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_TRUE(plist::deep_equal(*undone, destination));
}

TEST(RegistrationRollback, Refusals) {
  CountingEncoder counting;
  auto plan = plan_registration_metadata(dict({}), dict({}), {ID}, counting.encoder(), MARCH15);
  ASSERT_TRUE(plan);
  auto root_with = [&](plist::Value version_value) {
    plist::Value root = plan->root;
    plist::Dictionary& record = *root.dict()->find("Voice")->dict()->find("Components")->dict()->find(ID)->dict();
    record.set("Version", std::move(version_value));
    return root;
  };
  plist::Value no_version = plan->root;
  no_version.dict()->find("Voice")->dict()->find("Components")->dict()->find(ID)->dict()->remove("Version");
  json::Value no_date_receipt = plan->report;
  no_date_receipt.erase("date_receipt");
  json::Value float_version = plan->report;
  float_version["schema_version"] = 1.0;
  // The same version with its members in another order is the same value.
  const plist::Value reordered = dict({{"Revision", 0}, {"Major", 5}, {"Minor", 0}});

  struct Case {
    const char* label;
    plist::Value root;
    json::Value receipt;
    const char* error;  // nullptr: undone
  };
  const std::vector<Case> cases = {
      {"members reordered", root_with(reordered), plan->report, nullptr},
      {"version changed since", root_with(version(5, 1, 0)), plan->report,
       "Version changed since preview; rollback refused"},
      {"version as reals", root_with(dict({{"Major", 5.0}, {"Minor", 0}, {"Revision", 0}})), plan->report,
       "Version changed since preview; rollback refused"},
      {"version removed since", no_version, plan->report, "Version changed since preview; rollback refused"},
      {"record gone", dict({}), plan->report, "Version changed since preview; rollback refused"},
      {"not an object", plan->root, json::Value::array(), "Invalid metadata receipt"},
      {"schema version 1.0", plan->root, float_version, "Invalid metadata receipt"},
      {"no date receipt", plan->root, no_date_receipt, "Invalid date preview receipt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto undone = rollback_registration_metadata(c.root, c.receipt);
    if (c.error == nullptr) {
      ASSERT_TRUE(undone) << undone.error().text();
      EXPECT_TRUE(plist::deep_equal(*undone, dict({})));
    } else {
      ASSERT_FALSE(undone);
      EXPECT_EQ(undone.error().text(), c.error);
    }
  }
}

}  // namespace
