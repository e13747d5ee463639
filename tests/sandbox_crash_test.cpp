// The crash matrix of the sandbox install and uninstall. Every mutating
// file-system call is a numbered fault point; for each point k a forked
// child runs the operation and dies there (_exit, no clean-up), or the call
// fails once with EIO in-process, or the power fails there (what was not
// flushed is lost, support/power_loss.hpp). Afterwards the root is either
// absent or a complete, unchanged sandbox (for uninstall: the sandbox is at
// the root or whole in its recovery archive), the lock folder is left
// exactly when the process died holding it, and the next run answers as a
// lock demands: a refusal while the stale lock stands, and after a person
// removed it the operation completes. A run that reported success keeps its
// result through a power loss right after it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>

#include "liftcore/base/sysio.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "support/fault_points.hpp"
#include "support/power_loss.hpp"
#include "support/staged_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace sb = liftcore::sandbox;
namespace sysio = liftcore::sysio;
using banklift_test::StagedFolder;
using banklift_test::TempDir;
using Json = nlohmann::ordered_json;

// The state roots live in memory: a power loss is the model's, not a disk's.
const bool kInMemory = [] {
  if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

struct Setup {
  TempDir dir;
  StagedFolder staged{dir.path()};
  fs::path root = dir / "sandbox";

  liftcore::Result<Json> install() const {
    return sb::sandbox_install_with(
        staged.manifest_path(), std::nullopt, root,
        [](std::chrono::year_month_day) -> liftcore::Result<std::string> { return std::string("CRASHTOKEN000001"); },
        staged.catalog(), staged.artwork_table(), sb::file_copier);
  }
  liftcore::Result<Json> uninstall() const { return sb::sandbox_uninstall(root.string()); }
  bool locked() const { return fs::exists(sb::lock_path(root)); }
  // The recovery archives beside the root.
  std::vector<fs::path> archives() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with(".sandbox.uninstall-")) found.push_back(entry.path());
    }
    return found;
  }
};

enum class Sequence { Install, Uninstall };

liftcore::Result<Json> run(Sequence s, const Setup& setup) {
  return s == Sequence::Install ? setup.install() : setup.uninstall();
}

// A fresh setup; for uninstall, with the sandbox installed.
std::unique_ptr<Setup> fresh(Sequence s) {
  auto setup = std::make_unique<Setup>();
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
};

Reference reference(Sequence s) {
  auto setup = fresh(s);
  Reference ref;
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
  return ref;
}

bool crash_at(Sequence s, const Setup& setup, std::uint64_t k) {
  return banklift_test::run_dying_at(k, [&] { return run(s, setup).has_value(); }) == banklift_test::kCrashExit;
}

// The root is absent or a complete sandbox; for uninstall the tree is whole
// at the root or in exactly one archive. Gives whether the root holds it.
bool expect_absent_or_complete(Sequence s, const Setup& setup) {
  const bool present = fs::exists(fs::symlink_status(setup.root));
  if (present) {
    auto owned = sb::verify_owned(setup.root);
    EXPECT_TRUE(owned) << owned.error().text();
  }
  if (s == Sequence::Uninstall) {
    const auto archives = setup.archives();
    EXPECT_EQ(archives.size(), present ? 0u : 1u);
    if (!present && archives.size() == 1) {
      auto moved = sb::inventory(archives[0]);
      EXPECT_TRUE(moved);
      if (!moved) return present;
      const Json receipt = Json::parse(banklift_test::read_file(archives[0] / sb::RECEIPT_NAME));
      EXPECT_TRUE(liftcore::json_util::json_equal(*moved, receipt["files"]));
    }
  }
  return present;
}

// The next run after a crash or failure: refused while a stale lock stands;
// once it is removed by hand the operation completes.
void expect_next_run(Sequence s, const Setup& setup, bool root_present) {
  if (setup.locked()) {
    auto refused = run(s, setup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Sandbox locked; inspect stale lock before retrying");
    ASSERT_EQ(::rmdir(sb::lock_path(setup.root).c_str()), 0);
  }
  auto again = run(s, setup);
  if (s == Sequence::Install) {
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)["state"], root_present ? "already-installed" : "isolated-installed");
    EXPECT_TRUE(sb::verify_owned(setup.root));
  } else if (root_present) {
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(fs::exists(setup.root));
  } else {
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Not an owned sandbox directory");
  }
  EXPECT_FALSE(setup.locked());
}

