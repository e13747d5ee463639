#include "desktop/liftdesk/scan.hpp"

#include "liftcore/components/windows_v2.hpp"
#include "liftcore/components/windows_voice_refs.hpp"

namespace liftdesk {

namespace authorizer = liftcore::authorizer;
using liftcore::json_util::Value;

liftcore::environment::ProbeOutput probe_callback(const std::vector<std::string>& argv) {
  return liftcore::environment::probe(argv);
}

authorizer::SignatureCheck signature_check_callback(const std::filesystem::path& app) {
  return authorizer::signature_check(app);
}

Reply scan_blocking_with(const ScanSources& sources) {
  Value windows_v2 = liftcore::windows_v2::status_report("not_applicable", {}, std::nullopt);
  Value voice_refs = liftcore::windows_voice_refs::scan_report("not_applicable", {}, {}, std::nullopt);
  Value environment = liftcore::environment::check_environment(std::nullopt, std::nullopt, sources.probe);
  auto offline = authorizer::scan_authorizers(sources.search_roots, sources.signature_check, "offline");
  if (!offline) return std::unexpected(error_text(offline.error()));
  auto legacy = authorizer::scan_authorizers(sources.search_roots, sources.signature_check, "legacy-online");
  if (!legacy) return std::unexpected(error_text(legacy.error()));

  Value report = Value::object();
  report["environment"] = std::move(environment);
  report["windows_v2"] = std::move(windows_v2);
  report["windows_voice_refs"] = std::move(voice_refs);
  report["offline"] = authorizer::to_json(*offline);
  report["legacy"] = authorizer::to_json(*legacy);
  return report;
}

Reply scan_blocking() { return scan_blocking_with(ScanSources{}); }

}  // namespace liftdesk
