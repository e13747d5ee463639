// The nine scan, Authorizer, install, batch, privileged and extraction
// commands called through the program's command table, as the page calls
// them, with a recording window and opener, in a private home folder.
//
// This test program also stands in for the desktop program's privileged
// mode (support/privileged_mode_main.hpp): run_system starts it again
// through the real osascript stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/records/official.hpp"
#include "support/authorizer_bundle.hpp"
#include "support/desk_host.hpp"
#include "support/desk_reply.hpp"
#include "support/media.hpp"
#include "support/privileged_mode_main.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::ScopedEnv;
using banklift_test::sealed_authorizer;
using banklift_test::shown;
using banklift_test::TempDir;
using banklift_test::write_file;
using liftdesk::Json;

const std::string ANN = "BDEN8AP2FLTKTDBA";
const std::string LILY = "BCBG89Y4FKYMTCBK";

const std::string& team() { return liftcore::official::values().signing_team_id; }

// The payload expected in a "batch_step" event. index counts from 1, so step(1, 2, ...) is the
// first of two paths. Whole objects are compared, so an added or missing key fails the test.
Json step(int index, int total, const std::string& name, const std::string& phase) {
  return Json{{"index", index}, {"total", total}, {"name", name}, {"phase", phase}};
}

// Members are built in declaration order and destroyed in reverse: HOME and TMPDIR point into dir_
// before desk_ exists, and desk_ is gone before the environment and the folder are given up.
// Moving desk_ up would build the application against the real home.
class DeskTable : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  fs::path apps_ = dir_ / "home" / "Applications";
  // The application as the window holds it, with the targets it was asked to open.
  struct Desk {
    liftdesk::AppState state;
    banklift_test::RecordingHost host;
    banklift_test::RecordingOpener opener;
    liftdesk::App app{state, host, opener.opener()};
    std::size_t events_seen = 0;

    liftdesk::Reply call(std::string_view name, const Json& args = Json::object()) {
      return banklift_test::call(app, name, args);
    }
    // The events sent since the last look.
    std::vector<std::pair<std::string, Json>> take_events() {
      // The host's list covers the whole run, and events_seen marks where the last look ended.
      // With 2 seen and 5 recorded, the last 3 are returned and the mark moves to 5.
      auto all = host.events();
      std::vector<std::pair<std::string, Json>> recent(all.begin() + static_cast<std::ptrdiff_t>(events_seen),
                                                       all.end());
      events_seen = all.size();
      return recent;
    }
  };
  Desk desk_;
};

TEST_F(DeskTable, ScanIsStoredAndOpenAuthorizerChoosesFromIt) {
  // No scan is stored yet, so there is nothing to choose from in these three modes.
  for (const char* mode : {"offline", "legacy-online", "deactivate"}) {
    EXPECT_EQ(shown(desk_.call("open_authorizer", {{"mode", mode}})), R"({"error":"missing_authorizer"})");
  }
  // A refusal by the argument decoder shows with "rejected: " in front; the missing Authorizer
  // above shows as a JSON object, without that prefix.
  EXPECT_EQ(shown(desk_.call("open_authorizer")),
            R"(rejected: Command open_authorizer: the argument "mode" is missing)");

  // Two versions keep the choices apart: the scan selects 7.0.2 for offline and 5.3.1 for legacy,
  // so opening the wrong one shows in the paths below.
  const fs::path v5 = apps_ / "VOCALOID Authorizer 5.3.1.app";
  const fs::path v7 = apps_ / "VOCALOID Authorizer 7.app";
  sealed_authorizer(v5, "5.3.1", team());
  sealed_authorizer(v7, "7.0.2", team());
  const liftdesk::Reply report = desk_.call("scan");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ((*report)["offline"]["selected"], v7.string());
  EXPECT_EQ((*report)["legacy"]["selected"], v5.string());
  {
    // The guard ends with this block. open_authorizer below uses the stored scan too and would
    // meet a lock still held by the test.
    auto stored = desk_.state.last_scan.lock();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(**stored, *report);
  }

  EXPECT_EQ(shown(desk_.call("open_authorizer", {{"mode", "legacy-online"}})), shown(Json{{"opened", v5.string()}}));
  EXPECT_EQ(shown(desk_.call("open_authorizer", {{"mode", "deactivate"}})), shown(Json{{"opened", v7.string()}}));
  // Changed after the scan: checked again, not opened.
  write_file(v7 / "Contents" / "MacOS" / "VOCALOID Authorizer", "patched");
  EXPECT_EQ(shown(desk_.call("open_authorizer", {{"mode", "offline"}})), R"({"error":"scan_error"})");
  // Two entries, not three: the refused call did not reach the opener.
  EXPECT_EQ(desk_.opener.opened(), (std::vector<std::string>{v5.string(), v7.string()}));
}

