// The "Important information" notice that the user acknowledges before the
// main window opens: one embedded JSON object per platform (macOS, Windows)
// and interface language, with the keys "title", "ack", "continue_label",
// "exit_label" and "body", in that order.
// Everything here reads compiled-in data only; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "liftcore/base/error.hpp"

namespace liftcore::notice {

// The macOS notice in this language. A language that is not one of the
// supported interface codes (compared exactly) gives the English notice.
Result<nlohmann::ordered_json> load_notice(std::string_view language);

// The Windows notice when the platform is "windows" in any ASCII letter case,
// otherwise the macOS notice; unknown languages fall back to English as above.
Result<nlohmann::ordered_json> load_notice_for_platform(std::string_view language,
                                                        std::string_view platform);

// Reads one notice resource: a JSON error when the text is no valid JSON,
// "Invalid notice resource" when it is not an object. Exposed so that the
// handling of a damaged resource can be exercised without damaging one.
Result<nlohmann::ordered_json> parse_notice(std::string_view text);

}  // namespace liftcore::notice
