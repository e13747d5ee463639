// Opening an address or a file with the system's "open" tool (on Linux the
// stand-in, which hands links and files to xdg-open). The tool is run with
// the target as its only argument and a time limit, so a tool that hangs
// cannot hold a task forever. Safe from any thread; blocks its caller.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace liftdesk {

inline constexpr std::chrono::seconds OPEN_TIMEOUT{30};

// The configured tool with OPEN_TIMEOUT. Fails with the system's error text
// when the tool cannot start, its trimmed standard error (possibly empty)
// when it ends unsuccessfully, or "Opening <target> timed out".
std::expected<void, std::string> open_with_system(const std::string& target);
std::expected<void, std::string> open_with_system_with(const std::filesystem::path& tool, const std::string& target,
                                                       std::chrono::nanoseconds timeout);

}  // namespace liftdesk
