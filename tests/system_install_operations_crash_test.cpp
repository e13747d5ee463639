// The crash matrix of the installer's operations: install, uninstall of two
// components at once, and restore. Every mutating file-system call of an
// operation is a numbered fault point; for each point k the operation runs
// again on a fresh package and state root, and
//   - a forked child dies there (_exit, no clean-up), or
//   - the call fails once with EIO, or
//   - every call from k on fails with EIO until the fault is lifted, or
//   - the power fails there, or after the call at k failed and the
//     operation returned: what was not flushed is lost
//     (support/power_loss.hpp);
// then recovery runs, and the whole tree under the test's folder (state
// root, registration and its folder, the package; every file and folder,
// hidden ones included, with bytes, mode and owner) must equal exactly the
// tree before the operation, or the tree after it when its transaction
// committed. An operation that ended before its commit is run again and must
// reach the tree after; one that reported success keeps it through a power
// loss. The differences named: the operation's transaction folders that did
// not become its committed backup (support/installer_tree.hpp), and, until
// the next installer run removes them, the hidden temporaries of a durable
// write that died.
//
// Which points run: support/fault_points.hpp (all, or a seeded sample).
#include <unistd.h>

#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "liftcore/base/sysio.hpp"
#include "support/fault_points.hpp"
#include "support/install_package.hpp"
#include "support/installer_tree.hpp"
#include "support/power_loss.hpp"
#include "support/users.hpp"
#include "liftcore/base/util_text.hpp"

namespace {

using namespace banklift_test;
namespace si = liftcore::system_install;
namespace sysio = liftcore::sysio;
namespace plist = liftcore::plist_util;

enum class Operation { Install, UninstallMany, Restore };

using Case = MatrixCase<Operation>;

// A package with two banks, a registration of mode 0600 owned by another
// user where the test may give it away (else by the test's own), and, for
// uninstall and restore, both banks installed beforehand (restore then finds
// one record deleted and the other reduced to its date).
struct Scene {
  InstallPackage package;

  explicit Scene(Operation operation) {
    package.banks = {BankSpec::make(RIN, "Rin", 3000), BankSpec::make(ANN, "sweet_ann", 5000)};
    package.banks[0].extras = {{"setup.bmp", bmp_bytes(40)}};
    write_file(package.registration(),
               "<plist><dict><key>Voice</key><dict><key>Components</key><dict><key>OTHERCOMPONENT01</key>"
               "<dict><key>Name</key><string>other</string></dict></dict></dict></dict></plist>");
    give_away_where_allowed(package.registration());
    ::chmod(package.registration().c_str(), 0600);
    package.write();
    if (!package.installer().prepare()) ADD_FAILURE() << "prepare";
    if (operation == Operation::Install) return;
    auto installed = package.install(package.installer());
    if (!installed) ADD_FAILURE() << installed.error().text();
    if (operation == Operation::Restore) {
      auto root = plist::from_bytes(read_file(package.registration()));
      plist::Dictionary& components = *root->dict()->find("Voice")->dict()->find("Components")->dict();
      components.remove(RIN);
      plist::Dictionary date_only;
      date_only.set("Date", FIXED_TOKEN);
      components.set(ANN, date_only);
      write_file(package.registration(), *plist::to_xml(*root));
    }
  }

  liftcore::Status run(Operation operation) const {
    const si::Installer installer = package.installer();
    liftcore::Result<liftcore::json_util::Value> done;
    switch (operation) {
      case Operation::Install: done = package.install(installer); break;
      case Operation::UninstallMany: done = installer.uninstall_many({RIN, ANN}); break;
      case Operation::Restore: done = installer.restore({RIN, ANN}); break;
    }
    if (!done) return liftcore::fail(done.error());
    return {};
  }

