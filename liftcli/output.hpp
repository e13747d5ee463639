// How the command-line program reports, and the small helpers several of its
// subcommands share: the JSON printer, the progress printer, the date
// encoders over --date-helper, the new-file writer, the helpers over a
// staging manifest's "banks" array and two report serialisers.
// Single-threaded use: the printers write to the process's standard streams.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/util_output.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/types.hpp"

namespace liftcli {

using liftcore::Error;
using liftcore::Result;
using liftcore::Status;
using Json = liftcore::json_util::Value;

// One report on standard output: two-space pretty form, members in their
// order, non-ASCII unescaped, one final line feed. A write failure is an Io error.
Status print_json(const Json& value);
// The report printed as print_json does, or the error that came instead of it.
Status print_result(const Result<Json>& report);
// Text exactly as given on standard output.
Status print_text(std::string_view text);

// "… <phase>" on standard error: the progress callback handed to the core.
using liftcore::util::print_progress;

// Date encoders over the optional --date-helper of a subcommand: the helper's
// token for a date, or a refusal naming the missing option.
liftcore::dates::DateEncoder require_date_helper(std::optional<std::filesystem::path> helper);
liftcore::dates::DateEncoder require_sandbox_date_helper(std::optional<std::filesystem::path> helper);

// Creates the file (mode 0600 less the umask) through
// liftcore::durable::create_file: refusing anything already at the path,
// links included; the file appears whole and flushed to the disk, or not at
// all.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Over a staging manifest's "banks" array (anything else counts as empty):
// each bank's "name" as it stands (null when missing), each bank's
// "component_id" text ("" when missing or not a text), and whether every
// bank has such a text.
Json bank_names(const Json& banks);
std::vector<std::string> bank_ids(const Json& banks);
bool all_banks_have_ids(const Json& banks);
// The installer profiles that have been tried end to end.
bool is_tested_profile(std::string_view profile);

// Files as [{"name", "size", "sha256"}, ...].
Json checked_files_json(const std::vector<liftcore::types::CheckedFile>& files);
// Sets "scan_errors" of the object to the texts, in order.
void insert_scan_errors(Json& object, const std::vector<std::string>& errors);

}  // namespace liftcli
