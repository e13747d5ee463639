// Cabinet preparation: the outer cabinet set of a folder or an image,
// gathered into work/cabs and tested before staging reads it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_output.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/media/cab.hpp"
#include "liftcore/media/entry.hpp"
#include "liftcore/staging/stage.hpp"

namespace liftcore::stage {
namespace {

// The "iso-list.txt" and folder searches both end in a member list. These texts are the refusals
// for input that cannot give one unambiguous, complete set of volumes.
constexpr std::string_view UNSUPPORTED_INPUT = "Supported input: ISO or extracted multi-disc installer directory";
constexpr std::string_view AMBIGUOUS_ROOT = "Missing or duplicate cabinet basenames; ambiguous installer root";
constexpr std::string_view ESCAPES_SOURCE = "Cabinet path escapes source directory";
constexpr std::string_view SIZE_TYPE_MISMATCH = "Cabinet extraction size/type mismatch";
// The newlines on both sides make this match a whole line of dashes, so dashes inside a value of
// the listing's header cannot be taken for the start of the records.
constexpr std::string_view RECORD_SEPARATOR = "\n----------\n";

// The lower-cased last component of a member's normalised path.
Result<std::string> lowered_base_name(const CabinetMember& member) {
  // This name is the key by which prepare_cabs finds duplicates and verify_collection finds the
  // collected copy, so it has to agree with the names both collectors leave in the folder.
  // "Disk1/DATA1.CAB" gives "data1.cab".
  auto normalised = util::safe_relative(member.path);
  if (!normalised) return fail(normalised.error());
  return util::unicode_lower(util::basename(*normalised));
}

// A decimal 64-bit signed number with an optional sign, digits only.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone "+" or "-" is empty by now and is no number.
  if (text.empty()) return std::nullopt;
  const auto parsed = util::parse_ascii_unsigned<std::uint64_t>(text);
  if (!parsed) return std::nullopt;
  const std::uint64_t magnitude = *parsed;
  const auto limit = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further than the positive one: 9223372036854775808 is refused,
  // while -9223372036854775808 passes and becomes INT64_MIN below. That value gets its own case
  // because its magnitude does not fit the signed type before it is negated.
  if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// One record of the technical listing: keys in first-seen order, a later
// line with the same key replacing the value.
std::vector<std::pair<std::string, std::string>> record_fields(std::string_view record) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t pos = 0;
  while (pos <= record.size()) {
    std::size_t end = record.find('\n', pos);
    if (end == std::string_view::npos) end = record.size();
    const std::string_view line = record.substr(pos, end - pos);
    pos = end + 1;
    // The line is split at the first " = ", so a value may hold the same characters: "Path = a =
    // b.cab" gives the key "Path" and the value "a = b.cab". A line without it is skipped.
    const std::size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    std::string value(line.substr(eq + 3));
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
    if (it != fields.end()) {
      it->second = std::move(value);
    } else {
      fields.emplace_back(std::move(key), std::move(value));
    }
  }
  return fields;
}

// Null when the record lacks the key, which the caller tells apart from a key with an empty value.
// The pointer leads into `fields` and must not outlive it.
const std::string* field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<std::uint64_t> size_of(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(Error::io(ec.value()));
  return static_cast<std::uint64_t>(size);
}

// Sizes are taken before anything is copied, so verify_collection later notices a volume whose
// copy came out with another length.
Result<std::vector<CabinetMember>> folder_members(const fs::path& source) {
  auto files = entry::cabinet_files(source);
  if (!files) return fail(files.error());
  std::vector<CabinetMember> members;
  for (const fs::path& file : *files) {
    auto size = size_of(file);
    if (!size) return fail(size.error());
    members.push_back({util::relative_string(file, source), *size});
  }
  return members;
}

// Copies the volumes one by one under lower-case names. Both the source and each candidate are
// resolved before they are compared, so a source folder that is itself reached through a link
// still works, while a volume that leads out of it through a linked subfolder is refused.
Status collect_from_folder(const fs::path& source, const std::vector<CabinetMember>& members, const fs::path& cabs) {
  const fs::path root = util::resolve_lenient(source);
  for (const CabinetMember& member : members) {
    const fs::path candidate = source / member.path;
    if (util::is_symlink(candidate) || !util::path_within(util::resolve_lenient(candidate), root)) {
      return fail_message(std::string(ESCAPES_SOURCE));
    }
    const fs::path target = cabs / util::unicode_lower(util::file_name(candidate));
    if (auto copied = util::copy_new(candidate, target, false, util::CopyFor::Work); !copied) return copied;
  }
  return {};
}

// The "e" command of 7z drops the folder part of each member, so volumes from several disc folders
// land side by side in `cabs`. That is why prepare_cabs must refuse duplicate base names before it
// calls this.
Status collect_from_image(const std::string& seven_zip, const fs::path& image,
                          const std::vector<CabinetMember>& members, const fs::path& cabs, const fs::path& logs) {
  // Names from the medium come after "--" with wildcards off, so 7z takes
  // each one as a literal member name, never as a switch, list file or pattern.
  std::vector<std::string> argv{seven_zip, "e", "-y", "-spd", "-o" + util::path_string(cabs), "--",
                                util::path_string(image)};
  for (const CabinetMember& member : members) argv.push_back(member.path);
  if (auto ran = util::run_logged(argv, logs / "iso-extract.txt"); !ran) return fail(ran.error());

  // 7z writes the names as the image spells them. They are lowered afterwards, so that "DATA1.CAB"
  // is found as "data1.cab" by the checks and by unshield.
  auto entries = util::walk_sorted(cabs);
  if (!entries) return fail(entries.error());
  for (const fs::path& entry : *entries) {
    const std::string name = util::file_name(entry);
    const std::string lowered = util::unicode_lower(name);
    if (lowered == name) continue;
    std::error_code ec;
    fs::rename(entry, entry.parent_path() / lowered, ec);
    if (ec) return fail(Error::io(ec.value()));
  }
  return {};
}

// Checks what really arrived against the member list, whichever collector ran. A volume that is
// absent, is a link or differs in size by a single byte stops the run before unshield sees it.
Status verify_collection(const std::vector<CabinetMember>& members, const fs::path& cabs) {
  for (const CabinetMember& member : members) {
    auto name = lowered_base_name(member);
    if (!name) return fail(name.error());
    const fs::path file = cabs / *name;
    struct stat st {};
    // The link test comes first because stat follows links and would report the target as a
    // regular file.
    if (util::is_symlink(file) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail_message(std::string(SIZE_TYPE_MISMATCH));
    }
    auto size = size_of(file);
    if (!size) return fail(size.error());
    if (*size != member.size) return fail_message(std::string(SIZE_TYPE_MISMATCH));
  }
  return {};
}

}  // namespace

