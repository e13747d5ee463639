// Any bytes given to the update manifest reader (the answer of the update
// host): a reason or an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "liftcore/components/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)update::evaluate(bytes, "macos", "0.2.3");
  (void)update::evaluate(bytes, "windows", "1");
  return 0;
}
