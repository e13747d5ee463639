// The crash matrix of the installer's transactions. Every mutating file-system
// call of a sequence is a numbered fault point; for each point k the sequence
// is run again in a fresh state root and
//   - a forked child dies there (_exit, no clean-up), or
//   - the call fails once with EIO in-process, or
//   - every call from k on fails with EIO until the fault is lifted, or
//   - the power fails there: everything not flushed to the disk is lost
//     (support/power_loss.hpp), also after the call at k failed once;
// then a fresh installer recovers, and the registration (bytes, mode, owner),
// the receipt and the voice tree must equal exactly the state before, or the
// state after when the state file says "committed"; a sequence that reported
// success keeps the state after through a power loss. Recovery itself is
// then killed, or loses the power, at each of its points and runs again.
//
// Which points run: support/fault_points.hpp (all, or a seeded sample).
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "support/fault_points.hpp"
#include "support/installer_fixture.hpp"
#include "support/power_loss.hpp"

namespace {

using banklift_test::InstallerRoot;
namespace si = liftcore::system_install;
namespace sysio = liftcore::sysio;

constexpr int kCrashExit = 86;

// Flushes to a real disk would only slow the matrix down: the state roots
// live in memory, and a power loss is the model's.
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
  // The renames that put "pending" and then "committed" in the state file:
  // an interruption between them leaves the transaction pending.
  std::uint64_t pending_at = 0;
  std::uint64_t committed_state_at = 0;
};

Reference reference(Sequence s) {
  InstallerRoot root(with_documents(s));
  Reference ref;
  ref.before = root.capture();
  sysio::set_fault_hook([&ref](std::uint64_t point, sysio::Op op, std::string_view path) {
    if (op == sysio::Op::Rename && path.ends_with("/state")) {
      (ref.pending_at == 0 ? ref.pending_at : ref.committed_state_at) = point;
    }
    return 0;
  });
  auto done = run(s, root, root.installer(), &ref.committed_at);
  ref.points = sysio::fault_points_passed();
  if (ref.committed_at == 0) ref.committed_at = ref.points;
  sysio::set_fault_hook({});
  EXPECT_TRUE(done) << done.error().text();
  ref.after = root.capture();
  EXPECT_NE(ref.before, ref.after);
  EXPECT_GT(ref.committed_state_at, ref.pending_at);
  return ref;
}

// The fault points `body` passes when nothing fails.
std::uint64_t points_of(const std::function<liftcore::Status()>& body) {
  sysio::set_fault_hook([](std::uint64_t, sysio::Op, std::string_view) { return 0; });
  (void)body();
  const std::uint64_t points = sysio::fault_points_passed();
  sysio::set_fault_hook({});
  return points;
}

// A case of the nested matrices: the sequence interrupted at k, then what
// follows it (recovery, or the rollback of a failure at k) interrupted at j,
// of its `points`; j past them lets it run through.
struct Nested {
  std::uint64_t k;
  std::uint64_t j;
  std::uint64_t points;
};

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

// Runs the sequence (or `body`) in-process with the power failing at point
// `cut` (never, when none) and the calls failing as `inject` says, then
// leaves the state root as the disk holds it. Gives whether the sequence
// reported success before the power failed.
bool losing_power(Sequence s, const InstallerRoot& root, std::optional<std::uint64_t> cut,
                  sysio::FaultHook inject = {},
                  const std::function<liftcore::Status(const si::Installer&)>& body = {}) {
  banklift_test::PowerLoss power(root.base(), cut, std::move(inject));
  si::Installer installer = root.installer();
  auto done = body ? body(installer) : run(s, root, installer);
  const bool reported = done.has_value() && !power.cut();
  power.apply();
  return reported;
}

liftcore::Status recover(const si::Installer& installer) {
  auto recovered = installer.recover();
  if (!recovered) return liftcore::fail(recovered.error());
  return {};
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
  for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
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
  for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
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
  for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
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
  // Every crash point of the sequence that leaves the transaction pending
  // gives a different amount of undoing to do; recovery is killed at each of
  // its points, or runs through.
  std::vector<Nested> cases;
  for (std::uint64_t k = ref.pending_at + 1; k <= ref.committed_state_at; ++k) {
    InstallerRoot probe(with_documents(s));
    crash_at(s, probe, k);
    if (probe.transaction_state() != "pending") continue;
    const std::uint64_t points = points_of([&] { return recover(probe.installer()); });
    for (std::uint64_t j = 1; j <= points + 1; ++j) cases.push_back({k, j, points});
  }
  ASSERT_FALSE(cases.empty());
  for (const Nested& c : banklift_test::fault_cases(cases)) {
    SCOPED_TRACE("sequence killed at " + std::to_string(c.k) + ", recovery killed at " + std::to_string(c.j));
    InstallerRoot root(with_documents(s));
    ASSERT_TRUE(crash_at(s, root, c.k));
    const bool killed = crash_at(s, root, c.j, recover);
    EXPECT_EQ(killed, c.j <= c.points);
    if (!killed) {
      // Recovery ran through: nothing left to recover.
      EXPECT_EQ(root.transaction_state(), "rolled-back");
      EXPECT_EQ(root.capture(), ref.before);
      continue;
    }
    // The full matrix above already runs the next operation after each
    // recovery; here only the end state matters.
    expect_consistent(s, root, ref, c.k, "recovery killed", false);
    if (HasFatalFailure()) return;
  }
}

