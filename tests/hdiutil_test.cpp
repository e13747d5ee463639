// The hdiutil stand-in as the media inspection uses it: by its configured
// path, with the listing read by the product's property-list reader.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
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

// The device entry of the volume listed at `mount_point`, or "".
std::string device_entry_at(const Value& listing, const std::string& mount_point) {
  const auto* top = listing.dict();
  const auto* images = top ? top->find("images") : nullptr;
  const auto* entries = images ? images->get_if<Array>() : nullptr;
  if (entries == nullptr) return "";
  for (const Value& entry : *entries) {
    const auto* entities = entry.dict() ? entry.dict()->find("system-entities") : nullptr;
    if (!entities || !entities->get_if<Array>()) continue;
    for (const Value& entity : *entities->get_if<Array>()) {
      const auto* fields = entity.dict();
      const auto* mount = fields ? fields->find("mount-point") : nullptr;
      const auto* dev_entry = fields ? fields->find("dev-entry") : nullptr;
      if (mount && mount->string() && *mount->string() == mount_point && dev_entry && dev_entry->string()) {
        return *dev_entry->string();
      }
    }
  }
  return "";
}

// Unmounts what a failed assertion left at the mount point, so that the
// TempDir holding it can be removed.
struct Unmount {
  fs::path mount;
  ~Unmount() {
    if (banklift_test::mounted_at_or_below(mount)) run_tool("fusermount3", {"-u", "-z", "--", mount.string()});
  }
};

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
  const Unmount unmount{mount};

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

  // A mount whose FUSE server died before its auto_unmount helper could take
  // the mount away (both killed here, the helper first) answers no stat,
  // yet is detached by its path (what a check killed at that moment leaves).
  ASSERT_EQ(run_tool(HDIUTIL, {"attach", "-readonly", "-nobrowse", "-mountpoint", mount.string(), iso.string()}).code,
            0);
  std::vector<pid_t> server_and_helper = banklift_test::processes_naming(mount.string());
  ASSERT_EQ(server_and_helper.size(), 2u);
  std::partition(server_and_helper.begin(), server_and_helper.end(), [](pid_t pid) {
    return banklift_test::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("fusermount");
  });
  for (const pid_t pid : server_and_helper) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(banklift_test::wait_until_ended(pid));
  }
  std::error_code unanswered;
  (void)fs::directory_iterator(mount, unanswered);
  EXPECT_TRUE(unanswered == std::errc::not_connected || unanswered == std::errc::connection_aborted) << unanswered;
  const auto orphaned = run_tool(HDIUTIL, {"detach", mount.string()});
  EXPECT_EQ(orphaned.code, 0) << orphaned.err;
  EXPECT_EQ(banklift_test::read_file("/proc/self/mountinfo").find(" " + mount.string() + " "), std::string::npos);

  // Detached by the device entry the listing gives, as hdiutil takes it:
  // a mount that answers, and one whose server died.
  for (const bool server_gone : {false, true}) {
    SCOPED_TRACE(server_gone ? "server gone" : "server answering");
    ASSERT_EQ(run_tool(HDIUTIL, {"attach", "-readonly", "-nobrowse", "-mountpoint", mount.string(), iso.string()}).code,
              0);
    const auto listed = run_tool(HDIUTIL, {"info", "-plist"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const auto entries = liftcore::plist_util::from_bytes(listed.out);
    ASSERT_TRUE(entries.has_value());
    const std::string dev_entry = device_entry_at(*entries, mount.string());
    ASSERT_TRUE(dev_entry.starts_with("/dev/")) << dev_entry;
    if (server_gone) {
      for (const pid_t pid : banklift_test::processes_naming(mount.string())) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(banklift_test::wait_until_ended(pid));
      }
    }
    const auto by_entry = run_tool(HDIUTIL, {"detach", dev_entry});
    EXPECT_EQ(by_entry.code, 0) << by_entry.err;
    EXPECT_EQ(by_entry.out, "\"" + dev_entry + "\" ejected.\n");
    EXPECT_FALSE(banklift_test::mounted_at_or_below(mount));
  }
}

// The mounts at exactly `mount_point` in the mount table, lowest first.
std::size_t mounts_at(const fs::path& mount_point) {
  const std::string table = banklift_test::read_file("/proc/self/mountinfo");
  const std::string wanted = " " + mount_point.string() + " ";
  std::size_t count = 0;
  for (std::size_t at = table.find(wanted); at != std::string::npos; at = table.find(wanted, at + 1)) ++count;
  return count;
}

