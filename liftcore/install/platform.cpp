/*
 * Maps a system name to one of three constant JSON profiles and asks the system nothing.
 * installation_profile picks the builder, which returns a fresh object, so a caller may change its
 * copy freely. "platform", "registration_backend" and the two availability flags are in all three
 * profiles; other keys depend on the platform, so a reader must look at these first.
 */
#include "liftcore/install/platform.hpp"

#include <algorithm>

namespace liftcore::platform {

namespace {

using json_util::Value;

// The sizes are compared first because this form of std::equal reads as many characters from the
// second text as the first one has. "WINDOWS" matches, "Windows 11" does not. Letters are folded
// by hand, so the locale has no influence.
bool is_windows(const std::string& name) {
  constexpr std::string_view WINDOWS = "windows";
  return name.size() == WINDOWS.size() &&
         std::equal(name.begin(), name.end(), WINDOWS.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

Value macos_profile() {
  Value profile = Value::object();
  profile["platform"] = "macos";
  profile["registration_backend"] = "macos-plist";
  profile["installation_available"] = true;
  profile["cleanup_available"] = true;
  profile["package_formats"] = Value::array({"zip", "pkg", "dmg"});
  profile["standalone_date_helper"] = true;
  return profile;
}

// The registry layout of VOCALOID5 component registrations on Windows.
Value windows_profile() {
  Value profile = Value::object();
  profile["platform"] = "windows";
  profile["registration_backend"] = "windows-registry";
  profile["hive"] = "HKEY_LOCAL_MACHINE";
  profile["view"] = "Registry64";
  // The doubled backslashes are C++ escapes; the value holds single ones. The path is relative to
  // "hive" and carries no leading separator.
  profile["component_root"] = "SOFTWARE\\VOCALOID5\\Voice\\Components";
  profile["path_semantics"] = "parent_directory_plus_component_id";
  profile["string_fields"] = Value::array({"BankName", "Date", "DRP", "Key", "Name", "Path"});
  profile["version_subkey"] = "Version";
  profile["version_dword_fields"] = Value::array({"Major", "Minor", "Revision"});
  profile["package_formats"] = Value::array({"folder", "exe", "zip"});
  profile["installation_available"] = true;
  profile["cleanup_available"] = true;
  profile["authorizer_launcher_available"] = true;
  profile["date_generation"] = "built-in-date-codec";
  profile["standalone_date_helper"] = false;
  return profile;
}

// Repeats the name as it was given and leaves out "package_formats" and "standalone_date_helper",
// which the other two profiles carry.
Value unsupported_profile(const std::string& system_name) {
  Value profile = Value::object();
  profile["platform"] = system_name;
  profile["registration_backend"] = "unsupported";
  profile["installation_available"] = false;
  profile["cleanup_available"] = false;
  return profile;
}

}  // namespace

// Case matters for the first test alone: "darwin" ends in the unsupported profile.
InstallationProfile installation_profile(const std::string& system_name) {
  if (system_name == "Darwin") return macos_profile();
  if (is_windows(system_name)) return windows_profile();
  return unsupported_profile(system_name);
}

}  // namespace liftcore::platform
