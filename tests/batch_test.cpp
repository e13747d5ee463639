// The batch check with the real package check on generated installers, and
// the installed components read from the registration, the receipt and the
// state root's "Voice" folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "liftcore/base/exec.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/media/batch.hpp"
#include "liftcore/media/check_cache.hpp"
#include "liftcore/media/package_check.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = liftcore::check_cache;
namespace pc = liftcore::package_check;
namespace lb = liftcore::batch;
using banklift_test::make_media;
using banklift_test::read_file;
using banklift_test::TempDir;
using nlohmann::json;
using ojson = nlohmann::ordered_json;  // reports keep their key order

const std::string ANN = "BDEN8AP2FLTKTDBA";
const std::string LILY = "BCBG89Y4FKYMTCBK";
// Has the same 16-character shape as the others, but the package check does not recognise it and
// reports unknown-identity, whereas ANN comes back as unverified-version and can be accepted.
const std::string NOBODY = "ZZZZ0000ZZZZ0000";

using Bank = banklift_test::VoiceBank;

// Directory iteration has no fixed order, so the names are sorted to be compared with literal
// lists. A folder that was never created gives an empty list, so checks that nothing was left
// behind hold in that case too.
std::vector<std::string> entries(const fs::path& folder, std::string_view prefix = "") {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs check_batch over generated installers with the real package check and records what it
// reports through its callbacks. The recorded lines, steps and check count add up over the runs of
// one test, so a test that wants only the last run's steps must clear them first.
class BatchTest : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running at all, so no test goes on to a package
  // check without the tool.
  void SetUp() override {
    if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
  }

  // The folder's name matters beyond the path: it is the name the batch shows in its lines and
  // progress steps.
  fs::path make(const std::string& name, const std::vector<Bank>& banks) {
    const fs::path folder = media / name;
    make_media(banklift_test::voice_installer(banks), folder);
    return folder;
  }

  // The callbacks capture the fixture, so the options must not outlive it. The installed set is
  // read here, so a test has to fill it before calling run().
  lb::BatchOptions options(cc::CheckCache* cache = nullptr) {
    lb::BatchOptions o;
    o.installed = installed;
    o.line_sink = [this](std::string_view line) { lines.emplace_back(line); };
    // The step goes through its text form into ordered JSON, so that a test can check the order of
    // the keys as well as their values.
    o.progress_sink = [this](const liftcore::json_util::Value& step) { steps.push_back(ojson::parse(step.dump())); };
    o.cache = cache;
    // Counts the real checks, which is how the tests tell a reused result from a repeated one.
    // Logs go to a temporary folder of their own, so the listings of the cache folder show only
    // what the batch itself puts there.
    o.checker = [this](std::string_view path, const fs::path& stage, const pc::Progress& progress) {
      ++checks;
      return pc::check_package_with(path, progress, logs.path(), stage, liftcore::exec::SYSTEM, std::nullopt);
    };
    return o;
  }

  // The report as JSON; its batch folder stays for the test, held as the
  // desktop program holds it.
  ojson run(const std::vector<std::string>& queue, cc::CheckCache* cache = nullptr) {
    auto report = lb::check_batch(queue, caches.path() / "Library/Caches/Banklift", options(cache));
    EXPECT_TRUE(report.has_value()) << report.error().text();
    // A failed run has no folder to hold; it has already failed the expectation above and returns
    // null JSON.
    if (report) held.push_back(report->folder);
    return report ? ojson::parse(report->to_value().dump()) : ojson();
  }
  fs::path cache_folder() const { return caches.path() / "Library/Caches/Banklift"; }

  // Members are destroyed in reverse order, so the held batch folders are released while the
  // temporary folder around them still exists. Keep these declared before the held list.
  TempDir media, caches, logs;
  std::set<std::string> installed;
  std::vector<std::string> lines;
  std::vector<ojson> steps;
  std::vector<std::shared_ptr<liftcore::owned_folder::OwnedFolder>> held;
  int checks = 0;
};

