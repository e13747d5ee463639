// The dispatcher: one arm per subcommand of the table. Each arm takes its
// record, calls its core operation, and prints the report only after the work
// succeeded; the first error ends the arm and is handed back unchanged.
#pragma once

#include "liftcli/cli.hpp"
#include "liftcore/error.hpp"

namespace liftcli {

liftcore::Status run_command(const Cli& cli);

}  // namespace liftcli
