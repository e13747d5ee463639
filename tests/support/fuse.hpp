// Whether this process can make FUSE mounts, which the hdiutil stand-in uses
// for images: the device must exist and be open to the user (a system may
// keep it to root).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace banklift_test {

// Why no FUSE mount can be made here, or nothing when one can.
inline std::optional<std::string> no_fuse() {
  if (!std::filesystem::exists("/dev/fuse")) return "/dev/fuse is missing: FUSE mounts are impossible here";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return "/dev/fuse is not open to this user: FUSE mounts are impossible here";
  }
  return std::nullopt;
}

}  // namespace banklift_test
