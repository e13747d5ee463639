// Taking official components out of packages the user downloaded from the
// vendor: Authorizer 5.3.1 from the VOCALOID5 5.3.1 Mac updater ZIP into the
// home folder's Applications, and the `date2id` date helper from an editor
// installer or updater into the program's per-user support folder.
//
// Both block while the core mounts, expands and copies (each tool step under
// its own time limit): run them on worker threads. The progress sink is
// called synchronously on the calling thread. Nothing is kept between calls.
#pragma once

#include <string>
#include <string_view>

#include "liftcore/records/dates.hpp"
#include "liftcore/components/legacy_extract.hpp"
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

// {"path", "state"}: the Authorizer's place and "extracted" or
// "already-present". Never installs the date helper from the updater.
Reply extract_update(std::string_view source, const liftcore::legacy_extract::Progress& progress);
Reply extract_update_with(std::string_view source, const liftcore::legacy_extract::Progress& progress,
                          const liftcore::legacy_extract::LegacyHooks& hooks,
                          const liftcore::legacy_extract::ExpectedDigests& expected);

// {"path", "native"}: the installed helper and whether it is the ARM-native build.
Reply extract_date_package(std::string_view source, bool native_required);
Reply extract_date_package_with(std::string_view source, bool native_required,
                                const liftcore::dates::HelperDigests& digests);

}  // namespace liftdesk
