#include "desktop/liftdesk/app_state.hpp"

#include "build_config.hpp"
#include "liftcore/base/plist_util.hpp"

namespace liftdesk {

std::string macos_version_with(const std::filesystem::path& system_root,
                               const liftcore::environment::ProbeFn& probe) {
  const auto plist = liftcore::plist_util::read_file(system_root / "System/Library/CoreServices/SystemVersion.plist",
                                                     MAX_SYSTEM_VERSION_BYTES, liftcore::plist_util::TOO_LARGE);
  if (plist) {
    if (const auto* dict = plist->dict()) {
      if (const auto* version = dict->find("ProductVersion")) {
        // Kept exactly as stored, not trimmed.
        if (const std::string* text = version->string()) return *text;
      }
    }
  }
  // The probe trims its output; a time-out or a failed start gives "".
  const auto output = probe({std::string(liftcore::build_config::SW_VERS), "-productVersion"});
  return output.stdout_text;
}

const std::string& macos_version() {
  // A function-local static is computed once; concurrent first callers wait.
  static const std::string version = macos_version_with("/", liftcore::environment::probe);
  return version;
}

}  // namespace liftdesk
