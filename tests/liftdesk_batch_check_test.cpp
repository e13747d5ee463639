// The desktop batch check with the real installer check and `unshield` on
// generated installers, in a private home folder, on a private registration
// and state root (the command table's tests run it on the system's).
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/media/check_cache.hpp"
#include "liftcore/records/dates.hpp"
#include "desktop/liftdesk/batch_check.hpp"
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

const std::string LILY = "BCBG89Y4FKYMTCBK";

class DeskBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
  }
  fs::path make(const std::string& name, const std::string& id, const std::string& bank) {
    make_media(voice_installer({{id, bank}}), dir_ / "media" / name);
    return dir_ / "media" / name;
  }
  Value run(const std::vector<std::string>& paths) {
    steps_.clear();
    Reply reply = check_batch_locked_with(
        cache_, paths, [this](const Value& s) { steps_.push_back(s); }, dir_ / "registration.plist", dir_ / "state",
        folders_);
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply.value_or(Value());
  }
  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  liftcore::check_cache::CheckCache cache_;
  BatchFolders folders_;
  std::vector<Value> steps_;
};

TEST_F(DeskBatch, EmptyQueueFailedInstallerAndInstalledBanks) {
  EXPECT_EQ(run({}), (Value{{"integrity", "passed"}, {"banks", Value::array()}, {"items", Value::array()}}));
  EXPECT_TRUE(steps_.empty());

  // Lily is registered on the system: listed in its item, not accepted.
  liftcore::plist_util::Dictionary lily_record;
  lily_record.set("BankName", std::string("Lily"));
  lily_record.set("Date", std::string("LILYDATE00000001"));
  liftcore::plist_util::Dictionary components;
  components.set(LILY, liftcore::plist_util::Value(std::move(lily_record)));
  liftcore::plist_util::Dictionary voice;
  voice.set("Components", liftcore::plist_util::Value(std::move(components)));
  liftcore::plist_util::Dictionary root;
  root.set("Voice", liftcore::plist_util::Value(std::move(voice)));
  banklift_test::write_file(dir_ / "registration.plist",
                            *liftcore::plist_util::to_xml(liftcore::plist_util::Value(root)));

  const fs::path lily = make("lily", LILY, "Lily");
  const fs::path broken = dir_ / "media" / "broken";
  fs::create_directories(broken);
  const Value report = run({lily.string(), broken.string()});
  ASSERT_EQ(report["items"].size(), 2u);
  EXPECT_EQ(report["items"][0]["banks"], Value::array({Value{{"name", "Lily"}, {"status", "batch_installed"}}}));
  EXPECT_EQ(report["items"][1]["state"], "batch_failed");
  EXPECT_TRUE(report["items"][1]["error"].is_string());
  EXPECT_EQ(report["banks"], Value::array());
  EXPECT_FALSE(report.contains("manifest"));

  // An unreadable registration stops the batch before any check.
  banklift_test::write_file(dir_ / "registration.plist", "garbage");
  steps_.clear();
  EXPECT_FALSE(check_batch_locked_with(
                   cache_, {lily.string()}, [this](const Value& s) { steps_.push_back(s); },
                   dir_ / "registration.plist", dir_ / "state", folders_)
                   .has_value());
  EXPECT_TRUE(steps_.empty());
}

// The registration and the receipt are read within the bounds of their other
// readers: one byte past stops the batch with the refusal, unread (sparse
// files), before any check; a registration at its bound is read.
TEST_F(DeskBatch, RegistrationAndReceiptPastTheirBoundsStopTheBatch) {
  const fs::path registration = dir_ / "registration.plist";
  const fs::path receipt = dir_ / "state" / "owned.plist";
  const auto check = [&] {
    return check_batch_locked_with(
        cache_, {}, [this](const Value& s) { steps_.push_back(s); }, registration, dir_ / "state", folders_);
  };
  std::string text = *liftcore::plist_util::to_xml(liftcore::plist_util::Value(liftcore::plist_util::Dictionary()));
  text.resize(liftcore::dates::MAX_REGISTRATION_BYTES, '\n');
  banklift_test::write_file(registration, text);
  EXPECT_TRUE(check().has_value());

  for (const auto& [past, size] : {std::pair{registration, liftcore::dates::MAX_REGISTRATION_BYTES + 1},
                                   std::pair{receipt, liftcore::dates::MAX_OWNED_RECEIPT_BYTES + 1}}) {
    SCOPED_TRACE(past.filename().string());
    banklift_test::write_sparse(past, size);
    const Reply refused = check();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Property list too large");
    fs::remove(past);
  }
  EXPECT_TRUE(steps_.empty());
}

// Never at the top of the file system: without HOME the account's own home.
TEST(DeskBatchCacheRoot, UnderTheHomeFolder) {
  {
    ScopedEnv home("HOME", "/Users/someone");
    EXPECT_EQ(batch_cache_root().value(), fs::path("/Users/someone/Library/Caches/Banklift"));
  }
  ScopedEnv home("HOME", std::nullopt);
  const struct passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(batch_cache_root().value(), fs::path(account->pw_dir) / "Library/Caches/Banklift");
}

}  // namespace
}  // namespace liftdesk
