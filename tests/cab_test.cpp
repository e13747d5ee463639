/*
 * Checks two steps that follow each other: turning the text of an `unshield l` run into a list of
 * sizes and names, and choosing an installer profile from that list. Most cases feed hand-written
 * listings to the parser, or plain names to the selector, and compare the result or the refusal
 * text. Three tests build cabinet media in a temporary folder and run the listing tool on it, so
 * that the hand-written layout is held against real output. The last test sends one real listing
 * through both steps.
 */
#include "liftcore/media/cab.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "liftcore/base/util_text.hpp"

namespace {

using liftcore::cab::InstallerProfile;
using liftcore::cab::ListedFile;
using liftcore::cab::parse_cab_listing;
using liftcore::cab::select_profile;

// These two messages are compared as complete texts. The refusal for an unsafe path ends with the
// path itself, so the tables below give only its beginning.
constexpr const char* UNRECOGNIZED = "Unrecognized or incomplete unshield listing";
constexpr const char* OVER_BUDGET = "Cabinet exceeds extraction size budget";

// Wraps member lines in the layout the parser expects: a header line, the members, a dashed
// separator and the footer. Members and footer go in exactly as given, so a case controls its own
// leading spaces, the gap between size and name, and any mismatch between count and members.
std::string listing(const std::vector<std::string>& members, const std::string& footer) {
  std::string text = "Cabinet: data1.cab\n";
  for (const auto& line : members) text += line + "\n";
  text += " --------  -------\n" + footer + "\n";
  return text;
}

TEST(CabListingTest, MembersInListingOrderWithNamesAsPrinted) {
  const auto parsed = parse_cab_listing(listing(
      {"     4000  Rin\\Rin\\oto.ini", "   150000  Len\\Len\\voice files\\ka.wav",
       "        0  Sonika\\empty.txt  ", "        7  Rin\\Rin\\oto.ini"},
      "          4 files"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // The name begins after the two spaces that follow the size and runs to the end of the line.
  // Single spaces inside it and the two trailing ones therefore stay, and a repeated name stays as
  // a second entry instead of replacing the first.
  const std::vector<ListedFile> expected{{4000, "Rin\\Rin\\oto.ini"},
                                         {150000, "Len\\Len\\voice files\\ka.wav"},
                                         {0, "Sonika\\empty.txt  "},
                                         {7, "Rin\\Rin\\oto.ini"}};
  EXPECT_EQ(*parsed, expected);
}

TEST(CabListingTest, LineEndsOfEveryKindSeparateLines) {
  // Vertical tab and file separator end a line just as CR and LF do. The text has neither a
  // separator row nor a line end after the footer, so the parser can depend on neither.
  for (const std::string end : {"\r", "\r\n", "\n", "\x0b", "\x1c"}) {
    const std::string text = "Cabinet: x" + end + " 5  a\\b" + end + " 6  a\\c" + end + " 2 files";
    const auto parsed = parse_cab_listing(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[1], (ListedFile{6, "a\\c"}));
  }
}

TEST(CabListingTest, RefusedListings) {
  // The largest 64-bit size. Adding 2 to it would wrap to 1, far below the budget, so the case
  // that uses it passes only if the sum stops at the maximum.
  const std::string max = "18446744073709551615";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases{
      {"empty text", "", UNRECOGNIZED},
      {"members without footer", "Cabinet: x\n 5  a\\b\n", UNRECOGNIZED},
      {"empty set", listing({}, "          0 files"), UNRECOGNIZED},
      {"footer short of the members", listing({" 1  a", " 2  b", " 3  c"}, " 2 files"), UNRECOGNIZED},
      {"one space is no member line", listing({" 1  a", " 2 b"}, " 2 files"), UNRECOGNIZED},
      {"twenty-one digit size", listing({" 100000000000000000000  a"}, " 1 files"), UNRECOGNIZED},
      {"size above 64 bits", listing({" 18446744073709551616  a"}, " 1 files"), UNRECOGNIZED},
      {"non-ASCII decimal digits", listing({" \u0661\u0662  a"}, " 1 files"), UNRECOGNIZED},
      {"footer word in another form", listing({" 1  a"}, " 1 file"), UNRECOGNIZED},
      {"size first, then unsafe name", listing({" \u0661  a", " 1  ..\\b"}, " 2 files"), UNRECOGNIZED},
      {"unsafe name first, then bad size", listing({" 1  C:\\b", " \u0661  a"}, " 2 files"),
       "Unsafe archive path: "},
      {"parent folder", listing({" 1  a\\..\\..\\b"}, " 1 files"), "Unsafe archive path: "},
      {"sizes saturate rather than wrap", listing({" " + max + "  a", " 2  b"}, " 2 files"), OVER_BUDGET},
      {"one byte over the budget", listing({" 8589934592  a", " 1  b"}, " 2 files"), OVER_BUDGET},
      {"unsafe name beats the count", listing({" 1  \\abs"}, " 9 files"), "Unsafe archive path: "},
      {"count beats the budget", listing({" 9999999999  a"}, " 2 files"), UNRECOGNIZED},
      // The tail of a name with a line break is no member line: the listing
      // is refused whatever the tail holds, before its names are looked at.
      {"tail of a broken name", listing({" 4  a\\", "..\\..\\x", " 1  b"}, " 2 files"), UNRECOGNIZED},
      {"tail after the last member", listing({" 1  b", " 4  a\\", "x"}, " 2 files"), UNRECOGNIZED},
      {"blank line inside the table", listing({" 1  a", "", " 1  b"}, " 2 files"), UNRECOGNIZED},
      {"stray line before an unsafe name", listing({" 1  a", "x", " 1  ..\\b"}, " 2 files"), UNRECOGNIZED},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_cab_listing(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error().kind(), liftcore::error::Kind::Message) << c.what;
    // Comparing only as many characters as the case gives lets one column hold both complete
    // messages and beginnings. The two fixed messages are then compared whole, so that extra text
    // after them would fail too.
    EXPECT_EQ(parsed.error().text().substr(0, c.message.size()), c.message) << c.what;
    if (c.message == UNRECOGNIZED || c.message == OVER_BUDGET) {
      EXPECT_EQ(parsed.error().text(), c.message) << c.what;
    }
  }
}

TEST(CabListingTest, TextAroundTheTableIsNotLookedAt) {
  // Free text and a blank line may stand before the first member, and blank lines after the
  // footer. Between the first member and the separator the same lines are refused, as the table
  // above shows.
  const auto parsed = parse_cab_listing("Cabinet: data1.cab\nany header\n\n 1  a\n 2  b\n --------  -------\n"
                                        "          2 files\n\n  \n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->size(), 2u);
}

TEST(CabListingTest, RealListingOfAMemberNameWithALineBreakIsRefused) {
  // The name's tail climbs out of the output folder; the extractor prints it
  // on a line of its own, which the parser must not skip.
  banklift_test::TempDir tmp;
  // Split at the line break, this gives `a\` and `..\..\x.txt`. The second piece has no size in
  // front, so the parser can notice it only as a line that does not belong in the table.
  const std::string broken = "a\\\n..\\..\\x.txt";
  const nlohmann::json description = {
      {"kind", "cabinets"},
      {"groups",
       {{{"name", "Rin"},
         {"files",
          {{{"path", "Rin\\oto.ini"}, {"text", "ka"}},
           {{"path_hex", liftcore::util::hex_lower(reinterpret_cast<const unsigned char*>(broken.data()), broken.size())}, {"text", "evil"}},
           {{"path", "Rin\\ka.wav"}, {"text", "wave"}}}}}}}};
  const auto summary = banklift_test::make_media(description, tmp / "set");
  // Confirms that the line break survived into the generated set. Only the end is compared, which
  // leaves room for a folder in front of the given path.
  ASSERT_TRUE(summary["listing"][1]["name"].get<std::string>().ends_with(broken));
  const auto run = banklift_test::run_tool("unshield", {"l", "data1.cab"}, tmp / "set");
  ASSERT_EQ(run.code, 0) << run.err;
  // The refusal below means something only if the tool really printed the tail as its own line. If
  // it escaped the break instead, this stops the test here with the output shown.
  ASSERT_NE(run.out.find("\n..\\..\\x.txt\n"), std::string::npos) << run.out;

  const auto parsed = parse_cab_listing(run.out);
  ASSERT_FALSE(parsed.has_value()) << run.out;
  EXPECT_EQ(parsed.error().text(), UNRECOGNIZED);

  // The same name as the last member: its tail sits right above the separator.
  nlohmann::json last = description;
  // Dropping the third file leaves the broken name in last place. The copy keeps the first
  // description unchanged.
  last["groups"][0]["files"].erase(2);
  banklift_test::make_media(last, tmp / "last");
  const auto last_run = banklift_test::run_tool("unshield", {"l", "data1.cab"}, tmp / "last");
  ASSERT_EQ(last_run.code, 0) << last_run.err;
  const auto last_parsed = parse_cab_listing(last_run.out);
  ASSERT_FALSE(last_parsed.has_value()) << last_run.out;
  EXPECT_EQ(last_parsed.error().text(), UNRECOGNIZED);
}

TEST(CabListingTest, BudgetOfExactlyEightGibibytesPasses) {
  // Twice 4294967296 is 8589934592, the budget itself, which is still allowed. One byte more is
  // refused in the table above.
  const auto parsed =
      parse_cab_listing(listing({" 4294967296  a\\x", " 4294967296  a\\y"}, "          2 files"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->size(), 2u);
}

TEST(CabListingTest, FirstReadableFooterCounts) {
  // A footer whose number does not fit is passed over; the next one decides.
  EXPECT_TRUE(parse_cab_listing(listing({" 1  a"}, " 99999999999999999999999 files\n 1 files")));
  // The first footer reads well and says 2 against one member, so the listing is refused. The
  // matching footer after it is not tried.
  EXPECT_FALSE(parse_cab_listing(listing({" 1  a"}, " 2 files\n 1 files")));
}

TEST(CabListingTest, RealUnshieldListingOfGeneratedSetGivesItsMembers) {
  banklift_test::TempDir tmp;
  // Covers what a listing could lose or distort: a group without files, an empty file, a name with
  // a space, non-ASCII names and a space before the extension.
  const nlohmann::json description = {
      {"kind", "cabinets"},
      {"volume_size", 60000},
      {"groups",
       {{{"name", "Rin"},
         {"files",
          {{{"path", "Rin\\oto.ini"}, {"text", "ka=ka.wav\n"}},
           {{"path", "Rin\\voice files\\ka.wav"}, {"random", 150000}, {"compressed", false}},
           {{"path", "Rin\\日本語\\声 .txt"}, {"text", "こえ"}}}}},
        {{"name", "Empty"}, {"files", nlohmann::json::array()}},
        {{"name", "Setup Files"},
         {"files",
          {{{"path", "empty.txt"}, {"text", ""}},
           {{"path", "Disk1\\setup.inx"}, {"repeat", "x"}, {"size", 100000}}}}}}}};
  const auto summary = banklift_test::make_media(description, tmp / "set");
  ASSERT_TRUE(summary.contains("listing"));
  const auto run = banklift_test::run_tool("unshield", {"l", "data1.cab"}, tmp / "set");
  ASSERT_EQ(run.code, 0) << run.err;

  const auto parsed = parse_cab_listing(run.out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  std::vector<ListedFile> expected;
  // The expected members come from the generator's summary, not from the tool's output, so both
  // the parser and the tool are checked against what was put in.
  for (const auto& member : summary["listing"]) {
    expected.push_back({member["size"].get<std::uint64_t>(), member["name"].get<std::string>()});
  }
  EXPECT_EQ(*parsed, expected);
  // Three files, none and two make five. The fixed number also rules out two empty lists comparing
  // equal.
  EXPECT_EQ(parsed->size(), 5u);
}

// ---- Installer editions ---------------------------------------------------------

std::vector<ListedFile> listed(const std::vector<std::string>& names) {
  // Every file gets the same size, so results differ by name alone.
  std::vector<ListedFile> files;
  for (const auto& name : names) files.push_back({100, name});
  return files;
}

// Folds both outcomes into one text, so that a single expected column can hold a profile
// identifier or a refusal.
std::string profile_or_message(const liftcore::Result<InstallerProfile>& result) {
  return result ? result->id : result.error().text();
}

TEST(SelectProfileTest, EditionsAndRefusals) {
  const std::string refused = "Unsupported/ambiguous installer groups: ";
  struct Case {
    std::vector<std::string> names;
    std::string expected;  // profile identifier or message
  };
  // A group counts when a file below its top folder is called data1.cab in any letter case, after
  // either kind of slash. Exactly one profile must have all its groups: with both Kagamine
  // editions complete the choice is ambiguous and refused. The refusal lists the groups found,
  // each once and sorted, and switches to double quotes for a name with an apostrophe. One unsafe
  // name refuses the whole list, even beside a complete Sonika group.
  const std::vector<Case> cases{
      {{"Rin\\data1.cab", "Rin\\data1.hdr", "Len\\data1.cab", "Setup\\setup.inx"}, "kagamine-act1"},
      {{"Rin_ACT2/data1.cab", "Len_ACT2/DATA1.CAB"}, "kagamine-act2"},
      {{"Sonika/Data1.Cab"}, "sonika-v2"},
      // A further group with a nested installer does not get in the way.
      {{"Rin/data1.cab", "Len/data1.cab", "Extra/data1.cab"}, "kagamine-act1"},
      // Only the top folder counts as the group, however deep the cabinet lies.
      {{"Sonika/Disk1/data1.cab"}, "sonika-v2"},
      {{"Rin/data1.cab", "Len/data1.cab", "Rin_ACT2/data1.cab", "Len_ACT2/data1.cab"},
       refused + "['Len', 'Len_ACT2', 'Rin', 'Rin_ACT2']"},
      {{"Rin/data1.cab", "Rin/data1.cab"}, refused + "['Rin']"},
      {{"Rin/data1.hdr", "Len/data2.cab", "Sonika/data1.cab.bak"}, refused + "[]"},
      {{}, refused + "[]"},
      // Group names keep their case.
      {{"rin/data1.cab", "Len/data1.cab"}, refused + "['Len', 'rin']"},
      {{"data1.cab"}, refused + "['data1.cab']"},
      {{"It's/data1.cab"}, refused + "[\"It's\"]"},
      {{"Rin/data1.cab", "../Len/data1.cab"}, "Unsafe archive path: '../Len/data1.cab'"},
      {{"Sonika/data1.cab", "C:\\x"}, "Unsafe archive path: 'C:\\\\x'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_or_message(select_profile(listed(c.names))), c.expected) << ::testing::PrintToString(c.names);
  }
  // Len is listed first, yet Rin leads the result: the order of groups belongs to the profile, not
  // to the listing.
  const auto act2 = select_profile(listed({"Len_ACT2/data1.cab", "Rin_ACT2/data1.cab"}));
  ASSERT_TRUE(act2.has_value());
  EXPECT_EQ(*act2, (InstallerProfile{"kagamine-act2", {"Rin_ACT2", "Len_ACT2"}}));
}

TEST(SelectProfileTest, RealListingOfAnOuterCabinetWithNestedInstallers) {
  banklift_test::TempDir tmp;
  // Describes an inner cabinet set. Its group is named in capitals, unlike the outer folder, and
  // since group names keep their case, RIN and LEN could not select the profile.
  const auto nested = [](const std::string& name) {
    return nlohmann::json{
        {"groups", {{{"name", name}, {"files", {{{"path", name + "\\voice.bin"}, {"random", 2000}}}}}}}};
  };
  const nlohmann::json description = {
      {"kind", "cabinets"},
      {"groups",
       {{{"name", "Rin"}, {"files", {{{"path", "Rin"}, {"cabinet", nested("RIN")}}}}},
        {{"name", "Len"}, {"files", {{{"path", "Len"}, {"cabinet", nested("LEN")}}}}},
        {{"name", "Manual"}, {"files", {{{"path", "Manual\\readme.txt"}, {"text", "read me"}}}}}}}};
  banklift_test::make_media(description, tmp / "outer");
  const auto run = banklift_test::run_tool("unshield", {"l", "data1.cab"}, tmp / "outer");
  ASSERT_EQ(run.code, 0) << run.err;
  const auto parsed = parse_cab_listing(run.out);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text() << "\n" << run.out;
  const auto profile = select_profile(*parsed);
  ASSERT_TRUE(profile.has_value()) << profile.error().text() << "\n" << run.out;
  EXPECT_EQ(*profile, (InstallerProfile{"kagamine-act1", {"Rin", "Len"}}));
}

}  // namespace
