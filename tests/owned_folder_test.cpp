// Work folders with their proof of use: what the owner holds, what a run
// that died leaves, and what a sweep takes (only a dead run's folders of
// this user with their proof, mounts detached first) and never takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_removal.hpp"
#include "support/fuse.hpp"
#include "support/media.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"
#include "support/users.hpp"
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

// Where a detach was asked to look: the folder its descriptor holds, as the
// system names it now, and the name in it.
fs::path asked_at(int folder_fd, const std::string& name) {
  return fs::read_symlink("/proc/self/fd/" + std::to_string(folder_fd)) / name;
}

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

// A dead run's folder and its proof, as a killed run leaves them.
void dead_folder(const fs::path& folder, const std::string& content) {
  write_file(folder / "cabs" / "data1.cab", content);
  write_file(proof_of(folder), "");
}

// The files below `folder` with their contents, links not followed.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = read_file(it->path());
  }
  return files;
}

// A folder that another user's files could be in: a few files at two depths.
void victim(const fs::path& folder) {
  write_file(folder / "a.txt", "victim a");
  write_file(folder / "sub" / "b.txt", "victim b");
  write_file(folder / "sub" / "deeper" / "c.txt", "victim c");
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

// Something put in place of the owner's folder under its name (the owner's
// moved away meanwhile): another folder is not the owner's, and stays with
// the proof, for a later sweep; a link is removed, never followed, and what
// it leads to stays whole.
TEST(OwnedFolder, TheOwnerRemovesOnlyTheFolderItMade) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link in its place" : "a folder in its place");
    TempDir parent;
    auto made = OwnedFolder::create(parent.path(), PREFIX);
    ASSERT_TRUE(made.has_value());
    const fs::path folder = made->path();
    write_file(folder / "work.txt", "the owner's");
    fs::rename(folder, parent / "moved");
    const fs::path victim_folder = link ? parent / "victim" : folder;
    victim(victim_folder);
    if (link) fs::create_directory_symlink(victim_folder, folder);
    const std::map<std::string, std::string> before = files_below(victim_folder);
    const Status removed = made->remove();
    EXPECT_EQ(files_below(victim_folder), before);
    EXPECT_EQ(read_file(parent / "moved" / "work.txt"), "the owner's");
    if (link) {
      EXPECT_TRUE(removed) << removed.error().text();
      EXPECT_FALSE(present(folder));
      EXPECT_FALSE(present(proof_of(folder)));
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().os_error(), ESTALE);
      EXPECT_TRUE(fs::is_regular_file(proof_of(folder)));
    }
  }
}

// The making passes the fault seam at its proof and at its folder: a
// failure at either leaves nothing, and a run that ends at either leaves
// nothing that a sweep does not take.
TEST(OwnedFolder, AFailureOrAnEndAtEveryStepOfTheMakingLeavesNothingForGood) {
  {
    TempDir parent;
    std::vector<sysio::Op> seen;
    sysio::set_fault_hook([&](std::uint64_t, sysio::Op op, std::string_view) {
      seen.push_back(op);
      return 0;
    });
    auto made = OwnedFolder::create(parent.path(), PREFIX);
    sysio::set_fault_hook({});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ(seen, (std::vector<sysio::Op>{sysio::Op::Create, sysio::Op::Mkdir}));
  }
  for (const std::uint64_t point : {1u, 2u}) {
    SCOPED_TRACE(point);
    TempDir failed;
    sysio::set_fault_hook([&](std::uint64_t at, sysio::Op, std::string_view) { return at == point ? EIO : 0; });
    auto made = OwnedFolder::create(failed.path(), PREFIX);
    sysio::set_fault_hook({});
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().text().find(Error::io(EIO).text()), std::string::npos) << made.error().text();
    EXPECT_TRUE(fs::is_empty(failed.path()));

    TempDir ended;
    const auto status = banklift_test::run_in_child([&] {
      sysio::set_fault_hook([&](std::uint64_t at, sysio::Op, std::string_view) {
        if (at == point) ::_exit(3);
        return 0;
      });
      return OwnedFolder::create(ended.path(), PREFIX) ? 0 : 1;
    });
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
    (void)sweep(ended.path(), {PREFIX}, {});
    EXPECT_TRUE(fs::is_empty(ended.path()));
  }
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
  // A proof that is a named pipe: no file of a run's making.
  write_file(p / "work-Fifo01" / "kept.txt", "beside a FIFO");
  ASSERT_EQ(::mkfifo(proof_of(p / "work-Fifo01").c_str(), 0600), 0);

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
  for (const char* name : {"work-NoPrf1", "work-Short", "work-TooLong1", "work-Bad_01", "other-Abc123",
                                  "work-Link01", "work-Hard01", "elsewhere", "work-Fifo01"}) {
    EXPECT_TRUE(fs::is_regular_file(p / name / "kept.txt")) << name;
  }
  EXPECT_TRUE(fs::is_symlink(p / "work-Sym001"));
  EXPECT_TRUE(fs::is_fifo(proof_of(p / "work-Fifo01")));
  EXPECT_EQ(read_file(p / "somefile"), "ours");

  // The same folder through sweep_one, the way a check finds it by its mount.
  const fs::path again = left_by_a_killed_run(p);
  EXPECT_FALSE(sweep_one(live->path(), PREFIX, {}));
  EXPECT_FALSE(sweep_one(p / "work-NoPrf1", PREFIX, {}));
  EXPECT_TRUE(sweep_one(again, PREFIX, {}));
  EXPECT_FALSE(present(again));
}

