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
// The root's ownership (its lock, receipt, uninstall and the sweep of dead
// runs' build folders) is declared in sandbox_ownership.hpp.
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

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/types.hpp"
#include "liftcore/staging/staged_inputs.hpp"

namespace liftcore::sandbox {

namespace fs = std::filesystem;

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
