#include "liftcore/media/package_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include <openssl/evp.h>

#include "build_config.hpp"
#include "liftcore/media/cab.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/media/entry.hpp"
#include "liftcore/base/host_os.hpp"
#include "liftcore/media/package_registration.hpp"
#include "liftcore/media/provenance.hpp"
#include "liftcore/base/regex.hpp"
#include "liftcore/base/util.hpp"
#include "liftcore/base/vvd.hpp"

namespace liftcore::package_check {
namespace {

// Creates or replaces the log file; a link planted in its place is not followed.
Status write_log(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(Error::last_io());
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error error = Error::last_io();
      ::close(fd);
      return fail(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(Error::last_io());
  return {};
}

namespace fs = std::filesystem;

// The last component of a "/"-separated relative name.
std::string_view last_component(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool has_program_suffix(std::string_view name) {
  const std::string suffix = util::suffix_lower(name);
  return suffix == ".exe" || suffix == ".dll" || suffix == ".msi";
}

bool is_licence_name(std::string_view lowered_name) {
  const std::string suffix = util::suffix_lower(lowered_name);
  return lowered_name.starts_with("license") && (suffix == ".txt" || suffix == ".rtf");
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Copies a regular file into a new file (never replacing one), hashing the
// bytes on the way: the source is read once.
Result<types::FileFingerprint> copy_hashing(const fs::path& from, const fs::path& to, bool follow_links) {
  auto in = util::open_regular(from, follow_links);
  if (!in) return fail(in.error());
  auto out = util::create_new(to, 0644);
  if (!out) return fail(out.error());

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return fail(Error::io_text("SHA-256 is not available"));
  }
  std::vector<char> block(std::size_t{1} << 20);
  std::uint64_t total = 0;
  Status status;
  while (status) {
    const ssize_t n = ::read(in->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = fail(Error::last_io());
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out->get(), block.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        status = fail(Error::last_io());
        break;
      }
      written += static_cast<std::size_t>(w);
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx, md, &md_len);
  EVP_MD_CTX_free(ctx);
  if (!status) return fail(status.error());
  if (::close(out->release()) != 0) return fail(Error::last_io());
  return types::FileFingerprint{total, util::hex_lower(md, md_len)};
}

Result<std::uint64_t> file_size(const fs::path& path, bool follow_links) {
  if (util::has_nul(path)) return fail(Error::io(EINVAL));
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(Error::last_io());
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads a whole small file (the caller has bounded its size).
Result<std::string> read_small(const fs::path& path) { return util::read_regular(path, true); }

// The member names of a listing as the exact bytes the extractor printed.
// `parse_cab_listing` reads the listing with invalid UTF-8 replaced; line
// ends are ASCII and the part before a member's name is valid text in any
// member line, so the n-th member line of the bytes holds the n-th name
// after that same prefix.
std::vector<std::string> raw_member_names(std::string_view raw_listing) {
  static const regex::Pattern line_pattern(cab::LISTING_LINE);
  std::vector<std::string> names;
  std::size_t start = 0;
  const auto is_break = [](unsigned char c) { return c == '\n' || c == '\v' || c == '\f' || c == '\r' || (c >= 0x1C && c <= 0x1E); };
  while (start < raw_listing.size()) {
    std::size_t end = start;
    while (end < raw_listing.size() && !is_break(static_cast<unsigned char>(raw_listing[end]))) ++end;
    const std::string_view raw_line = raw_listing.substr(start, end - start);
    const std::string line = util::lossy_utf8(raw_line);
    if (const auto groups = line_pattern.match(line)) {
      const std::size_t prefix = static_cast<std::size_t>((*groups)[2].data() - line.data());
      names.emplace_back(raw_line.substr(prefix));
    }
    if (end < raw_listing.size() && raw_listing[end] == '\r' && end + 1 < raw_listing.size() && raw_listing[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return names;
}

// The path of `path` below `base` as its exact bytes.
std::string raw_relative(const fs::path& path, const fs::path& base) {
  const std::string& p = path.native();
  const std::string& b = base.native();
  if (p.size() > b.size() + 1 && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/') return p.substr(b.size() + 1);
  return p;
}

std::string text(const fs::path& path) { return util::path_string(path); }

}  // namespace

std::string log_file_name(std::uint32_t number, std::string_view label) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03u", number);
  return std::string(digits) + "-" + std::string(label) + ".txt";
}

Result<std::string> Runs::run(const std::vector<std::string>& argv, std::string_view label) {
  auto bytes = run_bytes(argv, label);
  if (!bytes) return fail(bytes.error());
  return util::lossy_utf8(*bytes);
}

Result<std::string> Runs::run_bytes(const std::vector<std::string>& argv, std::string_view label) {
  count += 1;
  const std::filesystem::path log = log_dir / log_file_name(count, label);
  auto output = runner.run(argv, STEP_TIMEOUT);
  if (!output) return fail(output.error());

  const std::string stdout_text = util::lossy_utf8(output->stdout_bytes);
  if (auto written = write_log(log, stdout_text + util::lossy_utf8(output->stderr_bytes)); !written) {
    return fail(written.error());
  }
  const std::string log_text = util::path_string(log);
  if (output->timed_out) {
    return fail_message(std::string(label) + ": package check timed out. Log: " + log_text);
  }
  if (output->code != 0) {
    return fail_message(std::string(label) + ": package check failed. Log: " + log_text);
  }
  return std::move(output->stdout_bytes);
}


// ---- Cabinet examination -------------------------------------------------------

namespace {

constexpr std::string_view NO_MATCH = "Extracted files do not match the cabinet listing";
constexpr std::string_view NO_SPACE = "Not enough temporary space or package exceeds 8 GiB limit";

bool is_underscored(char c) { return c == ' ' || c == '<' || c == '>' || c == '[' || c == ']'; }

// The first component of a listed name: its file group.
std::string_view group_of(std::string_view listed_name) {
  return listed_name.substr(0, listed_name.find('/'));
}

}  // namespace

Result<std::string> extracted_name(std::string_view member_name) {
  auto safe = util::safe_relative(member_name);
  if (!safe) return fail(safe.error());
  std::string out = std::move(*safe);
  const std::size_t last_slash = out.rfind('/');
  if (last_slash != std::string::npos) {
    for (std::size_t i = 0; i < last_slash; ++i) {
      if (is_underscored(out[i])) out[i] = '_';
    }
  }
  return out;
}

bool is_installer_file(std::string_view listed_name) {
  const std::string name = util::unicode_lower(last_component(listed_name));
  const std::string suffix = util::suffix_lower(name);
  return suffix == ".vvd" || has_program_suffix(name) || name == "data1.cab" || name == "setup.inx" ||
         is_licence_name(name);
}

std::vector<std::string> listed_groups(const std::vector<std::string>& listed_names) {
  std::set<std::string> groups;
  for (const std::string& name : listed_names) {
    if (is_installer_file(name)) groups.emplace(group_of(name));
  }
  return {groups.begin(), groups.end()};
}

Result<std::string> classify_bank(const types::CheckedBank& bank, const catalog::Catalog& catalog) {
  const catalog::Component* component = catalog.get(bank.component_id);
  if (component == nullptr) return std::string("unknown-identity");
  if (!catalog::voice_name_matches(bank.component_id, bank.name, *component)) {
    return fail_message("Voice name and component ID conflict");
  }
  const types::SortedFingerprints observed = bank.payload_map();
  for (const catalog::Payload& payload : component->accepted_payloads) {
    if (payload.files == observed) return std::string("verified-version");
  }
  return std::string("unverified-version");
}

Status Checker::record_installer_file(const fs::path& path, std::string_view name) {
  if (util::is_symlink(path)) return fail_message("Invalid installer executable");
  struct stat st {};
  if (util::has_nul(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail_message("Invalid installer executable");
  }
  for (const auto& [recorded, fingerprint] : installer_files) {
    if (recorded == name) return fail_message("Duplicate installer executable");
  }
  auto size = file_size(path, true);
  if (!size) return fail(size.error());
  auto digest = util::digest(path);
  if (!digest) return fail(digest.error());
  installer_files.emplace_back(std::string(name), types::FileFingerprint{*size, *digest});
  return {};
}

namespace {

// One extracted file of a group: where it is and its name below the group folder.
struct Extracted {
  fs::path path;
  std::string relative;  // exact bytes, "/" separated
};

// The extracted files of a group folder, in walk order, checked against the
// sizes the listing announced for them. Anything but folders and regular
// files (links of every kind, pipes, devices) is refused.
Result<std::vector<Extracted>> extracted_files(const fs::path& folder,
                                               const std::map<std::string, std::uint64_t>& expected) {
  auto walked = util::walk_sorted(folder);
  if (!walked) return fail(walked.error());
  std::vector<Extracted> files;
  for (const fs::path& entry : *walked) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return fail_message(std::string(NO_MATCH));
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) return fail_message(std::string(NO_MATCH));
    std::string relative = raw_relative(entry, folder);
    const auto it = expected.find(relative);
    if (it == expected.end() || static_cast<std::uint64_t>(st.st_size) != it->second) {
      return fail_message(std::string(NO_MATCH));
    }
    files.push_back(Extracted{entry, std::move(relative)});
  }
  if (files.size() != expected.size()) return fail_message(std::string(NO_MATCH));
  return files;
}

}  // namespace

Status Checker::examine(const fs::path& cabinet, std::uint32_t level, std::string_view label) {
  if (level >= MAX_NESTING_LEVEL) return fail_message("Too many nested installer levels");

  auto listing = runs.run_bytes({unshield, "l", cabinet.native()}, "list");
  if (!listing) return fail(listing.error());
  auto parsed = cab::parse_cab_listing(*listing);
  if (!parsed) return fail(parsed.error());
  const std::vector<cab::ListedFile>& members = *parsed;
  // The names exactly as printed, so groups named in another encoding are
  // still handed to the extractor byte for byte.
  const std::vector<std::string> raw_names = raw_member_names(*listing);
  if (raw_names.size() != members.size()) return fail_message("Unrecognized or incomplete unshield listing");

  if (members.size() > MAX_LISTED_FILES) return fail_message("Too many files in cabinet");

  std::uint64_t listed_sum = 0;
  for (const cab::ListedFile& member : members) listed_sum = saturating_add(listed_sum, member.size);
  listed_bytes = saturating_add(listed_bytes, listed_sum);
  if (listed_bytes > LISTED_BYTES_BUDGET) return fail_message(std::string(NO_SPACE));
  auto free_bytes = util::disk_free(work);
  if (!free_bytes) return fail(free_bytes.error());
  if (*free_bytes < saturating_add(listed_sum, FREE_SPACE_MARGIN)) return fail_message(std::string(NO_SPACE));

  std::vector<std::string> listed_names;
  listed_names.reserve(raw_names.size());
  for (const std::string& raw : raw_names) {
    auto safe = util::safe_relative(raw);
    if (!safe) return fail(safe.error());
    listed_names.push_back(std::move(*safe));
  }
  {
    std::set<std::string> lowered;
    for (const std::string& name : listed_names) {
      if (!lowered.insert(util::unicode_lower(name)).second) return fail_message("Duplicate archive paths");
    }
  }

  if (progress) progress(PHASE_CHECKING_CAB);
  if (auto tested = runs.run({unshield, "-D", "1", "t", cabinet.native()}, "integrity"); !tested) {
    return fail(tested.error());
  }
  cabinets += 1;
  tested_files += members.size();

  std::vector<fs::path> scripts;             // this cabinet set's "setup.inx" files
  std::vector<std::size_t> banks_here;       // places in `banks` of the banks found directly here
  for (const std::string& group : listed_groups(listed_names)) {
    if (group.starts_with('-')) return fail_message("Unsafe archive path: " + util::py_repr(group));
    if (progress) progress(PHASE_IDENTIFYING_VOICE);
    auto folder = util::mkdtemp("group-", work);
    if (!folder) return fail(folder.error());

    std::map<std::string, std::uint64_t> expected;
    std::set<std::string> expected_lowered;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (group_of(listed_names[i]) != group) continue;
      auto name = extracted_name(raw_names[i]);
      if (!name) return fail(name.error());
      if (!expected_lowered.insert(util::unicode_lower(*name)).second ||
          !expected.emplace(*name, members[i].size).second) {
        return fail_message("Archive paths collide after filename conversion");
      }
    }

    if (auto extracted = runs.run({unshield, "-R", "-d", folder->native(), "-g", group, "x", cabinet.native()},
                                  "extract-group");
        !extracted) {
      return fail(extracted.error());
    }
    auto files = extracted_files(*folder, expected);
    if (!files) return fail(files.error());

    for (const Extracted& file : *files) {
      if (has_program_suffix(last_component(file.relative))) {
        if (auto recorded = record_installer_file(file.path, std::string(label) + "/" + util::lossy_utf8(file.relative));
            !recorded) {
          return recorded;
        }
      }
    }
    for (const Extracted& file : *files) {
      const std::string name = util::unicode_lower(last_component(file.relative));
      if (name == "setup.inx") scripts.push_back(file.path);
      else if (is_licence_name(name)) licences.push_back(file.path);
    }
    for (const Extracted& file : *files) {
      const std::string name = util::unicode_lower(last_component(file.relative));
      if (name == "data1.cab") {
        if (auto set = entry::cabinet_files(file.path.parent_path()); !set) return fail(set.error());
        if (auto nested = examine(file.path, level + 1, std::string(label) + "/" + util::lossy_utf8(file.relative));
            !nested) {
          return nested;
        }
      } else if (util::suffix_lower(name) == ".vvd") {
        if (auto bank = take_bank(file.path); !bank) return fail(bank.error());
        banks_here.push_back(banks.size() - 1);
      }
    }
  }

  if (banks_here.empty()) return {};
  if (scripts.size() != 1) return fail_message("Missing or ambiguous component registration script");
  auto script_size = file_size(scripts.front(), true);
  if (!script_size) return fail(script_size.error());
  if (*script_size > MAX_SCRIPT_BYTES) return fail_message("Registration script too large");
  auto script = read_small(scripts.front());
  if (!script) return fail(script.error());
  for (const std::size_t place : banks_here) {
    types::CheckedBank& bank = banks[place];
    auto facts = package_registration::inspect_registration(*script, bank.component_id, bank.name);
    if (!facts) return fail(facts.error());
    bank.registration_script = types::ScriptMeta{script->size(), facts->sha256};
    bank.date_evidence = facts->date_evidence;
    if (stage) {
      const fs::path target = *stage / bank.component_id / "registration.inx";
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) return fail_message("Registration script path conflict");
      auto copied = copy_hashing(scripts.front(), target, true);
      if (!copied) return fail(copied.error());
    }
  }
  return {};
}

Status Checker::take_bank(const fs::path& vvd_path) {
  auto vvd_size = file_size(vvd_path, true);
  if (!vvd_size) return fail(vvd_size.error());
  if (*vvd_size > vvd::MAX_VVD_BYTES) return fail_message("VVD metadata too large");
  auto vvd_bytes = read_small(vvd_path);
  if (!vvd_bytes) return fail(vvd_bytes.error());
  auto fields = vvd::parse_vvd(*vvd_bytes);
  if (!fields) return fail(fields.error());

  // The voice files: same folder, same stem in any letter case.
  const fs::path folder = vvd_path.parent_path();
  const std::string vvd_stem = util::unicode_lower(util::stem(vvd_path.filename().native()));
  std::vector<fs::path> voice;
  {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      const std::string lowered = util::unicode_lower(name);
      const std::string suffix = util::suffix_lower(lowered);
      if ((suffix == ".ddb" || suffix == ".ddi" || suffix == ".vvd") && util::unicode_lower(util::stem(name)) == vvd_stem) {
        voice.push_back(it->path());
      }
    }
    if (ec) return fail(Error::io(ec.value()));
  }
  std::sort(voice.begin(), voice.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::multiset<std::string> suffixes;
  for (const fs::path& file : voice) suffixes.insert(util::suffix_lower(util::unicode_lower(file.filename().native())));
  bool usable = voice.size() == 3 && suffixes == std::multiset<std::string>{".ddb", ".ddi", ".vvd"};
  for (const fs::path& file : voice) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) usable = false;
  }
  if (!usable) return fail_message("Voice database files are missing or empty");

  types::CheckedBank bank;
  bank.name = fields->voice_name();
  bank.component_id = fields->voice_id();
  // The name is compared with the catalog before anything is copied; the
  // digests that decide the version come from the one read of each file.
  const catalog::Component* component = catalog.get(bank.component_id);
  if (component != nullptr && !catalog::voice_name_matches(bank.component_id, bank.name, *component)) {
    return fail_message("Voice name and component ID conflict");
  }
  for (const types::CheckedBank& earlier : banks) {
    if (earlier.component_id == bank.component_id) return fail_message("Duplicate voice component");
  }

  if (!stage) {
    for (const fs::path& file : voice) {
      auto size = file_size(file, true);
      if (!size) return fail(size.error());
      auto digest = util::digest(file);
      if (!digest) return fail(digest.error());
      bank.files.push_back(types::CheckedFile{util::lossy_utf8(file.filename().native()), *size, *digest});
    }
  } else {
    const fs::path bank_folder = *stage / bank.component_id;
    if (::mkdir(bank_folder.c_str(), 0777) != 0) return fail(Error::last_io());
    for (const fs::path& file : voice) {
      auto copied = copy_hashing(file, bank_folder / file.filename(), false);
      if (!copied) return fail(copied.error());
      bank.files.push_back(types::CheckedFile{util::lossy_utf8(file.filename().native()), copied->size, copied->sha256});
    }
    std::vector<types::CheckedFile> extras;
    if (artwork) {
      if (auto copied = util::copy_new(*artwork, bank_folder / "setup.bmp", true); !copied) return fail(copied.error());
      auto digest = util::digest(bank_folder / "setup.bmp");
      if (!digest) return fail(digest.error());
      auto size = file_size(bank_folder / "setup.bmp", false);
      if (!size) return fail(size.error());
      extras.push_back(types::CheckedFile{"setup.bmp", *size, *digest});
    }
    for (std::size_t i = 0; i < licences.size(); ++i) {
      const std::string name = "license-" + std::to_string(i) + "-" + licences[i].filename().native();
      auto copied = copy_hashing(licences[i], bank_folder / name, true);
      if (!copied) return fail(copied.error());
      extras.push_back(types::CheckedFile{util::lossy_utf8(name), copied->size, copied->sha256});
    }
    if (std::none_of(extras.begin(), extras.end(),
                     [](const types::CheckedFile& f) { return f.name.starts_with("license-"); })) {
      return fail_message("Original license texts not found");
    }
    bank.extras = std::move(extras);
  }
  auto status = classify_bank(bank, catalog);
  if (!status) return fail(status.error());
  bank.status = std::move(*status);
  banks.push_back(std::move(bank));
  return {};
}


// ---- Mounted sources and the installer walk -----------------------------------

namespace {

Status walk_folder(const fs::path& folder, int depth, const WalkVisitor& visitor) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::io(ec.value()));
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  if (ec) return fail(Error::io(ec.value()));
  std::sort(names.begin(), names.end());

