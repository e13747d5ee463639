// The crash matrix of the installer's transactions. Every mutating file-system
// call of a sequence is a numbered fault point; for each point k the sequence
// is run again in a fresh state root and
//   - a forked child dies there (_exit, no clean-up), or
//   - the call fails once with EIO in-process, or
//   - every call from k on fails with EIO until the fault is lifted, or
//   - the power fails there: everything not flushed to the disk is lost
//     (support/power_loss.hpp), also after the call at k failed once;
// then a fresh installer recovers, and the whole tree under the test's
// folder (state root, registration and its folder, the staged files; every
// file and folder, hidden ones included, with bytes, mode and owner) must
// equal exactly the tree before, or the tree after when the state file says
// "committed"; a sequence that reported success keeps the tree after through
// a power loss. Recovery itself is then killed, or loses the power, at each
// of its points and runs again. The differences named: the sequence's
// transaction folders that did not become its committed backup
// (support/installer_tree.hpp), and, until the next installer run removes
// them, the hidden temporaries of a durable write that died.
//
// Which points run: support/fault_points.hpp (all, or a seeded sample).
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "support/fault_points.hpp"
#include "support/installer_fixture.hpp"
#include "support/installer_tree.hpp"
#include "support/power_loss.hpp"

namespace {

using banklift_test::InstallerRoot;
using banklift_test::InstallerTree;
using banklift_test::TreeState;
using banklift_test::tree_difference;
namespace si = liftcore::system_install;
namespace sysio = liftcore::sysio;

enum class Sequence { Install, InstallFresh, Uninstall };

using Case = banklift_test::MatrixCase<Sequence>;

bool with_documents(Sequence s) { return s != Sequence::InstallFresh; }

liftcore::Status run(Sequence s, const InstallerRoot& root, const si::Installer& installer,
                     std::uint64_t* committed_at = nullptr) {
  return s == Sequence::Uninstall ? root.uninstall(installer, committed_at) : root.install(installer);
}

bool keeps_committed(Sequence s) { return s != Sequence::Uninstall; }

InstallerTree tree_of(Sequence s, const InstallerRoot& root) {
  return banklift_test::installer_tree(root.base(), {}, keeps_committed(s));
}

// What the first `prepare` on a state root makes, and every later one finds:
// its lock file and the transactions folder (mode 0700 once it is through).
// An interrupted run may leave them half made; the next run completes them.
TreeState without_prepared(TreeState tree) {
  tree.erase("state/.lock");
  tree.erase("state/transactions");
  return tree;
}

// The tree without the durable writer's temporaries and what prepare makes.
TreeState as_interrupted(const InstallerTree& found) {
  return without_prepared(banklift_test::without_temporaries(found));
}

void expect_tree(Sequence s, const InstallerRoot& root, const TreeState& expected) {
  banklift_test::expect_ended_tree(tree_of(s, root), expected, keeps_committed(s));
}

struct Reference {
  TreeState before;
  TreeState after;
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
  {
    // The tree before, as any installer run finds it at the least.
    InstallerRoot prepared(with_documents(s));
    EXPECT_TRUE(prepared.installer().prepare());
    ref.before = tree_of(s, prepared).tree;
  }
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
  const InstallerTree after = tree_of(s, root);
  EXPECT_TRUE(after.others.empty() && after.temporaries.empty());
  ref.after = after.tree;
  EXPECT_NE(tree_difference(ref.before, ref.after), "");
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

using Body = std::function<liftcore::Status(const si::Installer&)>;

// How a run interrupted at a fault point ended: there, or before reaching
// it, failed or with success.
enum class Ended { AtThePoint, Failed, Succeeded };

std::ostream& operator<<(std::ostream& out, Ended ended) {
  return out << (ended == Ended::AtThePoint ? "at the point" : ended == Ended::Failed ? "failed" : "succeeded");
}

// Runs the sequence (or `body`) in a child that dies at fault point k, the
// other calls failing as `inject` says.
Ended crash_at(Sequence s, const InstallerRoot& root, std::uint64_t k, sysio::FaultHook inject = {},
               const Body& body = {}) {
  const std::optional<int> code = banklift_test::run_dying_at(
      k,
      [&] {
        si::Installer installer = root.installer();
        return (body ? body(installer) : run(s, root, installer)).has_value();
      },
      std::move(inject));
  if (code == banklift_test::CRASH_EXIT) return Ended::AtThePoint;
  return code == 0 ? Ended::Succeeded : Ended::Failed;
}

// Runs the sequence (or `body`) in-process with the power failing at point
// `cut` (never, when none) and the calls failing as `inject` says, then
// leaves the state root as the disk holds it.
Ended losing_power(Sequence s, const InstallerRoot& root, std::optional<std::uint64_t> cut,
                   sysio::FaultHook inject = {}, const Body& body = {}) {
  banklift_test::PowerLoss power(root.base(), cut, std::move(inject));
  si::Installer installer = root.installer();
  auto done = body ? body(installer) : run(s, root, installer);
  const Ended ended = power.cut() ? Ended::AtThePoint : done ? Ended::Succeeded : Ended::Failed;
  power.apply();
  return ended;
}

// The two ways a run is interrupted at a fault point: the process dies
// there, or the power fails there.
enum class Interruption { Crash, PowerLoss };

std::string interrupted(Interruption how) { return how == Interruption::Crash ? "killed" : "power lost"; }

Ended run_interrupted(Interruption how, Sequence s, const InstallerRoot& root, std::uint64_t k,
                      sysio::FaultHook inject = {}, const Body& body = {}) {
  return how == Interruption::Crash ? crash_at(s, root, k, std::move(inject), body)
                                    : losing_power(s, root, k, std::move(inject), body);
}

liftcore::Status recover(const si::Installer& installer) {
  auto recovered = installer.recover();
  if (!recovered) return liftcore::fail(recovered.error());
  return {};
}

// After an interrupted or failed sequence: the tree is exactly before or
// after (as the state file says; a dead durable write's temporary aside),
// recovery reports the transaction exactly when it was pending and leaves no
// temporary, and the next operation works.
void expect_consistent(Sequence s, const InstallerRoot& root, const Reference& ref,
                       std::uint64_t k, const std::string& where, bool try_next_operation = true) {
  SCOPED_TRACE(where);
  std::string name;
  std::string state = root.transaction_state(&name);
  const bool committed = state == "committed" || k > ref.committed_at;
  const TreeState& expected = committed ? ref.after : ref.before;
  if (state != "pending") {
    EXPECT_EQ(tree_difference(without_prepared(expected), as_interrupted(tree_of(s, root))), "");
  }

  si::Installer fresh = root.installer();
  auto recovered = fresh.recover();
  ASSERT_TRUE(recovered) << recovered.error().text();
  liftcore::json_util::Value names = liftcore::json_util::Value::array();
  if (state == "pending") names.push_back(name);
  EXPECT_EQ((*recovered)["transactions"], names);
  expect_tree(s, root, expected);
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
    expect_tree(s, root, ref.after);
  }
}

// ---- Each matrix for both interruptions ------------------------------------------

// Interrupted at each point k, or at none when k is past the last: the state
// is before or after, and a run that was not interrupted succeeded.
void interrupted_at_every_point(Interruption how, Sequence s, const Reference& ref) {
  for (const std::uint64_t k : banklift_test::fault_points(ref.points + 1)) {
    const std::string where = interrupted(how) + " at point " + std::to_string(k);
    InstallerRoot root(with_documents(s));
    ASSERT_EQ(run_interrupted(how, s, root, k), k > ref.points ? Ended::Succeeded : Ended::AtThePoint) << where;
    expect_consistent(s, root, ref, k, where);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The sequence interrupted so that its transaction stays pending, then the
// recovery that follows interrupted at each of its points, or run through.
void recovery_interrupted(Interruption how, Sequence s) {
  const Reference ref = reference(s);
  // Every point of the sequence that leaves the transaction pending gives a
  // different amount of undoing to do. A pending mark is on the disk once
  // its folder is flushed, a committed one likewise: after a power loss one
  // point later than after a crash.
  const std::uint64_t last = ref.committed_state_at + (how == Interruption::PowerLoss ? 1 : 0);
  std::vector<Nested> cases;
  for (std::uint64_t k = ref.pending_at + 1; k <= last; ++k) {
    InstallerRoot probe(with_documents(s));
    run_interrupted(how, s, probe, k);
    if (probe.transaction_state() != "pending") continue;
    const std::uint64_t points = points_of([&] { return recover(probe.installer()); });
    for (std::uint64_t j = 1; j <= points + 1; ++j) cases.push_back({k, j, points});
  }
  ASSERT_FALSE(cases.empty());
  for (const Nested& c : banklift_test::fault_cases(cases)) {
    const std::string where = interrupted(how) + " in the sequence at " + std::to_string(c.k) + ", in recovery at " +
                              std::to_string(c.j);
    SCOPED_TRACE(where);
    InstallerRoot root(with_documents(s));
    ASSERT_EQ(run_interrupted(how, s, root, c.k), Ended::AtThePoint);
    const Ended recovery = run_interrupted(how, s, root, c.j, {}, recover);
    EXPECT_EQ(recovery, c.j <= c.points ? Ended::AtThePoint : Ended::Succeeded);
    if (recovery == Ended::Succeeded) {
      // Recovery ran through: nothing left to recover.
      EXPECT_EQ(root.transaction_state(), "rolled-back");
      expect_tree(s, root, ref.before);
      continue;
    }
    // The matrices at every point already run the next operation after each
    // recovery; here only the end state matters.
    expect_consistent(s, root, ref, c.k, where, false);
    if (::testing::Test::HasFatalFailure()) return;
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

// A failed call late in the commit starts its rollback, which is then
// interrupted at each of its points. The last points are the final state
// write, which may already have renamed "committed" into place when it fails.
void rollback_interrupted(Interruption how, Sequence s) {
  const Reference ref = reference(s);
  for (const Nested& c : banklift_test::fault_cases(late_failures(s, ref))) {
    const std::string where = "EIO at " + std::to_string(c.k) + ", " + interrupted(how) + " at " + std::to_string(c.j);
    InstallerRoot root(with_documents(s));
    ASSERT_EQ(run_interrupted(how, s, root, c.j,
                              [c](std::uint64_t point, sysio::Op, std::string_view) { return point == c.k ? EIO : 0; }),
              Ended::AtThePoint)
        << where;
    expect_consistent(s, root, ref, 0, where);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// ---- Crashes and failing calls ------------------------------------------------------

class CrashMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(CrashMatrix, ChildDyingAtEveryPointLeavesBeforeOrAfter) {
  const Reference ref = reference(GetParam().sequence);
  ASSERT_GT(ref.points, 0u);
  std::cout << GetParam().name << ": " << ref.points << " fault points\n";
  RecordProperty("fault_points", static_cast<int>(ref.points));
  interrupted_at_every_point(Interruption::Crash, GetParam().sequence, ref);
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
  recovery_interrupted(Interruption::Crash, GetParam().sequence);
}

TEST_P(CrashMatrix, CrashDuringTheRollbackOfALateFailure) {
  rollback_interrupted(Interruption::Crash, GetParam().sequence);
}

// ---- Power loss ---------------------------------------------------------------------

TEST_P(CrashMatrix, PowerLossAtEveryPointLeavesBeforeOrAfter) {
  interrupted_at_every_point(Interruption::PowerLoss, GetParam().sequence, reference(GetParam().sequence));
}

// A call fails once and the sequence takes its failure road (the commit
// rolls back) to its end; then the power fails. (Calls failing from k on
// change nothing more after k, which is the power loss at k above.)
TEST_P(CrashMatrix, PowerLossAfterAnInjectedErrorAtEveryPointLeavesBefore) {
  const Sequence s = GetParam().sequence;
  const Reference ref = reference(s);
  for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
    InstallerRoot root(with_documents(s));
    EXPECT_EQ(losing_power(s, root, std::nullopt,
                           [k](std::uint64_t point, sysio::Op, std::string_view) { return point == k ? EIO : 0; }),
              Ended::Failed);
    expect_consistent(s, root, ref, k, "EIO at point " + std::to_string(k) + ", then power lost");
    if (HasFatalFailure()) return;
  }
}

TEST_P(CrashMatrix, PowerLossDuringRecoveryEndsTheSameWhenRunAgain) {
  recovery_interrupted(Interruption::PowerLoss, GetParam().sequence);
}

TEST_P(CrashMatrix, PowerLossDuringTheRollbackOfALateFailure) {
  rollback_interrupted(Interruption::PowerLoss, GetParam().sequence);
}

INSTANTIATE_TEST_SUITE_P(Sequences, CrashMatrix,
                         ::testing::Values(Case{Sequence::Install, "install"},
                                           Case{Sequence::InstallFresh, "install_without_documents"},
                                           Case{Sequence::Uninstall, "uninstall"}),
                         banklift_test::matrix_case_name<Sequence>);

}  // namespace
