// The prepare_install, helper_state and owned_entries commands: short, read-only.
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/install_prep.hpp"

namespace liftdesk {

void add_install_commands(CommandTable& table) {
  table.add({"prepare_install", Kind::Short, {{"manifest", ArgType::Text}}, [](const Args& args, AppState&, App&) {
               return prepare_install(args.text("manifest"), macos_version());
             }});
  table.add({"helper_state", Kind::Short, {}, [](const Args&, AppState&, App&) -> Reply {
               return helper_state(macos_version());
             }});
  table.add({"owned_entries", Kind::Short, {}, [](const Args&, AppState&, App&) { return owned_entries(); }});
}

}  // namespace liftdesk