// The last points of the commit failing, each with the points of the
// rollback that follows it.
std::vector<Nested> late_failures(Sequence s, const Reference& ref) {
  std::vector<Nested> cases;
  const std::uint64_t first = ref.committed_at > 8 ? ref.committed_at - 8 : 1;
  for (std::uint64_t k = first; k <= ref.committed_at; ++k) {
    InstallerRoot probe(with_documents(s));
    sysio::set_fault_hook([k](std::uint64_t point, sysio::Op, std::string_view) { return point == k ? EIO : 0; });
    (void)run(s, probe, probe.installer());
    const std::uint64_t points = sysio::fault_points_passed();
    sysio::set_fault_hook({});
    for (std::uint64_t j = k + 1; j <= points; ++j) cases.push_back({k, j, points});
  }
  return cases;
}

// A failed call late in the commit starts its rollback; the process then dies
// at each point of that rollback. The last points are the final state write,
// which may already have renamed "committed" into place when it fails.
TEST_P(CrashMatrix, CrashDuringTheRollbackOfALateFailure) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  for (const Nested& c : banklift_test::fault_cases(late_failures(s, ref))) {
    InstallerRoot root(with_documents(s));
    pid_t child = ::fork();
    if (child == 0) {
      sysio::set_fault_hook([c](std::uint64_t point, sysio::Op, std::string_view) {
        if (point == c.j) ::_exit(kCrashExit);
        return point == c.k ? EIO : 0;
      });
      ::_exit(run(s, root, root.installer()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kCrashExit);
    expect_consistent(s, root, ref, 0, "EIO at " + std::to_string(c.k) + ", killed at " + std::to_string(c.j));
    if (HasFatalFailure()) return;
  }
}

// ---- Power loss ---------------------------------------------------------------------

// The power fails at point k, or after the sequence when k is past its last
// point.
TEST_P(CrashMatrix, PowerLossAtEveryPointLeavesBeforeOrAfter) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  for (const std::uint64_t k : banklift_test::fault_points(ref.points + 1)) {
    InstallerRoot root(with_documents(s));
    const bool reported = losing_power(s, root, k);
    EXPECT_EQ(reported, k > ref.points);
    expect_consistent(s, root, ref, k, "power lost at point " + std::to_string(k));
    if (HasFatalFailure()) return;
  }
}

// A call fails once and the sequence takes its failure road (the commit
// rolls back) to its end; then the power fails. (Calls failing from k on
// change nothing more after k, which is the power loss at k above.)
TEST_P(CrashMatrix, PowerLossAfterAnInjectedErrorAtEveryPointLeavesBefore) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
    InstallerRoot root(with_documents(s));
    EXPECT_FALSE(losing_power(s, root, std::nullopt, [k](std::uint64_t point, sysio::Op, std::string_view) {
      return point == k ? EIO : 0;
    }));
    expect_consistent(s, root, ref, k, "EIO at point " + std::to_string(k) + ", then power lost");
    if (HasFatalFailure()) return;
  }
}

// The power fails in the sequence so that its transaction stays pending, and
// again at each point of the recovery that follows.
TEST_P(CrashMatrix, PowerLossDuringRecoveryEndsTheSameWhenRunAgain) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  std::vector<Nested> cases;
  // A pending mark is on the disk once its folder is flushed, a committed
  // one likewise: one point later than for a crash.
  for (std::uint64_t k = ref.pending_at + 1; k <= ref.committed_state_at + 1; ++k) {
    InstallerRoot probe(with_documents(s));
    losing_power(s, probe, k);
    if (probe.transaction_state() != "pending") continue;
    const std::uint64_t points = points_of([&] { return recover(probe.installer()); });
    for (std::uint64_t j = 1; j <= points + 1; ++j) cases.push_back({k, j, points});
  }
  ASSERT_FALSE(cases.empty());
  for (const Nested& c : banklift_test::fault_cases(cases)) {
    SCOPED_TRACE("power lost in the sequence at " + std::to_string(c.k) + ", in recovery at " + std::to_string(c.j));
    InstallerRoot root(with_documents(s));
    losing_power(s, root, c.k);
    const bool recovered = losing_power(s, root, c.j, {}, recover);
    EXPECT_EQ(recovered, c.j > c.points);
    if (recovered) {
      EXPECT_EQ(root.transaction_state(), "rolled-back");
      EXPECT_EQ(root.capture(), ref.before);
      continue;
    }
    expect_consistent(s, root, ref, c.k, "recovery lost the power", false);
    if (HasFatalFailure()) return;
  }
}

// A late call fails, and the power fails at each point of the rollback that
// follows.
TEST_P(CrashMatrix, PowerLossDuringTheRollbackOfALateFailure) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  for (const Nested& c : banklift_test::fault_cases(late_failures(s, ref))) {
    InstallerRoot root(with_documents(s));
    losing_power(s, root, c.j, [c](std::uint64_t point, sysio::Op, std::string_view) { return point == c.k ? EIO : 0; });
    expect_consistent(s, root, ref, 0, "EIO at " + std::to_string(c.k) + ", power lost at " + std::to_string(c.j));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, CrashMatrix,
                         ::testing::Values(Case{Sequence::Install, "install"},
                                           Case{Sequence::InstallFresh, "install_without_documents"},
                                           Case{Sequence::Uninstall, "uninstall"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
