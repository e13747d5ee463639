// Any bytes given as an application's Info.plist to the Authorizer reading:
// no record or a record, never a crash. The signature checker is only asked
// for an application that names the Authorizer's bundle identifier.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "liftcore/components/authorizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore::authorizer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = size % 2 == 0;
  auto record = record_from_info("/Applications/VOCALOID Authorizer.app", bytes, [valid](const auto&) {
    return SignatureCheck{valid, valid ? "" : "code object is not signed at all"};
  });
  if (!record) return 0;
  if (record->activation_eligible && !eligible_version(record->version)) __builtin_trap();
  if (!valid && (record->activation_eligible || record->offline_eligible)) __builtin_trap();
  (void)liftcore::json_util::to_compact(to_json(*record));
  return 0;
}
