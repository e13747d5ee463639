// What the short commands and the two opening commands are built from,
// exposed for the tests: the interface languages, the link table, the
// places of the notices file and the bootstrap answer.
// Constant data and pure functions, except `bootstrap_info` (which reads the
// user's settings and the system once); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "liftcore/records/i18n.hpp"
#include "desktop/liftdesk/app_state.hpp"

namespace liftdesk {

// The interface languages with their labels, in the order the page lists them.
inline constexpr const auto& INTERFACE_LANGUAGES = liftcore::i18n::LANGUAGES;

inline constexpr std::string_view NOT_IN_SMOKE_MODE = "Not in smoke mode";
inline constexpr std::string_view UNKNOWN_LINK = "Unknown link";
inline constexpr std::string_view NOTICES_MISSING = "Third-party notices file is missing.";
inline constexpr std::string_view NOTICES_FILE = "third_party/THIRD_PARTY_NOTICES.txt";

// {"language", "smoke", "preview", "version", "update_check_at_startup",
// "macos_version", "system", "installation", "languages", "contact"}.
Json bootstrap_info(const AppState& state);

// The address a link identifier opens (matched exactly), or nothing.
std::optional<std::string> link_target(std::string_view id);

// Where the notices file may lie, in the order tried: the installed
// program's resource folder (left out when unknown), then the desktop
// source folder of the build.
std::vector<std::filesystem::path> notice_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                     const std::filesystem::path& source_dir);
// The first candidate that is, after following links, a regular file.
std::optional<std::filesystem::path> first_regular_file(const std::vector<std::filesystem::path>& candidates);
// The desktop source folder fixed at build time.
std::filesystem::path desktop_source_dir();

}  // namespace liftdesk
