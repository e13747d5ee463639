// The check_update command(s).
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

void add_update_commands(CommandTable&) {}

}  // namespace liftdesk