  std::vector<std::string> subfolders_raw;
  std::vector<std::string> subfolders;
  std::vector<std::string> files_raw;
  std::vector<std::string> files;
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subfolders_raw.push_back(name);
      subfolders.push_back(util::lossy_utf8(name));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
    }
    files_raw.push_back(name);
    files.push_back(util::lossy_utf8(name));
  }
  if (auto visited = visitor(folder, subfolders, files, files_raw); !visited) return visited;
  if (depth < WALK_DEPTH_LIMIT) {
    for (const std::string& name : subfolders_raw) {
      if (auto deeper = walk_folder(folder / name, depth + 1, visitor); !deeper) return deeper;
    }
  }
  return {};
}

bool is_disk_digits_folder(const std::string& lowered) {
  if (lowered.size() <= 4 || !lowered.starts_with("disk")) return false;
  return std::all_of(lowered.begin() + 4, lowered.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Status walk_limited(const fs::path& start, const WalkVisitor& visitor) { return walk_folder(start, 0, visitor); }

Status FindData1Hdr::operator()(const fs::path& folder, const std::vector<std::string>&,
                                const std::vector<std::string>& files, const std::vector<std::string>&) {
  for (const std::string& name : files) {
    if (util::unicode_lower(name) == "data1.hdr") {
      folders.push_back(folder);
      break;
    }
  }
  return {};
}

Status KeepInstallerExecutables::operator()(const fs::path& folder, const std::vector<std::string>&,
                                            const std::vector<std::string>& files,
                                            const std::vector<std::string>& raw_files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!has_program_suffix(files[i])) continue;
    // The file is reached by its stored name; only the recorded name is text.
    const fs::path path = folder / raw_files[i];
    found.emplace_back(path, "media/" + util::relative_string(path, base));
  }
  return {};
}

