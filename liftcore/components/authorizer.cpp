/*
 * Finds Authorizer applications below a set of root folders, has the signature of each checked and
 * picks the best one for an activation mode. scan_authorizers validates the mode, walks each root
 * that exists with search_apps and collects a record per match from inspect_authorizer, which
 * hands the property list to record_from_info. rank_candidates then orders pointers into the
 * record list and decide_state names the outcome; both must run before the records are sorted by
 * path. The signature check is passed in as a callable, so walk and ranking do not depend on
 * codesign. All roots of one scan share the set of resolved paths and the error list.
 */
#include "liftcore/components/authorizer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "build_config.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/regex.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/official.hpp"

namespace liftcore::authorizer {
namespace {

namespace fs = std::filesystem;

// Both names are taken by position, so reordering ACTIVATION_MODES in the header would swap the
// meaning of the two modes here.
constexpr std::string_view OFFLINE = ACTIVATION_MODES[0];
constexpr std::string_view LEGACY_ONLINE = ACTIVATION_MODES[1];
// Compared as exact text in rank_candidates, where it puts 5.3.1 ahead even of a newer eligible
// version such as 5.3.2.
constexpr std::string_view PREFERRED_LEGACY_VERSION = "5.3.1";
// An application's Info.plist is a few kilobytes, so a file of more than a
// hundred times that is not one: the bundle is one without a readable
// Info.plist. The bound is also what each bundle may cost the scan: a record
// keeps the plist's version texts and the report prints them, so every
// bundle carrying the Authorizer's identifier holds up to about twice this
// much until the scan ends.
constexpr std::size_t MAX_INFO_PLIST_BYTES = std::size_t{1} << 20;
// codesign prints a line per damaged file; keep a generous amount of it.
constexpr std::size_t MAX_CODESIGN_OUTPUT = std::size_t{16} << 20;

const regex::Pattern& version_pattern() {
  static const regex::Pattern pattern(R"(^\d+\.\d+(?:\.\d+)?$)");
  return pattern;
}

// Reads Info.plist once from one descriptor: a link, a FIFO or anything but a
// regular file of sane size gives nothing (never a hang).
std::optional<std::string> read_info_plist(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. O_NOFOLLOW refuses a link only
  // in the last component; links in the folders above are still followed.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The descriptor is examined, not the path, so type and size belong to the very file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > MAX_INFO_PLIST_BYTES) {
    return std::nullopt;
  }
  // Asking for one byte more than the limit shows a file that grew after the fstat: 1,048,577
  // bytes come back and it is refused instead of being parsed cut short.
  auto bytes = util::read_rest(fd.get(), MAX_INFO_PLIST_BYTES + 1);
  if (!bytes || bytes->size() > MAX_INFO_PLIST_BYTES) return std::nullopt;
  return std::move(*bytes);
}

// A missing key and a value that is not a string give the same nothing. The text is copied out, so
// it outlives the dictionary.
std::optional<std::string> string_member(const plist_util::Dictionary& dict, std::string_view key) {
  const plist_util::Value* value = dict.find(key);
  if (value == nullptr || value->string() == nullptr) return std::nullopt;
  return *value->string();
}

// Any minor and patch will do: "6.0" and "7.12.3" pass, while an absent or malformed version has
// no tuple and gives false.
bool offline_version(const std::optional<std::string>& version) {
  const auto tuple = version_tuple(version);
  return tuple && ((*tuple)[0] == 6 || (*tuple)[0] == 7);
}

// The entry names of a folder in ascending byte order ("." and ".." left out).
Result<std::vector<std::string>> list_names(const fs::path& folder) {
  // The folder is read whole and closed before the caller descends, so a deep walk holds no chain
  // of open directory streams.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(Error::last_io());
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the order of visits, and so of scan errors,
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Lower-casing makes "Tool.APP" count as an application too, and the lossy conversion lets a name
// with invalid bytes be tested as well.
bool ends_with_app(const std::string& name) {
  return util::unicode_lower(util::lossy_utf8(name)).ends_with(".app");
}

// The walk below one folder: application folders are inspected (each
// resolved path once per scan) and never entered, other folders are walked
// depth first in name order, links are never followed. The pending folders
// are kept on an explicit stack, so a deep tree costs memory, not the
// thread's call stack.
void search_apps(const fs::path& folder, const SignatureChecker& check, std::set<std::string>& seen,
                 std::vector<AuthorizerRecord>& records, std::vector<std::string>& scan_errors) {
  struct Pending {
    fs::path folder;
    std::vector<std::string> names;
    // Index of the name to visit next, which is how a folder resumes after one of its subfolders
    // has been walked.
    std::size_t next = 0;
  };
  std::vector<Pending> stack;
  // A folder that cannot be listed is noted and not pushed, so the walk goes on with its siblings.
  auto enter = [&](const fs::path& path) {
    auto names = list_names(path);
    if (!names) {
      scan_errors.push_back(util::path_string(path) + ": " + names.error().text());
      return;
    }
    stack.push_back(Pending{path, std::move(*names), 0});
  };

  // The root takes the same way in as any subfolder, so an unreadable root becomes a scan error.
  // Its own name is not tested for ".app".
  enter(folder);
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before a subfolder can be pushed; otherwise the folder would visit the
    // same name again when it is back on top.
    const std::string& name = top.names[top.next++];
    const fs::path entry = top.folder / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
    // An entry that vanished after the listing, or that is no folder, is passed over without a
    // scan error.
    if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!ends_with_app(name)) {
      enter(entry);  // may invalidate `top`; nothing below uses it
      continue;
    }
    // Roots may overlap: with "/Applications" and "/Applications/Utilities" the second walk meets
    // the same applications again. Inserting before the inspection keeps the slow signature check
    // from running twice for them.
    if (!seen.insert(util::path_string(util::resolve_lenient(entry))).second) continue;
    if (auto record = inspect_authorizer(entry, check)) records.push_back(std::move(*record));
  }
}

