// The batch check: every installer of a queue is checked in turn (through
// the check cache when one is given), progress is reported per installer,
// and the staged folders of all accepted banks are gathered in one "batch-"
// folder with one "manifest.json" that the install operation reads like the
// manifest of a single check. Also answers which components are already on
// the system, so they are not offered again.
//
// `check_batch` runs on one thread and calls its callbacks synchronously on
// it; the cache is used exclusively for the whole call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/records/types.hpp"
#include "liftcore/media/check_cache.hpp"
#include "liftcore/media/package_check.hpp"

namespace liftcore::batch {

using LineSink = std::function<void(std::string_view line)>;
// Receives one object {"index", "total", "name", "phase"} per step.
using ProgressSink = std::function<void(const json_util::Value& step)>;

struct BatchOptions {
  std::set<std::string> installed;
  LineSink line_sink;
  ProgressSink progress_sink;
  check_cache::CheckCache* cache = nullptr;
  std::optional<check_cache::Checker> checker;  // absent: `package_checker`
};

// The batch folder and each installer's turn folder in the cache folder:
// these prefixes and six letters or digits, each with its proof of use
// beside it (owned_folder).
inline constexpr std::string_view BATCH_PREFIX = "batch-";
inline constexpr std::string_view PACKAGE_PREFIX = "package-";

struct BatchReport {
  std::string integrity = "passed";
  std::vector<types::CheckedBank> banks;
  std::vector<json_util::Value> items;
  std::optional<std::string> manifest;
  // The batch folder that "manifest" names, held in use (and so kept from
  // every sweep) while a copy of the report holds it, and removed when the
  // last holder lets it go.
  std::shared_ptr<owned_folder::OwnedFolder> folder;

  // {"integrity", "banks", "items"} and "manifest" when present.
  json_util::Value to_value() const;
};

// The default checker: the package check of the installer, staging into the
// given folder, with the default log folder and the system command runner.
Result<package_check::PackageReport> package_checker(std::string_view installer, const std::filesystem::path& stage,
                                                     const package_check::Progress& progress);

// The check's progress callback for one installer: each phase is sent to
// the sink as a copy of `step` with "phase" set.
package_check::Progress forward_phase(const ProgressSink& sink, const json_util::Value& step);

// Checks the queue, gathering accepted banks in a "batch-" folder inside
// `cache_folder`, which is kept (held by the report) only when at least one
// bank was accepted. Sweeps the folders that dead runs left there first.
Result<BatchReport> check_batch(const std::vector<std::string>& queue, const std::filesystem::path& cache_folder,
                                BatchOptions options);

// Removes the batch, turn and staging folders that dead runs of this user
// left in the cache folder (owned_folder::sweep).
void sweep_cache_folder(const std::filesystem::path& cache_folder);

// The component identifiers present on the system: the records of the
// VOCALOID5 registration (date-only records excepted), the keys of the
// receipt "owned.plist" and the entries of "Voice" in the state root. A
// registration or receipt larger than its bound is refused unread with
// "Property list too large".
Result<std::set<std::string>> installed_ids(const std::filesystem::path& registration,
                                            const std::filesystem::path& state_root);

}  // namespace liftcore::batch