TEST_F(DeskTable, BatchStepsInOrderThenTheSameBatchFromTheCacheThenAChangedInstaller) {
  if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
  banklift_test::make_media(banklift_test::voice_installer({{ANN, "Sweet_Ann"}}), dir_ / "Ann Disc");
  banklift_test::make_media(banklift_test::voice_installer({{LILY, "Lily"}}), dir_ / "Lily Disc");
  const Json paths = Json{{"paths", {(dir_ / "Ann Disc").string(), (dir_ / "Lily Disc").string()}}};
  const auto reused = [](const Json& report) {
    std::vector<Json> flags;
    for (const Json& item : report["items"]) flags.push_back(item["reused"]);
    return flags;
  };
  // Taking the events also uses them up, so a call covers just the check made since the previous
  // call.
  const auto steps = [this] {
    std::vector<Json> sent;
    for (auto& [event, payload] : desk_.take_events()) {
      EXPECT_EQ(event, "batch_step");
      sent.push_back(payload);
    }
    return sent;
  };

  const liftdesk::Reply first = desk_.call("check_batch_command", paths);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(reused(*first), (std::vector<Json>{false, false}));
  ASSERT_EQ((*first)["banks"].size(), 2u);
  EXPECT_TRUE(fs::is_regular_file((*first)["manifest"].get<std::string>()));
  // A full check may send several steps for one disc. Keeping a step when its index differs from
  // the last one kept leaves the opening step of each disc; an index that came back later would
  // add a third entry and fail.
  std::vector<Json> starts;
  for (const Json& s : steps()) {
    if (starts.empty() || starts.back()["index"] != s["index"]) starts.push_back(s);
  }
  EXPECT_EQ(starts,
            (std::vector<Json>{step(1, 2, "Ann Disc", "reading_package"), step(2, 2, "Lily Disc", "reading_package")}));

  const liftdesk::Reply second = desk_.call("check_batch_command", paths);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(reused(*second), (std::vector<Json>{true, true}));
  EXPECT_EQ((*second)["banks"], (*first)["banks"]);
  // Compared without the thinning above: a disc answered from the cache sends exactly one step.
  EXPECT_EQ(steps(),
            (std::vector<Json>{step(1, 2, "Ann Disc", "reading_package"), step(2, 2, "Lily Disc", "reading_package")}));

  // The bytes stay the same and the time moves by three seconds; that is enough to make the entry
  // for Lily Disc stale, while Ann Disc is still reused.
  fs::last_write_time(dir_ / "Lily Disc" / "data1.cab",
                      fs::last_write_time(dir_ / "Lily Disc" / "data1.cab") + std::chrono::seconds(3));
  const liftdesk::Reply third = desk_.call("check_batch_command", paths);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(reused(*third), (std::vector<Json>{true, false}));
  // With one step for the cached Ann Disc, as in the second check, at least three must come from
  // Lily Disc, which shows that it went beyond the opening phase.
  EXPECT_GT(steps().size(), 3u);

  // An empty list is a passed batch whose report has no "manifest" key.
  EXPECT_EQ(shown(desk_.call("check_batch_command", {{"paths", Json::array()}})),
            R"({"integrity":"passed","banks":[],"items":[]})");
  EXPECT_EQ(shown(desk_.call("check_batch_command", {{"paths", "one path"}})),
            R"(rejected: Command check_batch_command: the argument "paths" must be a list of texts)");
}