// The result points into `records`, so that vector must not be sorted, grown or moved from while
// the pointers are in use.
std::vector<const AuthorizerRecord*> rank_candidates(const std::vector<AuthorizerRecord>& records,
                                                     std::string_view mode) {
  std::vector<const AuthorizerRecord*> candidates;
  if (mode == OFFLINE) {
    for (const auto& record : records) {
      if (record.offline_eligible) candidates.push_back(&record);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
      // Newest version first. Eligible records have a version that parses, so two real tuples are
      // compared, and equal versions keep the order of the walk.
      return version_tuple(a->version) > version_tuple(b->version);
    });
    return candidates;
  }
  for (const auto& record : records) {
    if (record.activation_eligible) candidates.push_back(&record);
  }
  auto key = [](const AuthorizerRecord* r) {
    // The preferred version outweighs a newer one, then the version decides, then the path. Of
    // 5.2.0, 5.3.2 and 5.3.1 the order becomes 5.3.1, 5.3.2, 5.2.0; two copies of one version put
    // the greater path first.
    return std::make_tuple(r->version == PREFERRED_LEGACY_VERSION, version_tuple(r->version), std::cref(r->path));
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const auto* a, const auto* b) { return key(a) > key(b); });
  return candidates;
}

// A candidate settles the state even when some folder could not be read. Errors matter only when
// nothing was found, because an unread folder might hold the missing application.
std::string decide_state(std::string_view mode, bool candidate, bool scan_error) {
  if (candidate) return mode == OFFLINE ? "offline-candidate-found" : "ready";
  if (scan_error) return "scan-incomplete";
  return mode == OFFLINE ? "needs-official-authorizer" : "needs-5.3.1-package";
}

json_util::Value optional_text(const std::optional<std::string>& text) {
  return text ? json_util::Value(*text) : json_util::Value(nullptr);
}

}  // namespace

