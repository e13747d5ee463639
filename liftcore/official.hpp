// The values the product cannot know by itself (digests of official files,
// the signing team, the update host, the maker's handles), compiled in from
// the official-values file chosen at configure time. Never read at run time
// from anywhere else: the privileged process relies on them.
// Immutable after first use; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace liftcore::official {

struct DateHelperBuild {
  std::string sha256;
  bool native = false;  // false: the build that needs the Intel runtime
};

struct Values {
  // component identifier -> voice file name -> SHA-256
  std::map<std::string, std::map<std::string, std::string>> catalog_payloads;
  std::vector<std::string> installer_artwork_sha256;
  std::vector<DateHelperBuild> date2id;
  std::string windows_authorizer_sha256;
  std::string mac_updater_zip_sha256;
  // The date helper inside that updater: one of the `date2id` digests.
  std::string mac_updater_helper_sha256;
  std::string signing_team_id;
  std::string update_host;
  std::string download_url;
  std::string social_handle;
  std::string contact_address;
};

const Values& values();

}  // namespace liftcore::official
