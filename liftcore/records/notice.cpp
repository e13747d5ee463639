#include "liftcore/records/notice.hpp"

#include <algorithm>
#include <string>

#include "liftcore/base/json_util.hpp"
#include "liftcore/records/embedded.hpp"
#include "liftcore/records/i18n.hpp"

namespace liftcore::notice {
namespace {

bool is_supported(std::string_view language) {
  return std::ranges::find(i18n::SUPPORTED_LANGUAGES, language) != i18n::SUPPORTED_LANGUAGES.end();
}

bool is_windows(std::string_view platform) {
  constexpr std::string_view WINDOWS = "windows";
  if (platform.size() != WINDOWS.size()) return false;
  for (std::size_t i = 0; i < WINDOWS.size(); ++i) {
    char c = platform[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != WINDOWS[i]) return false;
  }
  return true;
}

Result<nlohmann::ordered_json> load_embedded(std::string_view platform_prefix,
                                             std::string_view language) {
  const std::string_view code = is_supported(language) ? language : i18n::FALLBACK_LANGUAGE;
  const std::string name =
      "notices/" + std::string(platform_prefix) + "-" + std::string(code) + ".json";
  const auto bytes = embedded::find(name);
  if (!bytes) return fail_message("Invalid notice resource");
  return parse_notice(*bytes);
}

}  // namespace

Result<nlohmann::ordered_json> parse_notice(std::string_view text) {
  // A repeated key keeps its first place and takes the later value, as the
  // resources have always been read.
  auto value = json_util::parse(text, json_util::Duplicates::KeepFirstPlace);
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
