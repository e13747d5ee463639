// Takes VOCALOID Authorizer 5.3.1 out of the official VOCALOID5 5.3.1 Mac
// updater ZIP with the system's own tools, never running the vendor's
// installer: the ZIP must be exactly the official file, the application must
// come out signed and at version 5.3.1, and only then is it copied into the
// user's Applications folder beside any other Authorizer. On request the
// date helper of the same package is installed too.
//
// An extraction runs on the caller's thread and owns a private temporary
// folder, the image it attaches and, once created, the destination folder;
// all three are cleaned up on every failure, an end forced by memory
// included (the temporary folder is kept only when its image cannot be
// detached, and the message names it). The temporary folder is an owned
// folder (owned_folder): one that a killed extraction left, or one kept with
// its image, is detached and removed by the next extraction's sweep.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/components/authorizer.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"

namespace liftcore::legacy_extract {

namespace fs = std::filesystem;

inline constexpr std::string_view DESTINATION_NAME = "VOCALOID Authorizer 5.3.1.app";
inline constexpr std::string_view EDITOR_IMAGE_ENTRY = "VOCALOID5_Update_5.3.1_Mac/VOCALOID5_Editor_Update_5.3.1.dmg";
inline constexpr std::uint64_t FREE_SPACE_REQUIRED = std::uint64_t{3} << 30;
// The temporary folder among the system's temporary files: this prefix and
// six letters or digits, with its proof of use beside it.
inline constexpr std::string_view TEMP_FOLDER_PREFIX = "banklift-531-";

struct LegacyExtractResult {
  std::string path;
  std::string state;  // "extracted" or "already-present"
  json_util::Value to_value() const;
};

// Replacements for two steps, so an extraction can run without the real
// tools; both programs pass none.
struct LegacyHooks {
  std::function<Status(const fs::path& app)> verify;
  std::function<Status(const fs::path& zip, const fs::path& destination)> extract_image;
};

// The two digests an updater is judged by: the ZIP's own and its date
// helper's (lower-case hexadecimal).
struct ExpectedDigests {
  std::string zip_sha256;
  std::string helper_sha256;
};
// The compiled-in official digests.
ExpectedDigests official_digests();

using Inspector = std::function<std::optional<authorizer::AuthorizerRecord>(const fs::path& app)>;
using Progress = std::function<void(std::string_view phase)>;

// "Library/Application Support/Banklift/date2id" below the home folder; the
// refusal of `util::home_dir` when there is none.
Result<fs::path> date_helper_path();

// The record of a genuine, signed Authorizer 5.3.1 at the path; a link there
// is refused without being followed.
Result<authorizer::AuthorizerRecord> verify_app_with(const fs::path& app, const Inspector& inspector);

// Copies the one editor image entry of the updater ZIP into a new file,
// after checking the whole ZIP's digest.
Status extract_editor_image(const fs::path& zip, const fs::path& destination);
Status extract_editor_image_with(const fs::path& zip, const fs::path& destination, std::string_view zip_sha256);

Result<LegacyExtractResult> extract_legacy_with(std::string_view zip, std::optional<std::string_view> applications,
                                                const Progress& progress, bool with_helper,
                                                const LegacyHooks& hooks);
Result<LegacyExtractResult> extract_legacy_with(std::string_view zip, std::optional<std::string_view> applications,
                                                const Progress& progress, bool with_helper,
                                                const LegacyHooks& hooks, const ExpectedDigests& expected);

// Runs one tool step (program first) with the step time-out; gives its
// standard output.
Result<std::string> run_tool(const std::vector<std::string>& argv);
// The same for a tool that reads the updater's package (pkgutil, tar),
// which may be hostile: bounded as every tool reading untrusted media is
// (util::media_tool_command).
Result<std::string> run_package_tool(const std::vector<std::string>& argv);

}  // namespace liftcore::legacy_extract
