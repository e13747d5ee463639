// The desktop program: the privileged operation and the installer check
// report run without a window; every other start opens the window.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "liftcore/base/abnormal_end.hpp"
#include "desktop/liftdesk/entry.hpp"
#include "desktop/shell/window.hpp"

int main(int argc, char** argv) {
  using namespace liftdesk::entry;
  const std::span<char* const> raw(argv, static_cast<std::size_t>(argc));
  const auto words = [&] { return std::vector<std::string>(raw.begin(), raw.end()); };
  if (mode_kind(raw.size(), raw.size() > 1 ? std::string_view(raw[1]) : std::string_view()) == ModeKind::Window) {
    liftdesk::run(std::get<StartOptions>(choose_mode(words())));
  }
  // Without a window, memory or a library running out is an error like the
  // others: the mode's clean-up, its text on standard error, exit code 1.
  // The arguments become text only inside the guarded road, so that this
  // holds from the very start.
  return liftcore::abnormal_end::run_guarded("", 1, [&] {
    const Mode mode = choose_mode(words());
    if (const auto* operation = std::get_if<SystemOperation>(&mode)) return run_system_operation(*operation);
    return run_check_report(std::get<CheckReport>(mode));
  });
}
