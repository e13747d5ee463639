// The desktop program's window: GTK 3 with one WebKit view showing the
// embedded page, the page's script interface (commands, events, dialogs,
// the window's close request), and the program's life from start-up to the
// exit code.
#pragma once

#include "desktop/liftdesk/entry.hpp"

namespace liftdesk {

// Opens the window with the start options and runs its event loop until the
// page or the window ends the program; never returns. Without a display it
// says so in one line and ends with exit code 1.
[[noreturn]] void run(const entry::StartOptions& options);

}  // namespace liftdesk
