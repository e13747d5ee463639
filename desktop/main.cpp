// The desktop program: the privileged operation and the installer check
// report run without a window; every other start opens the window.
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "liftcore/base/abnormal_end.hpp"
#include "desktop/liftdesk/entry.hpp"
#include "desktop/shell/window.hpp"

int main(int argc, char** argv) {
  using namespace liftdesk::entry;
  const std::vector<std::string> args(argv, argv + argc);
  return std::visit(
      [](const auto& mode) -> int {
        using M = std::decay_t<decltype(mode)>;
        // Without a window, memory or a library running out is an error like
        // the others: the mode's clean-up, its text on standard error, exit
        // code 1.
        if constexpr (std::is_same_v<M, SystemOperation>) {
          return liftcore::abnormal_end::run_guarded("", 1, [&] { return run_system_operation(mode); });
        } else if constexpr (std::is_same_v<M, CheckReport>) {
          return liftcore::abnormal_end::run_guarded("", 1, [&] { return run_check_report(mode); });
        } else {
          liftdesk::run(mode);
        }
      },
      choose_mode(args));
}
