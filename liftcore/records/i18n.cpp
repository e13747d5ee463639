#include "liftcore/records/i18n.hpp"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "build_config.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/embedded.hpp"
#include "liftcore/records/official.hpp"

namespace liftcore::i18n {

namespace {

constexpr std::string_view UNSUPPORTED = "Unsupported language";

// The preference list is a few short lines; anything far beyond is not it.
constexpr std::size_t PREFERENCE_OUTPUT_LIMIT = std::size_t{1} << 20;

bool is_supported(std::string_view code) {
  return std::find(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(), code) !=
         SUPPORTED_LANGUAGES.end();
}

}  // namespace

const regex::Pattern& LANGUAGE_TAG_RE() {
  static const regex::Pattern pattern(LANGUAGE_TAG_PATTERN);
  return pattern;
}

std::vector<std::string> find_language_tags(std::string_view text) {
  std::vector<std::string> tags;
  std::string_view rest = text;
  // The pattern has no look-behind and cannot match empty text, so searching
  // the rest after each match finds exactly the successive matches.
  while (auto groups = LANGUAGE_TAG_RE().match(rest)) {
    const std::string_view tag = groups->front();
    tags.emplace_back(tag);
    rest.remove_prefix(static_cast<std::size_t>(tag.data() - rest.data()) + tag.size());
  }
  return tags;
}

Result<nlohmann::ordered_json> load_strings(std::string_view code) {
  return load_strings_with(code, embedded::find, official::values().social_handle);
}

Result<nlohmann::ordered_json> load_strings_with(std::string_view code, const DataLookup& lookup,
                                                 std::string_view social_handle) {
  if (!is_supported(code)) return fail_message(std::string(UNSUPPORTED));
  auto bytes = lookup("strings/" + std::string(code) + ".json");
  if (!bytes) return fail_message(std::string(UNSUPPORTED));
  auto table = json_util::parse(*bytes, json_util::Duplicates::Refuse);
  if (!table) return fail(table.error());
  if (!table->is_object()) return fail_message(std::string(UNSUPPORTED));
  if (auto social = table->find(SOCIAL_KEY); social != table->end()) *social = std::string(social_handle);
  return table;
}

std::optional<std::string> match_language(const std::optional<std::string_view>& tag) {
  if (!tag) return std::nullopt;
  std::string normalised(*tag);
  std::replace(normalised.begin(), normalised.end(), '_', '-');
  const std::string primary = util::unicode_lower(normalised.substr(0, normalised.find('-')));
  if (primary == "zh") return "zh-CN";
  if (primary == "ja") return "ja";
  if (primary == "ko") return "ko";
  if (primary == "en") return "en";
  if (primary == "es") return "es";
  if (primary == "pt") return "pt-BR";
  return std::nullopt;
}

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
  command.stdout_limit = PREFERENCE_OUTPUT_LIMIT;
  auto outcome = util::run_with_timeout(command, timeout);
  if (!outcome) return std::nullopt;
  const auto* finished = std::get_if<util::Finished>(&*outcome);
  if (finished == nullptr || finished->output_truncated) return std::nullopt;
  if (util::exit_code(finished->wait_status) != 0) return std::nullopt;
  return util::lossy_utf8(finished->stdout_bytes);
}

std::optional<std::string> locale_from_environment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string_view text(value);
    if (text.empty() || text == "C" || text == "POSIX" || !util::is_valid_utf8(text)) continue;
    return std::string(text.substr(0, text.find('.')));
  }
  return std::nullopt;
}

std::string detect_language() {
  std::optional<std::string> output;
  // Platforms without the preference query leave its path empty.
  if (!build_config::DEFAULTS.empty()) output = read_preference_output(std::string(build_config::DEFAULTS));
  return detect_language_with(output, locale_from_environment());
}

}  // namespace liftcore::i18n