// Three spellings of one folder, the plain path, a symbolic link and a trailing "/.", must become
// one queue entry: one check, one item and a count of 1/1.
TEST_F(BatchTest, SameInstallerQueuedTwiceIsCheckedOnceAndStaged) {
  const fs::path ann = make("Ann Disc", {{ANN, "Sweet_Ann"}});
  fs::create_directory_symlink(ann, media / "alias");
  const ojson report = run({ann.string(), (media / "alias").string(), ann.string() + "/."});

  EXPECT_EQ(checks, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"1/1 \u00b7 Ann Disc"}));
  ASSERT_EQ(report["items"].size(), 1u);
  const ojson& item = report["items"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  // The order is part of the expectation. No cache was given to this run, so there is no "reused"
  // key.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "banks", "state", "source_status", "installer_files"}));
  // Both sides are resolved, because the temporary folder may itself lie behind a symbolic link.
  EXPECT_EQ(item["source"], liftcore::util::path_string(liftcore::util::resolve_lenient(ann)));
  EXPECT_EQ(item["state"], "package_passed");
  EXPECT_EQ(item["banks"], ojson::parse(R"([{"name": "Sweet_Ann", "status": "unverified-version"}])"));
  ASSERT_EQ(report["banks"].size(), 1u);
  EXPECT_EQ(report["banks"][0]["component_id"], ANN);

  // Progress: the batch's own step, then the check's phases, in order, each
  // object with exactly index, total, name, phase.
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], ojson::parse(R"({"index": 1, "total": 1, "name": "Ann Disc", "phase": "reading_package"})"));
  EXPECT_EQ(steps[1]["phase"], "reading_package");
  EXPECT_EQ(steps.back()["phase"], "identifying_voice");
  for (const ojson& step : steps) {
    std::vector<std::string> step_keys;
    for (const auto& [key, value] : step.items()) step_keys.push_back(key);
    EXPECT_EQ(step_keys, (std::vector<std::string>{"index", "total", "name", "phase"}));
  }

  // One batch folder holding the moved bank and the manifest; no package- folder.
  const std::vector<std::string> batches = entries(cache_folder(), "batch-");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(entries(cache_folder(), "package-").empty());
  const fs::path batch = cache_folder() / batches[0];
  // Sorting is by byte value, so the upper-case identifier comes before the lower-case manifest
  // name.
  EXPECT_EQ(entries(batch), (std::vector<std::string>{ANN, "manifest.json"}));
  EXPECT_TRUE(fs::is_regular_file(batch / ANN / "v.ddb"));
  EXPECT_EQ(report["manifest"], (batch / "manifest.json").string());
  const std::string manifest = read_file(batch / "manifest.json");
  ojson without = report;
  // The report names the manifest's path, but the manifest does not contain it. Everything else
  // must be equal, including key order, which ordered JSON compares too.
  without.erase("manifest");
  EXPECT_EQ(ojson::parse(manifest), without);
  // Parsing ignores trailing white space, so the final newline has to be checked on the raw text.
  EXPECT_TRUE(manifest.ends_with("}\n"));
}

// The check count tells the story: 1 after the first run, still 1 after the second, and 2 once the
// installer's file time has moved.
TEST_F(BatchTest, SecondBatchReusesTheCacheUntilTheInstallerChanges) {
  const fs::path ann = make("ann", {{ANN, "Sweet_Ann"}});
  cc::CheckCache cache;
  const ojson first = run({ann.string()}, &cache);
  EXPECT_EQ(first["items"][0]["reused"], false);
  steps.clear();
  const ojson second = run({ann.string()}, &cache);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(second["items"][0]["reused"], true);
  EXPECT_EQ(second["banks"], first["banks"]);
  // A reused result gives only the batch's own step; the phases of the check do not appear because
  // no check ran.
  EXPECT_EQ(steps, std::vector<ojson>({ojson::parse(R"({"index": 1, "total": 1, "name": "ann", "phase": "reading_package"})")}));
  // Two batch folders, each with its own copy; the cache keeps its folder.
  const std::vector<std::string> batches = entries(cache_folder(), "batch-");
  ASSERT_EQ(batches.size(), 2u);
  for (const std::string& batch : batches) EXPECT_TRUE(fs::is_regular_file(cache_folder() / batch / ANN / "v.ddb"));
  const std::vector<std::string> reused = entries(cache_folder(), "reuse-");
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(cache_folder() / reused[0] / ANN / "v.ddb"));

  // Only the modification time changes, not the contents, and that alone must make the cached
  // result unusable. Whole seconds remain visible on file systems that store coarse times.
  fs::last_write_time(ann / "data1.cab", fs::last_write_time(ann / "data1.cab") + std::chrono::seconds(3));
  const ojson third = run({ann.string()}, &cache);
  EXPECT_EQ(third["items"][0]["reused"], false);
  EXPECT_EQ(checks, 2);

  // Closed by hand so that the removal of the cache's folder can be seen while the fixture's
  // folders still exist.
  cache.close();
  EXPECT_TRUE(entries(cache_folder(), "reuse-").empty());
  EXPECT_TRUE(entries(cache_folder(), "package-").empty());
}

