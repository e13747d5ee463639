// The run_system command: one privileged operation through the
// administrator request, which starts this program again as root.
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/privileged_request.hpp"

namespace liftdesk {

void add_system_commands(CommandTable& table) {
  table.add(
      {"run_system",
       Kind::Long,
       {{"operation", ArgType::Text}, {"arguments", ArgType::TextList}},
       [](const Args& args, AppState& state, App&) {
         // An install reads the staged banks from its batch folder for as
         // long as it runs: the folder stays meanwhile.
         const BatchFolders::Use in_use =
             state.batch_folders.use_for_operation(args.text("operation"), args.texts("arguments"));
         return run_system(args.text("operation"), args.texts("arguments"));
       }});
}

}  // namespace liftdesk
