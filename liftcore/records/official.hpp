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
  // Addresses the desktop program opens (all https).
  struct Links {
    std::string update;          // the program's home page, where new versions appear
    std::string official;        // the vendor's current Authorizer download page
    std::string legacy;          // the official VOCALOID5 5.3.1 Mac updater ZIP
    std::string windows_legacy;  // the official VOCALOID5 5.3.1 Windows updater ZIP
    std::string v6;              // the official VOCALOID6 6.13.4 Mac updater ZIP
    std::string v7;              // the VOCALOID7 trial page
  } links;
};

const Values& values();

}  // namespace liftcore::official
