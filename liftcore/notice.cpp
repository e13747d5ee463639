#include "liftcore/notice.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "liftcore/embedded.hpp"

namespace liftcore::notice {
namespace {

// The interface languages, in their fixed order.
// TODO: use liftcore::i18n::SUPPORTED_LANGUAGES once that module is in.
constexpr std::array<std::string_view, 6> kSupportedLanguages = {"zh-CN", "ja", "ko",
                                                                 "en",    "es", "pt-BR"};
constexpr std::string_view kFallbackLanguage = "en";

bool is_supported(std::string_view language) {
  return std::ranges::find(kSupportedLanguages, language) != kSupportedLanguages.end();
}

bool is_windows(std::string_view platform) {
  constexpr std::string_view windows = "windows";
  if (platform.size() != windows.size()) return false;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    char c = platform[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != windows[i]) return false;
  }
  return true;
}

// TODO: read through liftcore::json_util once that module is in; until then
// the reader's own message is reworded here into "<message> at line L column C".
Result<nlohmann::ordered_json> parse_json(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Its text reads "[json.exception.parse_error.N] parse error at line L, column C: <what>".
    const std::string what = e.what();
    unsigned long long line = 0;
    unsigned long long column = 0;
    if (const auto at = what.find("at line "); at != std::string::npos) {
      if (std::sscanf(what.c_str() + at, "at line %llu, column %llu", &line, &column) != 2) {
        line = 0;
      }
    }
    const auto colon = what.find(": ");
    std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
    return fail(Error::json(std::move(message), line, column));
  }
}

Result<nlohmann::ordered_json> load_embedded(std::string_view platform_prefix,
                                             std::string_view language) {
  const std::string_view code = is_supported(language) ? language : kFallbackLanguage;
  const std::string name =
      "notices/" + std::string(platform_prefix) + "-" + std::string(code) + ".json";
  const auto bytes = embedded::find(name);
  if (!bytes) return fail_message("Invalid notice resource");
  return parse_notice(*bytes);
}

}  // namespace

Result<nlohmann::ordered_json> parse_notice(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return value;
  if (!value->is_object()) return fail_message("Invalid notice resource");
  return value;
}

Result<nlohmann::ordered_json> load_notice(std::string_view language) {
  return load_embedded("macos", language);
}

Result<nlohmann::ordered_json> load_notice_for_platform(std::string_view language,
                                                        std::string_view platform) {
  if (is_windows(platform)) return load_embedded("windows", language);
  return load_notice(language);
}

}  // namespace liftcore::notice
