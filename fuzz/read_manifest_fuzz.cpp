// Any bytes given to the check-manifest reader (the privileged install reads
// a file a user can write): an error or a manifest, never a crash. A manifest
// it reads must read back the same after writing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "liftcore/base/json_util.hpp"
#include "liftcore/records/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<types::Manifest> manifest = types::read_manifest(bytes);
  // The general reader must not crash on the same bytes either.
  json_util::parse(bytes, json_util::Duplicates::Refuse);
  if (!manifest) return 0;
  json_util::Value object = json_util::Value::object();
  object["integrity"] = manifest->integrity;
  types::write_banks(object, manifest->banks);
  std::string text = json_util::to_pretty(object);
  Result<types::Manifest> again = types::read_manifest(text);
  if (!again || again->integrity != manifest->integrity || again->banks != manifest->banks) {
    __builtin_trap();
  }
  return 0;
}
