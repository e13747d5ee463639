/*
 * Adapts the core's two extraction routines to the replies of the command layer. Each pair of
 * public functions calls one core operation, and the longer form also passes on the caller's
 * expected digests. Both forms of a pair end in the same reply helper, so they give the same JSON
 * shape and the same error texts. No exception is caught here.
 */
#include "desktop/liftdesk/component_extraction.hpp"

#include <filesystem>
#include <optional>

#include "liftcore/components/date_helper.hpp"

namespace liftdesk {

namespace legacy = liftcore::legacy_extract;
namespace date_helper = liftcore::date_helper;

namespace {

// The applications folder left to the core: "Applications" in the home folder.
constexpr std::optional<std::string_view> HOME_APPLICATIONS = std::nullopt;
// Both forms of extract_update pass this one constant, so they cannot differ in whether the date
// helper is requested.
constexpr bool WITHOUT_DATE_HELPER = false;

// The result may be dereferenced only after the error test, since a failed one holds no value.
Reply extract_update_reply(liftcore::Result<legacy::LegacyExtractResult> result) {
  if (!result) return std::unexpected(error_text(result.error()));
  return result->to_value();
}

Reply date_package_reply(liftcore::Result<date_helper::DateHelperResult> result) {
  if (!result) return std::unexpected(error_text(result.error()));
  return date_helper::to_json(*result);
}

}  // namespace

Reply extract_update(std::string_view source, const legacy::Progress& progress) {
  return extract_update_reply(
      legacy::extract_legacy_with(source, HOME_APPLICATIONS, progress, WITHOUT_DATE_HELPER, legacy::LegacyHooks{}));
}

Reply extract_update_with(std::string_view source, const legacy::Progress& progress, const legacy::LegacyHooks& hooks,
                          const legacy::ExpectedDigests& expected) {
  return extract_update_reply(
      legacy::extract_legacy_with(source, HOME_APPLICATIONS, progress, WITHOUT_DATE_HELPER, hooks, expected));
}

// The second argument is left empty in both forms, so they differ only in the digests.
Reply extract_date_package(std::string_view source, bool native_required) {
  return date_package_reply(
      date_helper::extract_date_helper(std::filesystem::path(source), std::nullopt, native_required));
}

Reply extract_date_package_with(std::string_view source, bool native_required,
                                const liftcore::dates::HelperDigests& digests) {
  return date_package_reply(
      date_helper::extract_date_helper_with(std::filesystem::path(source), std::nullopt, native_required, digests));
}

}  // namespace liftdesk