// Each check copies the accepted banks into a new batch folder. A new check
// removes the folders of earlier ones, except one an install uses; folders
// this process did not make stay whatever their name.
TEST_F(DeskTable, AStartingCheckRemovesEarlierBatchFoldersThatNoInstallUses) {
  if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
  banklift_test::make_media(banklift_test::voice_installer({{ANN, "Sweet_Ann"}}), dir_ / "Ann Disc");
  const Json paths = Json{{"paths", {(dir_ / "Ann Disc").string()}}};
  const fs::path cache = dir_ / "home" / "Library" / "Caches" / "Banklift";
  const auto check = [&] {
    const liftdesk::Reply reply = desk_.call("check_batch_command", paths);
    // EXPECT, because an ASSERT returns without a value and does not compile in a lambda that
    // returns a string. A failed check gives an empty path.
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply ? (*reply)["manifest"].get<std::string>() : std::string();
  };
  const auto folder = [](const std::string& manifest) { return fs::path(manifest).parent_path(); };

  const std::string first = check();
  write_file(cache / "batch-other1" / "manifest.json", "another copy of the program");
  std::string second;
  {
    // The folder of first is held while this object lives. The second check runs inside the block
    // and must spare it; the third runs after the block and may remove both earlier folders.
    const liftdesk::BatchFolders::Use installing = desk_.state.batch_folders.use_for_operation("install", {first});
    second = check();
    EXPECT_TRUE(fs::is_regular_file(first)) << "removed while an install uses it";
  }
  const std::string third = check();
  EXPECT_FALSE(fs::exists(folder(first)));
  EXPECT_FALSE(fs::exists(folder(second)));
  EXPECT_TRUE(fs::is_regular_file(third));
  EXPECT_TRUE(fs::is_regular_file(cache / "batch-other1" / "manifest.json"));
  // The record has to shrink together with the disk: removed folders are dropped from it.
  EXPECT_EQ(desk_.state.batch_folders.recorded(), std::vector<fs::path>{folder(third)});
}

TEST_F(DeskTable, APoisonedCacheRefusesEveryBatchWhileScanStillWorks) {
  try {
    auto held = desk_.state.check_cache.lock();
    ASSERT_TRUE(held.has_value());
    // The exception destroys this guard while the stack unwinds, and that is what poisons the
    // lock. A guard released in the ordinary way leaves it usable.
    auto guard = std::move(*held);
    throw std::runtime_error("a batch failed inside");
  } catch (const std::runtime_error&) {
  }
  // Asked twice, because the first refusal must not clear the poison.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(shown(desk_.call("check_batch_command", {{"paths", {(dir_ / "absent").string()}}})),
              "rejected: poisoned lock: another task failed inside");
  }
  EXPECT_FALSE(fs::exists(dir_ / "home" / "Library" / "Caches"));
  EXPECT_TRUE(desk_.call("scan").has_value());
}