  std::set<fs::path> folders() const {
    auto list = package.transactions();
    return {list.begin(), list.end()};
  }
};

bool keeps_committed(Operation operation) { return operation != Operation::UninstallMany; }

std::set<std::string> names_of(const std::set<fs::path>& folders) {
  std::set<std::string> names;
  for (const fs::path& folder : folders) names.insert(folder.filename().string());
  return names;
}

InstallerTree tree_of(Operation operation, const Scene& scene, const std::set<fs::path>& earlier) {
  return installer_tree(scene.package.base(), names_of(earlier), keeps_committed(operation));
}

struct Reference {
  TreeState before;
  TreeState after;
  std::uint64_t points = 0;
  // The last fault point of the commit; later ones are an uninstall's clean-up.
  std::uint64_t commit_end = 0;
};

Reference reference(Operation operation) {
  Scene scene(operation);
  Reference ref;
  const std::set<fs::path> earlier = scene.folders();
  ref.before = tree_of(operation, scene, earlier).tree;
  std::uint64_t cleanup_start = 0;
  sysio::set_fault_hook([&](std::uint64_t point, sysio::Op op, std::string_view path) {
    // The clean-up is the first removal inside the transaction folder.
    if (cleanup_start == 0 && (op == sysio::Op::Unlink || op == sysio::Op::Rmdir) &&
        !path.starts_with(scene.package.root().string() + "/Voice") && !path.ends_with(".inx")) {
      cleanup_start = point;
    }
    return 0;
  });
  auto done = scene.run(operation);
  ref.points = sysio::fault_points_passed();
  sysio::set_fault_hook({});
  EXPECT_TRUE(done) << done.error().text();
  ref.commit_end = cleanup_start ? cleanup_start - 1 : ref.points;
  const InstallerTree after = tree_of(operation, scene, earlier);
  EXPECT_TRUE(after.others.empty() && after.temporaries.empty());
  ref.after = after.tree;
  EXPECT_NE(tree_difference(ref.before, ref.after), "");
  return ref;
}

// The state file text of the operation's own transaction folder: "" when
// it has none, "gone" when the operation left no folder.
std::string operation_state(const Scene& scene, const std::set<fs::path>& earlier) {
  for (const fs::path& folder : scene.folders()) {
    if (earlier.contains(folder)) continue;
    if (!fs::exists(folder / "state")) return "";
    return liftcore::util::py_strip(read_file(folder / "state"));
  }
  return "gone";
}

void expect_tree(Operation operation, const Scene& scene, const std::set<fs::path>& earlier,
                 const TreeState& expected, std::string_view when) {
  SCOPED_TRACE(when);
  expect_ended_tree(tree_of(operation, scene, earlier), expected, keeps_committed(operation));
}

// After a crash or a failure at point k: the tree is before or after, as
// the transaction's state says (a dead durable write's temporary aside);
// recovery undoes exactly a pending transaction and removes such
// temporaries; an operation that did not commit runs again to the end.
void expect_consistent(Operation operation, const Scene& scene, const std::set<fs::path>& earlier,
                       const Reference& ref, std::uint64_t k) {
  const std::string state = operation_state(scene, earlier);
  const bool committed = state == "committed" || ((state == "" || state == "gone") && k > ref.commit_end);
  const TreeState& expected = committed ? ref.after : ref.before;
  if (state != "pending") {
    EXPECT_EQ(tree_difference(expected, without_temporaries(tree_of(operation, scene, earlier))), "")
        << "state " << state;
  }

  auto recovered = scene.package.installer().recover();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ((*recovered)["transactions"].size(), state == "pending" ? 1u : 0u);
  expect_tree(operation, scene, earlier, expected, "after recovery");
  if (!committed) {
    auto again = scene.run(operation);
    ASSERT_TRUE(again) << again.error().text();
    expect_tree(operation, scene, earlier, ref.after, "after the operation ran again");
  }
}

class OperationCrashMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(OperationCrashMatrix, ChildDyingAtEveryPointLeavesBeforeOrAfter) {
  const Operation operation = GetParam().sequence;
  const Reference ref = reference(operation);
  ASSERT_GT(ref.points, 0u);
  std::cout << GetParam().name << ": " << ref.points << " fault points, commit ends at " << ref.commit_end
            << "\n";
  std::vector<std::uint64_t> points = banklift_test::fault_points(ref.points);
  points.push_back(ref.points + 1);  // past the last point: the operation ends
  for (const std::uint64_t k : points) {
    SCOPED_TRACE("crash at point " + std::to_string(k));
    Scene scene(operation);
    const std::set<fs::path> earlier = scene.folders();
    const std::optional<int> code =
        banklift_test::run_dying_at(k, [&] { return scene.run(operation).has_value(); });
    ASSERT_TRUE(code);
    if (k > ref.points) {
      EXPECT_EQ(*code, 0);
      expect_tree(operation, scene, earlier, ref.after, "after a run past the last point");
      break;
    }
    ASSERT_EQ(*code, banklift_test::CRASH_EXIT);
    expect_consistent(operation, scene, earlier, ref, k);
    if (HasFatalFailure()) return;
  }
}

TEST_P(OperationCrashMatrix, InjectedErrorsAtEveryPointLeaveBeforeOrAfter) {
  const Operation operation = GetParam().sequence;
  const Reference ref = reference(operation);
  for (bool persistent : {false, true}) {
    for (const std::uint64_t k : banklift_test::fault_points(ref.points)) {
      SCOPED_TRACE(std::string(persistent ? "EIO from point " : "EIO at point ") + std::to_string(k));
      Scene scene(operation);
      const std::set<fs::path> earlier = scene.folders();
      sysio::set_fault_hook([k, persistent](std::uint64_t point, sysio::Op, std::string_view) {
        return (persistent ? point >= k : point == k) ? EIO : 0;
      });
      auto done = scene.run(operation);
      sysio::set_fault_hook({});
      ASSERT_FALSE(done);
      if (k > ref.commit_end) {
        EXPECT_TRUE(done.error().text().starts_with("Uninstall committed, but temporary file cleanup failed: "))
            << done.error().text();
      } else if (!persistent) {
        EXPECT_EQ(done.error().os_error(), EIO) << done.error().text();
      }
      expect_consistent(operation, scene, earlier, ref, k);
      if (HasFatalFailure()) return;
    }
  }
}

// The power fails at point k, or after the operation when k is past its
// last point; or a call fails once at k and the power fails once the
// operation has returned. (Calls failing from k on change nothing more after
// k, which is the power loss at k.)
TEST_P(OperationCrashMatrix, PowerLossAtEveryPointLeavesBeforeOrAfter) {
  const Operation operation = GetParam().sequence;
  const Reference ref = reference(operation);
  for (const bool after_failure : {false, true}) {
    for (const std::uint64_t k : banklift_test::fault_points(after_failure ? ref.points : ref.points + 1)) {
      SCOPED_TRACE(after_failure ? "EIO at point " + std::to_string(k) + ", then power lost"
                                 : "power lost at point " + std::to_string(k));
      Scene scene(operation);
      const std::set<fs::path> earlier = scene.folders();
      bool reported = false;
      {
        banklift_test::PowerLoss power(scene.package.base(), after_failure ? std::nullopt : std::optional(k),
                                       [&](std::uint64_t point, sysio::Op, std::string_view) {
                                         return after_failure && point == k ? EIO : 0;
                                       });
        reported = scene.run(operation).has_value() && !power.cut();
        power.apply();
      }
      EXPECT_EQ(reported, !after_failure && k > ref.points);
      expect_consistent(operation, scene, earlier, ref, k);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationCrashMatrix,
                         ::testing::Values(Case{Operation::Install, "install"},
                                           Case{Operation::UninstallMany, "uninstall_many"},
                                           Case{Operation::Restore, "restore"}),
                         matrix_case_name<Operation>);

}  // namespace
