// run_system through the real road of the privileged request: the osascript
// stand-in (as root it runs the command directly) starts the privileged
// entry, which serves the same operations as the programs' "--system-
// operation" mode, here on a private state root and registration. The
// batch check before it and owned_entries after it are the desktop's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/media/check_cache.hpp"
#include "liftcore/install/privileged_client.hpp"
#include "desktop/liftdesk/batch_check.hpp"
#include "desktop/liftdesk/install_prep.hpp"
#include "desktop/liftdesk/privileged_request.hpp"
#include "support/desk_reply.hpp"
#include "support/media.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

namespace fs = std::filesystem;
namespace plist = liftcore::plist_util;
using banklift_test::ScopedEnv;
using banklift_test::shown;
using banklift_test::TempDir;
using banklift_test::write_file;
using liftcore::json_util::Value;
using namespace std::chrono_literals;

const fs::path ENTRY = fs::path(BANKLIFT_BUILD_DIR) / "tests" / "entry" / "banklift_privileged_entry";
const std::string ANN = "BDEN8AP2FLTKTDBA";
const std::string TOKEN = "ANNDATE000000001";

plist::Value dict(std::vector<std::pair<std::string, plist::Value>> members) {
  plist::Dictionary d;
  for (auto& [key, value] : members) d.set(key, std::move(value));
  return plist::Value(std::move(d));
}

class DeskRunSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the osascript stand-in asks pkexec when not root";
    if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
    // The program the request starts: the privileged entry on the private roots.
    write_file(program_, "#!/bin/sh\nexec '" + ENTRY.string() + "' --roots '" + state_.string() + "' '" +
                             registration_.string() + "' \"$@\"\n");
    fs::permissions(program_, fs::perms::owner_all);
    fs::create_directories(registration_.parent_path());
  }
  Reply run_system(std::string_view operation, const std::vector<std::string>& arguments) {
    const PrivilegedRequest request = [this](std::string_view op, const std::vector<std::string>& args) {
      return liftcore::privileged_client::request_operation_with(liftcore::build_config::OSASCRIPT, program_, op, args,
                                                                 300s);
    };
    return run_system_with(request, operation, arguments);
  }
  Value owned() {
    Reply entries = owned_entries_with(state_, registration_);
    EXPECT_TRUE(entries.has_value()) << entries.error();
    return entries.value_or(Value());
  }
  void write_registration(const plist::Value& ann_record) {
    write_file(registration_, *plist::to_xml(dict({{"Voice", dict({{"Components", dict({{ANN, ann_record}})}})}})));
  }

  TempDir dir_;
  // A home whose path holds a blank and a quote: the manifest path crosses
  // the shell as one word.
  ScopedEnv home_{"HOME", (dir_ / "it's home").string()};
  fs::path program_ = dir_ / "entry.sh";
  fs::path state_ = dir_ / "state";
  fs::path registration_ = dir_ / "Preferences" / "com.yamaha.VOCALOID5.plist";
};

TEST_F(DeskRunSystem, InstallRestoreUninstallRecoverAgreeWithOwnedEntries) {
  banklift_test::make_media(banklift_test::voice_installer({{ANN, "Sweet_Ann"}}), dir_ / "ann");
  liftcore::check_cache::CheckCache cache;
  BatchFolders folders;
  const Reply batch = check_batch_locked_with(cache, {(dir_ / "ann").string()}, {}, registration_, state_, folders);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  const std::string manifest = (*batch)["manifest"].get<std::string>();
  ASSERT_NE(manifest.find("it's home"), std::string::npos);

  // The date survives from an earlier install, so no helper is needed.
  write_registration(dict({{"Date", plist::Value(TOKEN)}}));
  const Reply installed = run_system("install", {manifest, (dir_ / "no helper" / "date2id").string()});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ((*installed)["state"], "installed");
  EXPECT_EQ((*installed)["banks"], Value::array({ANN}));
  EXPECT_EQ(owned(), (Value{{ANN, {{"name", "Sweet_Ann"}, {"registered", true}}}}));

  // The editor dropped the record to its date: restore puts it back.
  write_registration(dict({{"Date", plist::Value(TOKEN)}}));
  EXPECT_EQ(owned()[ANN]["registered"], false);
  const Reply restored = run_system("restore", {ANN});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ((*restored)["state"], "restored");
  EXPECT_EQ((*restored)["changed"], true);
  EXPECT_EQ(owned()[ANN]["registered"], true);

  const Reply removed = run_system("uninstall", {ANN});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, (Value{{"state", "uninstalled"}, {"banks", {ANN}}}));
  EXPECT_EQ(owned(), Value::object());
  EXPECT_FALSE(fs::exists(state_ / "Voice" / ANN));

  EXPECT_EQ(shown(run_system("recover", {})), shown(Value{{"state", "recovered"}, {"transactions", Value::array()}}));
}

TEST_F(DeskRunSystem, RefusalsOfThePrivilegedProcessBecomeTheRejectionText) {
  EXPECT_EQ(shown(run_system("reinstall", {})), "rejected: Invalid installer operation");
  EXPECT_EQ(shown(run_system("recover", {"extra"})), "rejected: Invalid installer operation");
  EXPECT_EQ(shown(run_system("uninstall", {ANN})), "rejected: Registration was changed or is not managed by this app");
}

}  // namespace
}  // namespace liftdesk
