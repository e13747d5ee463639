#include "liftcore/records/dates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_text.hpp"
#include "support/temp_dir.hpp"

namespace liftcore::dates {
namespace {

namespace fs = std::filesystem;
using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::write_file;
using plist_util::Dictionary;
using plist_util::Value;
using std::chrono::year_month_day;

constexpr year_month_day MARCH_15_2025{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{15}};
const std::string OTHER_DIGEST(64, 'a');

// A fixture helper: a shell script, and an accepted set holding its digest.
struct Helper {
  fs::path path;
  HelperDigests digests;
};

Helper make_helper(const TempDir& dir, std::string_view name, std::string_view body, bool native = true) {
  const std::string script = "#!/bin/sh\n" + std::string(body) + "\n";
  const fs::path path = dir / name;
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string digest = util::sha256_hex(script);
  HelperDigests digests{{OTHER_DIGEST, digest}, {}};
  if (native) digests.native.push_back(digest);
  return {path, digests};
}

// ---- Helper validation -----------------------------------------------------------

TEST(DateHelperTest, ValidatesFromTheDigestSet) {
  TempDir dir;
  const Helper helper = make_helper(dir, "date2id", "echo ABCDEFGH12345678");
  const auto digest = validate_helper_with(helper.path, helper.digests);
  ASSERT_TRUE(digest.has_value()) << digest.error().text();
  EXPECT_EQ(*digest, helper.digests.accepted[1]);
  EXPECT_TRUE(is_native_helper_with(*digest, helper.digests));
  EXPECT_FALSE(is_native_helper_with(OTHER_DIGEST, helper.digests));  // accepted, but the Intel build
  EXPECT_FALSE(is_native_helper_with(digest->substr(0, 63), helper.digests));
  EXPECT_FALSE(is_native_helper_with(*digest + "0", helper.digests));

  // The compiled-in set fails closed: a file of our own is no official build.
  const auto official = validate_helper(helper.path);
  ASSERT_FALSE(official.has_value());
  EXPECT_EQ(official.error().text(), "Unsupported official date helper");
  EXPECT_EQ(official_helper_digests().accepted.size(), 5u);
  EXPECT_EQ(official_helper_digests().native.size(), 4u);
  EXPECT_FALSE(is_native_helper(*digest));
}

TEST(DateHelperTest, RefusesWhatIsNoHelperFile) {
  TempDir dir;
  const Helper helper = make_helper(dir, "date2id", "echo ABCDEFGH12345678");
  HelperDigests digests = helper.digests;

  // One byte over the limit is refused even when its digest would be accepted.
  const std::string big(MAX_HELPER_BYTES + 1, 'x');
  write_file(dir / "big", big);
  digests.accepted.push_back(util::sha256_hex(big));
  const std::string limit(MAX_HELPER_BYTES, 'y');
  write_file(dir / "limit", limit);
  digests.accepted.push_back(util::sha256_hex(limit));

  fs::create_symlink(helper.path, dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it must not block
  fs::create_directory(dir / "folder");
  write_file(dir / "other", "#!/bin/sh\necho ABCDEFGH12345678\n\n");

  const std::vector<std::pair<fs::path, const char*>> cases = {
      {dir / "big", "Invalid official date helper"},
      {dir / "link", "Invalid official date helper"},
      {dir / "fifo", "Invalid official date helper"},
      {dir / "folder", "Invalid official date helper"},
      {dir / "missing", "Invalid official date helper"},
      {dir / "other", "Unsupported official date helper"},
  };
  for (const auto& [path, message] : cases) {
    const auto digest = validate_helper_with(path, digests);
    ASSERT_FALSE(digest.has_value()) << path;
    EXPECT_EQ(digest.error().kind(), error::Kind::Message) << path;
    EXPECT_EQ(digest.error().text(), message) << path;
  }
  EXPECT_TRUE(validate_helper_with(dir / "limit", digests).has_value());
}

// ---- Encoding ----------------------------------------------------------------------

TEST(DateHelperTest, EncodesThroughAPrivateCopy) {
  TempDir dir;
  const fs::path record = dir / "record";
  const Helper helper = make_helper(
      dir, "date2id", "printf '%s\\n%s\\n' \"$1\" \"$0\" > '" + record.string() + "'\nprintf 'QWERTY1234567890\\n'");
  fs::create_symlink(helper.path, dir / "link");
  for (const fs::path& path : {helper.path, dir / "link"}) {
    const auto token = encode_install_date_with(MARCH_15_2025, path, helper.digests);
    ASSERT_TRUE(token.has_value()) << token.error().text();
    EXPECT_EQ(*token, "QWERTY1234567890");
    const std::vector<std::string> lines = util::py_splitlines(read_file(record));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "00004000250315");
    // It ran from a copy of the checked bytes, removed again afterwards.
    EXPECT_NE(fs::path(lines[1]), helper.path);
    EXPECT_FALSE(fs::exists(fs::path(lines[1])));
    EXPECT_FALSE(fs::exists(fs::path(lines[1]).parent_path()));
  }
}

TEST(DateHelperTest, AcceptsOnlyATokenWithExitStatusZero) {
  struct Case {
    const char* label;
    const char* body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"line break after", "printf 'ABCDEFGH12345678\\n'", true},
      {"white space around", "printf ' \\t\\r\\nABCDEFGH12345678\\r\\n\\v\\f'", true},
      {"unicode white space", "printf '\\302\\240\\342\\200\\250ABCDEFGH12345678\\343\\200\\200'", true},
      {"noise on standard error", "echo ABCDEFGH12345678; echo oops >&2", true},
      {"exit status 1", "echo ABCDEFGH12345678; exit 1", false},
      {"killed", "echo ABCDEFGH12345678; kill -9 $$", false},
      {"17 characters", "echo ABCDEFGH123456789", false},
      {"15 characters", "echo ABCDEFGH1234567", false},
      {"small letters", "echo abcdefgh12345678", false},
      {"trailing U+001F", "printf 'ABCDEFGH12345678\\037'", false},
      {"zero-width space", "printf 'ABCDEFGH12345678\\342\\200\\213'", false},
      {"two tokens", "echo ABCDEFGH12345678; echo ABCDEFGH12345678", false},
      {"nothing", "true", false},
      {"invalid UTF-8", "printf 'ABCDEFGH12345678\\377'", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Helper helper = make_helper(dir, "date2id", c.body);
    const auto token = encode_install_date_with(MARCH_15_2025, helper.path, helper.digests);
    if (c.accepted) {
      ASSERT_TRUE(token.has_value()) << c.label << ": " << token.error().text();
      EXPECT_EQ(*token, "ABCDEFGH12345678") << c.label;
    } else {
      ASSERT_FALSE(token.has_value()) << c.label;
      EXPECT_EQ(token.error().text(), "date2id failed or returned invalid date token") << c.label;
    }
  }
}

TEST(DateHelperTest, EncodingRefusals) {
  TempDir dir;
  const Helper helper = make_helper(dir, "date2id", "echo ABCDEFGH12345678");
  // The year is checked before the helper path is even looked at.
  for (const int year : {1999, 2100}) {
    const year_month_day date{std::chrono::year{year}, std::chrono::month{1}, std::chrono::day{1}};
    const auto token = encode_install_date_with(date, dir / "missing", helper.digests);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().text(), "Installation date must be within 2000..2099");
  }
  const year_month_day first{std::chrono::year{2000}, std::chrono::month{1}, std::chrono::day{1}};
  const year_month_day last{std::chrono::year{2099}, std::chrono::month{12}, std::chrono::day{31}};
  EXPECT_TRUE(encode_install_date_with(first, helper.path, helper.digests).has_value());
  EXPECT_TRUE(encode_install_date_with(last, helper.path, helper.digests).has_value());

