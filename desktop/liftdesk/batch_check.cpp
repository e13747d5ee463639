#include "desktop/liftdesk/batch_check.hpp"

#include "build_config.hpp"
#include "liftcore/base/util.hpp"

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
                              const fs::path& state_root) {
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
  return report->to_value();
}

Reply check_batch_locked(liftcore::check_cache::CheckCache& cache, const std::vector<std::string>& paths,
                         const batch::ProgressSink& steps) {
  return check_batch_locked_with(cache, paths, steps, fs::path(liftcore::build_config::kSystemRegistration),
                                 fs::path(liftcore::build_config::kStateRoot));
}

}  // namespace liftdesk
