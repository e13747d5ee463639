// The prepare_install, helper_state and owned_entries commands: short, read-only.
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/install_prep.hpp"

namespace liftdesk {

void add_install_commands(CommandTable& table) {
  table.add({"prepare_install", Kind::Short, {{"manifest", ArgType::Text}}, [](const Args& args, AppState& state, App&) {
               // The batch folder stays while the install is prepared from it.
               const BatchFolders::Use in_use = state.batch_folders.use(args.text("manifest"));
               return prepare_install(args.text("manifest"), macos_version());
             }});
  table.add({"helper_state", Kind::Short, {}, [](const Args&, AppState&, App&) -> Reply {
               return helper_state(macos_version());
             }});
  table.add({"owned_entries", Kind::Short, {}, [](const Args&, AppState&, App&) { return owned_entries(); }});
}

}  // namespace liftdesk
