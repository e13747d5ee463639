/*
 * Takes the date2id helper out of an installer package, disk image or ZIP and installs it, reports
 * the state of an installed helper and tells whether a registration still needs one.
 * extract_date_helper_with picks the road by suffix: a ZIP goes to extract_zip_helper, which
 * writes out one candidate at a time and calls back for each, while a .pkg or .dmg goes to
 * extract_from_package_with. That one unpacks Scripts archives, keeps members with an accepted
 * digest, test-runs the chosen one and only then installs it. Both roads work in an owned
 * temporary folder, and an attached image must be detached before its folder is removed.
 */
#include "liftcore/components/date_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "build_config.hpp"
#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/windows_updater/authorizer_package.hpp"

namespace liftcore::date_helper {
namespace {

// Bounds a single tool run, not the whole extraction, which may start many of them.
constexpr auto TOOL_TIMEOUT = std::chrono::seconds(180);
// Stands in wherever a tool gives no reason of its own: a timeout, an overlong listing or a
// failure without a message.
constexpr std::string_view EXTRACTION_FAILED = "Date helper extraction failed";
// A listing of even 20,000 entries prints far less than this.
constexpr std::size_t LISTING_LIMIT = std::size_t{64} << 20;
constexpr std::size_t STDERR_LIMIT = std::size_t{1} << 20;
// One byte more than an accepted helper can have, so an oversized member is
// recognised without reading it whole.
constexpr std::size_t MEMBER_LIMIT = dates::MAX_HELPER_BYTES + 1;

std::string tool(std::string_view path) { return std::string(path); }

// ---- Files -------------------------------------------------------------------

fs::path temp_folder() {
  // The error_code overload reports a missing temporary folder instead of throwing, which lets the
  // fallback apply.
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : folder;
}

// A new owned folder of `prefix` among the temporary files, after the sweep
// of the folders of either road that dead extractions left (their images
// detached).
Result<owned_folder::OwnedFolder> new_work_folder(std::string_view prefix) {
  const fs::path temp = temp_folder();
  // Sweeping comes before creating, so the new folder is not among those the sweep looks at.
  owned_folder::sweep(temp, {PACKAGE_FOLDER_PREFIX, ZIP_FOLDER_PREFIX},
                      owned_folder::detach_attached_images(exec::SYSTEM));
  return owned_folder::OwnedFolder::create(temp, prefix);
}

// ---- Tools -------------------------------------------------------------------

struct ToolOutput {
  // Empty when too_large is set; a cut output is not handed on as if it were whole.
  std::string bytes;
  bool too_large = false;  // standard output passed its limit; the tool was killed
};

// tar and xar read the package, which may be hostile: they run as every tool
// reading untrusted media does, bounded in memory (util::media_tool_command).
Result<ToolOutput> run_tool_limited(util::Command command, std::size_t stdout_limit) {
  // Both limits are set here, replacing whatever the command carried.
  command.stdout_limit = stdout_limit;
  command.stderr_limit = STDERR_LIMIT;
  auto run = util::run_for_output(command, TOOL_TIMEOUT);
  if (!run) return fail(run.error());
  switch (run->end) {
    case util::ToolEnd::Answered:
      return ToolOutput{std::move(run->stdout_bytes), false};
    // Not an error at this level, because the callers differ: collect_from_scripts skips such a
    // member, while run_whole turns it into a failure.
    case util::ToolEnd::OutputCut:
      return ToolOutput{{}, true};
    case util::ToolEnd::TimedOut:
      return fail_message(std::string(EXTRACTION_FAILED));
    case util::ToolEnd::Failed:
      break;
  }
  // The tool's own complaint tells the user more than the general text, which is used only when
  // the tool stayed silent.
  std::string message = run->complaint();
  if (message.empty()) message = EXTRACTION_FAILED;
  return fail_message(std::move(message));
}

// The whole standard output of a tool that prints a listing or nothing; one
// too long to be real is a failure, not a partial answer.
Result<std::string> run_whole(util::Command command) {
  auto output = run_tool_limited(std::move(command), LISTING_LIMIT);
  if (!output) return fail(output.error());
  if (output->too_large) return fail_message(std::string(EXTRACTION_FAILED));
  return std::move(output->bytes);
}

Result<std::vector<std::string>> listing(const std::vector<std::string>& arguments) {
  auto output = run_whole(util::media_tool_command(arguments));
  if (!output) return fail(output.error());
  return output_lines(*output);
}

// "a/b/Scripts" gives "Scripts". A name that ends in a slash gives an empty text, so a folder
// entry never matches a wanted file name.
std::string_view last_component(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A member name handed to a tool: a safe relative name that cannot read as
// an option (it also goes after "--").
Status check_member_name(std::string_view name) {
  if (auto safe = util::safe_relative(name); !safe) return fail(safe.error());
  if (name.starts_with("-")) return fail_message("Unsafe archive path: " + util::py_repr(name));
  return {};
}

// tar matches member names as wildcard patterns; escaped, a listed name
// matches only itself.
std::string exact_pattern(std::string_view name) {
  // "a[1]*" becomes "a\[1]\*". The closing bracket needs no escape, since without an open one it
  // has no special meaning.
  std::string pattern;
  for (const char c : name) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// ---- Package road --------------------------------------------------------------

struct HelperCandidate {
  // SHA-256 of `bytes` in hexadecimal. Both are kept, so the chosen helper is installed from
  // memory without being unpacked again.
  std::string digest;
  std::string bytes;
};

bool accepted(std::string_view digest, const HelperDigests& digests) {
  return std::find(digests.accepted.begin(), digests.accepted.end(), digest) != digests.accepted.end();
}

// An unpacked "Scripts" archive must be a regular file of at most 16 MiB
// that no symbolic link leads to.
Status check_scripts_archive(const fs::path& archive) {
  // Each ancestor is examined up to the root, because a link in a parent folder redirects just as
  // a link at the end does. The path must therefore start from a resolved work folder: on macOS
  // /tmp is itself a link and would fail every archive.
  for (fs::path at = archive;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail_message("Unsafe installer scripts archive");
    // The root is its own parent and a relative path runs out to an empty one; without this stop
    // the loop would not end.
    if (at == at.parent_path() || at.empty()) break;
  }
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > MAX_SCRIPTS_ARCHIVE_BYTES) {
    return fail_message("Unsafe installer scripts archive");
  }
  return {};
}

// The flat packages of an attached image, in path order.
Result<std::vector<fs::path>> image_packages(const fs::path& mount_point) {
  auto entries = util::walk_sorted(mount_point);
  if (!entries) return fail(entries.error());
  std::vector<fs::path> packages;
  for (const fs::path& entry : *entries) {
    if (util::suffix_lower(util::file_name(entry)) != ".pkg") continue;
    // A package can also be a folder with the same suffix; only regular files are flat packages
    // that xar can open. Links are dropped so that nothing outside the image is read.
    if (util::is_symlink(entry) || !util::is_regular_following(entry)) continue;
    packages.push_back(entry);
  }
  std::sort(packages.begin(), packages.end());
  // None at all is refused like too many, so the caller receives at least one package.
  if (packages.empty() || packages.size() > MAX_IMAGE_PACKAGES) {
    return fail_message("Missing or excessive installer packages");
  }
  return packages;
}

// Adds every accepted `date2id` of one unpacked "Scripts" archive.
Status collect_from_scripts(const fs::path& archive, const HelperDigests& digests,
                            std::vector<HelperCandidate>& candidates) {
  auto members = listing({tool(build_config::TAR), "-tf", archive.string()});
  if (!members) return fail(members.error());
  for (const std::string& member : *members) {
    // The comparison is exact and case-sensitive, and a match may lie in any folder of the
    // archive.
    if (last_component(member) != "date2id") continue;
    if (auto checked = check_member_name(member); !checked) return checked;
    // -O sends the member to standard output, so nothing is written to disk and the output limit
    // bounds what is held in memory.
    auto content = run_tool_limited(
        util::media_tool_command({tool(build_config::TAR), "-xOf", archive.string(), "--", exact_pattern(member)}),
        MEMBER_LIMIT);
    if (!content) return fail(content.error());
    // Larger than any accepted helper: it cannot be one.
    if (content->too_large || content->bytes.size() > dates::MAX_HELPER_BYTES) continue;
    // The digest alone decides whether a member is a helper; its name only selected it for this
    // test.
    std::string digest = util::sha256_hex(content->bytes);
    if (!accepted(digest, digests)) continue;
    // The same build often sits in several packages. Keeping its first copy saves memory and
    // leaves the order of discovery intact, which choose relies on for its fallback.
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const HelperCandidate& kept) { return kept.digest == digest; });
    if (!known) candidates.push_back({std::move(digest), std::move(content->bytes)});
  }
  return {};
}

// Adds the candidates of one flat package (index `package_index`).
Status collect_from_package(const fs::path& package, std::size_t package_index, const fs::path& work_folder,
                            const HelperDigests& digests, std::vector<HelperCandidate>& candidates) {
  auto entries = listing({tool(build_config::XAR), "-tf", package.string()});
  if (!entries) return fail(entries.error());
  std::vector<std::string> scripts;
  for (const std::string& entry : *entries) {
    // A component package holds this entry at its top, a product archive once for each package
    // inside it, as in "part.pkg/Scripts".
    if (last_component(entry) == "Scripts") scripts.push_back(entry);
  }
  // Counted before anything is unpacked, so a package with too many entries costs only its
  // listing.
  if (scripts.size() > MAX_SCRIPTS_PER_PACKAGE) return fail_message("Too many installer scripts");
  for (std::size_t j = 0; j < scripts.size(); ++j) {
    const std::string& entry = scripts[j];
    // Must come before the name is given to xar and before it is joined to the folder below.
    if (auto checked = check_member_name(entry); !checked) return checked;
    // The second Scripts entry of the first package goes to "0-1". A folder for each keeps one
    // unpacked archive from overwriting another, and mkdir fails if the name is already there.
    const fs::path folder = work_folder / (std::to_string(package_index) + "-" + std::to_string(j));
    if (::mkdir(folder.c_str(), 0777) != 0) return fail(Error::last_io());
    // The output is not used; the call matters for its effect on the folder and for its success.
    auto unpacked = run_whole(
        util::media_tool_command({tool(build_config::XAR), "-xf", package.string(), "-C", folder.string(), "--", entry}));
    if (!unpacked) return fail(unpacked.error());
    const fs::path archive = folder / entry;
    if (auto safe = check_scripts_archive(archive); !safe) return safe;
    if (auto collected = collect_from_scripts(archive, digests, candidates); !collected) return collected;
  }
  return {};
}

// The native build with the smallest digest, else (when allowed) the first found.
Result<const HelperCandidate*> choose(const std::vector<HelperCandidate>& candidates, bool native_required,
                                      const HelperDigests& digests) {
  if (candidates.empty()) return fail_message("No supported official date helper found in this package");
  const HelperCandidate* best_native = nullptr;
  for (const HelperCandidate& candidate : candidates) {
    if (!dates::is_native_helper_with(candidate.digest, digests)) continue;
    // Taking the smallest digest makes the choice among several native builds independent of the
    // order in which they were found.
    if (best_native == nullptr || candidate.digest < best_native->digest) best_native = &candidate;
  }
  if (best_native != nullptr) return best_native;
  // Reached when accepted helpers were found but none is native, hence a message that differs from
  // the one for an empty list.
  if (native_required) return fail_message("Select a package containing the ARM-native date component");
  return &candidates.front();
}

Status write_executable(const fs::path& path, std::string_view bytes) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd.valid()) return fail(Error::last_io());
  if (auto written = util::write_all(fd.get(), bytes); !written) return written;
  // The mode given to open is narrowed by the umask and ignored for a file that already exists;
  // this sets exactly 0700 in both cases.
  if (::fchmod(fd.get(), 0700) != 0) return fail(Error::last_io());
  // Closed by hand because a late write error can surface here. Releasing first keeps the
  // destructor from closing the number a second time.
  if (::close(fd.release()) != 0) return fail(Error::last_io());
  return {};
}

