#include "liftcore/media/cab.hpp"

#include <optional>
#include <set>

#include "liftcore/base/regex.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftcore::cab {
namespace {

constexpr std::string_view UNRECOGNIZED = "Unrecognized or incomplete unshield listing";
constexpr std::string_view OVER_BUDGET = "Cabinet exceeds extraction size budget";

const regex::Pattern& listing_line() {
  static const regex::Pattern pattern(LISTING_LINE);
  return pattern;
}

const regex::Pattern& listing_footer() {
  static const regex::Pattern pattern(LISTING_FOOTER);
  return pattern;
}


// The rule the extractor prints between its members and the footer.
bool is_separator(std::string_view line) {
  const std::string stripped = util::py_strip(line);
  return !stripped.empty() && stripped.find_first_not_of("- ") == std::string::npos;
}

// A member table holds only member lines, then the separator and the
// footer. Any other line there is the tail of a member name that holds a
// line break: the extractor writes that member under a name this parser
// never saw whole, so no path check could have covered it.
bool stray_table_line(std::string_view line) {
  return !is_separator(line) && !listing_footer().match(line);
}

}  // namespace

Result<std::vector<ListedFile>> parse_cab_listing(std::string_view text) {
  // The patterns work on valid UTF-8; a listing with stray bytes is read with
  // them replaced rather than having its lines silently skipped.
  const std::string listing = util::lossy_utf8(text);
  const std::vector<std::string> lines = util::py_splitlines(listing);

  // White space after the last printed line is no part of the table.
  std::size_t printed = lines.size();
  while (printed > 0 && util::py_strip(lines[printed - 1]).empty()) --printed;

  std::vector<ListedFile> members;
  for (std::size_t index = 0; index < printed; ++index) {
    const std::string& line = lines[index];
    const auto groups = listing_line().match(line);
    if (!groups) {
      if (!members.empty() && stray_table_line(line)) return fail_message(std::string(UNRECOGNIZED));
      continue;
    }
    const std::string_view name = (*groups)[2];
    if (auto safe = util::safe_relative(name); !safe) return fail(safe.error());
    const auto size = util::parse_ascii_unsigned<std::uint64_t>((*groups)[1]);
    if (!size) return fail_message(std::string(UNRECOGNIZED));
    members.push_back(ListedFile{*size, std::string(name)});
  }

  std::optional<std::uint64_t> declared;
  for (const std::string& line : lines) {
    const auto groups = listing_footer().match(line);
    if (!groups) continue;
    declared = util::parse_ascii_unsigned<std::uint64_t>((*groups)[1]);
    if (declared) break;
  }
  if (!declared || members.empty() || *declared != members.size()) {
    return fail_message(std::string(UNRECOGNIZED));
  }

  // Saturating sum: twenty-digit sizes must not wrap around below the budget.
  std::uint64_t total = 0;
  for (const ListedFile& member : members) {
    total = member.size > UINT64_MAX - total ? UINT64_MAX : total + member.size;
  }
  if (total > EXTRACTION_BUDGET) return fail_message(std::string(OVER_BUDGET));
  return members;
}

Result<InstallerProfile> select_profile(const std::vector<ListedFile>& listing) {
  // std::string orders by bytes, which is the order the message lists them in.
  std::set<std::string> found;
  for (const ListedFile& file : listing) {
    auto name = util::safe_relative(file.name);
    if (!name) return fail(name.error());
    const std::string_view normalised = *name;
    const auto last_slash = normalised.rfind('/');
    const std::string_view leaf =
        last_slash == std::string_view::npos ? normalised : normalised.substr(last_slash + 1);
    if (util::unicode_lower(leaf) != "data1.cab") continue;
    found.insert(std::string(normalised.substr(0, normalised.find('/'))));
  }

  const ProfileRow* chosen = nullptr;
  std::size_t matches = 0;
  for (const ProfileRow& row : PROFILES) {
    bool all = true;
    for (const std::string_view group : row.groups) all = all && found.contains(std::string(group));
    if (!all) continue;
    ++matches;
    chosen = &row;
  }
  if (matches == 1) {
    InstallerProfile profile{std::string(chosen->id), {}};
    for (const std::string_view group : chosen->groups) profile.groups.emplace_back(group);
    return profile;
  }

  std::string listed;
  for (const std::string& group : found) {
    if (!listed.empty()) listed += ", ";
    listed += util::py_repr(group);
  }
  return fail_message("Unsupported/ambiguous installer groups: [" + listed + "]");
}

}  // namespace liftcore::cab
