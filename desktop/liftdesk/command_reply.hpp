// What a desktop command answers: one JSON value that resolves the page's
// call, or one text that rejects it. Texts pass to the page untranslated.
#pragma once

#include <expected>
#include <string>

#include "liftcore/error.hpp"
#include "liftcore/json_util.hpp"

namespace liftdesk {

using Reply = std::expected<liftcore::json_util::Value, std::string>;

// The rejection carrying a core error's display text, unchanged.
inline std::unexpected<std::string> reject(const liftcore::Error& error) {
  return std::unexpected<std::string>(error.text());
}

}  // namespace liftdesk