// Another user's folder beside a proof of ours, and a folder of ours beside
// another user's proof: neither shows a dead run of this user.
TEST(OwnedFolderSweep, LeavesWhatAnotherUserOwns) {
  if (!banklift_test::may_give_files_away()) GTEST_SKIP() << banklift_test::GIVING_FILES_AWAY_NEEDS_ROOT;
  TempDir parent;
  const fs::path& p = parent.path();
  for (const char* name : {"work-Theirs", "work-TheirP"}) {
    write_file(p / name / "kept.txt", "not a dead run's");
    write_file(proof_of(p / name), "");
  }
  ASSERT_NO_FATAL_FAILURE(banklift_test::give_away(p / "work-Theirs"));
  ASSERT_NO_FATAL_FAILURE(banklift_test::give_away(proof_of(p / "work-TheirP")));
  EXPECT_TRUE(sweep(p, {PREFIX}, {}).empty());
  for (const char* name : {"work-Theirs", "work-TheirP"}) {
    EXPECT_TRUE(fs::is_regular_file(p / name / "kept.txt")) << name;
    EXPECT_TRUE(fs::is_regular_file(proof_of(p / name))) << name;
  }
}

// Mounts of another file system in dead folders, inside them and at the
// folders themselves: never entered, and handed to the detach only from
// inside (the sweep's own detach leaves them, as no image listing names
// them). Each stays with its folder and proof; the plain dead folder beside
// them goes. The owner's removal and the tree removals refuse them too.
TEST(OwnedFolderSweep, NeverEntersAMountOfAnotherFileSystem) {
  if (!banklift_test::in_private_mounts()) return;
  TempDir parent;
  banklift_test::PrivateMounts mounts;
  const fs::path& p = parent.path();
  const fs::path inside = p / "work-TmpIn1";
  const fs::path at_folder = p / "work-TmpAt1";
  const fs::path plain = p / "work-Plain1";
  dead_folder(inside, "inside");
  fs::create_directory(inside / "m");
  mounts.tmpfs(inside / "m");
  write_file(inside / "m" / "theirs.txt", "on the tmpfs inside");
  fs::create_directory(at_folder);
  write_file(proof_of(at_folder), "");
  mounts.tmpfs(at_folder);
  write_file(at_folder / "theirs.txt", "on the tmpfs at the folder");
  dead_folder(plain, "plain");

  std::vector<fs::path> asked;
  const util::DetachMount product = detach_attached_images(exec::SYSTEM);
  const auto detach = [&](int folder_fd, const std::string& name) {
    asked.push_back(asked_at(folder_fd, name));
    product(folder_fd, name);
  };
  EXPECT_EQ(sweep(p, {PREFIX}, detach), std::vector<fs::path>{plain});
  EXPECT_EQ(asked, std::vector<fs::path>{inside / "m"});
  EXPECT_EQ(read_file(inside / "m" / "theirs.txt"), "on the tmpfs inside");
  EXPECT_EQ(read_file(at_folder / "theirs.txt"), "on the tmpfs at the folder");
  for (const fs::path& kept : {inside, at_folder}) EXPECT_TRUE(fs::is_regular_file(proof_of(kept))) << kept;

  // The owner's removal and the plain tree removals: refused, nothing lost.
  auto live = OwnedFolder::create(p, PREFIX);
  ASSERT_TRUE(live.has_value());
  const fs::path held = live->path();
  fs::create_directory(held / "m");
  mounts.tmpfs(held / "m");
  write_file(held / "m" / "theirs.txt", "on the tmpfs of a live folder");
  const Status refused = live->remove();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), EBUSY);
  EXPECT_TRUE(fs::is_regular_file(proof_of(held)));
  for (const auto& remove : {+[](const fs::path& at) { return util::remove_tree_nofollow(at); },
                             +[](const fs::path& at) { return util::remove_tree(at); }}) {
    EXPECT_FALSE(remove(held));
    EXPECT_FALSE(remove(at_folder));
  }
  EXPECT_EQ(read_file(held / "m" / "theirs.txt"), "on the tmpfs of a live folder");
  EXPECT_EQ(read_file(at_folder / "theirs.txt"), "on the tmpfs at the folder");
}

