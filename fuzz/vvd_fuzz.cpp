// Any bytes given to the VVD reader (a descriptor from the installation
// media): a refusal or the fields, never a crash. A descriptor it accepts
// carries a component identifier and a voice name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "liftcore/records/vvd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<vvd::VvdFields> fields = vvd::parse_vvd(bytes);
  if (!fields) return 0;
  if (!vvd::is_component_id(fields->voice_id()) || fields->voice_name().empty()) __builtin_trap();
  if (fields->format() != "2.0.0.0") __builtin_trap();
  (void)json_util::to_compact(fields->to_json());
  return 0;
}
