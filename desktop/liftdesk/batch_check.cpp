/*
 * Runs a batch check as a chain of steps that can each fail: read the installed identifiers, find
 * the cache root, check the installers, then record the batch folder and answer with the report.
 * The first failure ends the call with its error text, and nothing is recorded. The shorter form
 * only supplies the built-in registration and state root. The sweep goes through the same cache
 * root as the checks.
 */
#include "desktop/liftdesk/batch_check.hpp"

#include "build_config.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/media/package_check.hpp"

namespace liftdesk {

namespace fs = std::filesystem;
namespace batch = liftcore::batch;

liftcore::Result<fs::path> batch_cache_root() {
  auto home = liftcore::util::home_dir();
  if (!home) return liftcore::fail(home.error());
  return *home / "Library/Caches/Banklift";
}

Reply check_batch_locked_with(liftcore::check_cache::CheckCache& cache, const std::vector<std::string>& paths,
                              const batch::ProgressSink& steps, const fs::path& registration,
                              const fs::path& state_root, BatchFolders& folders) {
  auto installed = batch::installed_ids(registration, state_root);
  if (!installed) return std::unexpected(error_text(installed.error()));
  batch::BatchOptions options;
  options.installed = std::move(*installed);
  options.progress_sink = steps;
  options.cache = &cache;
  auto cache_root = batch_cache_root();
  if (!cache_root) return std::unexpected(error_text(cache_root.error()));
  auto report = batch::check_batch(paths, *cache_root, std::move(options));
  if (!report) return std::unexpected(error_text(report.error()));
  // Recorded before the answer leaves, so that a later use() with this report's manifest finds the
  // folder. The report may carry no folder, as record() ignores a null one.
  folders.record(report->folder);
  return report->to_value();
}

Reply check_batch_locked(liftcore::check_cache::CheckCache& cache, const std::vector<std::string>& paths,
                         const batch::ProgressSink& steps, BatchFolders& folders) {
  return check_batch_locked_with(cache, paths, steps, fs::path(liftcore::build_config::SYSTEM_REGISTRATION),
                                 fs::path(liftcore::build_config::STATE_ROOT), folders);
}

void sweep_dead_runs() {
  // Without a home folder only the cache sweep is skipped; the work folders are still swept.
  if (auto cache_root = batch_cache_root()) batch::sweep_cache_folder(*cache_root);
  liftcore::package_check::sweep_work_folders(liftcore::exec::SYSTEM);
}

}  // namespace liftdesk