// ---- ZIP road ---------------------------------------------------------------------

// Code page 437 above ASCII, as Unicode code points.
constexpr std::array<char32_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The stored name as UTF-8 when it is valid UTF-8, else as code page 437.
std::string zip_entry_name(const std::string& raw) {
  if (util::is_valid_utf8(raw)) return raw;
  std::string name;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    // Byte 0x82 alone is not valid UTF-8, so it is looked up at index 2 of the table and becomes
    // U+00E9. Bytes below 0x80 stand for themselves.
    util::append_utf8(name, byte < 0x80 ? char32_t{byte} : CP437_HIGH[byte - 0x80]);
  }
  return name;
}

}  // namespace

Result<std::vector<PackageCandidate>> zip_candidates(const authorizer_package::ZipArchive& archive) {
  std::vector<PackageCandidate> candidates;
  std::uint64_t total = 0;
  bool too_much = false;
  const auto& entries = archive.entries();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    std::string name = zip_entry_name(entry.raw_name);
    // Tested for every entry, not only for installers, so a single bad name refuses the whole ZIP.
    if (auto safe = util::safe_relative(name); !safe) return fail(safe.error());
    // The upper 16 bits hold the Unix mode. A link stored as 0xA1FF0000 shifts to 0xA1FF, octal
    // 120777, and the mask leaves 0120000, which is S_IFLNK.
    if (((entry.external_attributes >> 16) & S_IFMT) == S_IFLNK) {
      return fail_message("Symbolic links are not supported in updater ZIPs");
    }
    // Folders have no content to extract, and macOS archivers store metadata copies below
    // "__MACOSX/" that can carry an installer's suffix without being one.
    if (name.ends_with("/") || name.ends_with("\\") || name.starts_with("__MACOSX/")) continue;
    std::string suffix = util::suffix_lower(name);
    if (suffix != ".dmg" && suffix != ".pkg") continue;
    // Written as a subtraction because adding a huge declared size could wrap around. `total`
    // never exceeds the maximum, so the difference cannot go below zero.
    if (entry.size > MAX_ZIP_CANDIDATE_TOTAL - total) {
      too_much = true;
    } else {
      total += entry.size;
    }
    // The whole path is searched, so a folder called "Editor" marks each installer inside it.
    const bool editor = util::unicode_lower(name).find("editor") != std::string::npos;
    // The index is the entry's place in the archive; it has to travel along because the sort below
    // changes the order.
    candidates.push_back({std::move(name), index, entry.size, std::move(suffix), editor});
  }
  if (candidates.empty() || candidates.size() > MAX_ZIP_CANDIDATES || too_much) {
    return fail_message("Missing or excessive installer files in ZIP");
  }
  // "z-editor.pkg" comes before "a.dmg"; within each group the names ascend. The ZIP road tries
  // candidates in this order and stops at the first that works.
  std::stable_sort(candidates.begin(), candidates.end(), [](const PackageCandidate& a, const PackageCandidate& b) {
    if (a.editor != b.editor) return a.editor;
    return a.name < b.name;
  });
  return candidates;
}

