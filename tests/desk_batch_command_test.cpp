// The desktop batch check with the real installer check and `unshield` on
// generated installers, in a private home folder, with the process's check
// cache kept across calls as the program keeps it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "liftcore/check_cache.hpp"
#include "liftcore/json_util.hpp"
#include "liftcore/plist_util.hpp"
#include "liftcore/util.hpp"
#include "liftdesk/batch_command.hpp"
#include "support/media.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

namespace fs = std::filesystem;
using banklift_test::make_media;
using banklift_test::ScopedEnv;
using banklift_test::TempDir;
using banklift_test::voice_installer;
using liftcore::json_util::Value;

// Runs batches of generated installers through check_batch_locked_with and compares the JSON
// report and the recorded progress steps with the expected ones. The fixture gives every test its
// own folder, HOME, cache and step list; make writes an installer into the folder, and run checks
// a list of them and returns the report. The cache lasts for a whole test, so the order of the
// runs decides which items come back as reused.
const std::string kAnn = "BDEN8AP2FLTKTDBA";
const std::string kLily = "BCBG89Y4FKYMTCBK";

// Steps are compared as whole objects, so a missing or additional key fails a test just as a wrong
// phase does.
Value step(int index, int total, const std::string& name, const std::string& phase) {
  return Value{{"index", index}, {"total", total}, {"name", name}, {"phase", phase}};
}

class DeskBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
  }
  // The last path component doubles as the name shown in the steps, which is why "Ann Disc" comes
  // back there.
  fs::path make(const std::string& name, const std::string& id, const std::string& bank) {
    make_media(voice_installer({{id, bank}}), dir_ / "media" / name);
    return dir_ / "media" / name;
  }
  // Clears the steps first, so steps_ describes the latest run alone. A failed batch is recorded
  // as a test failure and gives a null Value, and the test body goes on.
  Value run(const std::vector<std::string>& paths) {
    steps_.clear();
    Reply reply = check_batch_locked_with(
        cache_, paths, [this](const Value& s) { steps_.push_back(s); }, dir_ / "registration.plist", dir_ / "state");
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply.value_or(Value());
  }
  static std::vector<Value> reused(const Value& report) {
    std::vector<Value> flags;
    for (const Value& item : report["items"]) flags.push_back(item["reused"]);
    return flags;
  }

  // Must stay above home_, whose initializer already reads it; members are constructed in the
  // order they are declared.
  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  liftcore::check_cache::CheckCache cache_;
  std::vector<Value> steps_;
};

TEST_F(DeskBatch, TwoInstallersThenFromTheCacheThenAChangedOneAfresh) {
  const fs::path ann = make("Ann Disc", kAnn, "Sweet_Ann");
  const fs::path lily = make("Lily Disc", kLily, "Lily");

  const Value first = run({ann.string(), lily.string()});
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // This order is not alphabetical, so the comparison also holds the report to the order in which
  // its keys were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"integrity", "banks", "items", "manifest"}));
  ASSERT_EQ(first["banks"].size(), 2u);
  EXPECT_EQ(first["banks"][0]["component_id"], kAnn);
  EXPECT_EQ(first["banks"][1]["component_id"], kLily);
  EXPECT_EQ(reused(first), (std::vector<Value>{false, false}));
  const fs::path manifest = first["manifest"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(manifest));
  // The manifest lies in a folder of its own below the cache root, hence two parents up. Both
  // sides are made canonical because a temporary folder may be reached through a symbolic link.
  EXPECT_EQ(fs::canonical(manifest.parent_path().parent_path()), fs::canonical(dir_ / "home/Library/Caches/Banklift"));

  // Each installer starts with its own step, then its check's phases, in order.
  ASSERT_GE(steps_.size(), 4u);
  EXPECT_EQ(steps_.front(), step(1, 2, "Ann Disc", "reading_package"));
  std::vector<Value> starts;
  int last_index = 0;
  for (const Value& s : steps_) {
    // Indexes may repeat but not go back: 1, 1, 2, 2 passes and adds one start for each installer.
    // Starting from 0 makes the very first step count as a start.
    EXPECT_GE(s["index"].get<int>(), last_index);
    if (s["index"].get<int>() != last_index) starts.push_back(s);
    last_index = s["index"].get<int>();
  }
  EXPECT_EQ(starts, (std::vector<Value>{step(1, 2, "Ann Disc", "reading_package"),
                                        step(2, 2, "Lily Disc", "reading_package")}));
  EXPECT_EQ(steps_.back()["phase"], "identifying_voice");

  // Unchanged: both answered from the cache, the same banks, a new manifest.
  const Value second = run({ann.string(), lily.string()});
  EXPECT_EQ(reused(second), (std::vector<Value>{true, true}));
  EXPECT_EQ(second["banks"], first["banks"]);
  EXPECT_NE(second["manifest"], first["manifest"]);
  // A reused item reports its opening step and no check phases, so two installers give exactly two
  // steps.
  EXPECT_EQ(steps_, (std::vector<Value>{step(1, 2, "Ann Disc", "reading_package"),
                                        step(2, 2, "Lily Disc", "reading_package")}));

  // Only the file time moves; the contents stay, so the fresh check must find the same banks.
  // Three seconds remain visible even where file times are stored in steps of two.
  fs::last_write_time(ann / "data1.cab", fs::last_write_time(ann / "data1.cab") + std::chrono::seconds(3));
  const Value third = run({ann.string(), lily.string()});
  EXPECT_EQ(reused(third), (std::vector<Value>{false, true}));
  EXPECT_EQ(third["banks"], first["banks"]);
}

