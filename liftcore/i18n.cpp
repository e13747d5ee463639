/*
 * Picks the interface language and loads its table of strings, two separate jobs. For detection,
 * detect_language collects the system's preference output and the locale variables, and
 * detect_language_with decides between them: it extracts tags with the compiled pattern and maps
 * each through match_language until one fits. For loading, load_strings passes the embedded data
 * and the social handle to load_strings_with, which checks, parses and patches the table. The
 * functions ending in "_with" take their inputs as parameters, so they run without the real
 * system. The compiled pattern is the one object kept between calls.
 */
#include "liftcore/i18n.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <variant>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "build_config.hpp"
#include "liftcore/embedded.hpp"
#include "liftcore/official.hpp"
#include "liftcore/util.hpp"

namespace liftcore::i18n {

namespace {

constexpr std::string_view kUnsupported = "Unsupported language";

// The preference list is a few short lines; anything far beyond is not it.
constexpr std::size_t kPreferenceOutputLimit = std::size_t{1} << 20;

bool is_supported(std::string_view code) {
  return std::find(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(), code) !=
         SUPPORTED_LANGUAGES.end();
}

// Lowercases with the root locale, so the result does not follow the user's settings: under
// Turkish rules "I" would become a dotless "ı" and a tag such as "ID" would no longer compare as
// ASCII.
std::string unicode_lower(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

// The lossy conversion replaces malformed sequences, so the text comes back unchanged exactly when
// it was valid.
bool is_valid_utf8(std::string_view text) { return util::lossy_utf8(text) == text; }

// Turns the parser's exception into an error result, so malformed JSON reaches callers as a value
// they can test.
Result<nlohmann::ordered_json> parse_table(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return fail(Error::json(e.what()));
  }
}

}  // namespace

const pcre2_code* LANGUAGE_TAG_RE() {
  // A function-local static is initialised once, even when several threads arrive together. The
  // pattern is never freed, so the returned pointer stays valid for the life of the process.
  static const pcre2_code* const compiled = [] {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(LANGUAGE_TAG_PATTERN.data()),
                                     LANGUAGE_TAG_PATTERN.size(), PCRE2_UTF | PCRE2_UCP,
                                     &error_code, &error_offset, nullptr);
    if (code == nullptr) std::abort();  // a fixed pattern: failing is a programming error
    return code;
  }();
  return compiled;
}

// Returns the matches from left to right, without overlaps, as copies that do not depend on the
// text passed in.
std::vector<std::string> find_language_tags(std::string_view text) {
  std::vector<std::string> tags;
  const pcre2_code* pattern = LANGUAGE_TAG_RE();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern, nullptr), &pcre2_match_data_free);
  // Without memory for the match data the list is empty, which detect_language_with treats like
  // output that holds no tags.
  if (!match) return tags;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE offset = 0;
  while (offset <= text.size()) {
    // Invalid UTF-8 makes the match fail with an error: the scan ends there.
    int found = pcre2_match(pattern, subject, text.size(), offset, 0, match.get(), nullptr);
    // Negative covers both "no further match" and a real error; either way the tags found so far
    // are kept.
    if (found < 0) break;
    // The first pair holds the start and end of the whole match as byte offsets into the full
    // text, not relative to offset.
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.get());
    tags.emplace_back(text.substr(range[0], range[1] - range[0]));
    // The pattern cannot match empty text, so this always moves on.
    offset = range[1];
  }
  return tags;
}

Result<nlohmann::ordered_json> load_strings(std::string_view code) {
  return load_strings_with(code, embedded::find, official::values().social_handle);
}

Result<nlohmann::ordered_json> load_strings_with(std::string_view code, const DataLookup& lookup,
                                                 std::string_view social_handle) {
  // Checked before the code becomes part of a path, so lookup sees no name outside the supported
  // list.
  if (!is_supported(code)) return fail_message(std::string(kUnsupported));
  auto bytes = lookup("strings/" + std::string(code) + ".json");
  if (!bytes) return fail_message(std::string(kUnsupported));
  auto table = parse_table(*bytes);
  // Malformed JSON keeps the parser's message, unlike a missing table or one that is not an
  // object, which report an unsupported language.
  if (!table) return fail(table.error());
  if (!table->is_object()) return fail_message(std::string(kUnsupported));
  // The handle replaces an existing entry and is not added to a table that lacks the key.
  if (auto social = table->find(SOCIAL_KEY); social != table->end()) *social = std::string(social_handle);
  return table;
}

// Only the part before the first separator counts: "pt_PT" becomes "pt-PT", then "pt", and gives
// "pt-BR". In the same way "zh-TW" gives "zh-CN". A tag without a separator is compared whole.
std::optional<std::string> match_language(const std::optional<std::string_view>& tag) {
  if (!tag) return std::nullopt;
  std::string normalised(*tag);
  std::replace(normalised.begin(), normalised.end(), '_', '-');
  const std::string primary = unicode_lower(normalised.substr(0, normalised.find('-')));
  if (primary == "zh") return "zh-CN";
  if (primary == "ja") return "ja";
  if (primary == "ko") return "ko";
  if (primary == "en") return "en";
  if (primary == "es") return "es";
  if (primary == "pt") return "pt-BR";
  return std::nullopt;
}

// List order is the user's priority: the tags "fr-FR", "ja-JP", "en-US" give "ja", as French has
// no match and the search stops at the first one that does.
std::string detect_language_with(const std::optional<std::string>& preference_output,
                                 const std::optional<std::string>& locale) {
  if (preference_output) {
    const auto tags = find_language_tags(*preference_output);
    for (const auto& tag : tags) {
      if (auto code = match_language(tag)) return *code;
    }
    // The user listed languages, none of them ours: the locale would only
    // guess again, so the fallback is the honest answer.
    if (!tags.empty()) return std::string(FALLBACK_LANGUAGE);
  }
  // Reached when there was no preference output or no tag was found in it.
  if (locale) {
    if (auto code = match_language(std::string_view(*locale))) return *code;
  }
  return std::string(FALLBACK_LANGUAGE);
}

std::optional<std::string> read_preference_output(const std::filesystem::path& program,
                                                  std::chrono::milliseconds timeout) {
  util::Command command;
  command.program = program;
  command.args = {"read", "-g", "AppleLanguages"};
  command.stdout_limit = kPreferenceOutputLimit;
  auto outcome = util::run_with_timeout(command, timeout);
  if (!outcome) return std::nullopt;
  const auto* finished = std::get_if<util::Finished>(&*outcome);
  // Truncated output is dropped whole, because a cut list could end in a broken tag. The caller
  // then falls back to the locale.
  if (finished == nullptr || finished->output_truncated) return std::nullopt;
  if (util::exit_code(finished->wait_status) != 0) return std::nullopt;
  return util::lossy_utf8(finished->stdout_bytes);
}

// Takes the first usable variable in the order POSIX gives them and cuts the encoding:
// "ja_JP.UTF-8" gives "ja_JP". An LC_ALL of "C" is passed over, so LANG can still name a language.
std::optional<std::string> locale_from_environment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string_view text(value);
    if (text.empty() || text == "C" || text == "POSIX" || !is_valid_utf8(text)) continue;
    return std::string(text.substr(0, text.find('.')));
  }
  return std::nullopt;
}

std::string detect_language() {
  std::optional<std::string> output;
  // Platforms without the preference query leave its path empty.
  if (!build_config::kDefaults.empty()) output = read_preference_output(std::string(build_config::kDefaults));
  return detect_language_with(output, locale_from_environment());
}

}  // namespace liftcore::i18n