namespace {

constexpr std::string_view CANDIDATE_TOO_LARGE = "Installer file in ZIP is too large";

// Writes the entry out, at most `most` bytes of it (and never more than a
// candidate may be): one that declares or brings more is too large.
Status extract_zip_entry(authorizer_package::ZipArchive& archive, std::size_t index, const fs::path& target,
                         std::uint64_t most) {
  auto source = archive.open_entry(index);
  if (!source) return fail(source.error());
  util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return fail(Error::last_io());
  // The smaller bound applies: the limit for a single candidate, or what earlier candidates have
  // left of the common budget.
  const authorizer_package::WriteBound bound{std::min(most, MAX_ZIP_CANDIDATE_BYTES),
                                             Error::message(std::string(CANDIDATE_TOO_LARGE))};
  if (auto copied = authorizer_package::copy_rest(**source, out.get(), archive.entries()[index].size, bound);
      !copied) {
    return copied;
  }
  // An error that appears only on closing would otherwise leave a damaged installer looking
  // complete.
  if (::close(out.release()) != 0) return fail(Error::last_io());
  return {};
}


}  // namespace

json_util::Value to_json(const DateHelperResult& result) {
  json_util::Value value = json_util::Value::object();
  value["path"] = result.path;
  value["native"] = result.native;
  return value;
}

