// The user-level end of the road to the privileged installer: the running
// program asks the system, through osascript and "do shell script ... with
// administrator privileges", to start itself again as root for exactly one
// operation, and waits for that process's JSON answer.
//
// No state is kept. `request_operation` blocks its calling thread for the
// whole elevated run (up to 30 minutes): call it from a worker thread, never
// from the thread of a window.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcore::privileged_client {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds REQUEST_TIMEOUT{1800};

// The text quoted for a POSIX shell: unchanged when it is made only of ASCII
// letters, digits and "@%+=:,./-_", "''" when empty, else single-quoted.
std::string shell_quote(std::string_view text);

// The text as a double-quoted string literal that AppleScript and JSON read
// alike: \" \\ \b \t \n \f \r, \u00XX for other control characters, every
// other byte as it is.
std::string string_literal(std::string_view text);

// The script handed to osascript for running `program` with the flag
// "--system-operation", the operation and its arguments through
// "/usr/bin/env PATH=/usr/bin:/bin". A program path holding "=" is refused:
// env would take it for a variable assignment instead of the program.
Result<std::string> request_script(const std::string& program, std::string_view operation,
                                   const std::vector<std::string>& arguments);

// The path of the running program.
Result<fs::path> current_executable();

// Runs the operation as root through the platform's osascript and returns the
// elevated process's JSON answer; its error text (or the system's text for a
// dismissed authorisation) otherwise.
Result<json_util::Value> request_operation(std::string_view operation,
                                           const std::vector<std::string>& arguments);

// The same with the osascript program, the program to start and the time
// limit given.
Result<json_util::Value> request_operation_with(const fs::path& osascript, const fs::path& program,
                                                std::string_view operation,
                                                const std::vector<std::string>& arguments,
                                                std::chrono::seconds timeout);

}  // namespace liftcore::privileged_client
