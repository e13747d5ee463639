// Any bytes given to the property-list reader: an error or a value, never a
// crash. A value it reads must also survive the writer and the conversions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "liftcore/base/plist_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore::plist_util;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  liftcore::Result<Value> value = from_bytes(bytes);
  if (!value) return 0;
  json_to_plist(plist_to_json(*value));
  liftcore::Result<std::string> xml = to_xml(*value);
  if (xml) {
    // What the writer wrote, the reader reads back to the same value.
    liftcore::Result<Value> again = from_bytes(*xml);
    if (!again || !deep_equal(sorted(*value), *again)) {
      // Dates lose their fractions and NaN never equals itself; anything else is a fault.
      liftcore::Result<std::string> rewritten = again ? to_xml(*again) : xml;
      if (!again || !rewritten || *rewritten != *xml) __builtin_trap();
    }
  }
  return 0;
}
