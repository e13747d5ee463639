// The package check of installation media: `Checker`, the state of one
// check, and `Runs`, its step runner, which numbers the external steps
// (mounting, listing, testing, extracting, detaching), writes one log file per
// step into the check's log folder and turns a failed step into a message that
// names its log file. A Checker and its Runs belong to one check on one
// thread; the runner they hold is shared with the caller and must outlive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/catalog.hpp"
#include "liftcore/error.hpp"
#include "liftcore/exec.hpp"
#include "liftcore/types.hpp"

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

// Progress phases of a check, sent as the code alone.
inline constexpr std::string_view PHASE_READING_PACKAGE = "reading_package";
inline constexpr std::string_view PHASE_CHECKING_CAB = "checking_cab";
inline constexpr std::string_view PHASE_IDENTIFYING_VOICE = "identifying_voice";

using Progress = std::function<void(std::string_view phase)>;

// Everything one check learns, in the order the check report lists it.
struct Checker {
  std::string unshield;          // extractor path, first argument of every extractor run
  std::filesystem::path work;    // private work folder: "iso", "cabs", group folders
  Runs runs;
  std::vector<types::CheckedBank> banks;     // in the order found
  types::RecordedFingerprints installer_files;  // in the order recorded
  std::vector<std::filesystem::path> licences;  // in the order found
  catalog::Catalog catalog;
  std::optional<std::filesystem::path> stage;
  std::optional<std::filesystem::path> artwork;  // the accepted "setup.bmp"
  Progress progress;
  std::uint64_t cabinets = 0;
  std::uint64_t tested_files = 0;
  std::uint64_t listed_bytes = 0;
};

}  // namespace liftcore::package_check
