// Any bytes given as the image listing ("hdiutil info -plist") that the ISO
// road reads to find an image already attached read-only: nothing or one
// mount point, never a crash. The mount-point check is answered from the
// input, so no file system state is needed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "liftcore/base/plist_util.hpp"
#include "liftcore/media/package_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto listing = plist_util::from_bytes(bytes);
  if (!listing) return 0;
  const bool mounted = size % 2 == 0;
  (void)package_check::existing_readonly_mount("/nonexistent/banklift/media.iso", *listing,
                                               [mounted](const std::filesystem::path&) { return mounted; });
  return 0;
}
