// libFuzzer target: the MSI road of the Windows-updater reader. The input is
// read as an MSI compound file whose cabinets are searched for a 64-byte
// program, so that MSZIP folders holding a file of that size are decoded.
// Its directory is also checked against bounds small enough for inputs of a
// few kilobytes to pass them (the reader's own bounds need hundreds). The
// input is also decoded as one MSZIP block after a history cut from it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "liftcore/windows_updater/authorizer_package.hpp"

namespace ap = liftcore::authorizer_package;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const int fd = memfd_create("msi", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    const ap::ExpectedProgram expected{64, std::string(64, '0')};
    (void)ap::extract_from_msi_with(fd, expected);
    (void)ap::check_compound_directory(fd, ap::DirectoryBounds{12, 4});
  }
  ::close(fd);

  if (size >= 2) {
    const std::size_t history = std::min<std::size_t>(data[0] * 256, size - 1);
    const std::size_t expected_size = (data[size - 1] * 257u) % 40'000;
    (void)ap::inflate_mszip_block(bytes.substr(history), bytes.substr(0, history), expected_size);
  }
  return 0;
}
