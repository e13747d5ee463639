// The registration metadata plan: dates through the date plan, versions by
// the fixed policy, and the preview report.
#include "liftcore/registration.hpp"

#include <gtest/gtest.h>

namespace {

namespace plist = liftcore::plist_util;
namespace json = liftcore::json_util;
using liftcore::registration::plan_registration_metadata;
using liftcore::registration::version_value;
using std::chrono::year_month_day;

constexpr year_month_day kMarch15{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{15}};
const std::string kId = "BXEPEDXAN5RW3XEL";
const std::string kToken = "FILLEDTOKEN00001";
const std::string kOldToken = "OLDTOKEN00000001";

plist::Value dict(std::initializer_list<std::pair<std::string, plist::Value>> members) {
  plist::Dictionary d;
  for (const auto& [key, value] : members) d.set(key, value);
  return d;
}

plist::Value registration_with(plist::Value record) {
  return dict({{"Other", "kept"}, {"Voice", dict({{"Components", dict({{kId, std::move(record)}})}})}});
}

plist::Value version(std::int64_t major, std::int64_t minor, std::int64_t revision) {
  return dict({{"Major", major}, {"Minor", minor}, {"Revision", revision}});
}

struct CountingEncoder {
  int calls = 0;
  liftcore::dates::DateEncoder encoder() {
    return [this](year_month_day) -> liftcore::Result<std::string> {
      ++calls;
      return kToken;
    };
  }
};

const plist::Dictionary& record_of(const plist::Value& root) {
  return *root.dict()->find("Voice")->dict()->find("Components")->dict()->find(kId)->dict();
}

std::vector<std::string> keys_of(const plist::Dictionary& d) {
  std::vector<std::string> keys;
  for (const auto& member : d) keys.push_back(member.key);
  return keys;
}

TEST(RegistrationPlan, NewComponentGetsDateThenVersionAndTheFullReport) {
  CountingEncoder counting;
  auto plan = plan_registration_metadata(dict({{"Other", "kept"}}), dict({}), {kId}, counting.encoder(), kMarch15);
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
  EXPECT_EQ(plan->report["date_receipt"]["resolutions"][0]["date"], kToken);
}

TEST(RegistrationPlan, CurrentVersionIsLeftAlone) {
  CountingEncoder counting;
  plist::Value destination = registration_with(dict({{"Date", kOldToken}, {"Version", version(5, 0, 0)}}));
  auto plan = plan_registration_metadata(destination, dict({}), {kId}, counting.encoder(), kMarch15);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(counting.calls, 0);
  EXPECT_TRUE(plan->report["version_changes"].empty());
  EXPECT_TRUE(plist::deep_equal(plan->root, destination));
}

TEST(RegistrationPlan, OlderVersionIsRaisedInPlaceKeepingFurtherKeys) {
  CountingEncoder counting;
  plist::Value old_version = dict({{"Major", 2}, {"Minor", 0}, {"Revision", 0}, {"Build", 7}});
  plist::Value destination = registration_with(dict({{"Date", kOldToken}, {"Version", old_version}}));
  auto plan = plan_registration_metadata(destination, dict({}), {kId}, counting.encoder(), kMarch15);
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
      {"version is a string", registration_with(dict({{"Version", "5.0.0"}})), {kId},
       "Malformed Version; manual review required"},
      {"version lacks Revision", registration_with(dict({{"Version", dict({{"Major", 5}, {"Minor", 0}})}})),
       {kId}, "Malformed Version; manual review required"},
      {"negative Minor", registration_with(dict({{"Version", version(5, -1, 0)}})), {kId},
       "Malformed Version; manual review required"},
      {"real Major", registration_with(dict({{"Version", dict({{"Major", 5.0}, {"Minor", 0}, {"Revision", 0}})}})),
       {kId}, "Malformed Version; manual review required"},
      {"record is an array", registration_with(plist::Array{}), {kId}, "Invalid destination component"},
      {"no components", dict({}), {}, "Missing or duplicate component IDs"},
      {"voice is a string", dict({{"Voice", "x"}}), {kId}, "Voice must be a dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingEncoder counting;
    auto plan = plan_registration_metadata(c.destination, dict({}), c.ids, counting.encoder(), kMarch15);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), c.message);
    EXPECT_EQ(counting.calls, 0);
  }
}

}  // namespace
