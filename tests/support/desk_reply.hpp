// Desktop command answers as readable text for test expectations: the
// compact JSON of a value, or "rejected: " and the text.
#pragma once

#include <expected>
#include <string>

#include "liftcore/base/json_util.hpp"

namespace banklift_test {

inline std::string shown(const std::expected<liftcore::json_util::Value, std::string>& reply) {
  return reply ? liftcore::json_util::to_compact(*reply) : "rejected: " + reply.error();
}

}  // namespace banklift_test
