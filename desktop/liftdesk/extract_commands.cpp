// The extract_update and extract_date_package commands: official components
// taken out of the vendor's packages, off the window's thread.
#include "liftcore/components/date_helper.hpp"
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/component_extraction.hpp"
#include "desktop/liftdesk/log.hpp"

namespace liftdesk {

void add_extract_commands(CommandTable& table) {
  table.add({"extract_update", Kind::Long, {{"source", ArgType::Text}}, [](const Args& args, AppState&, App& app) {
               return extract_update(args.text("source"),
                                     [&app](std::string_view phase) { emit_progress(app, phase); });
             }});
  table.add({"extract_date_package", Kind::Long, {{"source", ArgType::Text}}, [](const Args& args, AppState&, App&) {
               const bool native_required = liftcore::date_helper::requires_native_helper(macos_version());
               return extract_date_package(args.text("source"), native_required);
             }});
}

}  // namespace liftdesk