Result<fs::path> date_helper_path() {
  auto home = util::home_dir();
  if (!home) return fail(home.error());
  return *home / USER_FOLDER / "date2id";
}

// "27.6" gives 27 and false, "28.0" gives 28 and true. An empty or unreadable version gives false,
// so an unknown system does not demand the native build.
bool requires_native_helper(std::string_view macos_version) {
  std::string_view major = macos_version.substr(0, macos_version.find('.'));
  if (major.starts_with("+")) major.remove_prefix(1);
  if (major.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : major) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, which keeps the value below 2^32 before the next multiplication, so
    // the 64-bit arithmetic cannot overflow.
    if (value > UINT32_MAX) return false;
  }
  return value > 27;
}

std::string helper_status_with(const fs::path& helper, std::optional<std::string_view> macos_version,
                               const HelperDigests& digests) {
  struct stat st {};
  // A path containing a NUL would reach stat cut short and might name another file, so it counts
  // as missing.
  if (util::has_nul(helper) || ::stat(helper.c_str(), &st) != 0) return std::string(COMPONENT_MISSING);
  auto digest = dates::validate_helper_with(helper, digests);
  // Something exists at the path but fails validation, so the answer is to update and not that the
  // component is missing.
  if (!digest) return std::string(COMPONENT_UPDATE);
  const bool native = dates::is_native_helper_with(*digest, digests);
  // A non-native helper is usable only where the system does not demand a native one; elsewhere it
  // is reported as needing an update. An absent version is treated as an empty one.
  if (requires_native_helper(macos_version.value_or(""))) {
    return std::string(native ? COMPONENT_NATIVE : COMPONENT_UPDATE);
  }
  return std::string(native ? COMPONENT_NATIVE : COMPONENT_INTEL);
}

