// The report on a native VOCALOID2 installation in the Windows registry. On
// macOS nothing is examined: the programs build it in the state
// "not_applicable" with no checks and no error, and the report keeps its
// full shape because the page and the command line read it as it is.
// Formats its inputs only; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/json_util.hpp"

namespace liftcore::windows_v2 {

// One examined registry location.
struct RegistryCheck {
  std::string hive;
  std::string view;
  std::string status;
  std::optional<std::string> error;
};

// The report object; never fails.
json_util::Value status_report(std::string_view state, const std::vector<RegistryCheck>& checks,
                               const std::optional<std::string>& error);

}  // namespace liftcore::windows_v2
