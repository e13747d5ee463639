/*
 * Answers whether a newer version is announced and keeps the user's choice about checking at
 * start-up. A check runs from `check` through `check_with` to `fetch_and_evaluate`, which gets the
 * bytes from a local file or from a command runner and gives both to `evaluate`, so either source
 * is judged by the same rules. Failures travel upwards as error results until `check_with` turns
 * them into an answer. Readers take in one byte more than their limit, which lets a later size
 * test tell a full input from an oversized one. The setting functions share only the JSON helpers
 * with the check.
 */
#include "liftcore/components/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "build_config.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/components/date_helper.hpp"
#include "liftcore/records/i18n.hpp"
#include "liftcore/records/official.hpp"

namespace liftcore::update {

namespace {

namespace fs = std::filesystem;
using json_util::Value;

// Begins with a slash because `request_command` joins it directly to the host.
constexpr std::string_view REQUEST_PATH = "/bank-lift/latest.json";
// Shared by the local read, the request runner and `evaluate`, so an oversized manifest gives the
// same reason wherever it is noticed.
constexpr std::string_view TOO_LARGE = "The update manifest is too large";

// Counts lines that are kept; skipped elements do not use up the allowance. The length limits
// below count characters, not bytes.
constexpr std::size_t MAX_NOTE_LINES = 12;
constexpr std::size_t MAX_NOTE_CHARS = 240;
constexpr std::size_t MAX_CURL_DETAIL_CHARS = 160;

// Six digits give at most 999999, so a part cannot overflow the 32-bit number that `parse_version`
// builds.
constexpr std::size_t MAX_VERSION_PARTS = 3;
constexpr std::size_t MAX_VERSION_DIGITS = 6;

// curl's own messages are a line or two; anything beyond this is noise.
constexpr std::size_t MAX_REQUEST_STDERR_BYTES = 65536;
// A setting file is a few dozen bytes; a larger one is not ours.
constexpr std::size_t MAX_SETTING_BYTES = 65536;

// The reader and the writer of the setting both use this name and key; changing either one makes
// stored choices fall back to the default.
constexpr std::string_view SETTING_FILE = "update.json";
constexpr std::string_view SETTING_KEY = "check_at_startup";

// ---- Text -------------------------------------------------------------------

// The first `count` characters of a valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  // Steps over whole encoded characters, so the cut cannot split one: for "é1" and a count of 1,
  // `pos` moves from 0 to 2 and both bytes of "é" are kept.
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    pos += util::decode_utf8(text.substr(pos)).size;
  }
  return std::string(text.substr(0, pos));
}

// Control characters (C0, DEL and C1) become spaces, so a note cannot move
// the cursor, break a line or carry an escape sequence.
std::string blank_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // Decoding is needed because C1 controls take two bytes in UTF-8, while bytes 128 to 159 also
    // occur inside ordinary characters. Testing single bytes would damage those.
    const util::Utf8Step step = util::decode_utf8(text.substr(pos));
    if (step.valid && (step.code < 32 || (step.code >= 127 && step.code <= 159))) {
      out.push_back(' ');
    } else {
      out.append(text.substr(pos, step.size));
    }
    pos += step.size;
  }
  return out;
}

// ---- Manifest ---------------------------------------------------------------

std::string version_text(const std::vector<std::uint32_t>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Leading zeros are lost on the way through the numbers: "05.03" is parsed to 5 and 3 and
    // written as "5.3".
    if (i > 0) out.push_back('.');
    out += std::to_string(numbers[i]);
  }
  return out;
}

// Negative when a < b, positive when a > b; a missing number counts as 0.
int compare_versions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::size_t length = std::max(a.size(), b.size());
  // The first differing number decides, compared as a number, so 5.10 is newer than 5.9. With 5.3
  // against 5.3.1 the third pair is 0 and 1, giving -1; 5.3 and 5.3.0 are equal.
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t left = i < a.size() ? a[i] : 0;
    const std::uint32_t right = i < b.size() ? b[i] : 0;
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The text itself when it has the form YYYY-MM-DD; null otherwise.
Value released_date(const Value* value) {
  // A missing or malformed date becomes JSON null and does not spoil the rest of the answer.
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.size() != 10) return nullptr;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the shape is tested, not the calendar: indexes 4 and 7 must be dashes and the rest
    // digits, so "2024-99-99" passes.
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_ascii_digit(text[i])) return nullptr;
  }
  return text;
}

