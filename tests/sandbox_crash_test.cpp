// The crash matrix of the sandbox install and uninstall. Every mutating
// file-system call is a numbered fault point; for each point k a forked
// child runs the operation and dies there (_exit, no clean-up), or the call
// fails once with EIO in-process. Afterwards the root is either absent or a
// complete, unchanged sandbox (for uninstall: the sandbox is at the root or
// whole in its recovery archive), the lock folder is left exactly when the
// process died holding it, and the next run answers as a lock demands: a
// refusal while the stale lock stands, and after a person removed it the
// operation completes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>

#include "liftcore/staging/sandbox.hpp"
#include "liftcore/base/sysio.hpp"
#include "support/staged_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace sb = liftcore::sandbox;
namespace sysio = liftcore::sysio;
using banklift_test::StagedFolder;
using banklift_test::TempDir;
using Json = nlohmann::ordered_json;

constexpr int kCrashExit = 86;

// The matrix stands for processes dying, not for power loss.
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

std::uint64_t count_points(Sequence s) {
  auto setup = fresh(s);
  sysio::set_fault_hook([](std::uint64_t, sysio::Op, std::string_view) { return 0; });
  auto done = run(s, *setup);
  const std::uint64_t points = sysio::fault_points_passed();
  sysio::set_fault_hook({});
  EXPECT_TRUE(done) << done.error().text();
  return points;
}

bool crash_at(Sequence s, const Setup& setup, std::uint64_t k) {
  pid_t child = ::fork();
  if (child == 0) {
    sysio::set_fault_hook([k](std::uint64_t point, sysio::Op, std::string_view) {
      if (point == k) ::_exit(kCrashExit);
      return 0;
    });
    ::_exit(run(s, setup) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == kCrashExit;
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
  const std::uint64_t points = count_points(s);
  ASSERT_GE(points, 3u);
  std::cout << (s == Sequence::Install ? "install" : "uninstall") << ": " << points << " fault points\n";
  for (std::uint64_t k = 1; k <= points; ++k) {
    SCOPED_TRACE("killed at point " + std::to_string(k));
    auto setup = fresh(s);
    ASSERT_TRUE(crash_at(s, *setup, k));
    // The first point takes the lock and the last releases it: a process
    // that died in between leaves it behind.
    EXPECT_EQ(setup->locked(), k > 1);
    const bool present = expect_absent_or_complete(s, *setup);
    expect_next_run(s, *setup, present);
    if (HasFatalFailure()) return;
  }
  auto setup = fresh(s);
  EXPECT_FALSE(crash_at(s, *setup, points + 1));
}

TEST_P(SandboxCrash, FailingCallAtEveryPointLeavesAbsentOrCompleteAndNoLock) {
  const Sequence s = GetParam();
  const std::uint64_t points = count_points(s);
  for (std::uint64_t k = 1; k <= points; ++k) {
    SCOPED_TRACE("EIO at point " + std::to_string(k));
    auto setup = fresh(s);
    sysio::set_fault_hook([k](std::uint64_t point, sysio::Op, std::string_view) { return point == k ? EIO : 0; });
    auto done = run(s, *setup);
    sysio::set_fault_hook({});
    if (k == points) {
      // Only the lock's release failed, which is ignored: the work is done
      // and the lock stays for a person to look at.
      EXPECT_TRUE(done) << done.error().text();
      EXPECT_TRUE(setup->locked());
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().os_error(), EIO) << done.error().text();
      EXPECT_FALSE(setup->locked());
    }
    const bool present = expect_absent_or_complete(s, *setup);
    EXPECT_EQ(present, s == Sequence::Install ? k == points : k != points);
    expect_next_run(s, *setup, present);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, SandboxCrash, ::testing::Values(Sequence::Install, Sequence::Uninstall),
                         [](const auto& info) { return info.param == Sequence::Install ? "install" : "uninstall"; });

}  // namespace
