// The process entry of `banklift`: the privileged-operation road, the parser,
// the dispatcher, and the exit code of each road (0 success, help or version;
// 1 a failed privileged operation; 2 a failed subcommand or a usage error).
#pragma once

#include <span>

namespace liftcli {

// Runs the program over the raw process arguments (program path first) and
// gives the exit code. Help, the version and usage errors end the process
// inside the parser. Nothing is allocated before the road's guard is set
// (liftcore::abnormal_end), so that memory running out at the very start
// ends the run with its line and code like anywhere else.
int main(std::span<char* const> raw_args);

}  // namespace liftcli
