// The package check of installation media: an installer folder, a setup
// program beside its cabinet volumes, or an ISO image (mounted read-only) is
// inspected from end to end without running anything from it. The extractor
// lists, tests and extracts the cabinets group by group into the check's
// private work folder; voicebanks found there are classified against the
// catalog and, when asked, staged with their licences, artwork and
// registration script; the result is a `PackageReport` and, when staging,
// "manifest.json".
//
// `Checker` holds the state of one check and `Runs`, its step runner, numbers
// the external steps (mounting, listing, testing, extracting, detaching),
// writes one log file per step into the check's log folder and turns a failed
// step into a message that names its log file. A check, its Checker and its
// Runs belong to one thread; the runner they hold is shared with the caller
// and must outlive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/types.hpp"

namespace liftcore::package_check {

// Limit for each extractor or image step of the media inspection.
inline constexpr std::chrono::seconds STEP_TIMEOUT{900};

// "001-mount.txt": the step number with at least three digits, the label.
std::string log_file_name(std::uint32_t number, std::string_view label);

struct Runs {
  std::filesystem::path log_dir;
  const exec::CommandRunner& runner;
  std::uint32_t count = 0;

  // Runs the argument list (program first) as the next numbered step and
  // returns its standard output as text; a step that fails or times out
  // fails with a message naming its log file.
  Result<std::string> run(const std::vector<std::string>& argv, std::string_view label);
  // The same, returning standard output as the exact bytes the program
  // printed (the log still holds it as text).
  Result<std::string> run_bytes(const std::vector<std::string>& argv, std::string_view label);
  // run_bytes for a run of the extractor, which reads the untrusted media:
  // through the runner's run_media_tool, so bounded in memory and output
  // (util::MEDIA_TOOL_MEMORY, util::MEDIA_TOOL_OUTPUT). Its log holds at
  // most the output bound, and a run past that fails as any failed step.
  Result<std::string> run_extractor(const std::vector<std::string>& argv, std::string_view label);
  // run for a clean-up tool (a detach): through the runner's run_clean_up,
  // so that it runs with whatever memory is left.
  Result<std::string> run_clean_up(const std::vector<std::string>& argv, std::string_view label);

 private:
  enum class Kind { Plain, MediaTool, CleanUp };
  Result<std::string> step(const std::vector<std::string>& argv, std::string_view label, Kind kind);
};

// Progress phases of a check, sent as the code alone.
inline constexpr std::string_view PHASE_READING_PACKAGE = "reading_package";
inline constexpr std::string_view PHASE_CHECKING_CAB = "checking_cab";
inline constexpr std::string_view PHASE_IDENTIFYING_VOICE = "identifying_voice";

using Progress = std::function<void(std::string_view phase)>;

// Everything one check learns, in the order the check report lists it.
struct Checker {
  std::string unshield;          // extractor path, first argument of every extractor run
  std::filesystem::path work;    // private work folder: "iso", "cabs", group folders
  Runs runs;
  std::vector<types::CheckedBank> banks;     // in the order found
  types::RecordedFingerprints installer_files;  // in the order recorded
  std::vector<std::filesystem::path> licences;  // in the order found
  catalog::Catalog catalog;
  std::optional<std::filesystem::path> stage;
  std::optional<std::filesystem::path> artwork;  // the accepted "setup.bmp"
  Progress progress;
  std::uint64_t cabinets = 0;
  std::uint64_t tested_files = 0;
  std::uint64_t listed_bytes = 0;
  // The names in installer_files, so that a repeated one is found without a
  // search through every name recorded before it.
  std::set<std::string, std::less<>> installer_names;
  // What this check made in `stage` (each bank's folder), in order: what a
  // failed check takes out again.
  std::vector<std::filesystem::path> staged;

