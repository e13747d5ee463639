// The update check and its one setting. The check reads the maker's small
// update manifest, from a local file that BANK_LIFT_UPDATE_MANIFEST names or
// over HTTPS through curl, compares the version it announces for this
// platform with the running one and answers with a JSON object; it never
// downloads or installs anything. Everything the manifest says is outside
// input: the version is re-written from its parsed numbers, the date is kept
// only in its fixed form, and the notes are cleaned and bounded.
//
// The setting, whether to check at start-up, lives in "update.json" in the
// program's folder for the user (date_helper::USER_FOLDER) and is read
// again on every call. No state in memory; any thread may call anything
// here. `check` blocks for up to 15 seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcore::update {

// {"state": "available", "current", "version", "released", "notes"},
// {"state": "current", "current"} or {"state": "unavailable", "current", "reason"}.
using UpdateResult = json_util::Value;

inline constexpr std::string_view PLATFORM = "macos";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65536;
inline constexpr const char* MANIFEST_VARIABLE = "BANK_LIFT_UPDATE_MANIFEST";
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{15};

// The check with the built-in host and version. Never fails: every failure
// is the "unavailable" shape with the error's text as its reason.
UpdateResult check();

// The same with the host, the running version and the runner of the request
// given. A non-empty BANK_LIFT_UPDATE_MANIFEST still replaces the request.
UpdateResult check_with(std::string_view host, std::string_view current, const exec::CommandRunner& runner);

// The curl command line of the request for the host, program first.
std::vector<std::string> request_command(std::string_view host);

// The runner `check` uses: runs the program with the time-out like
// exec::SYSTEM, but keeps at most one byte more standard output than a
// manifest may have; more ends the run, the program killed, with "The update
// manifest is too large". Its error output is bounded as well.
const exec::CommandRunner& request_runner();

// The "available" or "current" shape for the manifest bytes, or the reason
// why the bytes give no answer.
Result<UpdateResult> evaluate(std::string_view bytes, std::string_view platform, std::string_view current);

// One to three dot-separated numbers of one to six ASCII digits each.
std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text);

// The start-up setting; true when the file is missing, unusable or silent.
bool startup_check_enabled();

// Stores the setting: the new file "update.json.new" is written in full and
// then renamed over "update.json", so a reader sees the old or the new
// setting, never a partial file.
Status set_startup_check(bool enabled);

}  // namespace liftcore::update
