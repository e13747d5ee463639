// The input verification of the command line: proves that a medium carries
// a complete outer cabinet set that unshield lists and tests, hashes every
// volume, and leaves the answer in a new output folder: "integrity.json"
// when the test passed, "failure.json" with the message when it did not,
// and the logs of every tool run either way. It grants nothing for import:
// nested installers are not opened and no voice is identified.
// Runs on the caller's thread and waits for every tool it starts.
#pragma once

#include <filesystem>
#include <string_view>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcli {

// Collects and tests the outer cabinet set of the resolved entry into `work`
// (logs in `logs`), then writes the report, which names the real path of the
// unchanged `source` argument, to "integrity.json" in `output`. The file only
// ever appears complete. Gives the report.
liftcore::Result<liftcore::json_util::Value> verify_input(const std::filesystem::path& entry,
                                                          const std::filesystem::path& work,
                                                          const std::filesystem::path& logs,
                                                          std::string_view source,
                                                          const std::filesystem::path& output);

// The whole subcommand: checks SOURCE and OUTPUT, creates OUTPUT with "logs"
// and "work", verifies, removes "work", writes "failure.json" on failure and
// prints the report on success.
liftcore::Status run_verify_input(std::string_view source, std::string_view output);

}  // namespace liftcli
