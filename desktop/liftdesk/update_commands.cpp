// check_update: a manual check always runs; an automatic one follows the
// start mode and the user's setting. The check itself may take 15 s, so the
// command is long.
#include "desktop/liftdesk/update_commands.hpp"

#include <cstdlib>

#include "liftcore/components/update.hpp"
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

StartMode start_mode(const AppState& state) {
  if (state.smoke_report) return StartMode::Smoke;
  if (state.preview) return StartMode::Preview;
  return StartMode::Normal;
}

bool update_check_runs(StartMode mode, bool manual, bool manifest_variable_set,
                       const std::function<bool()>& startup_setting) {
  if (manual) return true;
  switch (mode) {
    case StartMode::Smoke: return false;
    case StartMode::Preview: return manifest_variable_set && startup_setting();
    case StartMode::Normal: return startup_setting();
  }
  return false;
}

void add_update_commands(CommandTable& table) {
  table.add({"check_update", Kind::Long, {{"manual", ArgType::Boolean}},
             [](const Args& args, AppState& state, App&) -> Reply {
               // Set with any value, the empty text included.
               const bool variable_set = std::getenv(liftcore::update::MANIFEST_VARIABLE) != nullptr;
               if (!update_check_runs(start_mode(state), args.boolean("manual"), variable_set,
                                      liftcore::update::startup_check_enabled)) {
                 return Json{{"state", "skipped"}};
               }
               return liftcore::update::check();
             }});
}

}  // namespace liftdesk
