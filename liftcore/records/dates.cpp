#include "liftcore/records/dates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <system_error>

#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/records/vvd.hpp"

namespace liftcore::dates {
namespace {

namespace fs = std::filesystem;

constexpr auto HELPER_TIMEOUT = std::chrono::seconds(10);
// An official helper prints one token; anything much longer is not one.
constexpr std::size_t HELPER_OUTPUT_LIMIT = 65536;

struct CheckedHelper {
  std::string bytes;   // the whole file, as read once from one descriptor
  std::string digest;  // SHA-256 of exactly these bytes
};

// Opens the file once without following a link and without blocking (a FIFO
// must not hang the caller), checks that it is a regular file of at most
// 1 MiB, and reads it from that descriptor; checks and copy then refer to
// the same bytes, whatever happens to the path meanwhile.
Result<CheckedHelper> read_helper(const fs::path& path, const HelperDigests& digests) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // A link, a missing file or a path through a non-folder is no helper file.
    if (error == ELOOP || error == ENOENT || error == ENOTDIR) return fail_message(std::string(INVALID_HELPER));
    return fail(Error::io(error));
  }
  util::UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_io());
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > MAX_HELPER_BYTES) {
    return fail_message(std::string(INVALID_HELPER));
  }
  CheckedHelper helper;
  std::string chunk(MAX_HELPER_BYTES, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_io());
    }
    if (n == 0) break;
    helper.bytes.append(chunk.data(), static_cast<std::size_t>(n));
    // Grown since it was looked at: no longer the file that was checked.
    if (helper.bytes.size() > MAX_HELPER_BYTES) return fail_message(std::string(INVALID_HELPER));
  }
  helper.digest = util::sha256_hex(helper.bytes);
  for (const std::string& accepted : digests.accepted) {
    if (accepted == helper.digest) return helper;
  }
  return fail_message("Unsupported official date helper");
}

// A folder only this process writes, holding the checked bytes as an
// executable; removed with everything in it when the run is over.
class PrivateCopy {
 public:
  static Result<PrivateCopy> create(const std::string& bytes, const fs::path& parent) {
    std::string pattern = (parent / "banklift-date2id-XXXXXX").string();
    // mkdtemp creates the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::last_io());
    PrivateCopy copy(pattern);
    const fs::path program = copy.folder_ / "date2id";
    const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return fail(Error::last_io());
    util::UniqueFd owner(fd);
    if (auto written = util::write_all(fd, bytes); !written) return fail(written.error());
    copy.program_ = program;
    return copy;
  }

  PrivateCopy(PrivateCopy&& other) noexcept : folder_(std::move(other.folder_)), program_(std::move(other.program_)) {
    other.folder_.clear();
  }
  PrivateCopy& operator=(PrivateCopy&&) = delete;
  ~PrivateCopy() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  const fs::path& program() const { return program_; }

 private:
  explicit PrivateCopy(fs::path folder) : folder_(std::move(folder)) {}
  fs::path folder_;
  fs::path program_;
};

// "00004000" and the date as %y%m%d.
std::string helper_argument(std::chrono::year_month_day date) {
  const int year = static_cast<int>(date.year()) % 100;
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day = static_cast<unsigned>(date.day());
  std::array<char, 16> digits{};
  std::snprintf(digits.data(), digits.size(), "%02d%02u%02u", year, month % 100, day % 100);
  return "00004000" + std::string(digits.data());
}

Result<fs::path> canonical_helper_path(const fs::path& helper) {
  auto expanded = util::expanduser(helper);
  if (!expanded) return fail(expanded.error());
  if (util::has_nul(*expanded)) return fail(Error::io(EINVAL));
  char resolved[PATH_MAX];
  if (::realpath(expanded->c_str(), resolved) == nullptr) return fail(Error::last_io());
  return fs::path(resolved);
}

using plist_util::Dictionary;
using plist_util::Value;

std::string iso_date(std::chrono::year_month_day date) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text.data();
}

// One component whose date the plan sets.
struct Change {
  std::string component_id;
  bool component_existed = false;
  bool date_existed = false;
  json_util::Value before;  // null when there was no "Date"
  std::string after;
};

struct Resolution {
  std::string component_id;
  const char* action;
  std::string date;
};

const Dictionary& empty_dictionary() {
  static const Dictionary empty;
  return empty;
}

// The token of an entry that may be missing: a missing one is an empty record.
Result<std::optional<std::string>> token_or_empty(const Value* record, std::string_view label) {
  static const Value NO_RECORD{Dictionary{}};
  return entry_token(record != nullptr ? *record : NO_RECORD, label);
}

