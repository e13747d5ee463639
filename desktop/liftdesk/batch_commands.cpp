// The check_batch_command command(s). Filled in by the next desktop change; until then
// the table has no such command and the shell rejects a call of it as unknown.
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

void add_batch_commands(CommandTable&) {}

}  // namespace liftdesk
