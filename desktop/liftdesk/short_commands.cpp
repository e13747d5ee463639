// The bootstrap, strings, notice, diag, exit_app, write_smoke_report, set_update_check, open_link and open_notices command(s).
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

void add_short_commands(CommandTable&) {}

}  // namespace liftdesk
