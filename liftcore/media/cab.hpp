// Reads the listing that the cabinet extractor (`unshield l`) prints into the
// members of an InstallShield cabinet set, refusing listings it does not
// recognise or that look cut short, and enforcing the extraction size budget
// of one set before anything is extracted; tells from such a listing which of
// the supported installer editions an outer cabinet belongs to. Pure
// functions; the two patterns are compiled once and shared by all threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"

namespace liftcore::cab {

// One member line of the listing: size in bytes and the name exactly as
// printed (InstallShield paths, backslash separated).
struct ListedFile {
  std::uint64_t size = 0;
  std::string name;

  bool operator==(const ListedFile&) const = default;
};

// A member line: size digits, at least two white-space characters, the name
// (trailing white space included).
inline constexpr std::string_view LISTING_LINE = R"(^\s*(\d+)\s{2,}(.+)$)";
// The footer: the declared number of files, one space, "files".
inline constexpr std::string_view LISTING_FOOTER = R"(^\s*(\d+) files\s*$)";

// Sum of the listed sizes one cabinet set may announce.
inline constexpr std::uint64_t EXTRACTION_BUDGET = std::uint64_t{8} << 30;

// The members in listing order (duplicates kept), or "Unrecognized or
// incomplete unshield listing" (also for any line after the first member
// that is neither a member, the separator nor the footer: a member name
// holding a line break), "Cabinet exceeds extraction size budget", or the
// refusal of an unsafe member name.
Result<std::vector<ListedFile>> parse_cab_listing(std::string_view text);

// ---- Installer editions -------------------------------------------------------

// One supported edition: its identifier and the file groups in which its
// outer cabinet carries a nested installer.
struct InstallerProfile {
  std::string id;
  std::vector<std::string> groups;

  bool operator==(const InstallerProfile&) const = default;
};

struct ProfileRow {
  std::string_view id;
  std::span<const std::string_view> groups;
};

// The supported editions, in the order they are tried. Constant, like every
// table of the programs: nothing may allocate before `main` sets up the
// end that memory running out takes.
inline constexpr std::array<std::string_view, 2> KAGAMINE_ACT1_GROUPS{"Rin", "Len"};
inline constexpr std::array<std::string_view, 2> KAGAMINE_ACT2_GROUPS{"Rin_ACT2", "Len_ACT2"};
inline constexpr std::array<std::string_view, 1> SONIKA_V2_GROUPS{"Sonika"};
inline constexpr std::array<ProfileRow, 3> PROFILES{{
    {"kagamine-act1", KAGAMINE_ACT1_GROUPS},
    {"kagamine-act2", KAGAMINE_ACT2_GROUPS},
    {"sonika-v2", SONIKA_V2_GROUPS},
}};

// The one edition whose groups all hold a nested "data1.cab" (name compared
// without regard to case, group names exactly) in the outer listing; further
// groups are allowed. No match or several matches fail with
// "Unsupported/ambiguous installer groups: [...]" listing the groups found.
Result<InstallerProfile> select_profile(const std::vector<ListedFile>& listing);

}  // namespace liftcore::cab
