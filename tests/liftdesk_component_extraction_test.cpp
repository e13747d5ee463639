// extract_update and extract_date_package on a generated Mac updater, in a
// private home folder: what lands where, and the phases sent meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/components/authorizer.hpp"
#include "desktop/liftdesk/component_extraction.hpp"
#include "support/authorizer_bundle.hpp"
#include "support/desk_reply.hpp"
#include "support/fuse.hpp"
#include "support/mac_updater.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

namespace fs = std::filesystem;
namespace legacy = liftcore::legacy_extract;
using banklift_test::read_file;
using banklift_test::ScopedEnv;
using banklift_test::shown;
using banklift_test::TempDir;
using liftcore::json_util::Value;

// Runs the two extraction commands against a generated updater, with HOME and TMPDIR pointed into
// a temporary folder so that results and scratch files land where the tests can look. The fixture
// supplies those paths and a recorder that collects phase names. One test follows both commands
// through a full extraction, the other covers an Authorizer already in place and a file of the
// wrong kind.
class DeskExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
    // TMPDIR has to exist before extraction, and fs::is_empty in the first test would throw on a
    // missing folder.
    fs::create_directories(dir_ / "tmp");
  }
  legacy::Progress recorder() {
    // Each phase is copied into a std::string, since a string_view may not outlive the call. The
    // callback holds this, so it must not outlive the fixture.
    return [this](std::string_view phase) { phases_.emplace_back(phase); };
  }

  // Must stay the first member: the initializers below build their paths from it, and members are
  // initialized in declaration order.
  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv tmp_{"TMPDIR", (dir_ / "tmp").string()};
  std::vector<std::string> phases_;
  fs::path app_ = dir_ / "home" / "Applications" / "VOCALOID Authorizer 5.3.1.app";
  fs::path helper_ = dir_ / "home" / "Library/Application Support/Banklift/date2id";
};

TEST_F(DeskExtract, UpdateIsExtractedIntoHomeApplicationsWithItsTwoPhasesAndNoHelper) {
  const fs::path zip = banklift_test::make_updater(dir_ / "work", {});
  // The archive is generated during the test, so its expected digest is computed from the file
  // itself.
  const legacy::ExpectedDigests digests{*liftcore::util::digest(zip),
                                        liftcore::util::sha256_hex(banklift_test::HELPER)};
  EXPECT_EQ(shown(extract_update_with(zip.string(), recorder(), banklift_test::sealed_hooks(), digests)),
            shown(Value{{"path", app_.string()}, {"state", "extracted"}}));
  EXPECT_EQ(phases_, (std::vector<std::string>{"verifying", "extracting"}));
  EXPECT_EQ(read_file(app_ / "Contents/MacOS/VOCALOID Authorizer"), "binary 5.3.1");
  EXPECT_FALSE(fs::exists(helper_));
  // Nothing may be left behind in TMPDIR once extraction succeeds.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // The helper comes from the same updater through the other command.
  const liftcore::dates::HelperDigests helpers{{liftcore::util::sha256_hex(banklift_test::HELPER)}, {}};
  EXPECT_EQ(shown(extract_date_package_with(zip.string(), false, helpers)),
            shown(Value{{"path", helper_.string()}, {"native", false}}));
  EXPECT_EQ(read_file(helper_), banklift_test::HELPER);
  // Where the native build is required, this build is refused and the installed one stays.
  EXPECT_FALSE(extract_date_package_with(zip.string(), true, helpers).has_value());
  EXPECT_EQ(read_file(helper_), banklift_test::HELPER);
}

TEST_F(DeskExtract, PresentAuthorizerIsAnsweredAtOnceAndOtherFilesAreRefused) {
  banklift_test::sealed_authorizer(app_, "5.3.1", liftcore::official::values().signing_team_id);
  // The ZIP does not exist, so this answer can only come from finding the installed app before the
  // source is needed.
  EXPECT_EQ(shown(extract_update((dir_ / "no such.zip").string(), recorder())),
            shown(Value{{"path", app_.string()}, {"state", "already-present"}}));
  EXPECT_TRUE(phases_.empty());

  banklift_test::write_file(dir_ / "notes.txt", "not a package");
  EXPECT_EQ(shown(extract_date_package((dir_ / "notes.txt").string(), false)),
            "rejected: Select an official ZIP, PKG or DMG containing date2id");
  EXPECT_FALSE(fs::exists(helper_));
}

}  // namespace
}  // namespace liftdesk
