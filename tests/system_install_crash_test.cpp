// The crash matrix of the installer's transactions. Every mutating file-system
// call of a sequence is a numbered fault point; for each point k the sequence
// is run again in a fresh state root and
//   - a forked child dies there (_exit, no clean-up), or
//   - the call fails once with EIO in-process, or
//   - every call from k on fails with EIO until the fault is lifted;
// then a fresh installer recovers, and the registration (bytes, mode, owner),
// the receipt and the voice tree must equal exactly the state before, or the
// state after when the state file says "committed". Recovery itself is then
// killed at each of its points and run again.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "support/installer_fixture.hpp"

namespace {

using banklift_test::InstallerRoot;
namespace si = liftcore::system_install;
namespace sysio = liftcore::sysio;

constexpr int kCrashExit = 86;

// The matrix stands for processes dying, not for power loss: flushes to a
// real disk would only slow it down, so the state roots live in memory.
const bool kStateRootsInMemory = [] {
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

enum class Sequence { Install, InstallFresh, Uninstall };

struct Case {
  Sequence sequence;
  const char* name;
};

bool with_documents(Sequence s) { return s != Sequence::InstallFresh; }

liftcore::Status run(Sequence s, const InstallerRoot& root, const si::Installer& installer,
                     std::uint64_t* committed_at = nullptr) {
  return s == Sequence::Uninstall ? root.uninstall(installer, committed_at) : root.install(installer);
}

struct Reference {
  std::string before;
  std::string after;
  std::uint64_t points = 0;
  // Points after this one come after a successful commit (the clean-up of an
  // uninstall, which may remove the state file itself).
  std::uint64_t committed_at = 0;
};

Reference reference(Sequence s) {
  InstallerRoot root(with_documents(s));
  Reference ref;
  ref.before = root.capture();
  sysio::set_fault_hook([](std::uint64_t, sysio::Op, std::string_view) { return 0; });
  auto done = run(s, root, root.installer(), &ref.committed_at);
  ref.points = sysio::fault_points_passed();
  if (ref.committed_at == 0) ref.committed_at = ref.points;
  sysio::set_fault_hook({});
  EXPECT_TRUE(done) << done.error().text();
  ref.after = root.capture();
  EXPECT_NE(ref.before, ref.after);
  return ref;
}

// Runs the sequence in a child that dies at fault point k. True when the
// child died there, false when the sequence ended before reaching k.
bool crash_at(Sequence s, const InstallerRoot& root, std::uint64_t k,
              const std::function<liftcore::Status(const si::Installer&)>& body = {}) {
  pid_t child = ::fork();
  if (child == 0) {
    sysio::set_fault_hook([k](std::uint64_t point, sysio::Op, std::string_view) {
      if (point == k) ::_exit(kCrashExit);
      return 0;
    });
    si::Installer installer = root.installer();
    auto done = body ? body(installer) : run(s, root, installer);
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == kCrashExit;
}

// After an interrupted or failed sequence: the state is exactly before or
// after (as the state file says), recovery reports the transaction exactly
// when it was pending, and the next operation works.
void expect_consistent(Sequence s, const InstallerRoot& root, const Reference& ref,
                       std::uint64_t k, const std::string& where, bool try_next_operation = true) {
  SCOPED_TRACE(where);
  std::string name;
  std::string state = root.transaction_state(&name);
  const bool committed = state == "committed" || k > ref.committed_at;
  const std::string& expected = committed ? ref.after : ref.before;
  if (state != "pending") {
    EXPECT_EQ(root.capture(), expected);
  }

  si::Installer fresh = root.installer();
  auto recovered = fresh.recover();
  ASSERT_TRUE(recovered) << recovered.error().text();
  liftcore::json_util::Value names = liftcore::json_util::Value::array();
  if (state == "pending") names.push_back(name);
  EXPECT_EQ((*recovered)["transactions"], names);
  EXPECT_EQ(root.capture(), expected);
  if (state == "pending") {
    EXPECT_EQ(root.transaction_state(), "rolled-back");
  }

  if (!try_next_operation) return;
  if (committed) {
    auto lock = fresh.prepare();
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(fresh.no_pending());
  } else {
    auto again = run(s, root, fresh);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(root.capture(), ref.after);
  }
}

class CrashMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(CrashMatrix, ChildDyingAtEveryPointLeavesBeforeOrAfter) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  ASSERT_GT(ref.points, 0u);
  std::cout << GetParam().name << ": " << ref.points << " fault points\n";
  RecordProperty("fault_points", static_cast<int>(ref.points));
  for (std::uint64_t k = 1; k <= ref.points; ++k) {
    InstallerRoot root(with_documents(s));
    ASSERT_TRUE(crash_at(s, root, k)) << "the sequence ended before point " << k;
    expect_consistent(s, root, ref, k, "crash at point " + std::to_string(k));
    if (HasFatalFailure()) return;
  }
  InstallerRoot root(with_documents(s));
  EXPECT_FALSE(crash_at(s, root, ref.points + 1));
}

TEST_P(CrashMatrix, InjectedErrorAtEveryPointFailsAndLeavesBefore) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  for (std::uint64_t k = 1; k <= ref.points; ++k) {
    SCOPED_TRACE("EIO at point " + std::to_string(k));
    InstallerRoot root(with_documents(s));
    sysio::set_fault_hook([k](std::uint64_t point, sysio::Op, std::string_view) {
      return point == k ? EIO : 0;
    });
    auto done = run(s, root, root.installer());
    sysio::set_fault_hook({});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().os_error(), EIO) << done.error().text();
    // The commit rolls back by itself; only a pending mark whose folder flush
    // failed stays pending, with nothing changed, for recovery.
    expect_consistent(s, root, ref, k, "EIO at point " + std::to_string(k));
    if (HasFatalFailure()) return;
  }
}