// ANN is accepted from the first installer, so the second one's copy is a duplicate. LILY is
// installed already, so it is reported that way in the second and third installers, and not as a
// duplicate in the third.
TEST_F(BatchTest, InstalledDuplicateAndUnknownBanksAreListedButNotAccepted) {
  const fs::path first = make("first", {{ANN, "Sweet_Ann"}, {NOBODY, "Nobody"}});
  const fs::path second = make("second", {{ANN, "Sweet_Ann"}, {LILY, "Lily"}});
  const fs::path third = make("third", {{LILY, "Lily"}});
  installed = {LILY};
  const ojson report = run({first.string(), second.string(), third.string()});
  ASSERT_EQ(report["items"].size(), 3u);
  // The banks are expected in name order: Nobody comes first although it was added second and its
  // identifier sorts after ANN.
  EXPECT_EQ(report["items"][0]["banks"],
            ojson::parse(R"([{"name": "Nobody", "status": "unknown-identity"},
                            {"name": "Sweet_Ann", "status": "unverified-version"}])"));
  EXPECT_EQ(report["items"][1]["banks"],
            ojson::parse(R"([{"name": "Lily", "status": "batch_installed"},
                            {"name": "Sweet_Ann", "status": "batch_duplicate"}])"));
  EXPECT_EQ(report["items"][2]["banks"], ojson::parse(R"([{"name": "Lily", "status": "batch_installed"}])"));
  ASSERT_EQ(report["banks"].size(), 1u);
  EXPECT_EQ(report["banks"][0]["component_id"], ANN);
  EXPECT_EQ(lines, (std::vector<std::string>{"1/3 \u00b7 first", "2/3 \u00b7 second", "3/3 \u00b7 third"}));
  const auto batches = entries(cache_folder(), "batch-");
  ASSERT_EQ(batches.size(), 1u);
  // Banks that were listed but not accepted must leave no copy in the batch folder.
  EXPECT_EQ(entries(cache_folder() / batches[0]), (std::vector<std::string>{ANN, "manifest.json"}));
}

// One installer's failure is recorded in its own item and must not stop the next one from being
// checked and accepted.
TEST_F(BatchTest, FailingInstallerBesideAGoodOne) {
  const fs::path bad = media / "bad";
  fs::create_directories(bad);
  banklift_test::write_file(bad / "readme.txt", "no cabinets here");
  const fs::path good = make("good", {{ANN, "Sweet_Ann"}});
  const ojson report = run({bad.string(), good.string()});
  ASSERT_EQ(report["items"].size(), 2u);
  EXPECT_EQ(report["items"][0]["state"], "batch_failed");
  // Indexing a missing key gives null here, so this also fails if the item has no error at all.
  EXPECT_TRUE(report["items"][0]["error"].is_string());
  EXPECT_FALSE(report["items"][0]["error"].get<std::string>().empty());
  EXPECT_FALSE(report["items"][0].contains("reused"));
  EXPECT_EQ(report["items"][1]["state"], "package_passed");
  EXPECT_EQ(report["banks"].size(), 1u);
  EXPECT_TRUE(report.contains("manifest"));
}

// An empty folder and a path that does not exist both still get an item. With no accepted bank
// there is no manifest, and the unfiltered listing at the end shows that no folder of any kind
// remains.
TEST_F(BatchTest, NothingAcceptedLeavesNoBatchFolder) {
  const fs::path bad = media / "bad";
  fs::create_directories(bad);
  const ojson all_failed = run({bad.string(), (media / "missing").string()});
  EXPECT_EQ(all_failed["items"].size(), 2u);
  EXPECT_FALSE(all_failed.contains("manifest"));
  const ojson empty = run({});
  EXPECT_EQ(empty, ojson::parse(R"({"integrity": "passed", "banks": [], "items": []})"));
  EXPECT_TRUE(entries(cache_folder()).empty());
}

