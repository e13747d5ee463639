// The dispatcher: one arm per subcommand of the table. Each arm takes its
// record, calls its core operation, and prints the report only after the work
// succeeded; the first error ends the arm and is handed back unchanged.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "liftcli/cli.hpp"
#include "liftcore/error.hpp"

namespace liftcli {

liftcore::Status run_command(const Cli& cli);

// What "stage" prints of a staging manifest: "state", "profile", "banks"
// (the names), "manifest" (the output folder made absolute, joined with
// "manifest.json") and "comparison"; a missing member is null.
liftcore::Result<nlohmann::ordered_json> stage_summary(const nlohmann::ordered_json& manifest,
                                                      const std::string& output);

// The lines "about" prints for a string table: the values of "app_title",
// "author", "social" and "prototype_notice", a missing or non-text value
// replaced by its key.
std::string about_text(const nlohmann::ordered_json& strings);

}  // namespace liftcli