  const auto missing = encode_install_date_with(MARCH_15_2025, dir / "missing", helper.digests);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  HelperDigests none{{OTHER_DIGEST}, {}};
  const auto unsupported = encode_install_date_with(MARCH_15_2025, helper.path, none);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().text(), "Unsupported official date helper");
}

TEST(DateHelperTest, HelperThatRunsTooLongTimesOut) {
  TempDir dir;
  const Helper helper = make_helper(dir, "date2id", "echo ABCDEFGH12345678\nexec sleep 60");
  const auto token = encode_install_date_with(MARCH_15_2025, helper.path, helper.digests);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().text(), "date2id timed out");
}

// ---- Registration records -----------------------------------------------------------

Value dict(std::vector<std::pair<std::string, Value>> members) {
  Dictionary d;
  for (auto& [key, value] : members) d.set(key, std::move(value));
  return Value(std::move(d));
}

Value registration(Value records) { return dict({{"Voice", dict({{"Components", std::move(records)}})}}); }

TEST(DateRecordsTest, ComponentsOfARegistration) {
  struct Case {
    const char* label;
    Value root;
    const char* error;  // nullptr: an empty dictionary
  };
  const std::vector<Case> cases = {
      {"no Voice", dict({{"Other", 1}}), nullptr},
      {"Voice without Components", dict({{"Voice", dict({{"Other", 1}})}}), nullptr},
      {"root is a list", Value(plist_util::Array{}), "plist root must be a dictionary"},
      {"Voice is a text", dict({{"Voice", "x"}}), "Voice must be a dictionary"},
      {"Components is a list", dict({{"Voice", dict({{"Components", plist_util::Array{}}})}}),
       "Voice/Components must be a dictionary"},
  };
  for (const Case& c : cases) {
    const auto records = components(c.root);
    if (c.error == nullptr) {
      ASSERT_TRUE(records.has_value()) << c.label;
      EXPECT_TRUE((*records)->empty()) << c.label;
    } else {
      ASSERT_FALSE(records.has_value()) << c.label;
      EXPECT_EQ(records.error().text(), c.error) << c.label;
    }
  }
  const Value root = registration(dict({{"BHHN4EF9BRWTNHAB", dict({{"Date", "ABCDEFGH12345678"}})}}));
  const auto records = components(root);
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE((*records)->contains("BHHN4EF9BRWTNHAB"));
}