Result<std::optional<std::string>> token_of(const Dictionary& records, const std::string& id, std::string_view side) {
  return token_or_empty(records.find(id), std::string(side) + "/" + id);
}

Value with_dates(const Value& destination, const std::vector<Change>& changes) {
  Value root = destination;
  if (changes.empty()) return root;
  // The root is a dictionary and "Voice"/"Components" are dictionaries or
  // absent: `components` has checked both, so this cannot fail.
  Dictionary* records = *components_for_writing(root);
  for (const Change& change : changes) {
    Dictionary* record = *plist_util::setdefault_dict(*records, change.component_id);
    record->set("Date", Value(change.after));
  }
  return root;
}

DatePlan report(const Value& destination, std::chrono::year_month_day date, const std::vector<Change>& changes,
                const std::vector<Resolution>& resolutions) {
  const Dictionary& root = *destination.dict();
  const Value* voice = root.find("Voice");
  DatePlan plan = DatePlan::object();
  plan["schema_version"] = 1;
  plan["scope"] = "date-only-preview";
  plan["system_modified"] = false;
  plan["executable_install_plan"] = false;
  plan["local_calendar_date"] = iso_date(date);
  plan["policy"] = "destination nonempty > source nonempty > current local date";
  plan["voice_existed"] = voice != nullptr;
  plan["components_existed"] = voice != nullptr && voice->dict() != nullptr && voice->dict()->contains("Components");
  plan["changes"] = DatePlan::array();
  for (const Change& change : changes) {
    DatePlan item = DatePlan::object();
    item["component_id"] = change.component_id;
    item["component_existed"] = change.component_existed;
    item["date_existed"] = change.date_existed;
    item["before"] = change.before;
    item["after"] = change.after;
    plan["changes"].push_back(std::move(item));
  }
  plan["resolutions"] = DatePlan::array();
  for (const Resolution& resolution : resolutions) {
    DatePlan item = DatePlan::object();
    item["component_id"] = resolution.component_id;
    item["action"] = resolution.action;
    item["date"] = resolution.date;
    plan["resolutions"].push_back(std::move(item));
  }
  plan["warning"] = "New preview components contain only Date, not a complete registration";
  return plan;
}

}  // namespace

std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

bool TokenPattern::matches(std::string_view text) const { return vvd::is_component_id(text); }

const HelperDigests& official_helper_digests() {
  static const HelperDigests digests = [] {
    HelperDigests d;
    for (const auto& build : official::values().date2id) {
      d.accepted.push_back(build.sha256);
      if (build.native) d.native.push_back(build.sha256);
    }
    return d;
  }();
  return digests;
}

Result<std::string> validate_helper_with(const fs::path& path, const HelperDigests& digests) {
  auto helper = read_helper(path, digests);
  if (!helper) return fail(helper.error());
  return std::move(helper->digest);
}

Result<std::string> validate_helper(const fs::path& path) {
  return validate_helper_with(path, official_helper_digests());
}

bool is_native_helper_with(std::string_view digest, const HelperDigests& digests) {
  for (const std::string& native : digests.native) {
    if (native == digest) return true;
  }
  return false;
}

bool is_native_helper(std::string_view digest) { return is_native_helper_with(digest, official_helper_digests()); }

Result<std::string> encode_install_date_with(std::chrono::year_month_day date, const fs::path& helper,
                                             const HelperDigests& digests) {
  std::error_code ec;
  fs::path temporary = fs::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  return encode_install_date_in(date, helper, digests, temporary);
}

Result<std::string> encode_install_date_in(std::chrono::year_month_day date, const fs::path& helper,
                                           const HelperDigests& digests, const fs::path& run_folder) {
  const int year = static_cast<int>(date.year());
  if (year < 2000 || year > 2099) return fail_message("Installation date must be within 2000..2099");
  auto canonical = canonical_helper_path(helper);
  if (!canonical) return fail(canonical.error());
  auto checked = read_helper(*canonical, digests);
  if (!checked) return fail(checked.error());
  // A script cannot run from a close-on-exec descriptor, so the checked bytes
  // run from a private copy instead of the path that was checked.
  auto copy = PrivateCopy::create(checked->bytes, run_folder);
  if (!copy) return fail(copy.error());

  util::Command command;
  command.program = copy->program();
  command.args = {helper_argument(date)};
  command.stdout_limit = HELPER_OUTPUT_LIMIT;
  command.stderr_limit = HELPER_OUTPUT_LIMIT;
  auto outcome = util::run_with_timeout(command, HELPER_TIMEOUT);
  if (!outcome) return fail(outcome.error());
  if (std::holds_alternative<util::TimedOut>(*outcome)) return fail_message("date2id timed out");
  const auto& finished = std::get<util::Finished>(*outcome);
  const std::string token = util::trim_white_space(util::lossy_utf8(finished.stdout_bytes));
  const bool exited_zero = WIFEXITED(finished.wait_status) && WEXITSTATUS(finished.wait_status) == 0;
  if (!exited_zero || finished.output_truncated || !TOKEN.matches(token)) {
    return fail_message("date2id failed or returned invalid date token");
  }
  return token;
}

