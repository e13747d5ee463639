// The cabinet examination of the package check: listing, testing and
// extracting a cabinet set group by group, checking the extracted files
// against the listing, recording installer programs, taking in banks with
// their voice files, licences and artwork, and classifying them.
#include "liftcore/media/package_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/host_os.hpp"
#include "liftcore/base/regex.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/vvd.hpp"
#include "liftcore/media/cab.hpp"
#include "liftcore/media/entry.hpp"
#include "liftcore/media/package_registration.hpp"

namespace liftcore::package_check {

namespace fs = std::filesystem;

using detail::file_size;
using detail::has_program_suffix;
using detail::NO_SPACE;
using detail::saturating_add;

namespace {

// The last component of a "/"-separated relative name.
std::string_view last_component(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool is_licence_name(std::string_view lowered_name) {
  const std::string suffix = util::suffix_lower(lowered_name);
  return lowered_name.starts_with("license") && (suffix == ".txt" || suffix == ".rtf");
}

// Copies a regular file into a new file (never replacing one) and gives the
// size and SHA-256 of what the copy received.
Result<types::FileFingerprint> copy_hashing(const fs::path& from, const fs::path& to, bool follow_links) {
  auto in = util::open_regular(from, follow_links);
  if (!in) return fail(in.error());
  auto out = util::create_new(to, 0644);
  if (!out) return fail(out.error());
  auto copied = util::copy_hashing(in->get(), out->get());
  if (!copied) return fail(copied.error());
  if (::close(out->release()) != 0) return fail(Error::last_io());
  return copied;
}

// Puts an extracted voice file into the stage and gives its size and
// SHA-256. The work folder goes when the check ends, so where it lies on
// the stage's file system the file is moved rather than copied: its bytes
// are neither read nor written a second time, and the one read left hashes
// the very file the stage holds. Elsewhere it is copied, hashing the copy.
Result<types::FileFingerprint> stage_voice_file(const fs::path& from, const fs::path& to) {
  if (auto go_on = cancel::check(); !go_on) return fail(go_on.error());
  auto in = util::open_regular(from, false);
  if (!in) return fail(in.error());
  if (host_os::rename_exclusive(from.c_str(), to.c_str()) != 0) return copy_hashing(from, to, false);
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return fail(Error::last_io());
  // No wider permissions than a copy gets.
  if ((st.st_mode & 07777) != (st.st_mode & 0644) && ::fchmod(in->get(), st.st_mode & 0644) != 0) {
    return fail(Error::last_io());
  }
  auto digest = util::sha256_reader(in->get());
  if (!digest) return fail(digest.error());
  return types::FileFingerprint{static_cast<std::uint64_t>(st.st_size), std::move(*digest)};
}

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

}  // namespace

namespace {

constexpr std::string_view NO_MATCH = "Extracted files do not match the cabinet listing";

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
  if (installer_names.contains(name)) return fail_message("Duplicate installer executable");
  auto size = file_size(path, true);
  if (!size) return fail(size.error());
  auto digest = util::digest(path);
  if (!digest) return fail(digest.error());
  installer_files.emplace_back(std::string(name), types::FileFingerprint{*size, *digest});
  installer_names.emplace(name);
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

  auto listing = runs.run_extractor({unshield, "l", cabinet.native()}, "list");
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
  if (auto tested = runs.run_extractor({unshield, "-D", "1", "t", cabinet.native()}, "integrity"); !tested) {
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

    if (auto extracted =
            runs.run_extractor({unshield, "-R", "-d", folder->native(), "-g", group, "x", cabinet.native()},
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
  auto script = util::read_regular(scripts.front(), /*follow_links=*/true, package_registration::MAX_SCRIPT_BYTES,
                                   "Registration script too large");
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
  auto vvd_bytes = util::read_regular(vvd_path, /*follow_links=*/true, vvd::MAX_VVD_BYTES, "VVD metadata too large");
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
    staged.push_back(bank_folder);
    for (const fs::path& file : voice) {
      auto staged = stage_voice_file(file, bank_folder / file.filename());
      if (!staged) return fail(staged.error());
      bank.files.push_back(types::CheckedFile{util::lossy_utf8(file.filename().native()), staged->size, staged->sha256});
    }
    std::vector<types::CheckedFile> extras;
    if (artwork) {
      if (auto copied = util::copy_new(*artwork, bank_folder / "setup.bmp", true, util::CopyFor::Keeping); !copied) {
        return fail(copied.error());
      }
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
}  // namespace liftcore::package_check
