// The page's one road to changes that need administrator rights: the
// operation and its arguments go unchanged to the core's privileged request,
// which starts this program again as root, and its JSON answer comes back.
//
// Blocks its thread for the administrator dialog and the whole operation
// (up to 30 minutes): run it on a worker thread. Takes no lock: the
// privileged process serialises itself on the installer's state root.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

// The privileged request: `liftcore::privileged_client::request_operation`
// in the program; tests start another entry through the same osascript road.
using PrivilegedRequest = std::function<liftcore::Result<liftcore::json_util::Value>(
    std::string_view operation, const std::vector<std::string>& arguments)>;

// The privileged process's JSON answer unchanged, or the request's error text.
Reply run_system_with(const PrivilegedRequest& request, std::string_view operation,
                      const std::vector<std::string>& arguments);
Reply run_system(std::string_view operation, const std::vector<std::string>& arguments);

}  // namespace liftdesk
