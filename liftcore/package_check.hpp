// The package check of installation media. For now: `Runs`, the step runner
// of one check, which numbers the external steps (mounting, listing, testing,
// extracting, detaching), writes one log file per step into the check's log
// folder and turns a failed step into a message that names its log file.
// A Runs belongs to one check on one thread; the runner it holds is shared
// with the caller and must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/error.hpp"
#include "liftcore/exec.hpp"

namespace liftcore::package_check {

// Limit for each extractor or image step of the media inspection.
inline constexpr std::chrono::seconds STEP_TIMEOUT{900};

// "001-mount.txt": the step number with at least three digits, the label.
std::string log_file_name(std::uint32_t number, std::string_view label);

struct Runs {
  std::filesystem::path log_dir;
  const exec::CommandRunner& runner;
  std::uint32_t count = 0;

  // Runs the argument list (program first) as the next numbered step and
  // returns its standard output as text; a step that fails or times out
  // fails with a message naming its log file.
  Result<std::string> run(const std::vector<std::string>& argv, std::string_view label);
};

}  // namespace liftcore::package_check