std::string helper_status(const fs::path& helper, std::optional<std::string_view> macos_version) {
  return helper_status_with(helper, macos_version, dates::official_helper_digests());
}

Result<bool> needs_date_helper(const std::vector<std::string>& component_ids, const fs::path& registration) {
  struct stat st {};
  // A registration that does not exist is no error: it is passed on as absent. One that exists but
  // cannot be read is an error.
  if (!util::has_nul(registration) && ::stat(registration.c_str(), &st) == 0) {
    auto bytes = util::read_regular(registration, /*follow_links=*/true, dates::MAX_REGISTRATION_BYTES,
                                    plist_util::TOO_LARGE);
    if (!bytes) return fail(bytes.error());
    return needs_date_helper_in(component_ids, *bytes);
  }
  return needs_date_helper_in(component_ids, std::nullopt);
}

Result<bool> needs_date_helper_in(const std::vector<std::string>& component_ids,
                                  std::optional<std::string_view> registration) {
  // Without a registration the lookups run on an empty dictionary, so both cases share the code
  // below.
  plist_util::Value root{plist_util::Dictionary()};
  if (registration) {
    auto parsed = plist_util::from_bytes(*registration);
    if (!parsed) return fail(parsed.error());
    root = std::move(*parsed);
  }
  auto components = dates::components(root);
  if (!components) return fail(components.error());
  const plist_util::Value empty{plist_util::Dictionary()};
  for (const std::string& id : component_ids) {
    const plist_util::Value* record = (*components)->find(id);
    // A component without a record is judged as an empty record, which leaves entry_token to
    // decide what that means.
    auto token = dates::entry_token(record != nullptr ? *record : empty, "registration");
    if (!token) return fail(token.error());
    // The first component without a token settles the answer, so records after it are not
    // examined. An empty list of components gives false.
    if (!token->has_value()) return true;
  }
  return false;
}

Status install_helper_file(const fs::path& destination, std::string_view bytes) {
  // "/a/date2id//" becomes "/a/date2id"; with the slashes left on, the file name would be empty
  // and the parent would be the target itself. A lone "/" is kept and refused by the next check.
  std::string text = destination.native();
  while (text.size() > 1 && text.ends_with("/")) text.pop_back();
  const fs::path target(text);
  if (target.empty() || !target.has_relative_path()) return fail_message("Invalid helper destination");
  const fs::path parent = target.parent_path();
  if (util::has_nul(target)) return fail(Error::io(EINVAL));
  // A bare file name has no parent, and then there is nothing to create.
  if (!parent.empty()) {
    if (auto made = durable::make_folders(parent); !made) return made;
  }
  // ".date2id-XXXXXX" beside the destination, renamed onto it once whole and
  // on the disk.
  return durable::replace_file(target, bytes, durable::FileMode::exactly(0700));
}

