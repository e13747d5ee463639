// The scan and open_authorizer commands. Both run off the window's thread:
// a scan runs every signature check twice, and opening checks the chosen
// application's signature again (up to 30 s) before the open command runs
// (up to its own 30 s limit).
#include "desktop/liftdesk/authorizer_open.hpp"
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/scan.hpp"

namespace liftdesk {

namespace {

Reply scan_command(AppState& state) {
  Reply report = scan_blocking();
  if (!report) return report;
  auto stored = state.last_scan.lock();
  if (!stored) return std::unexpected(stored.error());
  **stored = *report;
  return report;
}

Reply open_authorizer_command(const std::string& mode, AppState& state, App& app) {
  std::optional<Json> scan;
  {
    auto stored = state.last_scan.lock();
    if (!stored) return std::unexpected(stored.error());
    scan = **stored;
  }
  return open_authorizer_with(scan, mode, signature_check_callback,
                              [&app](const std::string& target) { return app.open(target); });
}

}  // namespace

void add_scan_commands(CommandTable& table) {
  table.add({"scan", Kind::Long, {}, [](const Args&, AppState& state, App&) { return scan_command(state); }});
  table.add({"open_authorizer", Kind::Long, {{"mode", ArgType::Text}}, [](const Args& args, AppState& state, App& app) {
               return open_authorizer_command(args.text("mode"), state, app);
             }});
}

}  // namespace liftdesk
