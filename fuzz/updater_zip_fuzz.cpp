// libFuzzer target: the ZIP walk of the Windows-updater reader. The input is
// read as an updater ZIP from a file; the MSI it finds (directly, through a
// setup executable, or in one nested ZIP) is written to the null device. The
// archive is opened with a bound of four entries, so that inputs of a few
// kilobytes reach the refusal of a ZIP with too many.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "liftcore/windows_updater/authorizer_package.hpp"

namespace ap = liftcore::authorizer_package;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const std::filesystem::path temp_folder = std::filesystem::temp_directory_path();
  const int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    if (auto archive = ap::ZipArchive::open(fd, 0, size, 4)) {
      (void)ap::extract_from_zip(*archive, fd, temp_folder, null_device, false);
    }
  }
  ::close(fd);
  return 0;
}