Result<std::string> encode_install_date(std::chrono::year_month_day date, const fs::path& helper) {
  return encode_install_date_with(date, helper, official_helper_digests());
}

Result<Value> read_registration(const fs::path& path) {
  return plist_util::read_file(path, MAX_REGISTRATION_BYTES, plist_util::TOO_LARGE);
}

Result<const Dictionary*> components(const Value& root) {
  const Dictionary* top = root.dict();
  if (top == nullptr) return fail_message(std::string(ROOT_NOT_DICTIONARY));
  const Value* voice = top->find("Voice");
  if (voice == nullptr) return &empty_dictionary();
  if (voice->dict() == nullptr) return fail_message("Voice must be a dictionary");
  const Value* records = voice->dict()->find("Components");
  if (records == nullptr) return &empty_dictionary();
  if (records->dict() == nullptr) return fail_message("Voice/Components must be a dictionary");
  return records->dict();
}

Result<Dictionary*> components_for_writing(Value& root) {
  Dictionary* top = root.dict();
  if (top == nullptr) return fail_message(std::string(ROOT_NOT_DICTIONARY));
  auto voice = plist_util::setdefault_dict(*top, "Voice");
  if (!voice) return fail(voice.error());
  return plist_util::setdefault_dict(**voice, "Components");
}

Dictionary* existing_components(Value& root) {
  Dictionary* top = root.dict();
  Value* voice = top != nullptr ? top->find("Voice") : nullptr;
  Value* records = voice != nullptr && voice->dict() != nullptr ? voice->dict()->find("Components") : nullptr;
  return records != nullptr ? records->dict() : nullptr;
}

Result<std::optional<std::string>> entry_token(const Value& record, std::string_view label) {
  const Dictionary* fields = record.dict();
  if (fields == nullptr) return fail_message(std::string(label) + ": component must be a dictionary");
  const Value* date = fields->find("Date");
  if (date == nullptr) return std::optional<std::string>();
  const std::string* text = date->string();
  if (text != nullptr && text->empty()) return std::optional<std::string>();
  if (text != nullptr && TOKEN.matches(*text)) return std::optional<std::string>(*text);
  return fail_message(std::string(label) + ": malformed Date; manual review required");
}

bool date_only_record(const Value& value) {
  const Dictionary* fields = value.dict();
  if (fields == nullptr || fields->size() != 1) return false;
  const Value* date = fields->find("Date");
  return date != nullptr && date->string() != nullptr && TOKEN.matches(*date->string());
}

Result<PlannedDates> plan_dates(const Value& destination, const Value& source,
                                const std::vector<std::string>& component_ids, const DateEncoder& encoder,
                                std::optional<std::chrono::year_month_day> date) {
  const std::chrono::year_month_day plan_date = date.value_or(local_today());
  auto destination_records = components(destination);
  if (!destination_records) return fail(destination_records.error());
  auto source_records = components(source);
  if (!source_records) return fail(source_records.error());
  const std::set<std::string> distinct(component_ids.begin(), component_ids.end());
  if (component_ids.empty() || distinct.size() != component_ids.size()) {
    return fail_message("Missing or duplicate component IDs");
  }

  std::vector<Change> changes;
  std::vector<Resolution> resolutions;
  std::optional<std::string> filled;  // the one token of this plan's fills
  for (const std::string& id : component_ids) {
    if (!TOKEN.matches(id)) return fail_message("Invalid component ID");
    auto kept = token_of(**destination_records, id, "destination");
    if (!kept) return fail(kept.error());
    if (*kept) {
      resolutions.push_back({id, "preserve-destination", **kept});
      continue;
    }
    auto inherited = token_of(**source_records, id, "source");
    if (!inherited) return fail(inherited.error());
    std::string token;
    if (*inherited) {
      token = **inherited;
      resolutions.push_back({id, "inherit-source", token});
    } else {
      if (!filled) {
        auto encoded = encoder(plan_date);
        if (!encoded) return fail(encoded.error());
        if (!TOKEN.matches(*encoded)) return fail_message("Invalid encoded date");
        filled = std::move(*encoded);
      }
      token = *filled;
      resolutions.push_back({id, "fill-current-date", token});
    }
    Change change;
    change.component_id = id;
    change.after = token;
    if (const Value* record = (*destination_records)->find(id)) {
      change.component_existed = true;
      if (const Value* old = record->dict()->find("Date")) {
        change.date_existed = true;
        change.before = plist_util::plist_to_json(*old);
      }
    }
    changes.push_back(std::move(change));
  }
  Value root = with_dates(destination, changes);
  DatePlan plan = report(destination, plan_date, changes, resolutions);
  return PlannedDates{std::move(root), std::move(plan)};
}

