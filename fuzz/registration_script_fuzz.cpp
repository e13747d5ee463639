// Any bytes given to the registration script reader (a bank's compiled
// "setup.inx" from the installation media), for one bank with a component
// identifier and voice name taken from the input's first bytes: a refusal or
// the facts, never a crash. A key it gives is 32 hexadecimal digits.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "liftcore/media/package_registration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the bank: bit 7 takes a voice name of (bits 0 to 4)
  // bytes from the input, bit 6 a lower-case identifier; the rest is the
  // script, so a seed keeps its offsets from one run to the next.
  std::string voice_name = "Miku";
  std::string component_id = "BCNFCY43LB2LZCD4";
  if (bytes.empty()) return 0;
  const auto control = static_cast<std::uint8_t>(bytes[0]);
  bytes.remove_prefix(1);
  if ((control & 0x80) != 0) {
    const std::size_t name_length = std::min<std::size_t>(control & 31, bytes.size());
    voice_name = std::string(bytes.substr(0, name_length));
    bytes.remove_prefix(name_length);
  }
  if ((control & 0x40) != 0) component_id = "bcnfcy43lb2lzcd4";
  Result<package_registration::RegistrationFacts> facts =
      package_registration::inspect_registration(bytes, component_id, voice_name);
  if (!facts) return 0;
  if (facts->key.size() != 32 || facts->sha256.size() != 64) __builtin_trap();
  for (const char c : facts->key) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) __builtin_trap();
  }
  return 0;
}