Status check_space(std::uint64_t total_bytes, std::uint64_t free_bytes) {
  if (total_bytes > INSTALLER_BUDGET) return fail_message("Installer exceeds size budget");
  if (free_bytes < MIN_FREE_SPACE) return fail_message("At least 6 GiB of free staging space is required");
  return {};
}

Result<std::vector<CabinetMember>> parse_iso_listing(std::string_view listing) {
  std::string text(listing);
  // Line ends are reduced to "\n" first, since the separator and the blank line between records
  // are searched for in that form.
  for (std::size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos;) text.erase(pos, 1);
  const std::size_t separator = text.find(RECORD_SEPARATOR);
  if (separator == std::string::npos) return fail_message("Unsupported 7z listing format");
  const std::string_view rest = std::string_view(text).substr(separator + RECORD_SEPARATOR.size());

  std::vector<CabinetMember> members;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t end = rest.find("\n\n", pos);
    if (end == std::string_view::npos) end = rest.size();
    const auto fields = record_fields(rest.substr(pos, end - pos));
    // Steps over the blank line between two records. After the last record `end` is the full
    // length, so `pos` passes it and the loop ends.
    pos = end + 2;

    const std::string* path = field(fields, "Path");
    if (path == nullptr || path->empty()) continue;
    // The path is checked before the cabinet filter, so one unsafe path anywhere in the listing
    // refuses the whole image. The link and size checks below concern cabinet volumes alone.
    auto normalised = util::safe_relative(*path);
    if (!normalised) return fail(normalised.error());
    if (!entry::is_cabinet_name(util::basename(*normalised))) continue;
    // A name that reads as an option is refused outright, whatever the tool
    // would make of it.
    if (path->front() == '-') return fail_message("Unsafe archive path: " + util::py_repr(*path));

    const std::string* symlink = field(fields, "Symbolic Link");
    const std::string* hardlink = field(fields, "Hard Link");
    const std::string* attributes = field(fields, "Attributes");
    if ((symlink && !symlink->empty()) || (hardlink && !hardlink->empty()) ||
        (attributes && attributes->find('L') != std::string::npos)) {
      return fail_message("Link in cabinet source");
    }
    const std::string* size_text = field(fields, "Size");
    const auto size = size_text ? parse_signed(*size_text) : std::nullopt;
    // An absent, empty or non-numeric size is refused together with a negative one: "-1" parses as
    // a number and is caught by the second test.
    if (!size || *size < 0) return fail_message("Missing cabinet size");
    // The path is kept exactly as listed, not normalised, because collect_from_image hands it back
    // to 7z as a literal member name.
    members.push_back({*path, static_cast<std::uint64_t>(*size)});
  }
  return members;
}