TEST_F(DeskTable, InstallQuestionsOnASystemWithoutHelper) {
  const std::string helper = (dir_ / "home" / "Library/Application Support/Banklift/date2id").string();
  // Without banks nothing asks for the helper, so the empty manifest is answered with ok although
  // no helper is installed; one bank is enough to turn the answer into need_date_helper.
  write_file(dir_ / "empty.json", R"({"integrity": "passed", "banks": []})");
  write_file(dir_ / "one.json", R"({"integrity": "passed", "banks": [{"component_id": ")" + ANN + R"("}]})");
  EXPECT_EQ(shown(desk_.call("prepare_install", {{"manifest", (dir_ / "empty.json").string()}})),
            shown(Json{{"ok", true}, {"helper", helper}}));
  // This path lies outside the private home, so on a machine that has the file the answer may
  // differ and the question is left out.
  if (!fs::exists(liftcore::build_config::SYSTEM_REGISTRATION)) {
    EXPECT_EQ(shown(desk_.call("prepare_install", {{"manifest", (dir_ / "one.json").string()}})),
              shown(Json{{"ok", false}, {"reason", "need_date_helper"}, {"helper", helper}}));
  }
  EXPECT_EQ(shown(desk_.call("prepare_install", {{"manifest", (dir_ / "absent.json").string()}})),
            "rejected: No such file or directory (os error 2)");
  EXPECT_EQ(shown(desk_.call("helper_state")), shown(Json{{"state", "component_missing"},
                                                          {"native_required", false},
                                                          {"macos_version", liftdesk::macos_version()}}));
  if (!fs::exists(liftcore::build_config::STATE_ROOT)) {
    EXPECT_EQ(shown(desk_.call("owned_entries")), "{}");
  }
}

TEST_F(DeskTable, ExtractionCommandsAnswerAndReportTheirPhases) {
  sealed_authorizer(apps_ / "VOCALOID Authorizer 5.3.1.app", "5.3.1", team());
  // The source does not exist, yet the call succeeds: a present application is reported before the
  // archive matters, and no phase is sent.
  EXPECT_EQ(shown(desk_.call("extract_update", {{"source", (dir_ / "absent.zip").string()}})),
            shown(Json{{"path", (apps_ / "VOCALOID Authorizer 5.3.1.app").string()}, {"state", "already-present"}}));
  EXPECT_TRUE(desk_.take_events().empty());

  // Without a present application the phases go out as "progress" events
  // until the updater is refused (this file is no official updater).
  fs::remove_all(apps_);
  write_file(dir_ / "other.zip", "PK not the updater");
  const liftdesk::Reply refused = desk_.call("extract_update", {{"source", (dir_ / "other.zip").string()}});
  EXPECT_FALSE(refused.has_value());
  const auto events = desk_.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().first, "progress");
  EXPECT_EQ(events.front().second, (Json{{"phase", "verifying"}}));

  write_file(dir_ / "notes.txt", "text");
  EXPECT_EQ(shown(desk_.call("extract_date_package", {{"source", (dir_ / "notes.txt").string()}})),
            "rejected: Select an official ZIP, PKG or DMG containing date2id");
}

// run_system starts this very program again through osascript, as the
// desktop program starts itself.
TEST_F(DeskTable, RunSystemStartsTheProgramAgainAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the osascript stand-in asks pkexec when not root";
  ScopedEnv state(banklift_test::TEST_STATE_ROOT_VARIABLE, (dir_ / "state").string());
  ScopedEnv registration(banklift_test::TEST_REGISTRATION_VARIABLE,
                         (dir_ / "Preferences" / "com.yamaha.VOCALOID5.plist").string());
  fs::create_directories(dir_ / "Preferences");
  EXPECT_EQ(shown(desk_.call("run_system", {{"operation", "recover"}, {"arguments", Json::array()}})),
            R"({"state":"recovered","transactions":[]})");
  // The test makes Preferences but not this folder, so its presence shows that the second process
  // received the variable and worked under it.
  EXPECT_TRUE(fs::is_directory(dir_ / "state"));
  // The privileged process refuses the word it received whole.
  EXPECT_EQ(shown(desk_.call("run_system", {{"operation", "uninstall"}, {"arguments", {"it's one argument"}}})),
            "rejected: Invalid component IDs");
  EXPECT_EQ(shown(desk_.call("run_system", {{"operation", "recover"}})),
            R"(rejected: Command run_system: the argument "arguments" is missing)");
}

}  // namespace

// gtest's ready-made main would run the tests again when run_system starts this binary; here the
// command line decides between the tests and privileged mode.
int main(int argc, char** argv) { return banklift_test::tests_or_privileged_mode(argc, argv); }
