// The page's batch check: every installer of the queue checked in turn by
// the core, reusing the process's check cache while an installer stays
// unchanged, each step sent to the page, and the batch report as the answer.
//
// Runs on a worker thread for as long as the checks take (minutes for large
// media). The caller holds the check cache's lock for the whole call; the
// step sink is called synchronously on this thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "liftcore/media/batch.hpp"
#include "liftcore/media/check_cache.hpp"
#include "desktop/liftdesk/batch_folders.hpp"
#include "desktop/liftdesk/commands.hpp"
#include "liftcore/base/util_paths.hpp"

namespace liftdesk {

// "Library/Caches/Banklift" in the home folder; the refusal of
// `liftcore::util::home_dir` when there is none.
liftcore::Result<std::filesystem::path> batch_cache_root();

// The batch report's JSON object, with the components already on the system
// (read from the registration and the state root) listed but not accepted.
// The batch folder it names is recorded in `folders`, which keeps it.
Reply check_batch_locked(liftcore::check_cache::CheckCache& cache, const std::vector<std::string>& paths,
                         const liftcore::batch::ProgressSink& steps, BatchFolders& folders);
Reply check_batch_locked_with(liftcore::check_cache::CheckCache& cache, const std::vector<std::string>& paths,
                              const liftcore::batch::ProgressSink& steps, const std::filesystem::path& registration,
                              const std::filesystem::path& state_root, BatchFolders& folders);

// Removes what dead runs of this user left: the batch, turn and staging
// folders in the cache folder, and the checks' work folders among the
// temporary files with the images still mounted in them. The program's
// start runs it, beside the window.
void sweep_dead_runs();

}  // namespace liftdesk
