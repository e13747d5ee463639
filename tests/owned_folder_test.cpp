// Work folders with their proof of use: what the owner holds, what a run
// that died leaves, and what a sweep takes (only a dead run's folders of
// this user with their proof, mounts detached first) and never takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/base/util.hpp"
#include "support/fuse.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace liftcore::owned_folder {
namespace {

using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::write_file;

constexpr std::string_view PREFIX = "work-";

fs::path proof_of(const fs::path& folder) {
  return folder.parent_path() / ("." + folder.filename().string() + ".lock");
}

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// Whether another holder could take the proof's lock now.
bool lock_is_free(const fs::path& proof) {
  util::UniqueFd fd(::open(proof.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// A folder with its proof, made the way a dead run leaves it: by a child
// that is killed while it holds the folder.
fs::path left_by_a_killed_run(const fs::path& parent) {
  const fs::path record = parent / "made-by-child";
  const auto status = banklift_test::run_in_child([&] {
    auto made = OwnedFolder::create(parent, PREFIX);
    if (!made) return 1;
    write_file(made->path() / "cabs" / "data1.cab", "cabinet bytes");
    write_file(record, made->path().string());
    ::raise(SIGKILL);
    return 2;
  });
  EXPECT_TRUE(status && WIFSIGNALED(*status));
  const fs::path folder = read_file(record);
  fs::remove(record);
  return folder;
}

TEST(OwnedFolder, TheProofIsHeldWhileTheFolderLivesAndGoesWithIt) {
  TempDir parent;
  fs::path folder;
  {
    auto made = OwnedFolder::create(parent.path(), PREFIX);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    folder = made->path();
    EXPECT_EQ(folder.parent_path(), parent.path());
    EXPECT_TRUE(is_owned_name(folder.filename().string(), PREFIX)) << folder;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_regular_file(proof_of(folder)));
    EXPECT_FALSE(lock_is_free(proof_of(folder)));
    write_file(folder / "a" / "b" / "c.txt", "work");
    fs::create_directory_symlink(parent.path(), folder / "a" / "up");
  }
  // Dropped: the folder and its proof are gone; the link was not followed.
  EXPECT_FALSE(present(folder));
  EXPECT_FALSE(present(proof_of(folder)));
  EXPECT_TRUE(fs::is_directory(parent.path()));

  auto kept = OwnedFolder::create(parent.path(), PREFIX);
  ASSERT_TRUE(kept.has_value());
  const fs::path abandoned = kept->path();
  kept->abandon();
  EXPECT_FALSE(kept->holds());
  EXPECT_TRUE(fs::is_directory(abandoned));
  EXPECT_TRUE(lock_is_free(proof_of(abandoned)));

  EXPECT_FALSE(OwnedFolder::create(parent / "missing", PREFIX).has_value());
}

TEST(OwnedFolder, ANameOfItsPrefixIsExactlySixLettersOrDigits) {
  struct Case {
    std::string name;
    bool owned;
  };
  for (const Case& c : {Case{"work-Ab12Cd", true}, Case{"work-000000", true}, Case{"work-Ab12C", false},
                        Case{"work-Ab12Cde", false}, Case{"work-Ab_2Cd", false}, Case{"work-Ab12C\xc3\xa9", false},
                        Case{"Work-Ab12Cd", false}, Case{"xwork-Ab12C", false}, Case{"", false}}) {
    EXPECT_EQ(is_owned_name(c.name, PREFIX), c.owned) << c.name;
  }
}

// A parent holding every kind of folder a sweep meets: only the dead run's
// folder and the lone proof of a run that died before its folder go.
TEST(OwnedFolderSweep, TakesOnlyWhatADeadRunOfThisUserLeft) {
  TempDir parent;
  const fs::path& p = parent.path();
  const fs::path dead = left_by_a_killed_run(p);
  ASSERT_TRUE(fs::is_regular_file(dead / "cabs" / "data1.cab"));
  ASSERT_TRUE(lock_is_free(proof_of(dead)));
  auto live = OwnedFolder::create(p, PREFIX);
  ASSERT_TRUE(live.has_value());
  write_file(live->path() / "manifest.json", "{}");

  const auto with_proof = [&](const std::string& name) {
    write_file(p / name / "kept.txt", "not a dead run's");
    write_file(proof_of(p / name), "");
  };
  // A run that died between its proof and its folder.
  write_file(p / ".work-Lone01.lock", "");
  // No proof: an older version's folder, or anything else of that name.
  write_file(p / "work-NoPrf1" / "kept.txt", "older version");
  // Names that are not the pattern.
  for (const char* name : {"work-Short", "work-TooLong1", "work-Bad_01", "other-Abc123"}) with_proof(name);
  // A proof that is a link to a file of ours, or a second name of one.
  write_file(p / "somefile", "ours");
  write_file(p / "work-Link01" / "kept.txt", "linked proof");
  fs::create_symlink(p / "somefile", p / ".work-Link01.lock");
  write_file(p / "work-Hard01" / "kept.txt", "hard-linked proof");
  fs::create_hard_link(p / "somefile", p / ".work-Hard01.lock");
  // A folder replaced by a link to another folder.
  write_file(p / "elsewhere" / "kept.txt", "behind a link");
  fs::create_directory_symlink(p / "elsewhere", p / "work-Sym001");
  write_file(p / ".work-Sym001.lock", "");
  // Another user's folder beside our proof, and our folder beside another
  // user's proof (only root can make them here).
  const bool root = ::geteuid() == 0;
  if (root) {
    with_proof("work-Theirs");
    ASSERT_EQ(::chown((p / "work-Theirs").c_str(), 65534, 65534), 0);
    with_proof("work-TheirP");
    ASSERT_EQ(::chown(proof_of(p / "work-TheirP").c_str(), 65534, 65534), 0);
  }

  const std::vector<fs::path> removed = sweep(p, {PREFIX}, {});
  std::vector<fs::path> expected{dead, p / "work-Lone01"};
  std::sort(expected.begin(), expected.end());
  std::vector<fs::path> got = removed;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(present(dead));
  EXPECT_FALSE(present(proof_of(dead)));
  EXPECT_FALSE(present(p / ".work-Lone01.lock"));

  EXPECT_TRUE(fs::is_regular_file(live->path() / "manifest.json"));
  EXPECT_FALSE(lock_is_free(proof_of(live->path())));
  std::vector<std::string> untouched{"work-NoPrf1", "work-Short", "work-TooLong1", "work-Bad_01", "other-Abc123",
                                     "work-Link01", "work-Hard01", "elsewhere"};
  if (root) untouched.insert(untouched.end(), {"work-Theirs", "work-TheirP"});
  for (const std::string& name : untouched) EXPECT_TRUE(fs::is_regular_file(p / name / "kept.txt")) << name;
  EXPECT_TRUE(fs::is_symlink(p / "work-Sym001"));
  EXPECT_EQ(read_file(p / "somefile"), "ours");

  // The same folder through sweep_one, the way a check finds it by its mount.
  const fs::path again = left_by_a_killed_run(p);
  EXPECT_FALSE(sweep_one(live->path(), PREFIX, {}));
  EXPECT_FALSE(sweep_one(p / "work-NoPrf1", PREFIX, {}));
  EXPECT_TRUE(sweep_one(again, PREFIX, {}));
  EXPECT_FALSE(present(again));
}

// A dead run's folder that still holds an image mounted inside it: the
// sweep hands the mount to its detach and never reaches into the image;
// while the image stays attached the folder and its proof stay too.
TEST(OwnedFolderSweep, AnImageMountedInsideIsDetachedBeforeTheFolderGoes) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  TempDir parent;
  const fs::path base = fs::canonical(parent.path());
  const fs::path iso = base / "disc.iso";
  const nlohmann::json file = {{"path", "a.txt"}, {"text", "x"}};
  const nlohmann::json groups = nlohmann::json::array({{{"name", "G"}, {"files", nlohmann::json::array({file})}}});
  banklift_test::make_media({{"kind", "iso"}, {"installer", {{"cabinets", {{"groups", groups}}}}}}, iso);
  const fs::path dead = left_by_a_killed_run(base);
  const fs::path mount = dead / "iso";
  fs::create_directory(mount);
  const std::string hdiutil(build_config::HDIUTIL);
  const auto attached = banklift_test::run_tool(
      hdiutil, {"attach", "-readonly", "-nobrowse", "-mountpoint", mount.string(), iso.string()});
  ASSERT_EQ(attached.code, 0) << attached.err;
  ASSERT_TRUE(util::is_mount_point(mount));

  std::vector<fs::path> asked;
  EXPECT_TRUE(sweep(base, {PREFIX}, [&](const fs::path& at) { asked.push_back(at); }).empty());
  EXPECT_EQ(asked, std::vector<fs::path>{mount});
  EXPECT_TRUE(util::is_mount_point(mount));
  EXPECT_TRUE(fs::is_regular_file(proof_of(dead)));

  const auto detach = [&](const fs::path& at) { (void)banklift_test::run_tool(hdiutil, {"detach", at.string()}); };
  EXPECT_EQ(sweep(base, {PREFIX}, detach), std::vector<fs::path>{dead});
  EXPECT_FALSE(present(dead));
  EXPECT_FALSE(present(proof_of(dead)));
  EXPECT_EQ(read_file("/proc/self/mountinfo").find(base.string()), std::string::npos);
}

}  // namespace
}  // namespace liftcore::owned_folder
