// The dispatcher: one arm per subcommand of the table. Each arm takes its
// record, calls its core operation, and prints the report only after the work
// succeeded; the first error ends the arm and is handed back unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "liftcore/base/error.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcli/cli.hpp"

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

// "date-plan" or "registration-plan": plans the staged banks' dates (and
// versions) over the destination and source property lists, proves that the
// receipt undoes the plan, writes the preview files into a new output folder
// and prints the report. The input property lists are only read.
liftcore::Status run_plan(std::string_view kind, const std::filesystem::path& manifest,
                          const std::optional<std::filesystem::path>& destination,
                          const std::optional<std::filesystem::path>& source,
                          const std::optional<std::filesystem::path>& date_helper,
                          const std::filesystem::path& output);
// The same with the date encoder given instead of the helper path.
liftcore::Status run_plan_with(std::string_view kind, const std::filesystem::path& manifest,
                               const std::optional<std::filesystem::path>& destination,
                               const std::optional<std::filesystem::path>& source,
                               const liftcore::dates::DateEncoder& encoder, const std::filesystem::path& output);

}  // namespace liftcli
