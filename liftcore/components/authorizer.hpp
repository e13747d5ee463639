// The official VOCALOID Authorizer applications: reading an application's
// version, verifying its code signature against the vendor's designated
// requirement with `codesign`, and finding every Authorizer below the
// application folders, ranked for one of the two activation modes.
//
// Nothing here changes the file system: the walk reads folders and property
// lists and runs `codesign`. No shared state besides the version pattern,
// compiled once on first use; scans may run on several threads at once.
// A scan blocks while it runs its signature checks (up to 30 s each).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcore::authorizer {

inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.yamaha.VOCALOID-Authorizer";
inline constexpr std::string_view POLICY =
    "Offline preferred; V6/V7 candidates are not blanket V2 compatibility guarantees. "
    "Legacy online: 5.0.0 <= version < 5.4.0.";
inline constexpr std::string_view OFFLINE_EVIDENCE =
    "User reports Prima offline activation successful with local V6 on 2026-10-09; other banks unverified";
inline constexpr auto SIGNATURE_TIMEOUT = std::chrono::seconds(30);
// The activation modes a scan ranks for, in the order the command line lists them.
inline constexpr std::array<std::string_view, 2> ACTIVATION_MODES = {"offline", "legacy-online"};

// Outcome of one signature verification.
struct SignatureCheck {
  bool valid = false;  // codesign accepted the application
  std::string detail;  // codesign's trimmed standard error, or why it gave none
};

// One Authorizer application found. Members in their JSON order.
struct AuthorizerRecord {
  std::string path;  // as reached, not resolved through links
  std::optional<std::string> version;
  std::optional<std::string> build;
  bool signature_valid = false;
  std::optional<std::string> signature_error;
  bool activation_eligible = false;
  bool offline_eligible = false;
};

// The result of one scan. Members in their JSON order.
struct AuthorizerScan {
  std::string state;
  std::string mode;
  std::optional<std::string> selected;
  std::vector<AuthorizerRecord> authorizers;  // ascending byte order of path
  std::vector<std::string> scan_errors;       // in the order met
  std::string policy{POLICY};
  std::string offline_evidence{OFFLINE_EVIDENCE};
  bool system_modified = false;
};

// Any callable that verifies an application; `signature_check` is the real one.
using SignatureChecker = std::function<SignatureCheck(const std::filesystem::path&)>;

using VersionTuple = std::array<std::uint32_t, 3>;

// (major, minor, patch) of "N.N" or "N.N.N" (decimal digits, each part at
// most 4294967295, the patch 0 when absent); nothing for any other text.
std::optional<VersionTuple> version_tuple(std::optional<std::string_view> version);

// The legacy online activation window: 5.0.0 <= version < 5.4.0.
bool eligible_version(std::optional<std::string_view> version);

// The argument codesign takes for "-R": "=" and the designated requirement
// naming the Authorizer's bundle identifier and the given developer team.
std::string requirement_argument(std::string_view team_id);

// Runs codesign --verify --deep --strict against the official requirement
// (the team compiled in). Never fails: every failure is an invalid check.
SignatureCheck signature_check(const std::filesystem::path& app);
// The same with the team and the codesign program given.
SignatureCheck signature_check_with(const std::filesystem::path& app, std::string_view team_id,
                                    const std::filesystem::path& codesign);

// The record of an application folder that carries the Authorizer's bundle
// identifier in Contents/Info.plist; nothing for any other folder, or when
// the property list cannot be read. The checker runs only for Authorizers.
std::optional<AuthorizerRecord> inspect_authorizer(const std::filesystem::path& app,
                                                   const SignatureChecker& check);
// The same from the bytes of the application's Info.plist, already read.
std::optional<AuthorizerRecord> record_from_info(const std::filesystem::path& app, std::string_view info_plist,
                                                 const SignatureChecker& check);

// Walks the search roots (nothing given: "/Applications" and "Applications"
// in the home folder), inspects every application folder once, and ranks
// the eligible Authorizers for the mode "offline" or "legacy-online". Fails
// only with "Unknown activation mode"; unreadable folders are reported in
// scan_errors.
Result<AuthorizerScan> scan_authorizers(const std::optional<std::vector<std::string>>& roots,
                                        const SignatureChecker& check, std::string_view mode);

// The JSON objects of a record and a scan; optional members are null.
json_util::Value to_json(const AuthorizerRecord& record);
json_util::Value to_json(const AuthorizerScan& scan);

// What is installed on this Mac: the scan of the default roots with the real
// signature check, as its JSON object. Fails only with "Unknown activation
// mode". Blocks while the signature checks run.
Result<json_util::Value> scan_report(std::string_view mode);

}  // namespace liftcore::authorizer
