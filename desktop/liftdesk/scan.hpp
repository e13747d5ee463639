// The machine picture the page shows at start and on each rescan: the
// environment check, the two Windows-only reports (never applicable on a
// Mac) and the Authorizer scans for offline and for legacy online
// activation, as one `ScanReport` object.
//
// A scan blocks for as long as its probes and signature checks run (15 s and
// 30 s limits each): run it on a worker thread, never on the window's. It
// keeps nothing; the caller stores the report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "liftcore/install/environment.hpp"
#include "liftcore/components/authorizer.hpp"
#include "desktop/liftdesk/commands.hpp"

namespace liftdesk {

// Plain forwarders to the core's real probe and signature check, handed to
// the core through its callback parameters.
liftcore::environment::ProbeOutput probe_callback(const std::vector<std::string>& argv);
liftcore::authorizer::SignatureCheck signature_check_callback(const std::filesystem::path& app);

// Where a scan looks and how it checks what it finds.
struct ScanSources {
  std::optional<std::vector<std::string>> search_roots;  // none: the default folders
  liftcore::authorizer::SignatureChecker signature_check = signature_check_callback;
  liftcore::environment::ProbeFn probe = probe_callback;
};

// {"environment", "windows_v2", "windows_voice_refs", "offline", "legacy"}, or
// the display text of the error that stopped the scan.
Reply scan_blocking_with(const ScanSources& sources);
Reply scan_blocking();

}  // namespace liftdesk