Result<std::vector<CabinetMember>> iso_members(const std::string& seven_zip, const fs::path& image,
                                               const fs::path& log) {
  auto listing = util::run_logged({seven_zip, "l", "-slt", "--", util::path_string(image)}, log);
  if (!listing) return fail(listing.error());
  return parse_iso_listing(*listing);
}

// Works from cheap checks to costly ones: member list, names, size budget and free space come
// before any volume is copied or extracted. Then the collected files are verified, and unshield
// lists and tests the set.
Result<fs::path> prepare_cabs(const fs::path& source, const fs::path& work, const fs::path& logs) {
  const fs::path cabs = work / "cabs";
  if (util::has_nul(cabs)) return fail(Error::io(EINVAL));
  // mkdir fails when the folder is already there, so volumes left by an earlier attempt can never
  // mix with this set.
  if (::mkdir(cabs.c_str(), 0777) != 0) return fail(Error::last_io());

  std::error_code ec;
  const bool folder = fs::is_directory(source, ec);
  if (!folder && util::suffix_lower(util::file_name(source)) != ".iso") {
    return fail_message(std::string(UNSUPPORTED_INPUT));
  }

  std::string seven_zip;
  Result<std::vector<CabinetMember>> members = std::vector<CabinetMember>{};
  if (folder) {
    members = folder_members(source);
  } else {
    auto found = util::dependency("7z");
    if (!found) return fail(found.error());
    seven_zip = *found;
    members = iso_members(seven_zip, source, logs / "iso-list.txt");
  }
  if (!members) return fail(members.error());

  std::set<std::string> names;
  std::uint64_t total = 0;
  for (const CabinetMember& member : *members) {
    auto name = lowered_base_name(member);
    if (!name) return fail(name.error());
    // Since the folder part is dropped, "Disk1/data1.cab" and "Disk2/DATA1.CAB" would claim the
    // same target file. The set is refused instead of letting one replace the other.
    if (!names.insert(*name).second) return fail_message(std::string(AMBIGUOUS_ROOT));
    // The sum stops at the largest value instead of wrapping round to one that could pass the
    // budget. Two listed sizes of 2^63 - 1 add up to 2^64 - 2; a third exceeds the 1 that is left,
    // so the total becomes UINT64_MAX.
    total = member.size > UINT64_MAX - total ? UINT64_MAX : total + member.size;
  }
  if (names.empty()) return fail_message(std::string(AMBIGUOUS_ROOT));
  if (!names.contains("data1.cab") || !names.contains("data1.hdr")) return fail_message(std::string(entry::MISSING_FIRST));
  // The budget is judged before the volume is asked for its free space.
  if (auto budget = check_space(total, MIN_FREE_SPACE); !budget) return fail(budget.error());
  auto free = util::disk_free(work);
  if (!free) return fail(free.error());
  if (auto space = check_space(total, *free); !space) return fail(space.error());

  Status collected = folder ? collect_from_folder(source, *members, cabs)
                            : collect_from_image(seven_zip, source, *members, cabs, logs);
  if (!collected) return fail(collected.error());
  if (auto verified = verify_collection(*members, cabs); !verified) return fail(verified.error());

  auto unshield = util::dependency("unshield");
  if (!unshield) return fail(unshield.error());
  // unshield is given the first volume and looks for the others of the set beside it by name,
  // which is why they were gathered in one folder.
  const fs::path first = cabs / "data1.cab";
  auto listing = util::run_logged({*unshield, "l", util::path_string(first)}, logs / "integrity-list.txt");
  if (!listing) return fail(listing.error());
  // The parsed listing itself is not used here; parsing it proves that the set can be read in the
  // form expected of unshield's output.
  if (auto parsed = cab::parse_cab_listing(*listing); !parsed) return fail(parsed.error());
  auto tested = util::run_logged({*unshield, "-D", "1", "t", util::path_string(first)}, logs / "integrity-test.txt");
  if (!tested) return fail(tested.error());
  return first;
}

}  // namespace liftcore::stage