TEST(DateRecordsTest, EntryTokenAndDateOnlyRecords) {
  struct Case {
    const char* label;
    Value record;
    std::optional<std::string> token;
    const char* error;
    bool date_only;
  };
  const std::vector<Case> cases = {
      {"token", dict({{"Date", "ABCDEFGH12345678"}}), "ABCDEFGH12345678", nullptr, true},
      {"token and more", dict({{"Date", "ABCDEFGH12345678"}, {"Name", "x"}}), "ABCDEFGH12345678", nullptr, false},
      {"no Date", dict({{"Name", "x"}}), std::nullopt, nullptr, false},
      {"empty record", dict({}), std::nullopt, nullptr, false},
      {"empty Date", dict({{"Date", ""}}), std::nullopt, nullptr, false},
      {"15 characters", dict({{"Date", "ABCDEFGH1234567"}}), std::nullopt,
       "destination/X: malformed Date; manual review required", false},
      {"small letters", dict({{"Date", "abcdefgh12345678"}}), std::nullopt,
       "destination/X: malformed Date; manual review required", false},
      {"integer", dict({{"Date", 20250315}}), std::nullopt, "destination/X: malformed Date; manual review required",
       false},
      {"not a dictionary", Value("ABCDEFGH12345678"), std::nullopt, "destination/X: component must be a dictionary",
       false},
  };
  for (const Case& c : cases) {
    const auto token = entry_token(c.record, "destination/X");
    if (c.error == nullptr) {
      ASSERT_TRUE(token.has_value()) << c.label;
      EXPECT_EQ(*token, c.token) << c.label;
    } else {
      ASSERT_FALSE(token.has_value()) << c.label;
      EXPECT_EQ(token.error().text(), c.error) << c.label;
    }
    EXPECT_EQ(date_only_record(c.record), c.date_only) << c.label;
  }
}

// ---- Date plan --------------------------------------------------------------------

// An encoder that counts its calls and answers with a fixed result.
struct CountingEncoder {
  int calls = 0;
  Result<std::string> answer = std::string("FILLEDTOKEN00001");
  DateEncoder encoder() {
    return [this](year_month_day date) -> Result<std::string> {
      ++calls;
      EXPECT_EQ(date, MARCH_15_2025);
      return answer;
    };
  }
};

const std::string RIN = "BEMKBBT6KMZPYEB9";
const std::string LEN = "BLLN5G89CTYTPLCB";
const std::string MIKU = "BHHN4EF9BRWTNHAB";
const std::string LUKA = "BHLNEE62NRYK3HD2";