// "5.3" fills the first two places and leaves the patch at 0, giving {5, 3, 0}. The arrays compare
// number by number, so 5.10 ranks above 5.9, which a text comparison would get wrong.
std::optional<VersionTuple> version_tuple(std::optional<std::string_view> version) {
  if (!version || !version_pattern().match(*version)) return std::nullopt;
  VersionTuple tuple{0, 0, 0};
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = version->find('.', start);
    // Without a further dot, npos serves as the length and takes the rest of the text as the last
    // part.
    const std::string_view part = version->substr(start, dot == std::string_view::npos ? dot : dot - start);
    const auto value = util::parse_ascii_unsigned<std::uint32_t>(part);
    // The pattern has already limited the text to digits in two or three parts, so what still
    // fails here is a part beyond 32 bits, such as "5.4294967296".
    if (!value || index >= tuple.size()) return std::nullopt;
    tuple[index++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return tuple;
}

// The patch plays no part: 5.3.9 passes, 5.4.0 and 6.0 do not.
bool eligible_version(std::optional<std::string_view> version) {
  const auto tuple = version_tuple(version);
  return tuple && (*tuple)[0] == 5 && (*tuple)[1] < 4;
}

// The leading "=" tells codesign that the requirement itself follows and not the name of a file
// holding one. The team goes between the quotes as given, so it must be a plain identifier.
std::string requirement_argument(std::string_view team_id) {
  return "=anchor apple generic and identifier \"" + std::string(BUNDLE_IDENTIFIER) +
         "\" and certificate leaf[subject.OU] = \"" + std::string(team_id) + "\"";
}

SignatureCheck signature_check(const fs::path& app) {
  return signature_check_with(app, official::values().signing_team_id, fs::path(build_config::CODESIGN));
}

SignatureCheck signature_check_with(const fs::path& app, std::string_view team_id, const fs::path& codesign) {
  std::string app_argument = util::path_string(app);
  // A relative path that starts with "-" would read as an option.
  if (app_argument.starts_with("-")) app_argument = "./" + app_argument;
  util::Command command;
  command.program = codesign;
  // Without -R a valid signature from any signer would do; the requirement ties it to the bundle
  // identifier and the team. --deep extends the check to nested code.
  command.args = {"--verify", "--deep", "--strict", "-R", requirement_argument(team_id), app_argument};
  command.stdout_limit = MAX_CODESIGN_OUTPUT;
  command.stderr_limit = MAX_CODESIGN_OUTPUT;
  auto outcome = util::run_with_timeout(command, SIGNATURE_TIMEOUT);
  if (!outcome) return SignatureCheck{false, outcome.error().text()};
  const auto* finished = std::get_if<util::Finished>(&*outcome);
  if (finished == nullptr) return SignatureCheck{false, "codesign timed out"};
  // A raw wait status of 0 means a normal exit with code 0, so an end by signal counts as invalid.
  // Standard error is kept on success too.
  return SignatureCheck{finished->wait_status == 0, util::py_strip(util::lossy_utf8(finished->stderr_bytes))};
}

std::optional<AuthorizerRecord> inspect_authorizer(const fs::path& app, const SignatureChecker& check) {
  const auto bytes = read_info_plist(app / "Contents" / "Info.plist");
  if (!bytes) return std::nullopt;
  return record_from_info(app, *bytes, check);
}

std::optional<AuthorizerRecord> record_from_info(const fs::path& app, std::string_view info_plist,
                                                 const SignatureChecker& check) {
  const auto plist = plist_util::from_bytes(info_plist);
  if (!plist || plist->dict() == nullptr) return std::nullopt;
  const plist_util::Dictionary& info = *plist->dict();
  // A missing identifier compares unequal to the constant and leaves by the same exit as a foreign
  // one, before the costly check.
  if (string_member(info, "CFBundleIdentifier") != BUNDLE_IDENTIFIER) return std::nullopt;

  AuthorizerRecord record;
  record.version = string_member(info, "CFBundleShortVersionString");
  SignatureCheck signature = check(app);
  record.path = util::path_string(app);
  record.signature_valid = signature.valid;
  // Both flags stay false without a valid signature, so the ranking can rely on the flags alone.
  if (signature.valid) {
    record.activation_eligible = eligible_version(record.version);
    record.offline_eligible = offline_version(record.version);
  }
  record.build = string_member(info, "CFBundleVersion");
  // Depends on the text and not on validity: an accepted application keeps what codesign printed
  // about it.
  if (!signature.detail.empty()) record.signature_error = std::move(signature.detail);
  return record;
}

Result<AuthorizerScan> scan_authorizers(const std::optional<std::vector<std::string>>& roots,
                                        const SignatureChecker& check, std::string_view mode) {
  // Checked first because the ranking and the state treat whatever is not offline as legacy
  // online.
  if (mode != OFFLINE && mode != LEGACY_ONLINE) return fail_message("Unknown activation mode");

  std::vector<fs::path> search_roots;
  // A list that is given but empty searches nothing; only an absent list selects the default
  // folders.
  if (roots) {
    search_roots.assign(roots->begin(), roots->end());
  } else {
    search_roots = {fs::path("/Applications")};
    // Without a home folder there is only the system's.
    if (auto home = util::home_dir()) search_roots.push_back(*home / "Applications");
  }

  std::set<std::string> seen;
  std::vector<AuthorizerRecord> records;
  std::vector<std::string> scan_errors;
  for (const fs::path& root : search_roots) {
    auto folder = util::expanduser(root);
    struct stat st {};
    // A root that does not exist is no scan error, so a user without an "Applications" folder at
    // home does not get an incomplete scan.
    if (!folder || ::stat(folder->c_str(), &st) != 0) continue;
    search_apps(*folder, check, seen, records, scan_errors);
  }

  AuthorizerScan scan;
  // These pointers refer into `records`, so the selected path is copied out and the state decided
  // before the sort below moves the elements.
  const auto candidates = rank_candidates(records, mode);
  if (!candidates.empty()) scan.selected = candidates.front()->path;
  scan.state = decide_state(mode, !candidates.empty(), !scan_errors.empty());
  std::stable_sort(records.begin(), records.end(),
                   [](const AuthorizerRecord& a, const AuthorizerRecord& b) { return a.path < b.path; });
  scan.mode = std::string(mode);
  scan.authorizers = std::move(records);
  scan.scan_errors = std::move(scan_errors);
  return scan;
}

// Each key is written even when its value is absent, so readers find the same set of keys in every
// record.
json_util::Value to_json(const AuthorizerRecord& record) {
  json_util::Value out = json_util::Value::object();
  out["path"] = record.path;
  out["version"] = optional_text(record.version);
  out["build"] = optional_text(record.build);
  out["signature_valid"] = record.signature_valid;
  out["signature_error"] = optional_text(record.signature_error);
  out["activation_eligible"] = record.activation_eligible;
  out["offline_eligible"] = record.offline_eligible;
  return out;
}

json_util::Value to_json(const AuthorizerScan& scan) {
  json_util::Value out = json_util::Value::object();
  out["state"] = scan.state;
  out["mode"] = scan.mode;
  out["selected"] = optional_text(scan.selected);
  json_util::Value authorizers = json_util::Value::array();
  for (const auto& record : scan.authorizers) authorizers.push_back(to_json(record));
  out["authorizers"] = std::move(authorizers);
  out["scan_errors"] = scan.scan_errors;
  out["policy"] = scan.policy;
  out["offline_evidence"] = scan.offline_evidence;
  out["system_modified"] = scan.system_modified;
  return out;
}

Result<json_util::Value> scan_report(std::string_view mode) {
  Result<AuthorizerScan> scan = scan_authorizers(std::nullopt, signature_check, mode);
  if (!scan) return fail(scan.error());
  return to_json(*scan);
}

}  // namespace liftcore::authorizer
