// Whether this process can make FUSE mounts, which the hdiutil stand-in uses
// for images: the device must exist and be open to the user (a system may
// keep it to root).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace banklift_test {

// Why no FUSE mount can be made here, or nothing when one can.
inline std::optional<std::string> no_fuse() {
  if (!std::filesystem::exists("/dev/fuse")) return "/dev/fuse is missing: FUSE mounts are impossible here";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return "/dev/fuse is not open to this user: FUSE mounts are impossible here";
  }
  return std::nullopt;
}

// The copy of the hdiutil stand-in that only the tests build: with the
// variable HDIUTIL_STOP_VARIABLE naming a file, an attach whose server has
// mounted the image writes the stand-in's process id there and waits for a
// signal, so that a test can end the attach at that moment.
inline const std::filesystem::path STOPPABLE_HDIUTIL =
    std::filesystem::path(BANKLIFT_BUILD_DIR) / "tests" / "stoppable-stand-ins" / "hdiutil";
inline constexpr const char* HDIUTIL_STOP_VARIABLE = "BANKLIFT_TEST_HDIUTIL_STOP";

// Whether the mount table lists a mount at or below `path`: also one whose
// server is gone, which answers no stat.
inline bool mounted_at_or_below(const std::filesystem::path& path) {
  const std::string table = read_file("/proc/self/mountinfo");
  const std::string wanted = " " + path.string();
  for (std::size_t at = table.find(wanted); at != std::string::npos; at = table.find(wanted, at + 1)) {
    const char next = at + wanted.size() < table.size() ? table[at + wanted.size()] : ' ';
    if (next == ' ' || next == '/') return true;
  }
  return false;
}

}  // namespace banklift_test