TEST_P(CrashMatrix, PersistentFaultFromEveryPointIsRecoveredOnceLifted) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  for (std::uint64_t k = 1; k <= ref.points; ++k) {
    InstallerRoot root(with_documents(s));
    sysio::set_fault_hook([k](std::uint64_t point, sysio::Op, std::string_view) {
      return point >= k ? EIO : 0;
    });
    auto done = run(s, root, root.installer());
    sysio::set_fault_hook({});
    ASSERT_FALSE(done) << "point " << k;
    expect_consistent(s, root, ref, k, "EIO from point " + std::to_string(k) + " on");
    if (HasFatalFailure()) return;
  }
}

TEST_P(CrashMatrix, RecoveryKilledAtEveryPointEndsTheSameWhenRunAgain) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  std::uint64_t most_recovery_points = 0;
  // Every crash point of the sequence that leaves the transaction pending
  // gives a different amount of undoing to do.
  for (std::uint64_t k = 1; k <= ref.points; ++k) {
    {
      InstallerRoot probe(with_documents(s));
      crash_at(s, probe, k);
      if (probe.transaction_state() != "pending") continue;
    }
    for (std::uint64_t j = 1;; ++j) {
      SCOPED_TRACE("sequence killed at " + std::to_string(k) + ", recovery killed at " +
                   std::to_string(j));
      InstallerRoot root(with_documents(s));
      ASSERT_TRUE(crash_at(s, root, k));
      bool killed = crash_at(s, root, j, [](const si::Installer& installer) -> liftcore::Status {
        auto recovered = installer.recover();
        if (!recovered) return liftcore::fail(recovered.error());
        return {};
      });
      if (!killed) {
        most_recovery_points = std::max(most_recovery_points, j - 1);
        // Recovery ran through: nothing left to recover.
        EXPECT_EQ(root.transaction_state(), "rolled-back");
        EXPECT_EQ(root.capture(), ref.before);
        break;
      }
      // The full matrix above already runs the next operation after each
      // recovery; here only the end state matters.
      expect_consistent(s, root, ref, k, "recovery killed", false);
      if (HasFatalFailure()) return;
    }
  }
  std::cout << GetParam().name << ": recovery has up to " << most_recovery_points
            << " fault points\n";
  EXPECT_GT(most_recovery_points, 0u);
}

// A failed call late in the commit starts its rollback; the process then dies
// at each point of that rollback. The last points are the final state write,
// which may already have renamed "committed" into place when it fails.
TEST_P(CrashMatrix, CrashDuringTheRollbackOfALateFailure) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  const std::uint64_t first = ref.committed_at > 8 ? ref.committed_at - 8 : 1;
  for (std::uint64_t k = first; k <= ref.committed_at; ++k) {
    for (std::uint64_t j = k + 1;; ++j) {
      InstallerRoot root(with_documents(s));
      pid_t child = ::fork();
      if (child == 0) {
        sysio::set_fault_hook([k, j](std::uint64_t point, sysio::Op, std::string_view) {
          if (point == j) ::_exit(kCrashExit);
          return point == k ? EIO : 0;
        });
        ::_exit(run(s, root, root.installer()) ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) != kCrashExit) break;
      expect_consistent(s, root, ref, 0,
                        "EIO at " + std::to_string(k) + ", killed at " + std::to_string(j));
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, CrashMatrix,
                         ::testing::Values(Case{Sequence::Install, "install"},
                                           Case{Sequence::InstallFresh, "install_without_documents"},
                                           Case{Sequence::Uninstall, "uninstall"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
