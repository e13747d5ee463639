// The crash matrix of the sandbox install and uninstall. Every mutating
// file-system call is a numbered fault point; for each point k a forked
// child runs the operation and dies there (_exit, no clean-up), or the call
// fails once with EIO in-process, or the power fails there (what was not
// flushed is lost, support/power_loss.hpp). Afterwards the whole tree under
// the test's folder (the staged inputs, the root and everything beside it;
// hidden ones included, with bytes, mode and owner) is the tree before the
// run or the tree after it, exactly: the root absent or the complete
// sandbox of the reference run, for uninstall the sandbox whole at the root
// or in one recovery archive. The differences named: the lock folder, left
// exactly when the process died holding it, and a build folder of a run that
// died or whose final rename failed. The next run answers as a lock demands:
// a refusal that changes nothing while the stale lock stands, and after a
// person removed it the operation completes and leaves exactly the tree
// after, the dead run's build folder swept. A run that reported success keeps
// its result through a power loss right after it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>

#include "liftcore/base/sysio.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "liftcore/staging/sandbox_ownership.hpp"
#include "support/fault_points.hpp"
#include "support/power_loss.hpp"
#include "support/staged_folder.hpp"
#include "support/tree_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace sb = liftcore::sandbox;
namespace sysio = liftcore::sysio;
using banklift_test::StagedFolder;
using banklift_test::TempDir;
using banklift_test::TreeState;
using banklift_test::tree_difference;
using Json = nlohmann::ordered_json;

// A folder made anew at the same path for the reference and for every case
// of a matrix, and removed again: a receipt names its root's path, and the
// digest it records of the property list covers that path too, so trees of
// two sandboxes compare only when both were built at one path.
struct CaseFolder {
  fs::path path;
  explicit CaseFolder(fs::path at) : path(std::move(at)) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~CaseFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  CaseFolder(const CaseFolder&) = delete;
  CaseFolder& operator=(const CaseFolder&) = delete;
};

struct Setup {
  CaseFolder folder;
  fs::path dir = folder.path;
  StagedFolder staged{dir};
  fs::path root = dir / "sandbox";

  explicit Setup(const fs::path& at) : folder(at) {}

  liftcore::Result<Json> install() const {
    return sb::sandbox_install_with(
        staged.manifest_path(), std::nullopt, root,
        [](std::chrono::year_month_day) -> liftcore::Result<std::string> { return std::string("CRASHTOKEN000001"); },
        staged.catalog(), staged.artwork_table(), sb::file_copier);
  }
  liftcore::Result<Json> uninstall() const { return sb::sandbox_uninstall(root.string()); }
  bool locked() const { return fs::exists(sb::lock_path(root)); }

  // The whole tree beside and below the root; the random part of a recovery
  // archive's name as "<U>", of a build folder's as "<B>".
  TreeState tree() const {
    const auto rename = [](std::string path) {
      for (const auto& [infix, length] : {std::pair<std::string_view, std::size_t>{".sandbox.uninstall-", 36},
                                          {".sandbox.staging-", 6}}) {
        if (path.starts_with(infix) && path.size() >= infix.size() + length) {
          path.replace(infix.size(), length, infix == ".sandbox.staging-" ? "<B>" : "<U>");
        }
      }
      return path;
    };
    return banklift_test::renamed(banklift_test::tree_state(dir, banklift_test::replacing_base(dir)),
                                  rename);
  }
};

enum class Sequence { Install, Uninstall };

liftcore::Result<Json> run(Sequence s, const Setup& setup) {
  return s == Sequence::Install ? setup.install() : setup.uninstall();
}

// The one folder of a test's cases.
fs::path case_folder() {
  static const TempDir base;
  return base / "case";
}

// A fresh setup; for uninstall, with the sandbox installed.
std::unique_ptr<Setup> fresh(Sequence s) {
  auto setup = std::make_unique<Setup>(case_folder());
  if (s == Sequence::Uninstall) {
    auto built = setup->install();
    EXPECT_TRUE(built) << built.error().text();
  }
  return setup;
}