TEST_F(DeskBatch, EmptyQueueFailedInstallerAndInstalledBanks) {
  // An empty queue passes, and its report has no manifest key at all.
  EXPECT_EQ(run({}), (Value{{"integrity", "passed"}, {"banks", Value::array()}, {"items", Value::array()}}));
  EXPECT_TRUE(steps_.empty());

  // Lily is registered on the system: listed in its item, not accepted.
  liftcore::plist_util::Dictionary lily_record;
  // The registration is built from the inside out, since each dictionary is moved into the one
  // around it: Voice, Components, the component id, then the record.
  lily_record.set("BankName", std::string("Lily"));
  lily_record.set("Date", std::string("LILYDATE00000001"));
  liftcore::plist_util::Dictionary components;
  components.set(kLily, liftcore::plist_util::Value(std::move(lily_record)));
  liftcore::plist_util::Dictionary voice;
  voice.set("Components", liftcore::plist_util::Value(std::move(components)));
  liftcore::plist_util::Dictionary root;
  root.set("Voice", liftcore::plist_util::Value(std::move(voice)));
  banklift_test::write_file(dir_ / "registration.plist",
                            *liftcore::plist_util::to_xml(liftcore::plist_util::Value(root)));

  const fs::path lily = make("lily", kLily, "Lily");
  // An empty folder fails as an item, while the batch still succeeds and reports it beside the
  // other one.
  const fs::path broken = dir_ / "media" / "broken";
  fs::create_directories(broken);
  const Value report = run({lily.string(), broken.string()});
  ASSERT_EQ(report["items"].size(), 2u);
  EXPECT_EQ(report["items"][0]["banks"], Value::array({Value{{"name", "Lily"}, {"status", "batch_installed"}}}));
  EXPECT_EQ(report["items"][1]["state"], "batch_failed");
  EXPECT_TRUE(report["items"][1]["error"].is_string());
  // One bank is installed already and the other item failed, so nothing is accepted and no
  // manifest is written.
  EXPECT_EQ(report["banks"], Value::array());
  EXPECT_FALSE(report.contains("manifest"));

  // An unreadable registration stops the batch before any check.
  banklift_test::write_file(dir_ / "registration.plist", "garbage");
  steps_.clear();
  // Called directly because run would count the expected error as a failure.
  EXPECT_FALSE(check_batch_locked_with(
                   cache_, {lily.string()}, [this](const Value& s) { steps_.push_back(s); },
                   dir_ / "registration.plist", dir_ / "state")
                   .has_value());
  EXPECT_TRUE(steps_.empty());
}

TEST(DeskBatchCacheRoot, UnderTheHomeFolderOrTheRootFolder) {
  {
    // The inner scope ends this override before the next one begins.
    ScopedEnv home("HOME", "/Users/someone");
    EXPECT_EQ(batch_cache_root(), fs::path("/Users/someone/Library/Caches/Banklift"));
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(batch_cache_root(), fs::path("/Library/Caches/Banklift"));
}

}  // namespace
}  // namespace liftdesk