Result<std::string> run_tool(const std::vector<std::string>& arguments) {
  // A command here needs a program and at least one argument; anything shorter is refused before a
  // process starts.
  if (arguments.size() < 2) return fail_message(std::string(EXTRACTION_FAILED));
  return run_whole(util::command_for(arguments));
}

// run_tool for a detach, which must run with whatever memory is left.
Result<std::string> run_clean_up_tool(const std::vector<std::string>& arguments) {
  util::Command command = util::command_for(arguments);
  command.clean_up = true;
  return run_whole(std::move(command));
}

// "a\r\nb\n" gives "a" and "b": a carriage return before the feed is dropped, and a final feed
// adds no empty line. Empty lines in between are kept, and a last line without a feed still
// counts.
std::vector<std::string> output_lines(std::string_view bytes) {
  const std::string text = util::lossy_utf8(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string::npos) break;
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = feed + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

Result<DateHelperResult> extract_from_package_with(const fs::path& source, const fs::path& destination,
                                                   bool native_required, const fs::path& work_folder,
                                                   const fs::path& mount_point, std::string_view suffix,
                                                   const HelperDigests& digests) {
  // Absolute, so no path handed to a tool can read as an option.
  const fs::path package_source = fs::absolute(source);
  std::vector<fs::path> packages;
  // Only this road uses the mount point; for any other suffix the source is itself the single
  // package.
  if (suffix == ".dmg") {
    // The image stays attached when this function returns, on success and on failure alike. The
    // caller owns the mount point and has to detach it.
    auto attached = run_tool({tool(build_config::HDIUTIL), "attach", "-readonly", "-nobrowse", "-mountpoint",
                              fs::absolute(mount_point).string(), package_source.string()});
    if (!attached) return fail(attached.error());
    auto found = image_packages(mount_point);
    if (!found) return fail(found.error());
    packages = std::move(*found);
  } else {
    packages.push_back(package_source);
  }

  // Candidates of all packages are gathered before one is chosen, so a native build in the last
  // package wins over an Intel one in the first. An error in any package ends the extraction.
  std::vector<HelperCandidate> candidates;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    if (auto collected = collect_from_package(packages[i], i, work_folder, digests, candidates); !collected) {
      return fail(collected.error());
    }
  }
  auto chosen = choose(candidates, native_required, digests);
  if (!chosen) return fail(chosen.error());

  // The test run goes through the same checks as every later run.
  const fs::path trial = work_folder / "date2id";
  if (auto written = write_executable(trial, (*chosen)->bytes); !written) return fail(written.error());
  // The token itself is dropped; only the fact that the helper produced one counts.
  if (auto token = dates::encode_install_date_with(dates::local_today(), trial, digests); !token) {
    return fail(token.error());
  }
  // Written from the bytes whose digest was accepted, not from the trial file.
  if (auto installed = install_helper_file(destination, (*chosen)->bytes); !installed) {
    return fail(installed.error());
  }
  return DateHelperResult{util::path_string(destination), dates::is_native_helper_with((*chosen)->digest, digests)};
}

Result<DateHelperResult> extract_from_package(const fs::path& source, const fs::path& destination,
                                              bool native_required, const fs::path& work_folder,
                                              const fs::path& mount_point, std::string_view suffix) {
  return extract_from_package_with(source, destination, native_required, work_folder, mount_point, suffix,
                                   dates::official_helper_digests());
}

