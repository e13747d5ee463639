// libFuzzer target: the setup-executable road of the Windows-updater reader.
// The input is read as a setup executable from a forward stream; whatever
// MSI it yields, up to the bound for an input of its size, is written to the
// null device.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "liftcore/windows_updater/authorizer_package.hpp"

namespace ap = liftcore::authorizer_package;

namespace {

// Hands the data out in uneven pieces, as a ZIP entry stream would.
class MemorySource final : public ap::ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  liftcore::Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, size_ - position_, std::size_t{7919}});
    std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  MemorySource source(data, size);
  (void)ap::extract_from_exe_stream(source, null_device, ap::expansion_bound(size));
  return 0;
}
