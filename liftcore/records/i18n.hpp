// The interface languages: the supported codes, the embedded string table of
// each, and the choice of the user's language at start (the system's
// preferred-languages list first, then the locale variables, "en" last).
// Everything here only reads; the compiled tag pattern is built once by the
// first caller and shared, so every function is safe from any thread.
// detect_language blocks for at most about 3 seconds (the preference query).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "liftcore/base/error.hpp"
#include "liftcore/base/regex.hpp"

namespace liftcore::i18n {

struct Language {
  std::string_view code;
  std::string_view label;  // the language's own name for itself
};

// Every interface language, in the order the page and the command line list
// them. The update check keeps the release notes of exactly these codes, in
// this order, and drops notes in any other language.
inline constexpr std::array<Language, 6> LANGUAGES = {{
    {"zh-CN", "简体中文"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"en", "English"},
    {"es", "Español"},
    {"pt-BR", "Português (Brasil)"},
}};
// The codes of LANGUAGES, in its order.
inline constexpr std::array<std::string_view, LANGUAGES.size()> SUPPORTED_LANGUAGES = [] {
  std::array<std::string_view, LANGUAGES.size()> codes{};
  for (std::size_t i = 0; i < LANGUAGES.size(); ++i) codes[i] = LANGUAGES[i].code;
  return codes;
}();
inline constexpr std::string_view FALLBACK_LANGUAGE = "en";

// The key whose value is the maker's handle. The tables hold a marker there;
// the handle itself is an official value of the build, so the tables and the
// page always show the same one.
inline constexpr std::string_view SOCIAL_KEY = "social";

inline constexpr std::string_view LANGUAGE_TAG_PATTERN = "[A-Za-z]+(?:[-_][A-Za-z0-9]+)*";
// LANGUAGE_TAG_PATTERN, compiled on first use and shared.
const regex::Pattern& LANGUAGE_TAG_RE();
// Every match of LANGUAGE_TAG_RE in the text, in order, none overlapping.
// Text that is not valid UTF-8 holds no tags.
std::vector<std::string> find_language_tags(std::string_view text);

// The bytes of an embedded data file by its relative name, or nothing.
using DataLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The string table of one of SUPPORTED_LANGUAGES (exact, case-sensitive
// code), keys in their embedded order, "social" holding the official handle.
// Any other code: Message "Unsupported language". A table that is not valid
// JSON (a repeated key included) gives a Json error; one that is not an
// object "Unsupported language".
Result<nlohmann::ordered_json> load_strings(std::string_view code);
// The same over another set of data files and another handle (for tests).
Result<nlohmann::ordered_json> load_strings_with(std::string_view code, const DataLookup& lookup,
                                                 std::string_view social_handle);

// The supported code a language tag stands for ("EN-gb" -> "en", "zh_TW" ->
// "zh-CN", "pt" -> "pt-BR"), or nothing ("eng", "fr", no tag).
std::optional<std::string> match_language(const std::optional<std::string_view>& tag);

// The supported code of the user's preferred language; never fails.
std::string detect_language();
// The choice itself: the first tag of the preference output that stands for
// a supported language; "en" when the output held tags but none of them
// did; otherwise the locale's language, or "en".
std::string detect_language_with(const std::optional<std::string>& preference_output,
                                 const std::optional<std::string>& locale);

// Standard output of `program read -g AppleLanguages`, decoded as UTF-8 with
// invalid sequences replaced, when it ends with status 0 within the time-out;
// nothing when it cannot start, fails or runs too long.
std::optional<std::string> read_preference_output(
    const std::filesystem::path& program, std::chrono::milliseconds timeout = std::chrono::seconds(3));
// The first of LC_ALL, LC_MESSAGES and LANG that is set, valid UTF-8 and
// neither empty, "C" nor "POSIX", without its ".codeset" part; or nothing.
std::optional<std::string> locale_from_environment();

}  // namespace liftcore::i18n
