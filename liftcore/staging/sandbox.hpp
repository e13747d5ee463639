// The isolated sandbox of the command-line program: a new folder that holds
// the voice files, artwork and licence texts of a staged manifest, a complete
// VOCALOID5 property list registering them, and an ownership receipt, built
// far away from the system's voice folder and registration.
//
// A sandbox root either does not exist or holds a complete sandbox: it is
// assembled in a hidden build folder beside the root and appears by one
// exclusive rename; a build folder that a dead run left is removed by the
// next run that holds the root's lock. Its receipt proves later that the folder is unchanged;
// uninstall deletes nothing, it renames the sandbox aside as a recovery
// archive. A lock folder beside the root serialises installs and uninstalls
// of one root between processes; one left by a dead process stays until a
// person removes it.
//
// Every call that changes the file system goes through liftcore::sysio, so
// that tests can fail or end the process at any of them. Single-threaded use.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/types.hpp"
#include "liftcore/staging/staged_inputs.hpp"

namespace liftcore::sandbox {

namespace fs = std::filesystem;

inline constexpr std::string_view RECEIPT_NAME = "banklift-sandbox-receipt.json";
inline constexpr std::string_view RECEIPT_MARKER = "banklift-isolated-install-v1";
inline constexpr std::string_view PLIST_NAME = "com.yamaha.VOCALOID5.plist";

// ---- Reading what staging left ----------------------------------------------

struct LoadedManifest {
  std::string state;    // always "staged-not-installed"
  std::string profile;  // one of the three supported editions
  std::vector<stage::StagedBank> banks;  // never empty, identifiers unique
};

// A complete, supported staging manifest, or the first reason it is not one.
Result<LoadedManifest> load_manifest(const fs::path& manifest);

struct Template {
  plist_util::Value root = plist_util::Value(plist_util::Dictionary());
  plist_util::Dictionary components;  // "Voice"/"Components", empty when absent
};

// The optional template property list (XML or binary), read only for its
// install dates and for the identity check of its records.
Result<Template> load_template(const std::optional<fs::path>& path);

// ("BankName", "Name", "DRP", "Key") with their values from the catalog,
// after proving that template, catalog and bank agree; no value is guessed.
using RegistrationValues = std::vector<std::pair<std::string, std::string>>;
Result<RegistrationValues> registration_values(const stage::StagedBank& bank, const catalog::Component& component,
                                               const plist_util::Dictionary& template_components);

// A copy with every object's members in ascending byte order of their names.
json_util::Value sorted_json(const json_util::Value& value);
// SHA-256 of the catalog's sorted, compact JSON form: which catalog a
// sandbox was built from.
Result<std::string> catalog_digest(const catalog::Catalog& catalog);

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

// ---- Installation ------------------------------------------------------------

// Copies a file into a new one and gives the size and SHA-256 of what the
// copy received.
using FileCopier =
    std::function<Result<types::FileFingerprint>(const fs::path& source, const fs::path& destination)>;

// A byte copy into a new file (never over an existing one or through a link)
// with the source's permission bits, flushed to the disk, hashed as it is
// made.
Result<types::FileFingerprint> file_copier(const fs::path& source, const fs::path& destination);

// The path of an unchanged regular file inside the staging directory that a
// manifest entry names, or "Unsafe/missing staged file" / "Staged file
// changed: <path>".
Result<fs::path> checked_file(const fs::path& staging_dir, const stage::StagedFile& entry);

// A new file, mode 0600, written whole and flushed to the disk with its
// folder (durable::create_file).
Status write_new_file_synced(const fs::path& path, std::string_view bytes);

// Builds the sandbox of a staged manifest at the root:
// {"state": "isolated-installed", "root", "bank_count", "system_modified": false},
// or {"state": "already-installed", "root", "bank_count"} when the root holds
// an unchanged sandbox of exactly these inputs. Without a catalog the
// built-in one is used.
Result<json_util::Value> sandbox_install(const fs::path& manifest, const std::optional<fs::path>& template_path,
                                         const fs::path& root, const dates::DateEncoder& encoder,
                                         const std::optional<catalog::Catalog>& catalog);
Result<json_util::Value> sandbox_install_with(const fs::path& manifest,
                                              const std::optional<fs::path>& template_path, const fs::path& root,
                                              const dates::DateEncoder& encoder,
                                              const std::optional<catalog::Catalog>& catalog,
                                              const artwork::ArtworkTable& artwork_table,
                                              const FileCopier& copier);

// Everything the body of an install needs, verified before the lock is taken.
struct InstallInputs {
  std::vector<stage::StagedBank> banks;
  plist_util::Value template_root;
  fs::path root;
  fs::path parent;
  fs::path staging_dir;
  std::map<std::string, RegistrationValues> values;  // by component identifier
  json_util::Value inputs;                           // {"manifest", "template", "catalog_sha256"}
};

// The body that runs while the lock is held.
Result<json_util::Value> install_into_staging(const InstallInputs& in, const dates::DateEncoder& encoder,
                                              const FileCopier& copier);

}  // namespace liftcore::sandbox