Result<DateHelperResult> extract_zip_helper(const fs::path& zip, const fs::path& destination, bool native_required,
                                            const PackageExtractor& extractor) {
  // Removed when the operation ends, however it ends (the owner's
  // destructor, or the clean-up of an end forced by memory); a failure to
  // remove it is left to a later sweep.
  std::optional<owned_folder::OwnedFolder> owner;
  // Registered before the folder exists, so no moment is left without clean-up. The test of
  // `owner` covers an end that comes before creation.
  const abnormal_end::Cleanup on_abnormal_end([&](std::string_view) {
    if (owner) (void)owner->remove();
  });
  {
    auto created = new_work_folder(ZIP_FOLDER_PREFIX);
    if (!created) return fail(created.error());
    owner.emplace(std::move(*created));
  }
  const fs::path work_folder = owner->path();

  if (util::has_nul(zip)) return fail(Error::io(EINVAL));
  // O_NONBLOCK keeps the open from waiting should the path name a FIFO.
  util::UniqueFd fd(::open(zip.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::last_io());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_io());
  using Zip = authorizer_package::ZipArchive;
  // The archive works on this descriptor, which is declared before it and therefore closed after
  // it.
  auto archive = Zip::open(fd.get(), 0, static_cast<std::uint64_t>(st.st_size));
  // Set apart from other failures so that the user learns the limit and does not take the ZIP for
  // a damaged one.
  if (!archive && archive.error() == Zip::OpenFailure::TooManyEntries) {
    return fail(Error::zip("Too many entries in updater ZIP (more than " + std::to_string(Zip::MAX_ENTRIES) + ")"));
  }
  if (!archive) return fail(Error::zip("invalid ZIP archive"));
  auto candidates = zip_candidates(*archive);
  if (!candidates) return fail(candidates.error());

  std::vector<std::string> reasons;
  // The disk images and packages an updater carries are compressed: all the
  // candidates written out together are bounded as an updater's layers are.
  std::uint64_t left_to_write = authorizer_package::expansion_bound(static_cast<std::uint64_t>(st.st_size));
  for (std::size_t k = 0; k < candidates->size(); ++k) {
    const PackageCandidate& candidate = (*candidates)[k];
    // One oversized candidate ends the whole operation, whereas a candidate refused by the
    // extractor only moves on to the next.
    if (candidate.size > MAX_ZIP_CANDIDATE_BYTES) return fail_message(std::string(CANDIDATE_TOO_LARGE));
    // The first candidate becomes "0.dmg" or "0.pkg". The suffix has to stay, because the
    // extractor picks its road by it, while the name from the ZIP is not used on disk.
    const fs::path extracted = work_folder / (std::to_string(k) + candidate.suffix);
    if (auto done = extract_zip_entry(*archive, candidate.index, extracted, left_to_write); !done) {
      return fail(done.error());
    }
    // Each candidate leaves less for those after it. An entry declaring more than was left has
    // already failed above, so the subtraction cannot wrap.
    left_to_write -= candidate.size;
    // The helper goes to a file in the work folder first, so an attempt that fails does not touch
    // the real destination.
    auto result = extractor(extracted, work_folder / "candidate-date2id", native_required);
    if (result) {
      // What the package road installed there passed its digest check, so
      // anything larger than a helper is not what it installed.
      auto bytes = util::read_regular(work_folder / "candidate-date2id", /*follow_links=*/false,
                                      static_cast<std::size_t>(dates::MAX_HELPER_BYTES), dates::INVALID_HELPER);
      if (!bytes) return fail(bytes.error());
      if (auto installed = install_helper_file(destination, *bytes); !installed) return fail(installed.error());
      // The extractor reported the path in the work folder, which vanishes with it; the caller
      // needs the final one.
      result->path = util::path_string(destination);
      return result;
    }
    // Only a refusal, meaning this installer does not suit, leads to the next candidate. Other
    // errors, such as failing input or output, would likely recur and end the search.
    if (!result.error().is_refusal()) return fail(result.error());
    reasons.push_back(result.error().text());
    std::error_code ec;
    // Frees the space before the next installer is written. A failure is ignored because the whole
    // folder is removed later.
    fs::remove(extracted, ec);
  }
  // The reasons follow the order in which the candidates were tried, as in "first reason; second
  // reason".
  std::string joined;
  for (const std::string& reason : reasons) {
    if (!joined.empty()) joined += "; ";
    joined += reason;
  }
  return fail_message("No compatible date component found in updater ZIP: " + joined);
}

