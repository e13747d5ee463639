// The hdiutil stand-in as the media inspection uses it: by its configured
// path, with the listing read by the product's property-list reader.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util.hpp"
#include "support/fuse.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::run_tool;
using banklift_test::TempDir;
using liftcore::plist_util::Array;
using liftcore::plist_util::Value;

const std::string HDIUTIL(liftcore::build_config::HDIUTIL);

// Mount points of the listed images with this path that are read-only.
std::vector<std::string> readonly_mounts(const Value& listing, const std::string& image) {
  std::vector<std::string> mounts;
  const auto* top = listing.dict();
  const auto* images = top ? top->find("images") : nullptr;
  const auto* entries = images ? images->get_if<Array>() : nullptr;
  if (entries == nullptr) return mounts;
  for (const Value& entry : *entries) {
    const auto* dict = entry.dict();
    if (dict == nullptr) continue;
    const auto* path = dict->find("image-path");
    const auto* writeable = dict->find("writeable");
    const auto* entities = dict->find("system-entities");
    if (!path || !path->string() || *path->string() != image || !writeable) continue;
    const bool* flag = writeable->get_if<bool>();
    if (!flag || *flag || !entities || !entities->get_if<Array>()) continue;
    for (const Value& entity : *entities->get_if<Array>()) {
      const auto* mount = entity.dict() ? entity.dict()->find("mount-point") : nullptr;
      if (mount && mount->string()) mounts.push_back(*mount->string());
    }
  }
  return mounts;
}

TEST(HdiutilStandInTest, GeneratedInstallerImageIsAttachedListedReadAndDetached) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path iso = base / "VOCALOID2 test.iso";
  banklift_test::make_media(
      {{"kind", "iso"},
       {"installer",
        {{"setup_bmp", true},
         {"licences", {{"License.txt", "Terms"}}},
         {"cabinets", {{"groups", {{{"name", "G"}, {"files", {{{"path", "a.txt"}, {"text", "hello"}}}}}}}}}}}},
      iso);
  const fs::path mount = base / "iso";
  fs::create_directory(mount);
  // A failed assertion must not leave the image mounted inside the folder
  // that the TempDir removes.
  struct Unmount {
    fs::path mount;
    ~Unmount() {
      if (liftcore::util::is_mount_point(mount)) run_tool("fusermount3", {"-u", "--", mount.string()});
    }
  } unmount{mount};

  const auto attach = run_tool(HDIUTIL, {"attach", "-readonly", "-nobrowse", "-mountpoint", mount.string(),
                                          iso.string()});
  ASSERT_EQ(attach.code, 0) << attach.err;
  EXPECT_TRUE(liftcore::util::is_mount_point(mount));

  const auto info = run_tool(HDIUTIL, {"info", "-plist"});
  ASSERT_EQ(info.code, 0) << info.err;
  const auto listing = liftcore::plist_util::from_bytes(info.out);
  ASSERT_TRUE(listing.has_value()) << listing.error().text();
  EXPECT_EQ(readonly_mounts(*listing, iso.string()), std::vector<std::string>{mount.string()});
  EXPECT_EQ(banklift_test::read_file(mount / "License.txt"), "Terms");
  EXPECT_TRUE(fs::is_regular_file(mount / "data1.hdr"));

  const auto detach = run_tool(HDIUTIL, {"detach", mount.string()});
  ASSERT_EQ(detach.code, 0) << detach.err;
  EXPECT_FALSE(liftcore::util::is_mount_point(mount));

  const auto again = run_tool(HDIUTIL, {"detach", mount.string()});
  EXPECT_NE(again.code, 0);
  EXPECT_EQ(again.err, "hdiutil: detach failed - No such file or directory\n");

  // A mount whose FUSE server died answers no stat, yet is detached by its
  // path (what a check killed with its server leaves).
  ASSERT_EQ(run_tool(HDIUTIL, {"attach", "-readonly", "-nobrowse", "-mountpoint", mount.string(), iso.string()}).code,
            0);
  const std::vector<pid_t> servers = banklift_test::processes_naming(mount.string());
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(::kill(servers.front(), SIGKILL), 0);
  ASSERT_TRUE(banklift_test::wait_until_ended(servers.front()));
  std::error_code unanswered;
  (void)fs::directory_iterator(mount, unanswered);
  EXPECT_TRUE(unanswered == std::errc::not_connected || unanswered == std::errc::connection_aborted) << unanswered;
  const auto orphaned = run_tool(HDIUTIL, {"detach", mount.string()});
  EXPECT_EQ(orphaned.code, 0) << orphaned.err;
  EXPECT_EQ(banklift_test::read_file("/proc/self/mountinfo").find(" " + mount.string() + " "), std::string::npos);
}

}  // namespace
