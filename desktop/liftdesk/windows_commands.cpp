// The six Windows command(s).
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

void add_windows_commands(CommandTable&) {}

}  // namespace liftdesk
