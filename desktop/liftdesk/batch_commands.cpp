// The check_batch_command command: the batch check with the process's check
// cache, held for the whole batch, each step sent to the page as it happens.
// A new check drops the page's earlier answer, so the batch folders of
// earlier checks go first (unless an install uses one), and the new one is
// recorded for the next check or the exit to remove.
#include "desktop/liftdesk/batch_check.hpp"
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/log.hpp"

namespace liftdesk {

void add_batch_commands(CommandTable& table) {
  table.add({"check_batch_command",
             Kind::Long,
             {{"paths", ArgType::TextList}},
             [](const Args& args, AppState& state, App& app) -> Reply {
               auto cache = state.check_cache.lock();
               if (!cache) return std::unexpected(cache.error());
               state.batch_folders.remove_unused();
               return check_batch_locked(**cache, args.texts("paths"),
                                         [&app](const Json& step) { emit_batch_step(app, step); },
                                         state.batch_folders);
             }});
}

}  // namespace liftdesk
