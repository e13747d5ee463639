// The installation profile: a fixed description of the registration backend
// and the features a platform offers, for the programs' start-up. Constant
// data only; any thread may call it.
#pragma once

#include <string>

#include "liftcore/base/json_util.hpp"

namespace liftcore::platform {

using InstallationProfile = json_util::Value;

// "Darwin" (exactly) gives the macOS profile, "windows" in any ASCII case the
// Windows registry layout, any other name a profile without installation.
InstallationProfile installation_profile(const std::string& system_name);

}  // namespace liftcore::platform