  // Lists, tests and extracts the cabinet set whose first volume is
  // `cabinet`, group by group, and takes in its banks, installer programs,
  // licence texts and nested installers (level 0 and label "cab" for the top
  // cabinet of a check).
  Status examine(const std::filesystem::path& cabinet, std::uint32_t level, std::string_view label);
  // Fingerprints an installer program under the recorded name.
  Status record_installer_file(const std::filesystem::path& path, std::string_view name);
  // Turns an extracted VVD and its two database files into a bank (staged
  // when `stage` is set); part of `examine`.
  Status take_bank(const std::filesystem::path& vvd_path);
};

// ---- Cabinet examination -----------------------------------------------------

inline constexpr std::uint32_t MAX_NESTING_LEVEL = 3;  // refused
inline constexpr std::size_t MAX_LISTED_FILES = 20000;
inline constexpr std::uint64_t LISTED_BYTES_BUDGET = std::uint64_t{8} << 30;
inline constexpr std::uint64_t FREE_SPACE_MARGIN = std::uint64_t{512} << 20;

// "verified-version", "unverified-version" or "unknown-identity", or
// "Voice name and component ID conflict".
Result<std::string> classify_bank(const types::CheckedBank& bank, const catalog::Catalog& catalog);
// Where the extractor writes a listed member below its output folder: in the
// group and folder names space, <, >, [ and ] become "_".
Result<std::string> extracted_name(std::string_view member_name);
// Whether a listed name (after safe_relative) is a file the check looks at.
bool is_installer_file(std::string_view listed_name);
// The file groups (first components) of the installer-relevant listed
// names, each once, in ascending byte order.
std::vector<std::string> listed_groups(const std::vector<std::string>& listed_names);

// ---- Mounted sources and the installer walk ---------------------------------

// What a check reads from: the installer folder itself, or the installer
// root inside an image that is mounted read-only.
struct MountedSource {
  std::filesystem::path root;
  std::optional<std::filesystem::path> mount_point;
  bool reused = true;  // nothing of the check's own to detach

  static Result<MountedSource> open(const std::filesystem::path& entry, const std::filesystem::path& work,
                                    Runs& runs);
  // Detaches an image this check attached (up to six tries, 2 s apart),
  // also after a cancellation, and also a mount left there whose server is
  // gone (an attach killed midway); `force` detaches it while files on it are
  // still open (this process ends, and its descriptors with it).
  // Always forgets the mount point, so a second call does nothing.
  Status release(Runs& runs, bool force = false);
};

inline constexpr int DETACH_ATTEMPTS = 6;
inline constexpr std::chrono::seconds DETACH_PAUSE{2};

// The one mount point of a read-only mount of `image` in the image
// listing ("hdiutil info -plist"), or nothing.
std::optional<std::filesystem::path> existing_readonly_mount(
    const std::filesystem::path& image, const plist_util::Value& listing,
    const std::function<bool(const std::filesystem::path&)>& is_mount_point);

// Visitor of walk_limited: the folder, its subfolder names and its other
// entries' names, each sorted by bytes, names as text; then the same other
// entries' names as stored, in the same order, for reaching the files (a
// name that is not valid UTF-8 is no longer the file's name as text).
using WalkVisitor = std::function<Status(const std::filesystem::path& folder,
                                         const std::vector<std::string>& subfolders,
                                         const std::vector<std::string>& files,
                                         const std::vector<std::string>& raw_files)>;
// Visits the start folder and the folders down to four levels below it,
// depth first in name order; links to folders are neither entered nor reported.
Status walk_limited(const std::filesystem::path& start, const WalkVisitor& visitor);
inline constexpr int WALK_DEPTH_LIMIT = 4;

// Collects the folders that hold "data1.hdr" (any letter case).
struct FindData1Hdr {
  std::vector<std::filesystem::path> folders;
  Status operator()(const std::filesystem::path& folder, const std::vector<std::string>& subfolders,
                    const std::vector<std::string>& files, const std::vector<std::string>& raw_files);
};
// Collects the .exe, .dll and .msi files (their paths as stored) with their
// recorded names ("media/" + the path below `base`, as text).
struct KeepInstallerExecutables {
  std::filesystem::path base;
  std::vector<std::pair<std::filesystem::path, std::string>> found;
  Status operator()(const std::filesystem::path& folder, const std::vector<std::string>& subfolders,
                    const std::vector<std::string>& files, const std::vector<std::string>& raw_files);
};
// Visitor adapters (the visitors are collected by reference).
inline WalkVisitor find_data1_hdr(FindData1Hdr& into) { return std::ref(into); }
inline WalkVisitor keep_installer_executables(KeepInstallerExecutables& into) { return std::ref(into); }

// ---- The package check ---------------------------------------------------------

inline constexpr std::uint64_t PACKAGE_LIMIT = std::uint64_t{8} << 30;
inline constexpr std::uint64_t ARTWORK_MIN_BYTES = 26;
inline constexpr std::uint64_t ARTWORK_MAX_BYTES = 16777216;

struct PackageReport {
  std::string integrity = "passed";
  std::vector<types::CheckedBank> banks;
  types::RecordedFingerprints installer_files;
  std::uint64_t cabinets = 0;
  std::uint64_t tested_files = 0;
  std::string logs;
  std::string source_status;
  std::optional<std::string> manifest;