struct Reference {
  std::uint64_t points = 0;
  std::uint64_t moved_at = 0;     // the rename that makes the root appear or go
  std::uint64_t released_at = 0;  // the removal of the lock
  TreeState before;
  TreeState after;
};

Reference reference(Sequence s) {
  auto setup = fresh(s);
  Reference ref;
  ref.before = setup->tree();
  const std::string lock = sb::lock_path(setup->root).string();
  sysio::set_fault_hook([&](std::uint64_t point, sysio::Op op, std::string_view path) {
    if (op == sysio::Op::Rename && (path == setup->root.string() || path.find(".uninstall-") != path.npos)) {
      ref.moved_at = point;
    }
    if (op == sysio::Op::Rmdir && path == lock) ref.released_at = point;
    return 0;
  });
  auto done = run(s, *setup);
  ref.points = sysio::fault_points_passed();
  sysio::set_fault_hook({});
  EXPECT_TRUE(done) << done.error().text();
  EXPECT_GT(ref.moved_at, 1u);
  EXPECT_GT(ref.released_at, ref.moved_at);
  ref.after = setup->tree();
  // The sandbox itself: the receipt, the property list, the copies, by name.
  const TreeState sandbox = [&] {
    TreeState built = s == Sequence::Install ? ref.after : ref.before;
    return banklift_test::take_subtree(built, "sandbox");
  }();
  EXPECT_TRUE(sandbox.contains("sandbox/" + std::string(sb::RECEIPT_NAME)));
  EXPECT_TRUE(sandbox.contains("sandbox/" + std::string(sb::PLIST_NAME)));
  EXPECT_GT(sandbox.size(), 10u);
  return ref;
}

bool crash_at(Sequence s, const Setup& setup, std::uint64_t k) {
  return banklift_test::run_dying_at(k, [&] { return run(s, setup).has_value(); }) == banklift_test::CRASH_EXIT;
}

// What an interrupted or failed run left: the named differences (the lock
// folder, a build folder) taken out, the tree is exactly the one before or
// the one after. Gives whether it is the one after.
bool expect_before_or_after(const Setup& setup, const Reference& ref) {
  TreeState found = setup.tree();
  banklift_test::take_subtree(found, sb::lock_path(setup.root).filename().string());
  banklift_test::take_subtree(found, ".sandbox.staging-<B>");
  const bool after = found == ref.after;
  if (!after) {
    EXPECT_EQ(tree_difference(ref.before, found), "");
  }
  return after;
}

// The next run after a crash or failure: refused, changing nothing, while a
// stale lock stands; once it is removed by hand the operation completes and
// leaves exactly the tree after, whatever build folder a dead run left swept.
void expect_next_run(Sequence s, const Setup& setup, const Reference& ref, bool was_after) {
  if (setup.locked()) {
    const TreeState locked = setup.tree();
    auto refused = run(s, setup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Sandbox locked; inspect stale lock before retrying");
    EXPECT_EQ(tree_difference(locked, setup.tree()), "");
    ASSERT_EQ(::rmdir(sb::lock_path(setup.root).c_str()), 0);
  }
  auto again = run(s, setup);
  if (s == Sequence::Install) {
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)["state"], was_after ? "already-installed" : "isolated-installed");
  } else if (!was_after) {
    ASSERT_TRUE(again) << again.error().text();
  } else {
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Not an owned sandbox directory");
  }
  EXPECT_EQ(tree_difference(ref.after, setup.tree()), "");
}

class SandboxCrash : public ::testing::TestWithParam<Sequence> {};

TEST_P(SandboxCrash, DyingAtEveryPointLeavesBeforeOrAfter) {
  const Sequence s = GetParam();
  const Reference ref = reference(s);
  ASSERT_GE(ref.points, 3u);
  std::cout << (s == Sequence::Install ? "install" : "uninstall") << ": " << ref.points << " fault points\n";
  for (const std::uint64_t k : banklift_test::fault_points(ref.points + 1)) {
    SCOPED_TRACE("killed at point " + std::to_string(k));
    auto setup = fresh(s);
    if (k > ref.points) {
      // Past the last point: the run ends as it would uninterrupted.
      EXPECT_FALSE(crash_at(s, *setup, k));
      EXPECT_EQ(tree_difference(ref.after, setup->tree()), "");
      continue;
    }
    ASSERT_TRUE(crash_at(s, *setup, k));
    // The first point takes the lock and its removal releases it: a process
    // that died in between leaves it behind.
    EXPECT_EQ(setup->locked(), k > 1 && k <= ref.released_at);
    const bool after = expect_before_or_after(*setup, ref);
    expect_next_run(s, *setup, ref, after);
    if (HasFatalFailure()) return;
  }
}

