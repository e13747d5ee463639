// Whether a path is there at all, for the callers that only need to know
// before they read or refuse it.
#include <sys/stat.h>

#include "liftcore/base/util.hpp"

namespace liftcore::util {

bool exists_following(const fs::path& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

}  // namespace liftcore::util
