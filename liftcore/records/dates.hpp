// Install dates and the component records of a VOCALOID5 registration
// property list: finding the records, reading date tokens, the date-only
// record that survives an uninstall, checking and running Yamaha's `date2id`
// helper, and planning which date each newly registered component gets.
//
// Nothing here writes a registration; a plan is computed in memory. No state
// besides constants; every function may run on any thread.
// `encode_install_date` blocks for up to 10 seconds while the helper runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"

namespace liftcore::dates {

// ---- The date2id helper ------------------------------------------------------

// The SHA-256 digests of the official helper builds this program runs.
struct HelperDigests {
  std::vector<std::string> accepted;  // every accepted build
  std::vector<std::string> native;    // those that run without the Intel runtime
};

// The official digests compiled in; never taken from the environment or a
// file at run time (the privileged process runs the helper as root).
const HelperDigests& official_helper_digests();

// Files larger than this are refused without being read.
inline constexpr std::uintmax_t MAX_HELPER_BYTES = 1048576;
// The refusal of a file that cannot be an official helper at all: not a
// regular file of at most MAX_HELPER_BYTES.
inline constexpr std::string_view INVALID_HELPER = "Invalid official date helper";

// Checks a helper file (the path itself must not be a link) and gives its
// digest: INVALID_HELPER, "Unsupported official date helper",
// or the Io error of opening or reading it.
Result<std::string> validate_helper(const std::filesystem::path& path);
Result<std::string> validate_helper_with(const std::filesystem::path& path, const HelperDigests& digests);

// True when the digest is one of the native builds (all 64 characters).
bool is_native_helper(std::string_view digest);
bool is_native_helper_with(std::string_view digest, const HelperDigests& digests);

// The date token the helper prints for the date (year 2000 to 2099). The
// helper path may start with "~" and may be a link; the file it resolves to
// is opened once, checked, and run from a private copy of exactly the bytes
// that were checked, so it cannot be swapped in between.
// Today's calendar date in the local time zone.
std::chrono::year_month_day local_today();

Result<std::string> encode_install_date(std::chrono::year_month_day date, const std::filesystem::path& helper);
Result<std::string> encode_install_date_with(std::chrono::year_month_day date, const std::filesystem::path& helper,
                                             const HelperDigests& digests);
// The same with the private copy made in `run_folder` instead of the
// temporary folder: where a process with more rights than its caller runs
// the helper, a folder that only it can write, so that no one can swap the
// copy's folder between the check and the run.
Result<std::string> encode_install_date_in(std::chrono::year_month_day date, const std::filesystem::path& helper,
                                           const HelperDigests& digests, const std::filesystem::path& run_folder);

// ---- Tokens ----------------------------------------------------------------

// The one pattern of date tokens and component identifiers,
// "^[A-Z0-9]{16}$": exactly 16 ASCII capital letters or digits.
struct TokenPattern {
  bool matches(std::string_view text) const;
};
inline constexpr TokenPattern TOKEN{};

// ---- Registration records ---------------------------------------------------

inline constexpr std::string_view ROOT_NOT_DICTIONARY = "plist root must be a dictionary";

// A registration holds the editor's settings and one record per installed
// component (a date token, a version, four names and a key: under a
// kilobyte as XML), so a real one is kilobytes; even ten thousand
// components, far more than were ever sold, stay below this bound.
inline constexpr std::size_t MAX_REGISTRATION_BYTES = std::size_t{16} << 20;
// The installer's ownership receipt ("owned.plist" in its state root) keeps,
// for each component it installed, a name and a copy of the record it wrote
// into the registration: never more than the registration holds, so the
// same bound.
inline constexpr std::size_t MAX_OWNED_RECEIPT_BYTES = MAX_REGISTRATION_BYTES;

// A registration property list, read through plist_util::read_file and
// refused unread with plist_util::TOO_LARGE when it holds more than
// MAX_REGISTRATION_BYTES.
Result<plist_util::Value> read_registration(const std::filesystem::path& path);

// The "Voice"/"Components" dictionary of a registration root, read-only; an
// empty dictionary when either level is absent. Fails with "plist root must be
// a dictionary", "Voice must be a dictionary" or "Voice/Components must be a
// dictionary". The pointer lives as long as the root is not changed.
Result<const plist_util::Dictionary*> components(const plist_util::Value& root);
// The same dictionary for changing it, either level created empty where
// absent. Fails with "plist root must be a dictionary", "Voice must be a
// dictionary" or "Components must be a dictionary".
Result<plist_util::Dictionary*> components_for_writing(plist_util::Value& root);
// The same dictionary when the root and both levels are dictionaries;
// otherwise null (a rollback that finds no records refuses on its own terms).
plist_util::Dictionary* existing_components(plist_util::Value& root);

// The record's date token; nothing when it has no "Date" or an empty one.
// Fails with "<label>: component must be a dictionary" or "<label>: malformed
// Date; manual review required".
Result<std::optional<std::string>> entry_token(const plist_util::Value& record, std::string_view label);

// True for a dictionary whose only key is "Date" holding a valid token: what
// an uninstall leaves behind. Never fails.
bool date_only_record(const plist_util::Value& value);

// ---- Date plan ---------------------------------------------------------------

// Turns a calendar date into a date token; called at most once per plan.
using DateEncoder = std::function<Result<std::string>(std::chrono::year_month_day)>;

// The JSON report of one plan, keys in their fixed order.
using DatePlan = json_util::Value;

struct PlannedDates {
  plist_util::Value root;  // the destination with the new dates set
  DatePlan report;
};

// Plans the date of each component: the destination's token, else the
// source's, else one freshly encoded token for the plan's date (today in the
// local time zone when none is given). Writes nothing.
Result<PlannedDates> plan_dates(const plist_util::Value& destination, const plist_util::Value& source,
                                const std::vector<std::string>& component_ids, const DateEncoder& encoder,
                                std::optional<std::chrono::year_month_day> date = std::nullopt);

// ---- Undoing a preview -------------------------------------------------------

// True for an object whose "scope" is exactly the text and whose
// "schema_version" is the integer 1 (1.0 does not count).
bool is_receipt_of(const json_util::Value& receipt, std::string_view scope);

// The property list with the dates of a date plan's receipt undone, as a new
// value. Refuses ("Date changed since preview; rollback refused") before
// changing anything when a current "Date" is not what the receipt says the
// plan wrote; "Invalid date preview receipt" for anything but such a receipt.
Result<plist_util::Value> rollback_preview(const plist_util::Value& plist, const json_util::Value& receipt);

}  // namespace liftcore::dates
