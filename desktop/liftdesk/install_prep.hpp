// Three read-only questions the page asks around installation: whether a
// checked batch can be installed now or first needs the user's date helper
// (`prepare_install`), what state that helper is in (`helper_state`), and
// which banks the program owns and whether VOCALOID5 still registers them as
// the program wrote them (`owned_entries`).
//
// Nothing here writes anything or keeps state; any thread may call it.
// `prepare_install` may run the date helper once (up to 10 s).
#pragma once

#include <filesystem>
#include <string_view>

#include "liftcore/base/json_util.hpp"
#include "liftcore/records/dates.hpp"
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

inline constexpr std::string_view NEED_DATE_HELPER = "need_date_helper";

// {"ok": true, "helper"} or {"ok": false, "reason": "need_date_helper",
// "helper"}; rejected when the manifest or the registration cannot be read.
Reply prepare_install(std::string_view manifest, std::string_view macos_version);
Reply prepare_install_with(std::string_view manifest, const std::filesystem::path& registration,
                           const std::filesystem::path& helper, std::string_view macos_version,
                           const liftcore::dates::HelperDigests& digests);

// {"state", "native_required", "macos_version"}; never fails.
liftcore::json_util::Value helper_state(std::string_view macos_version);
liftcore::json_util::Value helper_state_with(const std::filesystem::path& helper, std::string_view macos_version,
                                             const liftcore::dates::HelperDigests& digests);

// Component identifier -> {"name", "registered"}, in the receipt's order.
Reply owned_entries();
Reply owned_entries_with(const std::filesystem::path& state_root, const std::filesystem::path& registration);

}  // namespace liftdesk