// A folder of the same file system bound inside a dead folder, or at the
// folder itself: the same device number as the folders around it, so only
// the mount's own identity tells it. Nothing of what it shows is lost.
TEST(OwnedFolderSweep, NeverEntersABindMountOfTheSameFileSystem) {
  if (const auto why = banklift_test::no_bind_mount_identity()) GTEST_SKIP() << *why;
  if (!banklift_test::in_private_mounts()) return;
  TempDir parent;
  banklift_test::PrivateMounts mounts;
  const fs::path& p = parent.path();
  victim(p / "victim-in");
  victim(p / "victim-at");
  const std::map<std::string, std::string> before = files_below(p / "victim-in");
  const fs::path inside = p / "work-BindIn";
  const fs::path at_folder = p / "work-BindAt";
  dead_folder(inside, "inside");
  fs::create_directory(inside / "iso");
  mounts.bind(p / "victim-in", inside / "iso");
  fs::create_directory(at_folder);
  write_file(proof_of(at_folder), "");
  mounts.bind(p / "victim-at", at_folder);

  EXPECT_TRUE(sweep(p, {PREFIX}, detach_attached_images(exec::SYSTEM)).empty());
  EXPECT_EQ(files_below(p / "victim-in"), before);
  EXPECT_EQ(files_below(p / "victim-at"), before);
  for (const fs::path& kept : {inside, at_folder}) EXPECT_TRUE(fs::is_regular_file(proof_of(kept))) << kept;
  EXPECT_FALSE(util::remove_tree_nofollow(inside));
  EXPECT_FALSE(util::remove_tree(at_folder));
  EXPECT_EQ(files_below(p / "victim-in"), before);
  EXPECT_EQ(files_below(p / "victim-at"), before);
}

