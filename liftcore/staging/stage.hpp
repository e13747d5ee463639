// Staging of supported VOCALOID2 installation media into a new staging
// directory for the command-line program: the outer cabinet set is gathered
// into a private folder and tested, each nested installer of the edition's
// groups is listed, tested and extracted with `unshield`, and the voice
// files, licence texts and artwork that pass every check are copied beside
// "manifest.json" and "install-plan.json". Nothing from the medium is
// executed; ISO images are read with `7z`, never mounted.
//
// Every operation runs on the caller's thread and waits for every external
// tool it starts (no time-outs). Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/media/entry.hpp"
#include "liftcore/staging/staged_inputs.hpp"

namespace liftcore::stage {

namespace fs = std::filesystem;

// ---- Cabinet preparation ------------------------------------------------------

// Names of outer cabinet volumes and headers: the same names the installer
// folder's volume search accepts.
inline constexpr std::string_view CAB_RE = entry::CAB;

// One outer cabinet volume file to collect.
struct CabinetMember {
  // For an image, the entry's path exactly as 7z lists it; for a folder, the
  // file's path relative to the folder.
  std::string path;
  std::uint64_t size = 0;

  bool operator==(const CabinetMember&) const = default;
};

// Sum of the volume sizes one installer may have, and the free space the
// staging volume must offer before anything is copied.
inline constexpr std::uint64_t INSTALLER_BUDGET = std::uint64_t{8} << 30;
inline constexpr std::uint64_t MIN_FREE_SPACE = std::uint64_t{6} << 30;

// "Installer exceeds size budget" above the budget, "At least 6 GiB of free
// staging space is required" below the floor; both limits themselves pass.
Status check_space(std::uint64_t total_bytes, std::uint64_t free_bytes);

// The cabinet volume records of a `7z l -slt` listing, in listing order.
// Refuses a listing without the record separator, an unsafe or option-like
// path, a volume that is a link and a volume without a usable size.
Result<std::vector<CabinetMember>> parse_iso_listing(std::string_view listing);

// Lists the image with 7z (technical listing, logged to `log`) and keeps its
// cabinet volume entries.
Result<std::vector<CabinetMember>> iso_members(const std::string& seven_zip, const fs::path& image,
                                               const fs::path& log);

// Gathers the outer cabinet set of an installer folder or ISO image (as
// `entry::resolve_entry` gives it) into work/"cabs" under lower-case names,
// checks it is complete and of the listed sizes, and has unshield list and
// test it (logs in `logs`). Gives the path of work/cabs/data1.cab. What was
// collected stays for the caller on failure.
Result<fs::path> prepare_cabs(const fs::path& source, const fs::path& work, const fs::path& logs);

// ---- Staged records, manifest and install plan ----------------------------------

// The record of a file just staged under `root`: its path relative to the
// root ("/"-separated), and the size and SHA-256 read from the file itself.
Result<StagedFile> staged_file(const fs::path& file, const fs::path& root);

// The banks' JSON forms: "name", "component_id", "vvd_format" when known,
// "files", "licenses", "artwork" when set, then the further members.
Result<json_util::Value> staged_banks_json(const std::vector<StagedBank>& banks);

// One install-plan record per bank, in bank order; `voices` is the staging
// directory's absolute "voices" folder.
json_util::Value plan_bank_records(const std::vector<StagedBank>& banks, const fs::path& voices);

// Each staged voice file against the file of the same name (letter case
// ignored) in <reference root>/<component id>: {"bank", "file", "reference"
// (null when there is none), "same_sha256"}, banks and files in order.
Result<json_util::Value> compare_banks(const std::vector<StagedBank>& banks, const fs::path& reference_root);

// ---- The staging run -------------------------------------------------------------

// What decides whether staged banks and artwork are genuine: the catalog
// text and the artwork table. The product uses the built-in ones.
struct Verification {
  std::string_view catalog_text;
  artwork::ArtworkTable artwork;
};
Verification builtin_verification();

// Everything the stage body works with; paths absolute.
struct StageRun {
  fs::path source;  // the real path of what the user selected
  fs::path entry;   // the installer folder or ISO image
  fs::path root;    // the staging directory with its three folders below
  fs::path logs;
  fs::path work;
  fs::path voices;
  std::string unshield;
  std::optional<std::string> compare_root;
  bool keep_work = false;
};

// The stage body: cabinets, groups, catalog, artwork, manifest, plan. Gives
// the manifest, or the first failure (nothing is removed on failure).
Result<json_util::Value> run_stage(const StageRun& run, const Verification& verification);

// Stages `source` (an ISO image, an installer folder or its setup.exe; "~"
// expanded) into the new directory `output` and gives the manifest. Once
// the directory exists, any failure leaves "failure.json" in it beside what
// was written so far, and no "manifest.json": the manifest is written last,
// by one rename, after "install-plan.json" and the removal of the work
// folder, so a folder that holds it is a finished run's.
Result<json_util::Value> extract_with(std::string_view source, std::string_view output, bool keep_work,
                                      const std::optional<std::string>& compare_root,
                                      const Verification& verification);
Result<json_util::Value> extract(std::string_view source, std::string_view output, bool keep_work,
                                 const std::optional<std::string>& compare_root);

// ---- Reading a staging directory ------------------------------------------------

// A staging manifest lists a bank or two, each with three voice files, its
// licence texts and its artwork, and the outer cabinet volumes: a few
// kilobytes. Every file record takes under 600 bytes as written, even with
// the longest name a file system allows, so this bound holds more than
// 100,000 of them, thousands of times what the banks of any disc carry.
inline constexpr std::size_t MAX_MANIFEST_BYTES = std::size_t{64} << 20;

// The bytes of a "manifest.json" (a link to it followed), refused unread
// with `too_large` when it holds more than `limit` bytes (a staging
// manifest's readers give MAX_MANIFEST_BYTES and types::MANIFEST_TOO_LARGE);
// otherwise the errors of opening and reading it.
Result<std::string> read_manifest_bytes(const fs::path& manifest, std::size_t limit, std::string_view too_large);

// Refuses a staging directory (the folder of its resolved manifest) that no
// finished run left: "Staging failed; this folder must not be installed"
// while "failure.json" is there (whatever it holds), "Staging did not
// finish; this folder must not be installed" when "install-plan.json" is
// missing or is no JSON object. Every reader of a staging directory asks
// this before it uses anything in it.
Status check_finished(const fs::path& staging_dir);

// What every reader of a staging manifest asks before it reads the manifest,
// for a path at which there is nothing (a staging that failed or did not
// finish leaves no manifest): `check_finished` of the real folder the path
// names, so that such a folder is refused for what it is rather than for the
// missing file. A path that names something, or whose folder does not
// exist, is left to the reader.
Status check_folder_without_manifest(const fs::path& manifest);

// What a reader asks once the manifest it read has the form it takes (a
// staging run's): `check_finished` of the real folder that holds it. Asked
// only then, so that a manifest of another form (a check's staging, a
// failure marker named as the manifest) gets the reader's own refusal
// whatever its folder holds. A path naming something other than a regular
// file is left to the reader.
Status check_manifest_folder(const fs::path& manifest);

}  // namespace liftcore::stage
