// The update check command's decision: whether a check runs at all, from
// the start mode, who asked, the manifest variable and the user's start-up
// setting. Pure; any thread.
#pragma once

#include <functional>

#include "desktop/liftdesk/app_state.hpp"

namespace liftdesk {

enum class StartMode {
  Smoke,    // a smoke-report path is set
  Preview,  // no smoke-report path, a preview language is set
  Normal,
};

StartMode start_mode(const AppState& state);

// True when the check runs. The start-up setting is asked for only where it
// decides: an automatic check in a normal start, or in preview mode with the
// manifest variable set.
bool update_check_runs(StartMode mode, bool manual, bool manifest_variable_set,
                       const std::function<bool()>& startup_setting);

}  // namespace liftdesk