TEST(DatePlanTest, DestinationThenSourceThenOneFill) {
  const Value destination = dict({
      {"Other", 1},
      {"Voice", dict({{"Keep", true},
                      {"Components", dict({
                                         {RIN, dict({{"Date", "DESTTOKEN0000001"}, {"Name", "Rin"}})},
                                         {LEN, dict({{"Date", ""}, {"Name", "Len"}})},
                                         {MIKU, dict({{"Name", "Miku"}})},
                                     })}})},
  });
  const Value source = registration(dict({
      {RIN, dict({{"Date", "SOURCETOKEN00001"}})},
      {MIKU, dict({{"Date", "SOURCETOKEN00002"}})},
  }));
  CountingEncoder counting;
  const auto plan =
      plan_dates(destination, source, {RIN, LEN, MIKU, LUKA, "BXEPEDXAN5RW3XEL"}, counting.encoder(), MARCH_15_2025);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(counting.calls, 1);  // two fills, one token

  EXPECT_EQ(json_util::to_pretty(plan->report), R"({
  "schema_version": 1,
  "scope": "date-only-preview",
  "system_modified": false,
  "executable_install_plan": false,
  "local_calendar_date": "2025-03-15",
  "policy": "destination nonempty > source nonempty > current local date",
  "voice_existed": true,
  "components_existed": true,
  "changes": [
    {
      "component_id": "BLLN5G89CTYTPLCB",
      "component_existed": true,
      "date_existed": true,
      "before": "",
      "after": "FILLEDTOKEN00001"
    },
    {
      "component_id": "BHHN4EF9BRWTNHAB",
      "component_existed": true,
      "date_existed": false,
      "before": null,
      "after": "SOURCETOKEN00002"
    },
    {
      "component_id": "BHLNEE62NRYK3HD2",
      "component_existed": false,
      "date_existed": false,
      "before": null,
      "after": "FILLEDTOKEN00001"
    },
    {
      "component_id": "BXEPEDXAN5RW3XEL",
      "component_existed": false,
      "date_existed": false,
      "before": null,
      "after": "FILLEDTOKEN00001"
    }
  ],
  "resolutions": [
    {
      "component_id": "BEMKBBT6KMZPYEB9",
      "action": "preserve-destination",
      "date": "DESTTOKEN0000001"
    },
    {
      "component_id": "BLLN5G89CTYTPLCB",
      "action": "fill-current-date",
      "date": "FILLEDTOKEN00001"
    },
    {
      "component_id": "BHHN4EF9BRWTNHAB",
      "action": "inherit-source",
      "date": "SOURCETOKEN00002"
    },
    {
      "component_id": "BHLNEE62NRYK3HD2",
      "action": "fill-current-date",
      "date": "FILLEDTOKEN00001"
    },
    {
      "component_id": "BXEPEDXAN5RW3XEL",
      "action": "fill-current-date",
      "date": "FILLEDTOKEN00001"
    }
  ],
  "warning": "New preview components contain only Date, not a complete registration"
})");

  const Value expected = dict({
      {"Other", 1},
      {"Voice", dict({{"Keep", true},
                      {"Components", dict({
                                         {RIN, dict({{"Date", "DESTTOKEN0000001"}, {"Name", "Rin"}})},
                                         {LEN, dict({{"Date", "FILLEDTOKEN00001"}, {"Name", "Len"}})},
                                         {MIKU, dict({{"Name", "Miku"}, {"Date", "SOURCETOKEN00002"}})},
                                         {LUKA, dict({{"Date", "FILLEDTOKEN00001"}})},
                                         {"BXEPEDXAN5RW3XEL", dict({{"Date", "FILLEDTOKEN00001"}})},
                                     })}})},
  });
  EXPECT_TRUE(plist_util::deep_equal(plan->root, expected));
  // New records are appended in plan order; existing ones keep their key order.
  const Dictionary& records = *components(plan->root).value();
  std::vector<std::string> order;
  for (const auto& member : records) order.push_back(member.key);
  EXPECT_EQ(order, (std::vector<std::string>{RIN, LEN, MIKU, LUKA, "BXEPEDXAN5RW3XEL"}));
  EXPECT_EQ(records.find(MIKU)->dict()->begin()->key, "Name");
}

TEST(DatePlanTest, CreatesVoiceAndComponentsWhenMissing) {
  const Value destination = dict({{"Other", "x"}});
  CountingEncoder counting;
  const auto plan = plan_dates(destination, dict({}), {RIN}, counting.encoder(), MARCH_15_2025);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->report["voice_existed"], false);
  EXPECT_EQ(plan->report["components_existed"], false);
  const Value expected =
      dict({{"Other", "x"}, {"Voice", dict({{"Components", dict({{RIN, dict({{"Date", "FILLEDTOKEN00001"}})}})}})}});
  EXPECT_TRUE(plist_util::deep_equal(plan->root, expected));
  EXPECT_EQ(std::prev(plan->root.dict()->end())->key, "Voice");

  // "Voice" without "Components": the components did not exist.
  const auto second = plan_dates(dict({{"Voice", dict({})}}), dict({}), {RIN}, counting.encoder(), MARCH_15_2025);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->report["voice_existed"], true);
  EXPECT_EQ(second->report["components_existed"], false);
}