std::optional<fs::path> existing_readonly_mount(const fs::path& image, const plist_util::Value& listing,
                                                const std::function<bool(const fs::path&)>& is_mount_point) {
  const plist_util::Dictionary* top = listing.dict();
  if (top == nullptr) return std::nullopt;
  const plist_util::Value* images_value = top->find("images");
  const auto* images = images_value == nullptr ? nullptr : images_value->get_if<plist_util::Array>();
  if (images == nullptr) return std::nullopt;

  const fs::path wanted = util::resolve_lenient(image);
  std::vector<fs::path> found;
  for (const plist_util::Value& element : *images) {
    const plist_util::Dictionary* entry = element.dict();
    if (entry == nullptr) continue;
    const plist_util::Value* path_value = entry->find("image-path");
    const plist_util::Value* writeable = entry->find("writeable");
    const plist_util::Value* entities_value = entry->find("system-entities");
    if (path_value == nullptr || path_value->string() == nullptr || writeable == nullptr ||
        entities_value == nullptr) {
      continue;
    }
    const bool* writeable_flag = writeable->get_if<bool>();
    const auto* entities = entities_value->get_if<plist_util::Array>();
    if (writeable_flag == nullptr || *writeable_flag || entities == nullptr) continue;
    if (util::resolve_lenient(fs::path(*path_value->string())) != wanted) continue;
    for (const plist_util::Value& entity : *entities) {
      const plist_util::Dictionary* fields = entity.dict();
      if (fields == nullptr) continue;
      const plist_util::Value* mount = fields->find("mount-point");
      if (mount == nullptr || mount->string() == nullptr) continue;
      if (is_mount_point(fs::path(*mount->string()))) found.push_back(util::resolve_lenient(fs::path(*mount->string())));
    }
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

Result<MountedSource> MountedSource::open(const fs::path& entry, const fs::path& work, Runs& runs) {
  std::error_code ec;
  if (util::suffix_lower(util::file_name(entry)) != ".iso" || fs::is_directory(entry, ec)) {
    return MountedSource{entry, std::nullopt, true};
  }

  MountedSource source{fs::path(), std::nullopt, false};
  const std::string hdiutil(build_config::kHdiutil);
  if (auto info = runs.runner.run({hdiutil, "info", "-plist"}, IMAGE_LIST_TIMEOUT);
      info && !info->timed_out && info->code == 0) {
    if (auto listing = plist_util::from_bytes(info->stdout_bytes)) {
      const auto is_mount = [&runs](const fs::path& path) { return runs.runner.is_mount_point(path); };
      if (auto existing = existing_readonly_mount(entry, *listing, is_mount)) {
        source.mount_point = *existing;
        source.reused = true;
      }
    }
  }

  Status opened = [&]() -> Status {
    if (!source.mount_point) {
      const fs::path mount_point = util::resolve_lenient(work / "iso");
      if (util::has_nul(mount_point) || ::mkdir(mount_point.c_str(), 0777) != 0) return fail(Error::last_io());
      source.mount_point = mount_point;
      auto attached = runs.run({hdiutil, "attach", "-readonly", "-nobrowse", "-mountpoint", text(mount_point), text(entry)},
                               "mount");
      if (!attached) return fail(attached.error());
    }
    FindData1Hdr finder;
    if (auto walked = walk_limited(*source.mount_point, find_data1_hdr(finder)); !walked) return walked;
    if (finder.folders.size() != 1) return fail_message("ISO: missing or ambiguous InstallShield installer");
    const fs::path& holder = finder.folders.front();
    source.root = is_disk_digits_folder(util::unicode_lower(util::file_name(holder))) ? holder.parent_path() : holder;
    return {};
  }();
  if (!opened) {
    (void)source.release(runs);
    return fail(opened.error());
  }
  return source;
}

Status MountedSource::release(Runs& runs) {
  const std::optional<fs::path> mounted = std::move(mount_point);
  mount_point.reset();
  if (!mounted || reused || !runs.runner.is_mount_point(*mounted)) return {};
  // Detaching is clean-up: it runs after a cancellation too.
  const cancel::Shield shield;
  const std::string hdiutil(build_config::kHdiutil);
  for (int attempt = 1;; ++attempt) {
    auto detached = runs.run({hdiutil, "detach", text(*mounted)}, "unmount");
    if (detached) return {};
    if (attempt == DETACH_ATTEMPTS || !runs.runner.is_mount_point(*mounted)) return fail(detached.error());
    std::this_thread::sleep_for(DETACH_PAUSE);
  }
}

// ---- The package check ---------------------------------------------------------

json_util::Value PackageReport::to_value() const {
  json_util::Value value = json_util::Value::object();
  value["integrity"] = integrity;
  types::write_banks(value, banks);
  value["installer_files"] = types::fingerprints_to_value(installer_files);
  value["cabinets"] = cabinets;
  value["tested_files"] = tested_files;
  value["logs"] = logs;
  value["source_status"] = source_status;
  if (manifest) value["manifest"] = *manifest;
  return value;
}

namespace {

// The artwork: the first "setup.bmp" in the root, else in a "Disk1" folder.
Result<std::optional<fs::path>> find_artwork(const fs::path& root) {
  std::vector<fs::path> folders{root};
  {
    std::error_code ec;
    std::vector<fs::path> disks;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (util::unicode_lower(it->path().filename().native()) != "disk1") continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      disks.push_back(it->path());
    }
    if (ec) return fail(Error::io(ec.value()));
    std::sort(disks.begin(), disks.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    folders.insert(folders.end(), disks.begin(), disks.end());
  }
  std::optional<fs::path> found;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (util::unicode_lower(it->path().filename().native()) != "setup.bmp") continue;
      std::error_code type_ec;
      if (!fs::is_regular_file(it->path(), type_ec)) continue;
      found = it->path();
      break;
    }
    if (ec) return fail(Error::io(ec.value()));
    if (found) break;
  }
  if (!found) return std::optional<fs::path>();

  auto size = file_size(*found, true);
  if (!size) return fail(size.error());
  if (*size < ARTWORK_MIN_BYTES || *size > ARTWORK_MAX_BYTES || util::is_symlink(*found)) {
    return fail_message("Invalid setup image");
  }
  auto in = util::open_regular(*found, true);
  if (!in) return fail(in.error());
  char head[2] = {0, 0};
  ssize_t n;
  do {
    n = ::pread(in->get(), head, 2, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 2 || head[0] != 'B' || head[1] != 'M') return fail_message("Invalid setup bitmap");
  return found;
}

// Steps 3 to 7 of the check: everything done inside the opened source.
Status check_source(const MountedSource& source, const fs::path& work, Checker& checker) {
  auto cabinets = entry::cabinet_files(source.root);
  if (!cabinets) return fail(cabinets.error());

  KeepInstallerExecutables programs{source.root, {}};
  if (auto walked = walk_limited(source.root, keep_installer_executables(programs)); !walked) return walked;
  for (const auto& [path, name] : programs.found) {
    if (auto recorded = checker.record_installer_file(path, name); !recorded) return recorded;
  }

  auto artwork = find_artwork(source.root);
  if (!artwork) return fail(artwork.error());
  checker.artwork = *artwork;

  const fs::path cabs = work / "cabs";
  if (::mkdir(cabs.c_str(), 0777) != 0) return fail(Error::last_io());
  std::uint64_t total = 0;
  for (const fs::path& file : *cabinets) {
    auto size = file_size(file, true);
    if (!size) return fail(size.error());
    total = saturating_add(total, *size);
  }
  if (total > PACKAGE_LIMIT) return fail_message("Package exceeds 8 GiB limit");
  // The copies need the room an extraction of as many bytes would; a volume
  // that cannot hold them is refused before the first byte is copied.
  auto free_bytes = util::disk_free(cabs);
  if (!free_bytes) return fail(free_bytes.error());
  if (*free_bytes < saturating_add(total, FREE_SPACE_MARGIN)) return fail_message(std::string(NO_SPACE));
  for (const fs::path& file : *cabinets) {
    if (auto copied = util::copy_new(file, cabs / util::unicode_lower(file.filename().native()), true); !copied) return copied;
  }
  return checker.examine(cabs / "data1.cab", 0, "cab");
}

// Create-or-replace of a whole small file; a planted link is not followed.
Status write_whole(const fs::path& path, std::string_view bytes) { return write_log(path, bytes); }

// The log folder "check-%Y%m%d-%H%M%S-XXXXXX" in the log root, kept afterwards.
Result<fs::path> make_log_folder(const fs::path& log_root) {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "check-%Y%m%d-%H%M%S-", &local);
  return util::mkdtemp(stamp, log_root);
}

bool is_empty_real_folder(const fs::path& folder) {
  struct stat st {};
  if (util::has_nul(folder) || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it == fs::directory_iterator();
}

std::optional<fs::path> program_folder() {
  const std::optional<fs::path> exe = host_os::executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

Result<PackageReport> check_package(std::string_view source, Progress progress,
                                    const std::optional<fs::path>& log_root, const std::optional<fs::path>& stage,
                                    const exec::CommandRunner& runner, const std::optional<std::string>& unshield,
                                    const catalog::Catalog* given_catalog) {
  auto entry = entry::resolve_entry(source);
  if (!entry) return fail(entry.error());
  if (stage && !is_empty_real_folder(*stage)) return fail_message("Staging directory must be empty");

  std::string extractor;
  if (unshield) {
    extractor = *unshield;
  } else {
    auto found = unshield_path();
    if (!found) return fail(found.error());
    extractor = std::move(*found);
  }

  const fs::path root = log_root ? *log_root : util::home_dir() / "Library/Logs/Banklift";
  {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(Error::io(ec.value()));
  }
  auto log_dir = make_log_folder(root);
  if (!log_dir) return fail(log_dir.error());
  std::error_code tmp_ec;
  fs::path temp = fs::temp_directory_path(tmp_ec);
  if (tmp_ec) temp = "/tmp";
  auto work = util::mkdtemp("banklift-check-", temp);
  if (!work) return fail(work.error());

  auto run = [&]() -> Result<PackageReport> {
    catalog::Catalog catalog;
    if (given_catalog != nullptr) {
      catalog = *given_catalog;
    } else {
      auto loaded = catalog::load_catalog();
      if (!loaded) return fail(loaded.error());
      catalog = std::move(*loaded);
    }
    Checker checker{extractor, *work, Runs{*log_dir, runner}, {}, {}, {}, std::move(catalog), stage, std::nullopt,
                    std::move(progress)};
    return run_check(*entry, *work, *log_dir, checker);
  };
  Result<PackageReport> result = run();

  if (runner.is_mount_point(*work / "iso")) return result;
  std::error_code removal;
  fs::remove_all(*work, removal);
  if (removal && result) return fail(Error::io(removal.value()));
  // A request that came after the last step still ends the check as cancelled.
  if (result && cancel::should_stop()) return fail(cancel::cancelled());
  return result;
}

}  // namespace

Result<PackageReport> run_check(const fs::path& entry, const fs::path& work, const fs::path& log_dir,
                                Checker& checker) {
  if (checker.progress) checker.progress(PHASE_READING_PACKAGE);
  auto source = MountedSource::open(entry, work, checker.runs);
  if (!source) return fail(source.error());
  const Status checked = check_source(*source, work, checker);
  const Status released = source->release(checker.runs);
  if (!checked) return fail(checked.error());
  if (!released) return fail(released.error());
  if (checker.banks.empty()) return fail_message("No supported V2 voice metadata found");

  PackageReport report;
  report.banks = std::move(checker.banks);
  report.installer_files = std::move(checker.installer_files);
  report.cabinets = checker.cabinets;
  report.tested_files = checker.tested_files;
  report.logs = util::path_string(log_dir);
  report.source_status = provenance::classify_source(report.banks, report.installer_files);

  if (checker.stage) {
    json_util::Value manifest = json_util::Value::object();
    manifest["integrity"] = report.integrity;
    types::write_banks(manifest, report.banks);
    manifest["installer_files"] = types::fingerprints_to_value(report.installer_files);
    manifest["cabinets"] = report.cabinets;
    manifest["tested_files"] = report.tested_files;
    manifest["logs"] = report.logs;
    manifest["source_status"] = report.source_status;
    const fs::path path = *checker.stage / "manifest.json";
    if (auto written = write_whole(path, json_util::to_pretty(manifest)); !written) return fail(written.error());
    report.manifest = util::path_string(path);
  }
  return report;
}

Result<PackageReport> check_package_with(std::string_view source, Progress progress,
                                         const std::optional<fs::path>& log_root,
                                         const std::optional<fs::path>& stage, const exec::CommandRunner& runner,
                                         const std::optional<std::string>& unshield) {
  return check_package(source, std::move(progress), log_root, stage, runner, unshield, nullptr);
}

Result<PackageReport> check_package_with(std::string_view source, Progress progress,
                                         const std::optional<fs::path>& log_root,
                                         const std::optional<fs::path>& stage, const exec::CommandRunner& runner,
                                         const std::optional<std::string>& unshield, catalog::Catalog catalog) {
  return check_package(source, std::move(progress), log_root, stage, runner, unshield, &catalog);
}

Result<std::string> unshield_path_with(const std::optional<fs::path>& program_dir,
                                       const std::optional<std::string>& env_unshield) {
  if (program_dir) {
    const fs::path candidates[] = {*program_dir / "unshield", program_dir->parent_path() / "Resources" / "tools" / "unshield",
                                   *program_dir / "tools" / "unshield"};
    for (const fs::path& candidate : candidates) {
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return util::path_string(candidate);
    }
  }
  if (env_unshield && !env_unshield->empty()) return *env_unshield;
  if (auto found = util::which("unshield")) return util::path_string(*found);
  return fail_message("unshield is not available");
}

Result<std::string> unshield_path() {
  std::optional<std::string> env;
  if (const char* value = std::getenv("BANKLIFT_UNSHIELD"); value != nullptr) {
    const std::string raw(value);
    if (util::lossy_utf8(raw) == raw) env = raw;
  }
  return unshield_path_with(program_folder(), env);
}

}  // namespace liftcore::package_check