  // Members in field order; "manifest" only when present.
  json_util::Value to_value() const;
};

// Checks the installer, ISO image or installer folder at `source` from end
// to end without running anything from it, staging its banks into `stage`
// when given. Without `unshield`, `unshield_path()` finds the extractor.
// "manifest.json" is the stage's last file, written once the work folder is
// gone and after the check's last point of cancellation: a check that fails,
// is stopped or ends abnormally (liftcore::abnormal_end) takes out of the
// stage what it put there, and leaves what others put there.
Result<PackageReport> check_package_with(std::string_view source, Progress progress,
                                         const std::optional<std::filesystem::path>& log_root,
                                         const std::optional<std::filesystem::path>& stage,
                                         const exec::CommandRunner& runner,
                                         const std::optional<std::string>& unshield);
// The same with the catalog given instead of the built-in one.
Result<PackageReport> check_package_with(std::string_view source, Progress progress,
                                         const std::optional<std::filesystem::path>& log_root,
                                         const std::optional<std::filesystem::path>& stage,
                                         const exec::CommandRunner& runner,
                                         const std::optional<std::string>& unshield,
                                         catalog::Catalog catalog);

// A check's work folder among the temporary files: this prefix and six
// letters or digits, with its proof of use beside it (owned_folder).
inline constexpr std::string_view WORK_FOLDER_PREFIX = "banklift-check-";

// Removes the work folders that dead checks of this user left among the
// temporary files, detaching the images still mounted in them
// (owned_folder::detach_attached_images).
void sweep_work_folders(const exec::CommandRunner& runner);

// Takes out of `stage` what the successful check of `report` put there (each
// bank's folder and "manifest.json"), for a caller whose own step after the
// check failed; what others put there stays.
void unstage(const std::filesystem::path& stage, const PackageReport& report);

// The check proper, in folders already made; the report it gives has no
// "manifest" yet (the caller writes it last).
Result<PackageReport> run_check(const std::filesystem::path& entry, const std::filesystem::path& work,
                                const std::filesystem::path& log_dir, Checker& checker);

// The extractor: beside the program, in the bundle's resources, in "tools"
// beside the program, then BANKLIFT_UNSHIELD, then the search path.
Result<std::string> unshield_path();
// The same search from a given program folder (none when unknown) and value
// of BANKLIFT_UNSHIELD (none when unset or not valid text).
Result<std::string> unshield_path_with(const std::optional<std::filesystem::path>& program_dir,
                                       const std::optional<std::string>& env_unshield);

// Shared by the package check's own sources (package_check*.cpp); not for
// other modules.
namespace detail {

inline constexpr std::string_view NO_SPACE = "Not enough temporary space or package exceeds 8 GiB limit";

// Whether the name ends in ".exe", ".dll" or ".msi" (any letter case).
bool has_program_suffix(std::string_view name);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// The size of a file, a link followed only when `follow_links`.
Result<std::uint64_t> file_size(const std::filesystem::path& path, bool follow_links);

}  // namespace detail

}  // namespace liftcore::package_check
