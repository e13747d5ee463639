/*
 * Turns what a user selected into the place the installer is read from, and lists the cabinet
 * files there. resolve_entry comes first: it resolves links and answers with a folder or a disc
 * image. cabinet_files takes such a folder, gathers the cabinets in it and in its disc folders,
 * and refuses the set on a duplicate name, a gap in the numbering or an unusable file.
 * inspect_entry runs both and puts their findings in a report; for an image it stops after the
 * first step, without opening the image. The code only reads, and its calls share nothing but two
 * compiled patterns.
 */
#include "liftcore/media/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "liftcore/base/regex.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftcore::entry {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NOT_EXECUTABLE = "Not a Windows executable entry file";
constexpr std::string_view NO_COMPANIONS =
    "Missing companion data1.cab/data1.hdr, or unsupported self-contained EXE; keep the complete "
    "installer folder";
constexpr std::string_view UNSUPPORTED_INPUT =
    "Supported input: setup.exe with companion files, ISO, or installer directory";
constexpr std::string_view LINKED_DISC = "Linked disc directory is not supported";
constexpr std::string_view DUPLICATE_NAMES = "Duplicate cabinet basenames across discs";
constexpr std::string_view MISSING_VOLUME = "Missing intermediate cabinet volume";
constexpr std::string_view BAD_CABINET_FILE = "Missing, empty or linked cabinet file";

const regex::Pattern& cab_pattern() {
  static const regex::Pattern pattern(CAB);
  return pattern;
}

const regex::Pattern& disk_pattern() {
  static const regex::Pattern pattern(DISK);
  return pattern;
}

std::string name_text(const fs::path& path) { return util::path_string(path.filename()); }

// The first two bytes of the file, when it is a regular file that has them.
// Opened without blocking so a FIFO with a program's name cannot hang us.
Result<bool> starts_with_mz(const fs::path& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return fail(Error::last_io());
  struct stat info {};
  // Asked of the open descriptor, since the path may have come to name something else after the
  // caller looked at it.
  bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char head[2] = {};
  std::size_t got = 0;
  // A read may bring one byte or be interrupted, so it is repeated until both bytes are there. A
  // shorter file or a read error ends the loop and gives false, not a failure.
  while (regular && got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return regular && got == 2 && head[0] == 'M' && head[1] == 'Z';
}

// Lower-cased names of the regular files (links followed) in a folder.
Result<std::set<std::string>> regular_file_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::io(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An entry whose type cannot be read, such as a link to nothing, is left out. Its error is
    // kept apart from ec, so it does not end up as a failure of the walk.
    std::error_code status_ec;
    if (it->is_regular_file(status_ec)) names.insert(util::unicode_lower(name_text(it->path())));
  }
  if (ec) return fail(Error::io(ec.value()));
  return names;
}

// The root, then its disc folders (links followed) in listing order.
Result<std::vector<fs::path>> folders_to_search(const fs::path& root) {
  std::vector<fs::path> folders{root};
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail(Error::io(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const bool directory = it->is_directory(type_ec);
    if (type_ec) continue;
    if (directory && is_disk_name(name_text(it->path()))) folders.push_back(it->path());
  }
  if (ec) return fail(Error::io(ec.value()));
  return folders;
}

// The link test comes first because status and file_size follow links and would describe the
// target.
bool usable_cabinet_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec)) || ec) return false;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// The real path of what the user selected ("~" expanded, every link resolved).
Result<fs::path> real_selection(std::string_view user_path) {
  auto expanded = util::expanduser(fs::path(std::string(user_path)));
  if (!expanded) return fail(expanded.error());
  if (util::has_nul(*expanded)) return fail(Error::io_text("file name contained an unexpected NUL byte"));
  std::error_code ec;
  // canonical needs the path to exist, so a missing selection fails here with the system's error.
  fs::path canonical = fs::canonical(*expanded, ec);
  if (ec) return fail(Error::io(ec.value()));
  return canonical;
}

}  // namespace

bool is_cabinet_name(std::string_view name) { return cab_pattern().match(name).has_value(); }

bool is_disk_name(std::string_view name) { return disk_pattern().match(name).has_value(); }

// A folder or an image answers with its own real path, a program with the folder that holds the
// installer. For /a/b/setup.exe that is /a/b, or /a when b is a disc name, so that discs lying
// beside b are found too. A selected folder is not looked into here; cabinet_files does that.
Result<fs::path> resolve_entry(std::string_view user_path) {
  auto resolved = real_selection(user_path);
  if (!resolved) return fail(resolved.error());
  const fs::path& canonical = *resolved;
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return fail(Error::last_io());
  if (S_ISDIR(info.st_mode)) return canonical;

  // Taken from the real path, so a link is judged by the name of its target. Lower-casing lets
  // SETUP.EXE pass.
  const std::string suffix = util::suffix_lower(name_text(canonical));
  if (suffix != ".iso" && suffix != ".exe") return fail_message(std::string(UNSUPPORTED_INPUT));
  // An image or a program is read by tools that would wait forever on a FIFO
  // or a device: only a regular file goes further.
  if (!S_ISREG(info.st_mode)) return fail(util::wrong_kind(canonical, info.st_mode, "a regular file"));
  if (suffix == ".iso") return canonical;

  auto executable = starts_with_mz(canonical);
  if (!executable) return fail(executable.error());
  if (!*executable) return fail_message(std::string(NOT_EXECUTABLE));

  const fs::path folder = canonical.parent_path();
  auto names = regular_file_names(folder);
  if (!names) return fail(names.error());
  if (!names->contains("data1.cab") || !names->contains("data1.hdr")) {
    return fail_message(std::string(NO_COMPANIONS));
  }
  if (is_disk_name(name_text(folder))) return folder.parent_path();
  return folder;
}