// The usable lines of one language: texts only, controls blanked, trimmed,
// cut, empty ones skipped, at most MAX_NOTE_LINES.
Value note_lines(const Value& array) {
  Value lines = Value::array();
  for (const Value& element : array) {
    if (lines.size() >= MAX_NOTE_LINES) break;
    if (!element.is_string()) continue;
    const std::string valid = util::lossy_utf8(element.get_ref<const std::string&>());
    // The order matters: the text is made valid before characters are counted, controls become
    // spaces before trimming so that those at the ends disappear too, and the cut comes last so
    // trimmed blanks do not count towards the limit.
    std::string line = first_chars(util::py_strip(blank_controls(valid)), MAX_NOTE_CHARS);
    if (line.empty()) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Gives an object in every case. A language without a usable line is left out, so a reader meets
// no empty list.
Value release_notes(const Value* value) {
  Value notes = Value::object();
  if (value == nullptr || !value->is_object()) return notes;
  // The page offers notes in the interface languages only, in their order.
  for (std::string_view language : i18n::SUPPORTED_LANGUAGES) {
    const auto member = value->find(std::string(language));
    if (member == value->end() || !member->is_array()) continue;
    Value lines = note_lines(*member);
    if (!lines.empty()) json_util::append_member(notes, std::string(language), std::move(lines));
  }
  return notes;
}

// The pointer refers into `object` and is valid only while that value lives unchanged. Callers
// make sure beforehand that it is an object.
const Value* member(const Value& object, std::string_view name) {
  const auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

UpdateResult current_shape(std::string_view current) {
  UpdateResult result = Value::object();
  json_util::append_member(result, "state", "current");
  json_util::append_member(result, "current", std::string(current));
  return result;
}

// `reason` is the error's own text and ends up in the answer unchanged.
UpdateResult unavailable_shape(std::string_view current, const std::string& reason) {
  UpdateResult result = Value::object();
  json_util::append_member(result, "state", "unavailable");
  json_util::append_member(result, "current", std::string(current));
  json_util::append_member(result, "reason", reason);
  return result;
}

// ---- Reading the manifest ------------------------------------------------------

// The file a non-empty BANK_LIFT_UPDATE_MANIFEST names.
std::optional<fs::path> manifest_override() {
  const char* value = std::getenv(MANIFEST_VARIABLE);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// The whole local manifest. It is opened without waiting (a FIFO cannot hang
// the check), must be a regular file (a folder answers as reading one does), and at most one byte more than a
// manifest may hold is ever read, even if the file grows meanwhile.
Result<std::string> read_local_manifest(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(Error::last_io());
  struct stat info {};
  // Examining the open descriptor instead of the path makes sure the file checked is the file
  // read.
  if (::fstat(fd.get(), &info) != 0) return fail(Error::last_io());
  if (S_ISDIR(info.st_mode)) return fail(Error::io(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(util::wrong_kind(path, info.st_mode, "a regular file"));
  if (static_cast<std::uintmax_t>(info.st_size) > MAX_MANIFEST_BYTES) return fail_message(std::string(TOO_LARGE));
  // The size seen above can be out of date, so a file that has grown past the limit comes back as
  // 65537 bytes and is refused by `evaluate`.
  return util::read_rest(fd.get(), MAX_MANIFEST_BYTES + 1);
}

// The program's error output can hold arbitrary bytes, so it is made valid text before it is
// trimmed and cut for the message.
std::string curl_detail(std::string_view stderr_bytes) {
  return first_chars(util::py_strip(util::lossy_utf8(stderr_bytes)), MAX_CURL_DETAIL_CHARS);
}

Result<UpdateResult> fetch_and_evaluate(std::string_view host, std::string_view current,
                                        const exec::CommandRunner& runner) {
  if (const auto local = manifest_override()) {
    // A local manifest that cannot be read is a failure; the check does not fall back to the
    // network.
    auto bytes = read_local_manifest(*local);
    if (!bytes) return fail(bytes.error());
    return evaluate(*bytes, PLATFORM, current);
  }
  auto output = runner.run(request_command(host), REQUEST_TIMEOUT);
  if (!output) return fail(output.error());
  // Tested before the exit code, because `RequestRunner` sets the code to -1 on a time-out and
  // that would otherwise be reported as a curl exit.
  if (output->timed_out) return fail_message("The update check timed out");
  if (output->code != 0) {
    return fail_message("The update server could not be read (curl exit " + std::to_string(output->code) + ": " +
                        curl_detail(output->stderr_bytes) + ")");
  }
  return evaluate(output->stdout_bytes, PLATFORM, current);
}

// Returns an error when the program cannot be run or sends too much. A time-out or a non-zero exit
// is a normal output, left for `fetch_and_evaluate` to word.
class RequestRunner final : public exec::CommandRunner {
 public:
  Result<exec::CommandOutput> run(const std::vector<std::string>& argv,
                                  std::chrono::seconds timeout) const override {
    if (argv.empty()) return fail(Error::io(EINVAL));
    util::Command command = util::command_for(argv);
    command.stdout_limit = MAX_MANIFEST_BYTES + 1;
    command.stderr_limit = MAX_REQUEST_STDERR_BYTES;
    auto outcome = util::run_with_timeout(command, timeout);
    if (!outcome) return fail(outcome.error());
    exec::CommandOutput output;
    auto* finished = std::get_if<util::Finished>(&*outcome);
    if (finished == nullptr) {
      output.code = -1;
      output.timed_out = true;
      return output;
    }
    // curl enforces its size limit only when the server announces a length;
    // this is the bound for every other answer.
    if (finished->output_truncated && finished->stdout_bytes.size() > MAX_MANIFEST_BYTES) {
      // Exactly 65536 bytes are accepted; the extra byte allowed by `stdout_limit` is what proves
      // there was more.
      return fail_message(std::string(TOO_LARGE));
    }
    output.stdout_bytes = std::move(finished->stdout_bytes);
    output.stderr_bytes = std::move(finished->stderr_bytes);
    output.code = util::exit_code(finished->wait_status);
    return output;
  }
};

const RequestRunner REQUEST_RUNNER{};

// ---- Setting ---------------------------------------------------------------------

Result<fs::path> setting_folder() {
  auto home = util::home_dir();
  if (!home) return fail(home.error());
  return *home / date_helper::USER_FOLDER;
}

// Every failure gives the same empty result, since the caller answers each with the default.
std::optional<std::string> read_setting_file(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto bytes = util::read_rest(fd.get(), MAX_SETTING_BYTES + 1);
  // An oversized file is refused whole instead of parsing its first part.
  if (!bytes || bytes->size() > MAX_SETTING_BYTES) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// ---- Check -----------------------------------------------------------------------

UpdateResult check() {
  return check_with(official::values().update_host, build_config::VERSION, REQUEST_RUNNER);
}

// The one place where an error becomes an answer, so code below it can simply return failures.
UpdateResult check_with(std::string_view host, std::string_view current, const exec::CommandRunner& runner) {
  auto result = fetch_and_evaluate(host, current, runner);
  if (!result) return unavailable_shape(current, result.error().text());
  return std::move(*result);
}

// Each element is a separate argument. curl's own limit of 10 seconds is shorter than
// `REQUEST_TIMEOUT`, so a slow transfer normally ends with curl's message before the runner steps
// in.
std::vector<std::string> request_command(std::string_view host) {
  // -q first: no curl configuration file of the user's can add options.
  // HTTPS with TLS 1.2 or newer only, no redirection followed, an HTTP error
  // status is a failure, and the transfer is bounded in size, rate and time.
  return {std::string(build_config::CURL),
          "-q",
          "--silent",
          "--show-error",
          "--fail",
          "--proto",
          "=https",
          "--tlsv1.2",
          "--max-redirs",
          "0",
          "--max-time",
          "10",
          "--max-filesize",
          std::to_string(MAX_MANIFEST_BYTES),
          "--limit-rate",
          "256k",
          "--user-agent",
          "Bank-Lift",
          "https://" + std::string(host) + std::string(REQUEST_PATH)};
}

const exec::CommandRunner& request_runner() { return REQUEST_RUNNER; }

Result<UpdateResult> evaluate(std::string_view bytes, std::string_view platform, std::string_view current) {
  if (bytes.size() > MAX_MANIFEST_BYTES) return fail_message(std::string(TOO_LARGE));
  // A running version with a suffix, such as "1.2-dev", cannot be compared and ends the check with
  // an error.
  const auto running = parse_version(current);
  if (!running) return fail_message("This build has no comparable version");
  auto document = json_util::parse(bytes, json_util::Duplicates::KeepFirstPlace);
  if (!document) return fail(document.error());
  if (!document->is_object()) return fail_message("The update manifest is not an object");

  const Value* entry = member(*document, platform);
  // No entry for the platform means nothing is announced, which counts as current. An entry that
  // exists but lacks a valid version is a failure.
  if (entry == nullptr || !entry->is_object()) return current_shape(current);
  const Value* version = member(*entry, "version");
  std::optional<std::vector<std::uint32_t>> latest;
  if (version != nullptr && version->is_string()) latest = parse_version(version->get_ref<const std::string&>());
  if (!latest) return fail_message("The update manifest has no valid version");

  // An equal or older announcement is no update, so a manifest that lags behind does not offer a
  // downgrade.
  if (compare_versions(*latest, *running) <= 0) return current_shape(current);
  UpdateResult result = Value::object();
  json_util::append_member(result, "state", "available");
  json_util::append_member(result, "current", std::string(current));
  json_util::append_member(result, "version", version_text(*latest));
  json_util::append_member(result, "released", released_date(member(*entry, "released")));
  json_util::append_member(result, "notes", release_notes(member(*entry, "notes")));
  return result;
}

std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (numbers.size() == MAX_VERSION_PARTS) return std::nullopt;
    if (part.empty() || part.size() > MAX_VERSION_DIGITS) return std::nullopt;
    std::uint32_t number = 0;
    for (char c : part) {
      if (!is_ascii_digit(c)) return std::nullopt;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    numbers.push_back(number);
    if (dot == std::string_view::npos) return numbers;
    // After a trailing dot the remaining text is empty, and the next round refuses it as an empty
    // part.
    text.remove_prefix(dot + 1);
  }
}

// ---- Setting ---------------------------------------------------------------------

bool startup_check_enabled() {
  // Each doubt on the way, from a missing home folder to a value that is not a boolean, leaves the
  // check switched on.
  const auto folder = setting_folder();
  if (!folder) return true;
  const auto bytes = read_setting_file(*folder / SETTING_FILE);
  if (!bytes) return true;
  const auto document = json_util::parse(*bytes, json_util::Duplicates::KeepFirstPlace);
  if (!document || !document->is_object()) return true;
  const Value* value = member(*document, SETTING_KEY);
  if (value == nullptr || !value->is_boolean()) return true;
  return value->get<bool>();
}

Status set_startup_check(bool enabled) {
  auto found = setting_folder();
  if (!found) return fail(found.error());
  const fs::path folder = std::move(*found);
  // The folder may not exist before the first save, and the new file needs it.
  if (auto made = durable::make_folders(folder); !made) return made;
  // Built afresh instead of from the stored file, so any other member in that file is dropped by a
  // save.
  Value setting = Value::object();
  json_util::append_member(setting, std::string(SETTING_KEY), enabled);
  // Replaced in one rename: there is no moment without a setting.
  return util::save_json(folder / SETTING_FILE, setting);
}

}  // namespace liftcore::update