Result<DateHelperResult> extract_date_helper_with(const fs::path& source,
                                                  const std::optional<fs::path>& destination,
                                                  bool native_required, const HelperDigests& digests) {
  auto expanded = util::expanduser(source);
  if (!expanded) return fail(expanded.error());
  if (util::has_nul(*expanded)) return fail(Error::io(EINVAL));
  char resolved[PATH_MAX];
  // Links are resolved before the suffix is read, so a link "x.zip" that leads to "y.dmg" is
  // treated as a disk image.
  if (::realpath(expanded->c_str(), resolved) == nullptr) return fail(Error::last_io());
  const fs::path canonical(resolved);
  auto target = destination ? Result<fs::path>(*destination) : date_helper_path();
  if (!target) return fail(target.error());
  const std::string suffix = util::suffix_lower(util::file_name(canonical));
  const bool regular = util::is_regular_following(canonical);

  if (suffix == ".zip" && regular) {
    // The extractor is this same function. zip_candidates lets through only .dmg and .pkg, so the
    // inner call takes the package road and the nesting ends after one step. Capturing `digests`
    // by reference is enough because the callable is used only during this call.
    return extract_zip_helper(canonical, *target, native_required,
                              [&digests](const fs::path& package, const std::optional<fs::path>& into, bool native) {
                                return extract_date_helper_with(package, into, native, digests);
                              });
  }
  if ((suffix != ".pkg" && suffix != ".dmg") || !regular) {
    return fail_message("Select an official ZIP, PKG or DMG containing date2id");
  }

  // Declared ahead of the two lambdas that capture them by reference, so they exist for as long as
  // either may run.
  std::optional<owned_folder::OwnedFolder> owner;
  fs::path mount_point;
  // Detaches an image attached at the mount point; then the folder goes,
  // unless the image stayed (a removal never enters it): then folder and
  // proof stay for a later sweep, which detaches it again.
  const auto release = [&]() -> Status {
    Status detached;
    // A plain package attaches nothing and an attach may have failed, so the mount point is asked
    // instead of assumed.
    if (!mount_point.empty() && util::is_mount_point(mount_point)) {
      // Detaching is clean-up: it runs after a cancellation too.
      const cancel::Shield shield;
      if (auto done = run_clean_up_tool({tool(build_config::HDIUTIL), "detach", mount_point.string()}); !done) {
        detached = fail(done.error());
      }
    }
    Status removed = owner->remove();
    // Removal is tried in either case, but a failed detach is the error reported, since it is what
    // keeps the folder from going.
    return detached ? removed : detached;
  };
  // An end that memory or a library forces gives back what a failure gives
  // back; the files the ended step held open on the image go first, so that
  // it detaches.
  const abnormal_end::Cleanup on_abnormal_end([&](std::string_view) {
    if (!owner) return;
    // Before the "mount" folder exists the path is still empty, and there are no descriptors on an
    // image to close.
    if (!mount_point.empty()) abnormal_end::close_descriptors_on_mount(mount_point);
    (void)release();
  });
  {
    auto created = new_work_folder(PACKAGE_FOLDER_PREFIX);
    if (!created) return fail(created.error());
    owner.emplace(std::move(*created));
  }
  // No part of the work folder's path is a link, so the checks of unpacked
  // archives see every link there is.
  const fs::path work_folder = util::resolve_lenient(owner->path());
  if (::mkdir((work_folder / "mount").c_str(), 0777) != 0) {
    // Taken before the removal, whose own system calls could overwrite errno.
    const Error error = Error::last_io();
    (void)owner->remove();
    return fail(error);
  }
  // Set only once the folder exists; from here on release has a mount point to look at.
  mount_point = work_folder / "mount";

  auto extracted =
      extract_from_package_with(canonical, *target, native_required, work_folder, mount_point, suffix, digests);
  // Runs before the outcome is looked at, so success and failure give back the same things. The
  // owner's destructor alone would not detach the image.
  const Status released = release();
  // The extraction's error comes first because it says why there is no helper. After a success, a
  // failed release is still reported, although the helper is already in place.
  if (!extracted) return extracted;
  return released ? extracted : fail(released.error());
}

Result<DateHelperResult> extract_date_helper(const fs::path& source, const std::optional<fs::path>& destination,
                                             bool native_required) {
  return extract_date_helper_with(source, destination, native_required, dates::official_helper_digests());
}

}  // namespace liftcore::date_helper
