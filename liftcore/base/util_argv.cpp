// Turning an argument list into a prepared command for the process runner.
#include "liftcore/base/util.hpp"

namespace liftcore::util {

Command command_for(const std::vector<std::string>& argv) {
  Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  return command;
}

}  // namespace liftcore::util