TEST_P(SandboxCrash, FailingCallAtEveryPointLeavesBeforeOrAfterAndNoLock) {
  const Sequence s = GetParam();
  const Reference ref = reference(s);
  for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
    SCOPED_TRACE("EIO at point " + std::to_string(k));
    auto setup = fresh(s);
    sysio::set_fault_hook([k](std::uint64_t point, sysio::Op, std::string_view) { return point == k ? EIO : 0; });
    auto done = run(s, *setup);
    sysio::set_fault_hook({});
    if (k >= ref.released_at) {
      // Only the lock's release failed, which is ignored: the work is done,
      // and a lock that could not be removed stays for a person to look at.
      EXPECT_TRUE(done) << done.error().text();
      EXPECT_EQ(setup->locked(), k == ref.released_at);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().os_error(), EIO) << done.error().text();
      EXPECT_FALSE(setup->locked());
    }
    // A build folder stays only when the final rename itself failed.
    EXPECT_EQ(setup->tree().contains(".sandbox.staging-<B>"), s == Sequence::Install && k == ref.moved_at);
    const bool after = expect_before_or_after(*setup, ref);
    EXPECT_EQ(after, k > ref.moved_at);
    expect_next_run(s, *setup, ref, after);
    if (HasFatalFailure()) return;
  }
}

// The power fails at point k, or after the run when k is past its last
// point: whatever was flushed is all that is left. A run that reported
// success keeps its result, and no lock comes back.
TEST_P(SandboxCrash, PowerLossAtEveryPointLeavesBeforeOrAfter) {
  const Sequence s = GetParam();
  const Reference ref = reference(s);
  for (const std::uint64_t k : banklift_test::fault_points(ref.points + 1)) {
    SCOPED_TRACE("power lost at point " + std::to_string(k));
    auto setup = fresh(s);
    bool succeeded = false;
    {
      banklift_test::PowerLoss power(setup->dir, k);
      succeeded = run(s, *setup).has_value() && !power.cut();
      power.apply();
    }
    EXPECT_EQ(succeeded, k > ref.points);
    const bool after = expect_before_or_after(*setup, ref);
    if (succeeded) {
      EXPECT_EQ(tree_difference(ref.after, setup->tree()), "");
    }
    expect_next_run(s, *setup, ref, after);
    if (HasFatalFailure()) return;
  }
}

// A call fails at point k and the power fails once the run has returned:
// what the failure path leaves is on the disk too.
TEST_P(SandboxCrash, PowerLossAfterAFailingCallAtEveryPointLeavesBeforeOrAfter) {
  const Sequence s = GetParam();
  const Reference ref = reference(s);
  for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
    SCOPED_TRACE("EIO at point " + std::to_string(k) + ", then power lost");
    auto setup = fresh(s);
    liftcore::Result<Json> done;
    {
      banklift_test::PowerLoss power(setup->dir, std::nullopt,
                                     [k](std::uint64_t point, sysio::Op, std::string_view) { return point == k ? EIO : 0; });
      done = run(s, *setup);
      power.apply();
    }
    const bool after = expect_before_or_after(*setup, ref);
    // Only a failure to release the lock lets the run succeed; the lock may
    // then stay, or come back, for a person to remove.
    if (done) {
      EXPECT_TRUE(after);
    }
    expect_next_run(s, *setup, ref, after);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, SandboxCrash, ::testing::Values(Sequence::Install, Sequence::Uninstall),
                         [](const auto& info) { return info.param == Sequence::Install ? "install" : "uninstall"; });

}  // namespace