// ---- Undoing a preview -------------------------------------------------------

namespace {

constexpr std::string_view DATE_ROLLBACK_REFUSED = "Date changed since preview; rollback refused";

// A member that is missing or not a boolean counts as false.
bool receipt_flag(const json_util::Value& object, std::string_view name) {
  const json_util::Value* value = json_util::find_member(object, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string receipt_id(const json_util::Value& change) {
  const json_util::Value* id = json_util::find_member(change, "component_id");
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

const json_util::Value& receipt_list(const json_util::Value& receipt, std::string_view name) {
  static const json_util::Value NONE = json_util::Value::array();
  const json_util::Value* list = json_util::find_member(receipt, name);
  return list != nullptr && list->is_array() ? *list : NONE;
}

// Removes the member when it holds an empty dictionary.
void remove_if_empty(Dictionary& parent, std::string_view key) {
  const Value* child = parent.find(key);
  if (child != nullptr && child->dict() != nullptr && child->dict()->empty()) parent.remove(key);
}

}  // namespace

bool is_receipt_of(const json_util::Value& receipt, std::string_view scope) {
  const json_util::Value* named = json_util::find_member(receipt, "scope");
  const json_util::Value* version = json_util::find_member(receipt, "schema_version");
  if (named == nullptr || !named->is_string() || named->get_ref<const std::string&>() != scope) return false;
  if (version == nullptr) return false;
  if (version->is_number_unsigned()) return version->get<std::uint64_t>() == 1;
  return version->is_number_integer() && version->get<std::int64_t>() == 1;
}

Result<Value> rollback_preview(const Value& plist, const json_util::Value& receipt) {
  if (!is_receipt_of(receipt, "date-only-preview")) return fail_message("Invalid date preview receipt");
  auto current = components(plist);
  if (!current) return fail(current.error());
  const json_util::Value& changes = receipt_list(receipt, "changes");

  // Every change is checked before anything is undone.
  for (const json_util::Value& change : changes) {
    auto token = token_or_empty((*current)->find(receipt_id(change)), "rollback");
    if (!token) return fail(token.error());
    const json_util::Value* after = json_util::find_member(change, "after");
    const bool wrote = after != nullptr && after->is_string();
    if (wrote ? (!*token || **token != after->get_ref<const std::string&>()) : token->has_value()) {
      return fail_message(std::string(DATE_ROLLBACK_REFUSED));
    }
  }

  Value copy = plist;
  Dictionary& root = *copy.dict();
  for (const json_util::Value& change : changes) {
    Dictionary* record_set = existing_components(copy);
    const std::string id = receipt_id(change);
    Value* record = record_set != nullptr ? record_set->find(id) : nullptr;
    if (record == nullptr || record->dict() == nullptr) return fail_message(std::string(DATE_ROLLBACK_REFUSED));
    Dictionary& fields = *record->dict();
    if (receipt_flag(change, "date_existed")) {
      const json_util::Value* before = json_util::find_member(change, "before");
      fields.set("Date", plist_util::json_to_plist(before != nullptr ? *before : json_util::Value()));
    } else {
      fields.remove("Date");
    }
    const json_util::Value* existed = json_util::find_member(change, "component_existed");
    const bool keep_empty = existed != nullptr && existed->is_boolean() && existed->get<bool>();
    if (fields.empty() && !keep_empty) record_set->remove(id);
  }

  if (!changes.empty()) {
    Value* voice = root.find("Voice");
    if (!receipt_flag(receipt, "components_existed") && voice != nullptr && voice->dict() != nullptr) {
      remove_if_empty(*voice->dict(), "Components");
    }
    if (!receipt_flag(receipt, "voice_existed")) remove_if_empty(root, "Voice");
  }
  return copy;
}

}  // namespace liftcore::dates
