// The per-user `date2id` helper: whether a usable one is installed, whether a
// set of components needs one at all, and taking it out of an official
// updater package (a flat ".pkg", a ".dmg" holding such packages, or a ".zip"
// holding either) to install it at one fixed place.
//
// Nothing from an input is executed except the extracted helper, and only
// after its digest was found among the accepted ones. Archives are read only
// with the platform's xar, tar and hdiutil (each with a time-out) and the ZIP
// reader, into private temporary folders removed afterwards, an end forced
// by memory included. They are owned folders (owned_folder): what a killed
// extraction left, or a folder kept with an image that would not detach,
// the next extraction's sweep detaches and removes. An installed helper is
// replaced only by the final rename, after the new one's test run.
//
// No shared state; every function blocks its caller (a tool step up to 180 s,
// the test run up to 10 s) and may run on any thread. Two extractions into the
// same destination are not coordinated: the later rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/windows_updater/authorizer_package.hpp"
#include "liftcore/base/util_paths.hpp"

namespace liftcore::date_helper {

namespace fs = std::filesystem;
using dates::HelperDigests;

// The program's own folder for the user's files, below the home folder: the
// date helper and the update check's setting live there.
inline constexpr std::string_view USER_FOLDER = "Library/Application Support/Banklift";

// Helper status codes.
inline constexpr std::string_view COMPONENT_MISSING = "component_missing";
inline constexpr std::string_view COMPONENT_UPDATE = "component_update";
inline constexpr std::string_view COMPONENT_NATIVE = "component_native";
inline constexpr std::string_view COMPONENT_INTEL = "component_intel";

// The temporary folders among the system's temporary files: the package
// road's and the ZIP road's, each prefix followed by six letters or digits.
inline constexpr std::string_view PACKAGE_FOLDER_PREFIX = "banklift-date-";
inline constexpr std::string_view ZIP_FOLDER_PREFIX = "banklift-date-zip-";

// Limits on what the inputs may hold.
inline constexpr std::uint64_t MAX_SCRIPTS_ARCHIVE_BYTES = std::uint64_t{16} << 20;
inline constexpr std::size_t MAX_IMAGE_PACKAGES = 32;
inline constexpr std::size_t MAX_SCRIPTS_PER_PACKAGE = 64;
inline constexpr std::size_t MAX_ZIP_CANDIDATES = 32;
inline constexpr std::uint64_t MAX_ZIP_CANDIDATE_TOTAL = std::uint64_t{8} << 30;
inline constexpr std::uint64_t MAX_ZIP_CANDIDATE_BYTES = std::uint64_t{4} << 30;

// What a successful extraction installed.
struct DateHelperResult {
  std::string path;     // the destination, lossy UTF-8
  bool native = false;  // one of the native build digests
};
// {"path", "native"} in that order.
json_util::Value to_json(const DateHelperResult& result);

// The home folder (`util::home_dir`, whose refusal it shares) joined with
// USER_FOLDER and "date2id": where the helper lives.
Result<fs::path> date_helper_path();

// "component_missing", "component_update", "component_native" or
// "component_intel" for the file at `helper`. Never fails.
std::string helper_status(const fs::path& helper, std::optional<std::string_view> macos_version);
std::string helper_status_with(const fs::path& helper, std::optional<std::string_view> macos_version,
                               const HelperDigests& digests);

// True when the major version (before the first ".", an unsigned 32-bit
// decimal with an optional "+") is above 27; false when it cannot be read.
bool requires_native_helper(std::string_view macos_version);

// True when at least one component has no date token in the registration (a
// missing registration counts as empty); the reader's and the record
// checks' errors otherwise.
Result<bool> needs_date_helper(const std::vector<std::string>& component_ids, const fs::path& registration);
// The same from the registration's bytes (none: no registration).
Result<bool> needs_date_helper_in(const std::vector<std::string>& component_ids,
                                  std::optional<std::string_view> registration);

// Puts the bytes at `destination` as a file only its owner may read, write
// and run, through a temporary ".date2id-XXXXXX" beside it and a rename.
Status install_helper_file(const fs::path& destination, std::string_view bytes);

// Finds, checks, test-runs and installs the helper from a ZIP, PKG or DMG.
// `source` may start with "~"; no destination means `date_helper_path()`.
Result<DateHelperResult> extract_date_helper(const fs::path& source, const std::optional<fs::path>& destination,
                                             bool native_required);
Result<DateHelperResult> extract_date_helper_with(const fs::path& source,
                                                  const std::optional<fs::path>& destination,
                                                  bool native_required, const HelperDigests& digests);

// A ".pkg" or ".dmg" entry of an updater ZIP that the ZIP road tries.
struct PackageCandidate {
  std::string name;  // as decoded: UTF-8 when valid, else code page 437
  std::size_t index = 0;
  std::uint64_t size = 0;
  std::string suffix;  // lower-cased
  bool editor = false;  // the name holds "editor" in any case
};

// The candidates of a ZIP in the order they are tried (names holding
// "editor" first, then by name), or the refusal of the whole ZIP.
Result<std::vector<PackageCandidate>> zip_candidates(const authorizer_package::ZipArchive& archive);

// What the ZIP road calls on each package or image it takes out.
using PackageExtractor = std::function<Result<DateHelperResult>(
    const fs::path& source, const std::optional<fs::path>& destination, bool native_required)>;

// The ZIP road: tries each ".pkg" and ".dmg" entry (names holding "editor"
// first) with `extractor` until one succeeds, then installs its helper.
Result<DateHelperResult> extract_zip_helper(const fs::path& zip, const fs::path& destination, bool native_required,
                                            const PackageExtractor& extractor);

// The PKG and DMG road inside a work folder that the caller creates and
// removes; `suffix` is ".pkg" or ".dmg". An image attached at `mount_point`
// is left attached: the caller detaches it.
Result<DateHelperResult> extract_from_package(const fs::path& source, const fs::path& destination,
                                              bool native_required, const fs::path& work_folder,
                                              const fs::path& mount_point, std::string_view suffix);
Result<DateHelperResult> extract_from_package_with(const fs::path& source, const fs::path& destination,
                                                   bool native_required, const fs::path& work_folder,
                                                   const fs::path& mount_point, std::string_view suffix,
                                                   const HelperDigests& digests);

// Runs a platform tool (program first, at least one argument) with a limit of
// 180 s and gives its standard output, or "Date helper extraction failed",
// its trimmed standard error, or the Io error of starting it.
Result<std::string> run_tool(const std::vector<std::string>& arguments);

// The bytes as lossy UTF-8 split at each line feed (a CR before it dropped);
// text after the last line feed is a line only when not empty.
std::vector<std::string> output_lines(std::string_view bytes);

}  // namespace liftcore::date_helper
