// The privileged entry as the programs run it, for tests before and besides
// the programs themselves:
//   banklift_privileged_entry --system-operation WORD...
//   banklift_privileged_entry --roots STATE_ROOT REGISTRATION --system-operation WORD...
// The second form runs on the given paths instead of the system's.
#include <cstdio>
#include <string>
#include <vector>

#include "liftcore/install/system_install.hpp"

int main(int argc, char** argv) {
  using namespace liftcore::system_install;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--system-operation") {
    return print_entry_answer(privileged_main({args.begin() + 1, args.end()}));
  }
  if (args.size() >= 4 && args[0] == "--roots" && args[3] == "--system-operation") {
    return print_entry_answer(privileged_main_with({args.begin() + 4, args.end()}, args[1], args[2]));
  }
  std::fputs("usage: banklift_privileged_entry [--roots STATE_ROOT REGISTRATION] --system-operation WORD...\n",
             stderr);
  return 2;
}
