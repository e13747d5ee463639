// Any text given to the cabinet listing parser (the extractor's listing of
// cabinets from the installation media), and a listing it accepts to the
// edition selection: a refusal or a result, never a crash. An accepted
// listing has members within the extraction budget, each with a safe name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "liftcore/base/util_paths.hpp"
#include "liftcore/media/cab.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<std::vector<cab::ListedFile>> members = cab::parse_cab_listing(text);
  if (!members) return 0;
  std::uint64_t total = 0;
  for (const cab::ListedFile& member : *members) {
    if (member.name.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    if (!util::safe_relative(member.name)) __builtin_trap();
    total += member.size;
  }
  if (members->empty() || total > cab::EXTRACTION_BUDGET) __builtin_trap();
  Result<cab::InstallerProfile> profile = cab::select_profile(*members);
  if (profile && profile->groups.empty()) __builtin_trap();
  return 0;
}