// Uses a stub in place of the package check, so it needs no installer and no external tool.
TEST(BatchCheckTest, InvalidAcceptedIdentifierFailsTheWholeBatch) {
  TempDir dir;
  lb::BatchOptions options;
  // emplace: assigning the lambda to the empty optional makes GCC 12 report a
  // false "may be used uninitialized" in optimised sanitizer builds.
  options.checker.emplace([](std::string_view, const fs::path& stage, const pc::Progress&)
      -> liftcore::Result<pc::PackageReport> {
    pc::PackageReport report;
    liftcore::types::CheckedBank bank;
    bank.name = "Odd";
    // An accepted bank's identifier becomes a folder name inside the batch folder; this one would
    // lead out of it. The error fails the whole call instead of marking one item.
    bank.component_id = "../escape";
    bank.status = "unverified-version";
    report.banks.push_back(bank);
    // Puts something in the staging folder, so that the empty cache folder expected below proves
    // it was cleaned up after the error.
    fs::create_directories(stage / "x");
    return report;
  });
  auto report = lb::check_batch({(dir / "somewhere").string()}, dir / "cache", options);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().text(), "Invalid component ID");
  EXPECT_TRUE(entries(dir / "cache").empty());
}

// ---- installed_ids ------------------------------------------------------------

std::string plist_xml(const liftcore::plist_util::Value& value) { return *liftcore::plist_util::to_xml(value); }

TEST(InstalledIdsTest, ReadsRegistrationReceiptAndVoiceFolder) {
  TempDir dir;
  const fs::path registration = dir / "com.yamaha.VOCALOID5.plist";
  const fs::path state = dir / "state";
  {
    // With neither the registration nor the state root present, the result is an empty set and not
    // an error.
    auto none = lb::installed_ids(registration, state);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
  // The second entry, a dictionary with nothing but a Date, does not count as installed. The third
  // is not a dictionary and still counts, so the expected set has 1, 3, 4 and 5 but not 2.
  banklift_test::write_file(registration, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Voice</key><dict><key>Components</key><dict>
<key>AAAAAAAAAAAAAAA1</key><dict><key>Date</key><string>ABCDEFGHIJKLMNOP</string><key>Name</key><string>x</string></dict>
<key>AAAAAAAAAAAAAAA2</key><dict><key>Date</key><string>ABCDEFGHIJKLMNOP</string></dict>
<key>AAAAAAAAAAAAAAA3</key><string>odd</string>
</dict></dict></dict></plist>)");
  liftcore::plist_util::Dictionary owned;
  // An empty dictionary is enough: the key alone makes the component count as owned.
  owned.set("AAAAAAAAAAAAAAA4", liftcore::plist_util::Value(liftcore::plist_util::Dictionary()));
  banklift_test::write_file(state / "owned.plist", plist_xml(liftcore::plist_util::Value(std::move(owned))));
  banklift_test::write_file(state / "Voice/AAAAAAAAAAAAAAA5", "a file counts too");
  auto ids = lb::installed_ids(registration, state);
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(*ids, (std::set<std::string>{"AAAAAAAAAAAAAAA1", "AAAAAAAAAAAAAAA3", "AAAAAAAAAAAAAAA4",
                                         "AAAAAAAAAAAAAAA5"}));

  // Other shapes add nothing; an unparsable file is an error.
  banklift_test::write_file(registration, R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)");
  // The state root given here does not exist, so anything found could only come from the
  // registration.
  auto shaped = lb::installed_ids(registration, dir / "nothing");
  ASSERT_TRUE(shaped.has_value());
  EXPECT_TRUE(shaped->empty());
  banklift_test::write_file(registration, "not a property list");
  // The state root still holds valid entries, but they are not returned as a partial answer: a set
  // without the registration's part could make installed banks look new.
  EXPECT_FALSE(lb::installed_ids(registration, state).has_value());
}

}  // namespace
