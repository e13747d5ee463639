// The Windows edition's commands. The page runs its Windows flows only on a
// Windows system, so here each of them decodes its arguments (a malformed
// call is still told so) and is refused.
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

inline constexpr std::string_view WINDOWS_UNAVAILABLE = "Windows backend unavailable";

void add_windows_commands(CommandTable& table) {
  const auto refuse = [](const Args&, AppState&, App&) -> Reply {
    return std::unexpected(std::string(WINDOWS_UNAVAILABLE));
  };
  table.add({"windows_check", Kind::Long, {{"paths", ArgType::TextList}, {"includeNative", ArgType::Boolean}}, refuse});
  table.add({"windows_install", Kind::Long,
             {{"selection", ArgType::Selection}, {"licenseConfirmed", ArgType::Boolean}}, refuse});
  table.add({"windows_remove", Kind::Long,
             {{"componentIds", ArgType::TextList}, {"deactivationConfirmed", ArgType::Boolean}}, refuse});
  table.add({"windows_restore", Kind::Long, {{"componentIds", ArgType::TextList}}, refuse});
  table.add({"windows_authorizer_open", Kind::Long, {{"kind", ArgType::Text}}, refuse});
  table.add({"windows_authorizer_choose", Kind::Long, {{"kind", ArgType::Text}, {"path", ArgType::Text}}, refuse});
}

}  // namespace liftdesk