// An attach where the same image is mounted already (reached through a link,
// which the check for a mount point does not follow; squashfuse mounts on a
// folder that is not empty): it returns once its own server has mounted,
// not on the mount that was there before, and names its own mount.
TEST(HdiutilStandInTest, AnAttachOverTheSameImageReturnsOnItsOwnMount) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  if (!liftcore::util::which("mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  banklift_test::write_file(base / "content" / "a.txt", "hello");
  const auto squashed = run_tool("mksquashfs", {(base / "content").string(), (base / "image.sqfs").string(), "-quiet"});
  ASSERT_EQ(squashed.code, 0) << squashed.err;
  const fs::path mount = base / "mnt";
  fs::create_directory(mount);
  fs::create_directory_symlink(mount, base / "link");
  const Unmount unmount{mount};
  const Unmount unmount_above{mount};

  const auto first = run_tool(HDIUTIL, {"attach", "-readonly", "-nobrowse", "-mountpoint", mount.string(),
                                         (base / "image.sqfs").string()});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(mounts_at(mount), 1u);
  const auto second = run_tool(HDIUTIL, {"attach", "-readonly", "-nobrowse", "-mountpoint", (base / "link").string(),
                                          (base / "image.sqfs").string()});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(mounts_at(mount), 2u) << "the attach returned before its own server mounted";
  const auto dev_entry = [](const std::string& out) { return out.substr(0, out.find_first_of(" \t")); };
  EXPECT_NE(dev_entry(second.out), dev_entry(first.out)) << second.out;
  for (int round = 0; round < 2; ++round) {
    const auto detached = run_tool(HDIUTIL, {"detach", mount.string()});
    EXPECT_EQ(detached.code, 0) << detached.err;
  }
  EXPECT_EQ(mounts_at(mount), 0u);
}

// An attach ended once its server has mounted the image, for either kind
// of image: by an interrupt (SIGTERM to the stand-in), after which the
// stand-in has ended its server and unmounted before it exits; or by a kill
// of its whole process group, as the core's time-out ends a tool, which
// takes the server along, and the mount goes with the server. Either way no
// mount and no server stays.
TEST(HdiutilStandInTest, AnAttachEndedOnceItsServerMountedLeavesNoMountAndNoServer) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  ASSERT_TRUE(fs::exists(banklift_test::STOPPABLE_HDIUTIL)) << banklift_test::STOPPABLE_HDIUTIL;
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  banklift_test::write_file(base / "content" / "a.txt", "hello");
  ASSERT_TRUE(banklift_test::make_iso(base / "content", base / "image.iso"));
  const auto squashed = run_tool("mksquashfs", {(base / "content").string(), (base / "image.sqfs").string(), "-quiet"});
  ASSERT_EQ(squashed.code, 0) << squashed.err;

  struct Case {
    const char* image;
    int signal;
    bool whole_group;
  };
  for (const Case& c : {Case{"image.iso", SIGTERM, false}, Case{"image.iso", SIGKILL, true},
                        Case{"image.sqfs", SIGTERM, false}, Case{"image.sqfs", SIGKILL, true}}) {
    const std::string label = std::string(c.image) + (c.whole_group ? "-killed" : "-interrupted");
    SCOPED_TRACE(label);
    const fs::path mount = base / ("mnt-" + label);
    const fs::path marker = base / ("stopped-" + label);
    fs::create_directory(mount);
    const Unmount unmount{mount};
    liftcore::util::Command command = liftcore::util::command_for(
        {banklift_test::STOPPABLE_HDIUTIL.string(), "attach", "-readonly", "-nobrowse", "-mountpoint", mount.string(),
         (base / c.image).string()});
    command.env = {std::string(banklift_test::HDIUTIL_STOP_VARIABLE) + "=" + marker.string()};
    auto attach = std::async(std::launch::async, [command] {
      return liftcore::util::run_with_timeout(command, std::chrono::seconds(600));
    });
    ASSERT_TRUE(banklift_test::wait_until([&] {
      return fs::exists(marker) || attach.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    ASSERT_TRUE(fs::exists(marker)) << "the attach ended before its server mounted the image";
    const pid_t stand_in = std::stoi(banklift_test::read_file(marker));
    ASSERT_TRUE(liftcore::util::is_mount_point(mount));
    ASSERT_EQ(banklift_test::read_file(mount / "a.txt"), "hello");
    ASSERT_EQ(::kill(c.whole_group ? -stand_in : stand_in, c.signal), 0);

    const auto outcome = attach.get();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
    ASSERT_NE(finished, nullptr);
    if (c.whole_group) {
      EXPECT_EQ(liftcore::util::exit_code(finished->wait_status), -SIGKILL);
      EXPECT_TRUE(banklift_test::wait_until([&] {
        return !banklift_test::mounted_at_or_below(mount) && banklift_test::processes_naming(mount.string()).empty();
      })) << "a mount or a server outlived the killed attach";
    } else {
      EXPECT_EQ(liftcore::util::exit_code(finished->wait_status), 1);
      EXPECT_EQ(finished->stderr_bytes, "hdiutil: attach failed - Interrupted\n");
      EXPECT_FALSE(banklift_test::mounted_at_or_below(mount)) << "the interrupted attach left its mount";
      EXPECT_EQ(banklift_test::processes_naming(mount.string()), std::vector<pid_t>{})
          << "the interrupted attach left its server or a helper of it";
    }
  }
}

}  // namespace
