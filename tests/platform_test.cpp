#include "liftcore/install/platform.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace liftcore::platform {
namespace {

constexpr const char* MACOS =
    R"j({"platform":"macos","registration_backend":"macos-plist","installation_available":true,"cleanup_available":true,"package_formats":["zip","pkg","dmg"],"standalone_date_helper":true})j";
constexpr const char* WINDOWS =
    R"j({"platform":"windows","registration_backend":"windows-registry","hive":"HKEY_LOCAL_MACHINE","view":"Registry64","component_root":"SOFTWARE\\VOCALOID5\\Voice\\Components","path_semantics":"parent_directory_plus_component_id","string_fields":["BankName","Date","DRP","Key","Name","Path"],"version_subkey":"Version","version_dword_fields":["Major","Minor","Revision"],"package_formats":["folder","exe","zip"],"installation_available":true,"cleanup_available":true,"authorizer_launcher_available":true,"date_generation":"built-in-date-codec","standalone_date_helper":false})j";

std::string unsupported(const std::string& name) {
  return R"({"platform":)" + json_util::Value(name).dump() +
         R"(,"registration_backend":"unsupported","installation_available":false,"cleanup_available":false})";
}

TEST(InstallationProfile, ChosenBySystemName) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Darwin", MACOS},
      {"windows", WINDOWS},
      {"WINDOWS", WINDOWS},
      {"WinDows", WINDOWS},
      {"darwin", unsupported("darwin")},
      {"DARWIN", unsupported("DARWIN")},
      {"Linux", unsupported("Linux")},
      {"windows ", unsupported("windows ")},
      {"win", unsupported("win")},
      {"", unsupported("")},
  };
  for (const auto& [name, expected] : table) {
    EXPECT_EQ(json_util::to_compact(installation_profile(name)), expected) << name;
  }
}

}  // namespace
}  // namespace liftcore::platform
