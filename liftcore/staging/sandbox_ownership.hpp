// The sandbox's ownership of its root: the lock beside the root that
// serialises installs and uninstalls of one root, the inventory and receipt
// that prove a root ours and unchanged, the uninstall that renames it aside,
// and the build folders a run makes, locks and sweeps. The last section is
// what the installation (sandbox.cpp) shares with it, for those two sources
// alone.
//
// Every call that changes the file system goes through liftcore::sysio.
// Single-threaded use.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"

namespace liftcore::sandbox {

namespace fs = std::filesystem;

inline constexpr std::string_view RECEIPT_NAME = "banklift-sandbox-receipt.json";
inline constexpr std::string_view RECEIPT_MARKER = "banklift-isolated-install-v1";

// ---- Ownership, inventory, lock --------------------------------------------

// parent/.<name>.banklift.lock
fs::path lock_path(const fs::path& root);

// The root's lock as one run holds it, from `acquire` until `release`. An
// end that memory or a library forces (liftcore::abnormal_end) releases a
// lock still held, as a failure does: a lock left behind blocks every later
// run on the root. Whatever fails where, this run's lock is removed once and
// only once, never a lock that another run has taken since: the paths are
// known before the lock is taken, and nothing allocates between the removal
// and the moment the end's step can see it done. A run killed outright
// (SIGKILL) leaves its lock for a person to inspect. Not movable: the end's
// step points at it.
class RootLock {
 public:
  explicit RootLock(const fs::path& root);
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  // One mkdir of the lock folder: "Sandbox locked; inspect stale lock before
  // retrying" when it exists. Nothing ever takes a lock over.
  Status acquire();
  // Removes the lock folder if this object holds it, then flushes its
  // parent; a failure of either is ignored.
  void release();

 private:
  fs::path lock_;
  fs::path parent_;
  bool held_ = false;
  abnormal_end::Cleanup on_end_;
};

// For a run that holds the root's lock and knows the root to be its own (an
// uninstall that proved it, an install about to build it): removes the
// root's build folders (parent/.<name>.staging-XXXXXX, real folders of this
// user) that dead runs left, a failed final rename's included, through the
// parent's descriptor and never into a mount; a folder whose own lock a
// live run still holds stays. Recovery archives and the lock itself are
// never touched. Best effort: what cannot be removed stays for a later run.
void remove_dead_builds(const fs::path& root);

// Relative path -> {"size", "sha256"} of every regular file below the root
// but the receipt at its top, in ascending byte order. Links and special
// files are refused.
Result<json_util::Value> inventory(const fs::path& root);
// The relative paths of the directories among the walk's entries, in order.
std::vector<std::string> directory_list(const std::vector<fs::path>& walk, const fs::path& root);
// The parsed receipt of an unchanged sandbox at exactly this root path.
Result<json_util::Value> verify_owned(const fs::path& root);

// Renames an unchanged sandbox to parent/.<name>.uninstall-<UUID>:
// {"state": "isolated-uninstalled", "root", "recovery_archive", "system_modified": false}.
Result<json_util::Value> sandbox_uninstall(const std::string& root);

// ---- Shared with the installation --------------------------------------------

// "~" expanded and made absolute against the current folder, trailing
// slashes dropped; a root must be a named folder in its parent.
Result<fs::path> absolute_root(const fs::path& given);
// The root's parent, "/" for a root at the top.
fs::path parent_of(const fs::path& root);
// An existing folder reached without any symbolic link on the way.
bool plain_folder(const fs::path& folder);

// Files of a build folder by relative path, with the size and digest they
// were written with.
using KnownFiles = std::map<std::string, util::FileFingerprint>;

// The inventory, taking the digest of a file whose size and digest the
// caller already knows (it just wrote them) instead of reading it again.
Result<json_util::Value> inventory_knowing(const fs::path& root, const KnownFiles& known);

// A build folder in use: its path, the descriptor that holds the folder's
// own lock for as long as the run uses it, and the folder as made.
struct BuildFolder {
  fs::path path;
  util::UniqueFd in_use;
  struct stat made;

  // Removes the folder this run made (nothing else under its name), with
  // everything in it; a failure leaves it to a later sweep.
  void discard() const;
};

// A new hidden build folder beside the root, created exclusively and locked
// at once.
Result<BuildFolder> create_build_folder(const fs::path& root);

}  // namespace liftcore::sandbox