TEST(DatePlanTest, AllPreservedChangesNothing) {
  const Value destination = registration(dict({
      {RIN, dict({{"Date", "DESTTOKEN0000001"}, {"Path", "/x"}})},
      {LEN, dict({{"Date", "DESTTOKEN0000002"}})},
  }));
  const Value source = registration(dict({{RIN, dict({{"Date", "SOURCETOKEN00001"}})}}));
  CountingEncoder counting;
  const auto plan = plan_dates(destination, source, {LEN, RIN}, counting.encoder(), MARCH_15_2025);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(counting.calls, 0);
  EXPECT_TRUE(plan->report["changes"].empty());
  EXPECT_EQ(plan->report["resolutions"][1]["date"], "DESTTOKEN0000001");
  EXPECT_TRUE(plist_util::deep_equal(plan->root, destination));
}

TEST(DatePlanTest, Refusals) {
  const Value malformed_destination = registration(dict({{RIN, dict({{"Date", "short"}})}}));
  const Value malformed_source = registration(dict({{RIN, dict({{"Date", 5}})}}));
  const Value fine = registration(dict({}));
  struct Case {
    const char* label;
    const Value* destination;
    const Value* source;
    std::vector<std::string> ids;
    Result<std::string> answer;
    const char* message;
  };
  const Value voice_text = dict({{"Voice", "x"}});
  const std::vector<Case> cases = {
      {"empty list", &malformed_destination, &fine, {}, "FILLEDTOKEN00001", "Missing or duplicate component IDs"},
      {"identifier twice", &malformed_destination, &fine, {LEN, RIN, LEN}, "FILLEDTOKEN00001",
       "Missing or duplicate component IDs"},
      {"destination unreadable first", &voice_text, &fine, {}, "FILLEDTOKEN00001", "Voice must be a dictionary"},
      {"source unreadable", &fine, &voice_text, {RIN}, "FILLEDTOKEN00001", "Voice must be a dictionary"},
      {"invalid identifier", &fine, &fine, {LEN, "bhhn4ef9brwtnhab"}, "FILLEDTOKEN00001", "Invalid component ID"},
      {"malformed destination date", &malformed_destination, &fine, {RIN}, "FILLEDTOKEN00001",
       "destination/BEMKBBT6KMZPYEB9: malformed Date; manual review required"},
      {"malformed source date", &fine, &malformed_source, {RIN}, "FILLEDTOKEN00001",
       "source/BEMKBBT6KMZPYEB9: malformed Date; manual review required"},
      {"encoder fails", &fine, &fine, {RIN}, fail_message("no helper"), "no helper"},
      {"encoder answers no token", &fine, &fine, {RIN}, "FILLEDTOKEN0001", "Invalid encoded date"},
  };
  for (const Case& c : cases) {
    CountingEncoder counting;
    counting.answer = c.answer;
    const auto plan = plan_dates(*c.destination, *c.source, c.ids, counting.encoder(), MARCH_15_2025);
    ASSERT_FALSE(plan.has_value()) << c.label;
    EXPECT_EQ(plan.error().text(), c.message) << c.label;
  }
}

TEST(DatePlanTest, DefaultsToTodayAndRunsTheRealHelper) {
  TempDir dir;
  const Helper helper = make_helper(dir, "date2id", "echo \"TODAY$(printf '%s' \"$1\" | cut -c9-14)ABCDE\"");
  const DateEncoder encoder = [&](year_month_day date) {
    return encode_install_date_with(date, helper.path, helper.digests);
  };
  auto today = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text);
  };
  const std::string before = today();
  const auto plan = plan_dates(dict({}), dict({}), {RIN, LEN}, encoder);
  const std::string after = today();
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  const std::string date = plan->report["local_calendar_date"];
  EXPECT_TRUE(date == before || date == after) << date;
  // The helper saw "00004000" and the plan's date as %y%m%d.
  const std::string expected = "TODAY" + date.substr(2, 2) + date.substr(5, 2) + date.substr(8, 2) + "ABCDE";
  EXPECT_EQ(plan->report["resolutions"][0]["date"], expected);
  EXPECT_EQ(plan->report["resolutions"][1]["date"], expected);
}

// ---- Undoing a date preview --------------------------------------------------