// The parent swept is exchanged, at the removal's first unlink, with a link
// to a folder holding folders of the same names: the removal goes on
// through the descriptor its checks used, and what the link leads to stays
// whole.
TEST(OwnedFolderSweep, RemovesThroughTheParentItChecked) {
  TempDir dir;
  const fs::path swept = dir / "temp";
  const fs::path link = dir / "swap";
  const fs::path lookalikes = dir / "lookalikes";
  const std::vector<std::string> names = {"work-Race01", "work-Race02", "work-Race03", "work-Race04"};
  for (const std::string& name : names) {
    dead_folder(swept / name, "dead run's");
    victim(lookalikes / name);
  }
  const std::map<std::string, std::string> before = files_below(lookalikes);
  fs::create_directory_symlink(lookalikes, link);
  bool exchanged = false;
  sysio::set_fault_hook([&](std::uint64_t, sysio::Op op, std::string_view) {
    if (op == sysio::Op::Unlink && !exchanged) {
      exchanged = ::renameat2(AT_FDCWD, swept.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
    }
    return 0;
  });
  const std::vector<fs::path> removed = sweep(swept, {PREFIX}, {});
  sysio::set_fault_hook({});
  ASSERT_TRUE(exchanged);
  ASSERT_TRUE(fs::is_symlink(swept));
  EXPECT_EQ(files_below(lookalikes), before);
  // The real folders, now under the other name: every dead one gone.
  EXPECT_EQ(removed.size(), names.size());
  for (const std::string& name : names) EXPECT_FALSE(present(link / name)) << name;
}

// A dead folder nested deeper than the process has descriptors: the sweep
// (and the owner's removal, and the tree removals) still remove it whole.
TEST(OwnedFolderSweep, RemovesAFolderDeeperThanTheDescriptorsReach) {
  TempDir parent;
  const fs::path& p = parent.path();
  constexpr int DEPTH = 64;
  constexpr rlim_t DESCRIPTORS = 24;
  const auto nest = [](fs::path folder) {
    for (int level = 0; level < DEPTH; ++level) folder /= "d";
    write_file(folder / "bottom.txt", "deep");
  };
  dead_folder(p / "work-Deep01", "deep");
  nest(p / "work-Deep01");
  nest(p / "plain-tree");
  nest(p / "best-effort");
  const fs::path record = p / "owned";
  const auto status = banklift_test::run_in_child([&] {
    const rlimit limit{DESCRIPTORS, DESCRIPTORS};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    if (sweep(p, {PREFIX}, {}) != std::vector<fs::path>{p / "work-Deep01"}) return 11;
    if (!util::remove_tree_nofollow(p / "plain-tree")) return 12;
    if (!util::remove_tree(p / "best-effort")) return 13;
    auto owned = OwnedFolder::create(p, PREFIX);
    if (!owned) return 14;
    write_file(record, owned->path().string());
    nest(owned->path());
    return owned->remove() ? 0 : 15;
  });
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  for (const char* name : {"work-Deep01", "plain-tree", "best-effort"}) EXPECT_FALSE(present(p / name)) << name;
  EXPECT_FALSE(present(read_file(record)));
}

// A folder nested deeper than the longest path the system resolves, in a
// run with two descriptors to spare beyond what it holds: a walk by paths
// would fail there, so the removals step from folder to folder through
// their descriptors, back up through "..", and remove it whole; the sweep
// does at a limit of 16 descriptors, as a check runs.
TEST(OwnedFolderSweep, RemovesAFolderDeeperThanTheLongestPath) {
  TempDir parent;
  const fs::path& p = parent.path();
  // "d/" per level: past the longest path, with a file at the bottom.
  const int depth = PATH_MAX / 2 + 64;
  const auto nest = [&](const fs::path& top) {
    fs::create_directories(top);
    util::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < depth && folder.valid(); ++level) {
      if (::mkdirat(folder.get(), "d", 0777) != 0) return false;
      folder = util::UniqueFd(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    const util::UniqueFd file(::openat(folder.get(), "bottom.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return file.valid();
  };
  dead_folder(p / "work-Deep01", "deep");
  ASSERT_TRUE(nest(p / "work-Deep01"));
  ASSERT_TRUE(nest(p / "plain-tree"));
  ASSERT_TRUE(nest(p / "best-effort"));
  const fs::path record = p / "owned";
  const auto status = banklift_test::run_in_child([&] {
    const rlimit sixteen{16, 16};
    if (::setrlimit(RLIMIT_NOFILE, &sixteen) != 0) return 10;
    if (sweep(p, {PREFIX}, {}) != std::vector<fs::path>{p / "work-Deep01"}) return 11;
    auto owned = OwnedFolder::create(p, PREFIX);
    if (!owned) return 12;
    write_file(record, owned->path().string());
    if (!nest(owned->path())) return 13;
    // The two lowest free descriptors are the last two the limit lets open.
    const int first_free = ::dup(0);
    const int second_free = ::dup(0);
    if (first_free < 0 || second_free < 0 || ::close(first_free) != 0 || ::close(second_free) != 0) return 14;
    const rlim_t most = static_cast<rlim_t>(std::max(first_free, second_free)) + 1;
    const rlimit two_spare{most, most};
    if (::setrlimit(RLIMIT_NOFILE, &two_spare) != 0) return 15;
    if (!util::remove_tree_nofollow(p / "plain-tree")) return 16;
    if (!util::remove_tree(p / "best-effort")) return 17;
    return owned->remove() ? 0 : 18;
  });
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  for (const char* name : {"work-Deep01", "plain-tree", "best-effort"}) EXPECT_FALSE(present(p / name)) << name;
  EXPECT_FALSE(present(read_file(record)));
}

// A run with a single descriptor left beside its proof's lock (one ending
// for want of descriptors): the owner's removal, and the tree removals, go
// one descriptor at a time and still remove a nested folder whole.
TEST(OwnedFolder, ARunWithOneDescriptorLeftStillRemovesItsFolder) {
  TempDir parent;
  const fs::path& p = parent.path();
  const auto nest = [](const fs::path& top) {
    write_file(top / "a" / "b" / "c" / "bottom.txt", "deep");
    write_file(top / "a" / "side.txt", "beside");
    write_file(top / "z" / "last.txt", "last");
  };
  nest(p / "plain-tree");
  nest(p / "best-effort");
  const fs::path record = p / "owned";
  const auto status = banklift_test::run_in_child([&] {
    auto owned = OwnedFolder::create(p, PREFIX);
    if (!owned) return 10;
    write_file(record, owned->path().string());
    nest(owned->path());
    // The lowest free descriptor is the last one the limit lets open.
    const int free_slot = ::dup(0);
    if (free_slot < 0 || ::close(free_slot) != 0) return 11;
    const rlimit limit{static_cast<rlim_t>(free_slot) + 1, static_cast<rlim_t>(free_slot) + 1};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 12;
    if (!util::remove_tree_nofollow(p / "plain-tree")) return 13;
    if (!util::remove_tree(p / "best-effort")) return 14;
    return owned->remove() ? 0 : 15;
  });
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  for (const char* name : {"plain-tree", "best-effort"}) EXPECT_FALSE(present(p / name)) << name;
  const fs::path owned = read_file(record);
  EXPECT_FALSE(present(owned));
  EXPECT_FALSE(present(proof_of(owned)));
}

// The sweep's own detach asks the image listing first and detaches only
// the one volume listed at the place examined, by its device entry: the
// listed mount point's folder must be the one the removal holds open (by
// identity, however the listing spells its path) and the mount there the
// one seen through it. A same-named place elsewhere, a place listed twice,
// a volume without a device entry, or one whose entry could read as an
// option, is not detached.
TEST(OwnedFolderSweep, DetachesOnlyTheListedVolumeItExamined) {
  class ListingRunner final : public exec::CommandRunner {
   public:
    explicit ListingRunner(std::string volumes, std::function<void()> on_listing = {})
        : volumes_(std::move(volumes)), on_listing_(std::move(on_listing)) {}
    Result<exec::CommandOutput> run(const std::vector<std::string>& argv, std::chrono::seconds) const override {
      ran.push_back(argv);
      exec::CommandOutput output;
      if (argv.size() == 3 && argv[1] == "info") {
        if (on_listing_) on_listing_();
        output.stdout_bytes =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>images</key><array>"
            "<dict><key>image-path</key><string>/x/disc.iso</string><key>system-entities</key><array>" +
            volumes_ + "</array></dict></array></dict></plist>\n";
      }
      return output;
    }
    mutable std::vector<std::vector<std::string>> ran;

   private:
    std::string volumes_;
    std::function<void()> on_listing_;
  };
  const auto volume = [](const fs::path& mount_point, const std::string& dev_entry) {
    std::string fields = "<key>mount-point</key><string>" + mount_point.string() + "</string>";
    if (!dev_entry.empty()) fields += "<key>dev-entry</key><string>" + dev_entry + "</string>";
    return "<dict>" + fields + "</dict>";
  };
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path held = base / "work-Abc123";
  fs::create_directories(held / "iso");
  fs::create_directories(base / "other" / "work-Abc123" / "iso");
  fs::create_directory_symlink(base, base / "link");
  const util::UniqueFd held_fd(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held_fd.valid());
  const std::string hdiutil(build_config::HDIUTIL);
  const std::vector<std::string> info{hdiutil, "info", "-plist"};
  struct Case {
    const char* label;
    std::string volumes;
    std::string name;
    std::optional<std::string> detached;
  };
  const std::vector<Case> cases{
      {"the place examined", volume(held / "iso", "/dev/disk7s1"), "iso", "/dev/disk7s1"},
      {"the same place through a link", volume(base / "link" / "work-Abc123" / "iso", "/dev/disk7s1"), "iso",
       "/dev/disk7s1"},
      {"another name in the folder", volume(held / "iso", "/dev/disk7s1"), "m", std::nullopt},
      {"a same-named place elsewhere", volume(base / "other" / "work-Abc123" / "iso", "/dev/disk8s1"), "iso",
       std::nullopt},
      {"beside a same-named place elsewhere",
       volume(base / "other" / "work-Abc123" / "iso", "/dev/disk8s1") + volume(held / "iso", "/dev/disk7s1"), "iso",
       "/dev/disk7s1"},
      {"listed twice", volume(held / "iso", "/dev/disk7s1") + volume(base / "link" / "work-Abc123" / "iso", "/dev/disk9s1"),
       "iso", std::nullopt},
      {"no device entry", volume(held / "iso", ""), "iso", std::nullopt},
      {"an entry that reads as an option", volume(held / "iso", "-force"), "iso", std::nullopt},
      // Nothing to look at under the name, as a mount whose server is gone.
      {"no root, the place examined", volume(held / "gone", "/dev/disk7s1"), "gone", "/dev/disk7s1"},
      {"no root, a same-named place elsewhere", volume(base / "other" / "work-Abc123" / "gone", "/dev/disk8s1"),
       "gone", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ListingRunner runner(c.volumes);
    detach_attached_images(runner)(held_fd.get(), c.name);
    std::vector<std::vector<std::string>> expected{info};
    if (c.detached) expected.push_back({hdiutil, "detach", *c.detached});
    EXPECT_EQ(runner.ran, expected);
  }

  // Another folder put under the name while the listing is asked for: the
  // volume listed there is not the one examined.
  const ListingRunner replacing(volume(held / "iso", "/dev/disk7s1"), [&] {
    fs::rename(held / "iso", held / "iso-examined");
    fs::create_directory(held / "iso");
  });
  detach_attached_images(replacing)(held_fd.get(), "iso");
  EXPECT_EQ(replacing.ran, std::vector<std::vector<std::string>>{info});
}

// The folder being swept is exchanged with a link to a folder holding a
// same-named folder, whose image (another run's) is mounted at the same
// name, just as the sweep's detach asks for the image listing: the detach
// still acts on the mount the removal examined, through the folder it
// holds. The other run's image stays attached and readable; the dead run's
// is detached and its folder removed. The same with a dead run's image
// whose server is gone (no root to look at: found by its folder and name).
TEST(OwnedFolderSweep, DetachesTheExaminedImageThoughItsFolderIsExchanged) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  const std::string hdiutil(build_config::HDIUTIL);
  for (const bool server_gone : {false, true}) {
    SCOPED_TRACE(server_gone ? "the dead run's server gone" : "the dead run's server answering");
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path swept = base / "temp";
    const fs::path lookalikes = base / "lookalikes";
    const fs::path link = base / "swap";
    const nlohmann::json file = {{"path", "a.txt"}, {"text", "x"}};
    const nlohmann::json groups =
        nlohmann::json::array({{{"name", "G"}, {"files", nlohmann::json::array({file})}}});
    banklift_test::make_media({{"kind", "iso"}, {"installer", {{"cabinets", {{"groups", groups}}}}}}, base / "dead.iso");
    banklift_test::make_media({{"kind", "iso"}, {"installer", {{"cabinets", {{"groups", groups}}}}}}, base / "live.iso");
    const fs::path dead = swept / "work-Race01";
    dead_folder(dead, "dead run's");
    fs::create_directory(dead / "iso");
    fs::create_directories(lookalikes / "work-Race01" / "iso");
    fs::create_directory_symlink(lookalikes, link);
    const fs::path theirs = lookalikes / "work-Race01" / "iso";
    // Whatever a failure leaves mounted goes before the folders do.
    struct Unmount {
      std::vector<fs::path> points;
      ~Unmount() {
        for (const fs::path& point : points) {
          if (banklift_test::mounted_at_or_below(point)) banklift_test::run_tool("fusermount3", {"-u", "-z", "--", point.string()});
        }
      }
    } unmount{{theirs, dead / "iso", link / "work-Race01" / "iso"}};
    for (const auto& [image, at] : {std::pair{base / "dead.iso", dead / "iso"}, std::pair{base / "live.iso", theirs}}) {
      const auto attached = banklift_test::run_tool(
          hdiutil, {"attach", "-readonly", "-nobrowse", "-mountpoint", at.string(), image.string()});
      ASSERT_EQ(attached.code, 0) << attached.err;
    }
    if (server_gone) {
      const std::vector<pid_t> server_and_helper = banklift_test::processes_naming((dead / "iso").string());
      ASSERT_EQ(server_and_helper.size(), 2u);
      // The helper that would unmount once the server is gone goes first.
      for (const bool helper : {true, false}) {
        for (const pid_t pid : server_and_helper) {
          if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("fusermount") != helper) continue;
          ASSERT_EQ(::kill(pid, SIGKILL), 0);
          ASSERT_TRUE(banklift_test::wait_until_ended(pid));
        }
      }
      struct stat unanswered {};
      ASSERT_NE(::stat((dead / "iso").c_str(), &unanswered), 0);
    }

    class ExchangingRunner final : public exec::CommandRunner {
     public:
      ExchangingRunner(fs::path swept, fs::path link) : swept_(std::move(swept)), link_(std::move(link)) {}
      Result<exec::CommandOutput> run(const std::vector<std::string>& argv, std::chrono::seconds timeout) const override {
        if (argv.size() == 3 && argv[1] == "info" && !exchanged) {
          exchanged = ::renameat2(AT_FDCWD, swept_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0;
        }
        ran.push_back(argv);
        return exec::SYSTEM.run(argv, timeout);
      }
      mutable bool exchanged = false;
      mutable std::vector<std::vector<std::string>> ran;

     private:
      fs::path swept_;
      fs::path link_;
    };
    const ExchangingRunner runner(swept, link);
    const std::vector<fs::path> removed = sweep(swept, {PREFIX}, detach_attached_images(runner));
    ASSERT_TRUE(runner.exchanged);
    ASSERT_TRUE(fs::is_symlink(swept));
    EXPECT_TRUE(util::is_mount_point(theirs));
    EXPECT_TRUE(fs::is_regular_file(theirs / "data1.hdr"));
    EXPECT_EQ(removed, std::vector<fs::path>{dead});
    // The dead run's folder, now under the other name: gone, and its image with it.
    EXPECT_FALSE(present(link / "work-Race01"));
    EXPECT_FALSE(present(link / ".work-Race01.lock"));
    EXPECT_FALSE(banklift_test::mounted_at_or_below(link));
    ASSERT_EQ(runner.ran.size(), 2u);
    EXPECT_TRUE(runner.ran[1][2].starts_with("/dev/")) << runner.ran[1][2];
    ASSERT_EQ(banklift_test::run_tool(hdiutil, {"detach", theirs.string()}).code, 0);
  }
}

// A dead run's folder that still holds an image mounted inside it: the
// sweep hands the mount to its detach and never reaches into the image;
// while the image stays attached the folder and its proof stay too. The
// product's detach, which the listing shows the image to, detaches it.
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
  EXPECT_TRUE(
      sweep(base, {PREFIX}, [&](int folder_fd, const std::string& name) { asked.push_back(asked_at(folder_fd, name)); })
          .empty());
  EXPECT_EQ(asked, std::vector<fs::path>{mount});
  EXPECT_TRUE(util::is_mount_point(mount));
  EXPECT_TRUE(fs::is_regular_file(proof_of(dead)));

  EXPECT_EQ(sweep(base, {PREFIX}, detach_attached_images(exec::SYSTEM)), std::vector<fs::path>{dead});
  EXPECT_FALSE(present(dead));
  EXPECT_FALSE(present(proof_of(dead)));
  EXPECT_EQ(read_file("/proc/self/mountinfo").find(base.string()), std::string::npos);
}

}  // namespace
}  // namespace liftcore::owned_folder
