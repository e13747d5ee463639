// The date helper's readers of outside input: any bytes as an updater ZIP
// whose package candidates are chosen, and as the registration property list
// read to tell whether a helper is needed. A refusal or a result, never a
// crash; nothing is extracted. The ZIP is opened with a bound of 40 entries,
// which inputs of a few kilobytes can pass, beyond the 32 candidates that
// are the most a ZIP may hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "liftcore/base/util_paths.hpp"
#include "liftcore/components/date_helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore;
  namespace dh = date_helper;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    if (auto archive = authorizer_package::ZipArchive::open(fd, 0, size, 40)) {
      if (auto candidates = dh::zip_candidates(*archive)) {
        if (candidates->empty() || candidates->size() > dh::MAX_ZIP_CANDIDATES) __builtin_trap();
        for (const dh::PackageCandidate& candidate : *candidates) {
          if (candidate.suffix != ".pkg" && candidate.suffix != ".dmg") __builtin_trap();
          if (!util::safe_relative(candidate.name)) __builtin_trap();
        }
      }
    }
  }
  ::close(fd);

  (void)dh::needs_date_helper_in({"BCNFCY43LB2LZCD4", "BDEN8AP2FLTKTDBA"}, bytes);
  return 0;
}