Result<std::vector<fs::path>> cabinet_files(const fs::path& root) {
  auto folders = folders_to_search(root);
  if (!folders) return fail(folders.error());

  std::vector<fs::path> kept;
  for (const fs::path& folder : *folders) {
    // The iterator would follow a link. The root is tested as well, so a caller has to pass a
    // resolved path.
    if (util::is_symlink(folder)) return fail_message(std::string(LINKED_DISC));
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(Error::io(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Chosen by name alone: a folder or link with a cabinet's name is kept and later refuses the
      // whole set, instead of silently dropping out.
      if (is_cabinet_name(name_text(it->path()))) kept.push_back(it->path());
    }
    if (ec) return fail(Error::io(ec.value()));
  }

  std::set<std::string> lowered;
  for (const fs::path& file : kept) {
    // Names are compared in lower case across all the folders, so Data1.cab on one disc and
    // data1.cab on another refuse the set.
    if (!lowered.insert(util::unicode_lower(name_text(file))).second) {
      return fail_message(std::string(DUPLICATE_NAMES));
    }
  }
  if (!lowered.contains("data1.cab") || !lowered.contains("data1.hdr")) {
    return fail_message(std::string(MISSING_FIRST));
  }

  std::vector<std::uint32_t> volumes;
  for (const fs::path& file : kept) {
    const std::string name = name_text(file);
    if (util::suffix_lower(name) != ".cab") continue;
    const auto groups = cab_pattern().match(name);
    if (!groups) continue;
    if (const auto number = util::parse_ascii_unsigned<std::uint32_t>((*groups)[1])) volumes.push_back(*number);
  }
  std::sort(volumes.begin(), volumes.end());
  // Sorted numbers are exactly 1..N when each equals its position plus one.
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    // Numbers 1, 2, 4 fail at index 2, where 3 is expected. A repeated number fails in the same
    // way: 1, 1 stops at index 1.
    if (volumes[i] != i + 1) return fail_message(std::string(MISSING_VOLUME));
  }

  for (const fs::path& file : kept) {
    if (!usable_cabinet_file(file)) return fail_message(std::string(BAD_CABINET_FILE));
  }

  // Folders are listed in no fixed order, so sorting makes the result repeatable. It goes by
  // characters, not by volume number: within one folder data10.cab comes before data2.cab.
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
    return util::path_string(a) < util::path_string(b);
  });
  return kept;
}

Result<json_util::Value> inspect_entry(std::string_view source) {
  auto resolved = real_selection(source);
  if (!resolved) return fail(resolved.error());
  const fs::path& entry = *resolved;

  // This resolves the path a second time. It is absolute by now, so a tilde in it is no longer
  // expanded.
  auto container = resolve_entry(entry.native());
  if (!container) return fail(container.error());

  json_util::Value report = json_util::Value::object();
  report["entry"] = util::path_string(entry);
  report["container"] = util::path_string(*container);
  std::error_code ec;
  // resolve_entry answers with a regular file only for an image, so the type alone tells the two
  // cases apart.
  if (fs::is_regular_file(*container, ec)) {
    report["kind"] = "iso";
    report["integrity"] = "not-tested";
    report["system_modified"] = false;
    return report;
  }

  auto files = cabinet_files(*container);
  if (!files) return fail(files.error());
  std::uint64_t cabinets = 0;
  std::uint64_t total = 0;
  json_util::Value listed = json_util::Value::array();
  for (const fs::path& file : *files) {
    // A file that vanished after the listing fails the whole report, so the total never leaves out
    // a listed file.
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return fail(Error::io(ec.value()));
    total += size;
    // Headers count towards the bytes and the file list but not here: data1.cab with 100 bytes and
    // data1.hdr with 20 give one cabinet, 120 bytes and two files.
    if (util::suffix_lower(name_text(file)) == ".cab") ++cabinets;
    json_util::Value item = json_util::Value::object();
    item["path"] = util::path_string(file);
    item["size"] = static_cast<std::uint64_t>(size);
    listed.push_back(std::move(item));
  }
  report["kind"] = "installshield-companion-files";
  report["cabinet_count"] = cabinets;
  report["total_cabinet_bytes"] = total;
  report["files"] = std::move(listed);
  report["integrity"] = "structure-only; full cabinet testing is performed by stage/verify-input";
  report["system_modified"] = false;
  return report;
}

}  // namespace liftcore::entry