// Planning and then undoing with the receipt gives back the destination, for
// the shapes a destination can have.
TEST(DateRollbackTest, UndoesEveryPlanShape) {
  const std::vector<std::pair<const char*, Value>> destinations = {
      {"empty document", dict({})},
      {"other members only", dict({{"Other", "x"}})},
      {"Voice without Components", dict({{"Voice", dict({})}})},
      {"empty Components", registration(dict({}))},
      {"record with other members", registration(dict({{RIN, dict({{"Name", "Rin"}, {"Path", "/p"}})}}))},
      {"empty Date", registration(dict({{RIN, dict({{"Date", ""}, {"Name", "Rin"}})}}))},
      {"empty record", registration(dict({{RIN, dict({})}}))},
      {"one kept, one filled", registration(dict({{LEN, dict({{"Date", "DESTTOKEN0000002"}})}}))},
  };
  for (const auto& [label, destination] : destinations) {
    SCOPED_TRACE(label);
    CountingEncoder counting;
    const auto plan = plan_dates(destination, dict({}), {RIN, LEN}, counting.encoder(), MARCH_15_2025);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    const auto undone = rollback_preview(plan->root, plan->report);
    ASSERT_TRUE(undone.has_value()) << undone.error().text();
    EXPECT_TRUE(plist_util::deep_equal(*undone, destination));
    // The input is a value of its own: the preview is still there.
    EXPECT_FALSE(plist_util::deep_equal(plan->root, destination));
  }
}

TEST(DateRollbackTest, NothingToUndoReturnsTheInput) {
  const Value plist = dict({{"Voice", dict({})}});
  json_util::Value receipt = {{"schema_version", 1}, {"scope", "date-only-preview"}, {"voice_existed", false}};
  // Null stands for a receipt without "changes".
  for (json_util::Value changes : {json_util::Value::array(), json_util::Value("x"), json_util::Value()}) {
    SCOPED_TRACE(changes.dump());
    if (changes.is_null()) {
      receipt.erase("changes");
    } else {
      receipt["changes"] = changes;
    }
    const auto undone = rollback_preview(plist, receipt);
    ASSERT_TRUE(undone.has_value()) << undone.error().text();
    EXPECT_TRUE(plist_util::deep_equal(*undone, plist));
  }
}

TEST(DateRollbackTest, Refusals) {
  CountingEncoder counting;
  const Value destination = registration(dict({{RIN, dict({{"Name", "Rin"}})}}));
  const auto plan = plan_dates(destination, dict({}), {RIN}, counting.encoder(), MARCH_15_2025);
  ASSERT_TRUE(plan.has_value());
  auto with_record = [](Value record) { return registration(dict({{RIN, std::move(record)}})); };
  json_util::Value wrong_version = plan->report;
  wrong_version["schema_version"] = 1.0;
  json_util::Value wrong_scope = plan->report;
  wrong_scope["scope"] = "v2-v5-metadata-preview";
  // A change that says nothing was written, over a record that has a date.
  json_util::Value wrote_nothing = plan->report;
  wrote_nothing["changes"][0].erase("after");

  struct Case {
    const char* label;
    Value plist;
    json_util::Value receipt;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not an object", plan->root, json_util::Value::array(), "Invalid date preview receipt"},
      {"schema version 1.0", plan->root, wrong_version, "Invalid date preview receipt"},
      {"other scope", plan->root, wrong_scope, "Invalid date preview receipt"},
      {"date changed since", with_record(dict({{"Date", "CHANGEDTOKEN0001"}})), plan->report,
       "Date changed since preview; rollback refused"},
      {"date removed since", with_record(dict({{"Name", "Rin"}})), plan->report,
       "Date changed since preview; rollback refused"},
      {"record gone", registration(dict({})), plan->report, "Date changed since preview; rollback refused"},
      {"no date expected", plan->root, wrote_nothing, "Date changed since preview; rollback refused"},
      {"record not a dictionary", with_record(Value("x")), plan->report,
       "rollback: component must be a dictionary"},
      {"malformed date", with_record(dict({{"Date", "short"}})), plan->report,
       "rollback: malformed Date; manual review required"},
      {"Components not a dictionary", dict({{"Voice", dict({{"Components", 1}})}}), plan->report,
       "Voice/Components must be a dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto undone = rollback_preview(c.plist, c.receipt);
    ASSERT_FALSE(undone.has_value());
    EXPECT_EQ(undone.error().text(), c.error);
  }
}

}  // namespace
}  // namespace liftcore::dates
