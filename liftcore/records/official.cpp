#include "liftcore/records/official.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "liftcore/records/embedded.hpp"

namespace liftcore::official {
namespace {

// Configure validated the file's form; a failure here means a broken build.
Values parse() {
  const auto bytes = embedded::find("official.json");
  if (!bytes) std::abort();
  const nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) std::abort();
  Values v;
  for (const auto& [id, files] : j.at("catalog_payloads").items()) {
    for (const auto& [name, sha] : files.items()) v.catalog_payloads[id][name] = sha.get<std::string>();
  }
  for (const auto& s : j.at("installer_artwork_sha256")) v.installer_artwork_sha256.push_back(s.get<std::string>());
  for (const auto& b : j.at("date2id")) {
    v.date2id.push_back({b.at("sha256").get<std::string>(), b.at("native").get<bool>()});
  }
  v.windows_authorizer_sha256 = j.at("windows_authorizer_sha256").get<std::string>();
  v.mac_updater_zip_sha256 = j.at("mac_updater_zip_sha256").get<std::string>();
  v.mac_updater_helper_sha256 = j.at("mac_updater_helper_sha256").get<std::string>();
  v.signing_team_id = j.at("signing_team_id").get<std::string>();
  v.update_host = j.at("update_host").get<std::string>();
  v.download_url = j.at("download_url").get<std::string>();
  v.social_handle = j.at("social_handle").get<std::string>();
  v.contact_address = j.at("contact_address").get<std::string>();
  const auto& links = j.at("links");
  v.links = {links.at("update").get<std::string>(),  links.at("official").get<std::string>(),
             links.at("legacy").get<std::string>(),  links.at("windows_legacy").get<std::string>(),
             links.at("v6").get<std::string>(),      links.at("v7").get<std::string>()};
  return v;
}

}  // namespace

const Values& values() {
  static const Values v = parse();
  return v;
}

}  // namespace liftcore::official