class SandboxCrash : public ::testing::TestWithParam<Sequence> {};

TEST_P(SandboxCrash, DyingAtEveryPointLeavesAbsentOrComplete) {
  const Sequence s = GetParam();
  const Reference ref = reference(s);
  ASSERT_GE(ref.points, 3u);
  std::cout << (s == Sequence::Install ? "install" : "uninstall") << ": " << ref.points << " fault points\n";
  for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
    SCOPED_TRACE("killed at point " + std::to_string(k));
    auto setup = fresh(s);
    ASSERT_TRUE(crash_at(s, *setup, k));
    // The first point takes the lock and its removal releases it: a process
    // that died in between leaves it behind.
    EXPECT_EQ(setup->locked(), k > 1 && k <= ref.released_at);
    const bool present = expect_absent_or_complete(s, *setup);
    expect_next_run(s, *setup, present);
    if (HasFatalFailure()) return;
  }
  auto setup = fresh(s);
  EXPECT_FALSE(crash_at(s, *setup, ref.points + 1));
}

TEST_P(SandboxCrash, FailingCallAtEveryPointLeavesAbsentOrCompleteAndNoLock) {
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
    const bool present = expect_absent_or_complete(s, *setup);
    EXPECT_EQ(present, s == Sequence::Install ? k > ref.moved_at : k <= ref.moved_at);
    expect_next_run(s, *setup, present);
    if (HasFatalFailure()) return;
  }
}

// The power fails at point k, or after the run when k is past its last
// point: whatever was flushed is all that is left. A run that reported
// success keeps its result, and no lock comes back.
TEST_P(SandboxCrash, PowerLossAtEveryPointLeavesAbsentOrComplete) {
  const Sequence s = GetParam();
  const Reference ref = reference(s);
  for (const std::uint64_t k : banklift_test::fault_points(ref.points + 1)) {
    SCOPED_TRACE("power lost at point " + std::to_string(k));
    auto setup = fresh(s);
    bool succeeded = false;
    {
      banklift_test::PowerLoss power(setup->dir.path(), k);
      succeeded = run(s, *setup).has_value() && !power.cut();
      power.apply();
    }
    EXPECT_EQ(succeeded, k > ref.points);
    const bool present = expect_absent_or_complete(s, *setup);
    if (succeeded) {
      EXPECT_EQ(present, s == Sequence::Install);
      EXPECT_FALSE(setup->locked());
    }
    expect_next_run(s, *setup, present);
    if (HasFatalFailure()) return;
  }
}

// A call fails at point k and the power fails once the run has returned:
// what the failure path leaves is on the disk too.
TEST_P(SandboxCrash, PowerLossAfterAFailingCallAtEveryPointLeavesAbsentOrComplete) {
  const Sequence s = GetParam();
  const Reference ref = reference(s);
  for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
    SCOPED_TRACE("EIO at point " + std::to_string(k) + ", then power lost");
    auto setup = fresh(s);
    liftcore::Result<Json> done;
    {
      banklift_test::PowerLoss power(setup->dir.path(), std::nullopt,
                                     [k](std::uint64_t point, sysio::Op, std::string_view) { return point == k ? EIO : 0; });
      done = run(s, *setup);
      power.apply();
    }
    const bool present = expect_absent_or_complete(s, *setup);
    // Only a failure to release the lock lets the run succeed; the lock may
    // then stay, or come back, for a person to remove.
    if (done) {
      EXPECT_EQ(present, s == Sequence::Install);
    }
    expect_next_run(s, *setup, present);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, SandboxCrash, ::testing::Values(Sequence::Install, Sequence::Uninstall),
                         [](const auto& info) { return info.param == Sequence::Install ? "install" : "uninstall"; });

}  // namespace
