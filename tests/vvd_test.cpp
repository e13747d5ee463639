/*
 * Checks how XOR-encoded descriptor bytes become ordered key and value pairs, and which message
 * each bad input produces. Plain lines are built with field() and lines(), turned into stored
 * bytes by encode() and handed to parse_vvd(), which gives back either the fields or an error.
 * Stored forms that encode() cannot produce, such as a raw 0x10 acting as a line end, are joined
 * by hand from encoded pieces. The four shared constants are together enough for acceptance, so
 * refusal cases drop, repeat or alter one of them.
 */
#include "liftcore/records/vvd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace liftcore::vvd {
namespace {

// Stores plain text the way a descriptor file does: every byte but LF and CR
// XOR-ed with 0x1A.
std::string encode(std::string_view plain) {
  std::string out(plain);
  for (char& c : out) {
    // The unsigned cast keeps the byte within 0 to 255 before the XOR: a quote, 0x22, is stored as
    // 0x38, the digit 8. A plain 0x10 would be stored as 0x0A and read as a line end, so text
    // passed in must not contain it.
    if (c != '\n' && c != '\r') c = static_cast<char>(static_cast<unsigned char>(c) ^ 0x1A);
  }
  return out;
}

// Nothing is escaped, so a quote inside the value goes through as it is; the "quote in value" case
// relies on this to build a malformed line.
std::string field(std::string_view key, std::string_view value) {
  // Appended piece by piece: GCC 12 at -O3 reports a false overlap for "\"" + text.
  return std::string("\"").append(key).append("\":=:\"").append(value).append("\"");
}

const std::string ID = field("ID", "VOCALOID:VIRTUAL:VOICE");
const std::string FORMAT = field("FORMAT", "2.0.0.0");
const std::string VOICEID = field("VOICEIDSTR", "BEMKBBT6KMZPYEB9");
const std::string NAME = field("VOICENAME", "Rin");

// The line end follows the last part too, so bytes appended to the result start a line of their
// own.
std::string lines(const std::vector<std::string>& parts, std::string_view end = "\r\n") {
  std::string out;
  for (const auto& p : parts) out += p + std::string(end);
  return out;
}

// The required keys come in reverse here, with an optional one between them, to show that parsing
// neither demands an order nor sorts.
TEST(VvdTest, ReadsFieldsInFileOrder) {
  const auto vvd = parse_vvd(encode(lines({NAME, field("COPYRIGHT", ""), VOICEID, FORMAT, ID})));
  // The message after << is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(vvd.has_value()) << vvd.error().text();
  ASSERT_EQ(vvd->fields.size(), 5u);
  EXPECT_EQ(vvd->fields[0].first, "VOICENAME");
  EXPECT_EQ(vvd->fields[1], (std::pair<std::string, std::string>{"COPYRIGHT", ""}));
  EXPECT_EQ(vvd->fields[4].first, "ID");
  EXPECT_EQ(vvd->voice_name(), "Rin");
  EXPECT_EQ(vvd->voice_id(), "BEMKBBT6KMZPYEB9");
  // A key that is present with an empty value yields an empty string, while an absent key yields
  // nullopt. Lookup is also case-sensitive.
  EXPECT_EQ(vvd->get("COPYRIGHT"), "");
  EXPECT_EQ(vvd->get("copyright"), std::nullopt);
}

TEST(VvdTest, AcceptsBlankLinesLineEndsAndSpacedNames) {
  // LF, CR, VT and U+001C end lines; blank lines and lines of white space are skipped.
  const std::string plain = ID + "\n\n   \t\n" + FORMAT + "\r" + VOICEID + "\x0b" + field("VOICENAME", " ") +
                            "\x1c" + field("X", " a b ");
  const auto vvd = parse_vvd(encode(plain));
  ASSERT_TRUE(vvd.has_value()) << vvd.error().text();
  // One space counts as a name: only an absent or empty VOICENAME is refused, and values are not
  // trimmed.
  EXPECT_EQ(vvd->voice_name(), " ");
  EXPECT_EQ(vvd->get("X"), " a b ");
}

TEST(VvdTest, ReadsExactlyTheLimit) {
  std::string plain = lines({ID, FORMAT, VOICEID, NAME}, "\n");
  // Pads with line feeds up to exactly MAX_VVD_BYTES. encode() leaves them unchanged and the
  // parser skips blank lines, so size is the only thing under test.
  plain += std::string(MAX_VVD_BYTES - plain.size(), '\n');
  EXPECT_TRUE(parse_vvd(encode(plain)).has_value());
}

struct Refusal {
  const char* label;
  std::string bytes;  // as stored in the file
  const char* message;
};

// Several cases carry two faults to pin which check wins: size, then encoding, then line syntax
// and duplicates, then ID and FORMAT, then VOICEIDSTR, then VOICENAME. For example, {ID, NAME}
// lacks both FORMAT and VOICEIDSTR and must report the metadata message. Reordering the parser's
// checks changes these results.
TEST(VvdTest, RefusesInTheOrderOfItsChecks) {
  const std::string good = lines({ID, FORMAT, VOICEID, NAME});
  const std::vector<Refusal> cases = {
      {"one byte over the limit", std::string(MAX_VVD_BYTES + 1, '\n'), "VVD metadata too large"},
      {"too large beats bad encoding", std::string(MAX_VVD_BYTES + 1, '\x9a'), "VVD metadata too large"},
      {"0x9A becomes 0x80", encode(good) + "\x9a", "Unsupported VVD encoding"},
      {"bad encoding beats malformed lines", encode("junk\n") + "\xff", "Unsupported VVD encoding"},
      {"empty input", "", "Not supported V2 voice metadata"},
      {"line not xored", good, "Malformed/duplicate VVD field"},
      {"trailing space", encode(lines({ID, FORMAT, VOICEID, NAME + " "})), "Malformed/duplicate VVD field"},
      {"leading space", encode(lines({ID, FORMAT, " " + VOICEID, NAME})), "Malformed/duplicate VVD field"},
      {"empty key", encode(lines({ID, FORMAT, VOICEID, NAME, field("", "x")})), "Malformed/duplicate VVD field"},
      {"quote in value", encode(lines({ID, FORMAT, VOICEID, field("VOICENAME", "a\"b")})),
       "Malformed/duplicate VVD field"},
      {"wrong separator", encode(lines({ID, FORMAT, VOICEID, "\"VOICENAME\":=\"Rin\""})),
       "Malformed/duplicate VVD field"},
      {"same key twice", encode(lines({ID, FORMAT, VOICEID, NAME, NAME})), "Malformed/duplicate VVD field"},
      {"duplicate beats missing ID", encode(lines({NAME, NAME})), "Malformed/duplicate VVD field"},
      {"ID missing", encode(lines({FORMAT, VOICEID, NAME})), "Not supported V2 voice metadata"},
      {"ID wrong", encode(lines({field("ID", "VOCALOID:VIRTUAL:VOICE "), FORMAT, VOICEID, NAME})),
       "Not supported V2 voice metadata"},
      {"FORMAT 2.0.0.1", encode(lines({ID, field("FORMAT", "2.0.0.1"), VOICEID, NAME})),
       "Not supported V2 voice metadata"},
      {"FORMAT missing", encode(lines({ID, VOICEID, NAME})), "Not supported V2 voice metadata"},
      {"format beats id", encode(lines({ID, NAME})), "Not supported V2 voice metadata"},
      {"VOICEIDSTR missing", encode(lines({ID, FORMAT, NAME})), "Invalid voice component ID"},
      {"VOICEIDSTR small letter", encode(lines({ID, FORMAT, field("VOICEIDSTR", "BEMKBBT6KMZPYEb9"), NAME})),
       "Invalid voice component ID"},
      {"VOICEIDSTR 15", encode(lines({ID, FORMAT, field("VOICEIDSTR", "BEMKBBT6KMZPYEB"), NAME})),
       "Invalid voice component ID"},
      {"VOICEIDSTR 17", encode(lines({ID, FORMAT, field("VOICEIDSTR", "BEMKBBT6KMZPYEB9A"), NAME})),
       "Invalid voice component ID"},
      {"id beats name", encode(lines({ID, FORMAT})), "Invalid voice component ID"},
      {"VOICENAME missing", encode(lines({ID, FORMAT, VOICEID})), "Missing voice name"},
      {"VOICENAME empty", encode(lines({ID, FORMAT, VOICEID, field("VOICENAME", "")})), "Missing voice name"},
  };
  for (const auto& c : cases) {
    const auto vvd = parse_vvd(c.bytes);
    // Must stop the test here, since error() below is valid only when no value is held. The label
    // tells which row failed.
    ASSERT_FALSE(vvd.has_value()) << c.label;
    EXPECT_EQ(vvd.error().kind(), error::Kind::Message) << c.label;
    EXPECT_EQ(vvd.error().text(), c.message) << c.label;
  }
}

TEST(VvdTest, LineFeedsAreStoredUnchanged) {
  // A stored 0x0A is a line end, not 0x10; a stored 0x10 becomes 0x0A after the XOR and also ends a line.
  const std::string stored = encode(ID) + "\n" + encode(FORMAT) + "\x10" + encode(VOICEID) + "\r" + encode(NAME);
  const auto vvd = parse_vvd(stored);
  ASSERT_TRUE(vvd.has_value()) << vvd.error().text();
  // Four fields prove that each of the three stored separators split a line; had one failed, two
  // fields would have shared a line.
  EXPECT_EQ(vvd->fields.size(), 4u);
}

TEST(VvdTest, ComponentIdForm) {
  EXPECT_TRUE(is_component_id("BHHN4EF9BRWTNHAB"));
  EXPECT_TRUE(is_component_id("0000000000000000"));
  // Covers empty, 15 characters, a trailing newline that must not be ignored, lower case, and an
  // underscore in an otherwise well-formed ID of 16 characters.
  for (const char* bad : {"", "BHHN4EF9BRWTNHA", "BHHN4EF9BRWTNHAB\n", "bhhn4ef9brwtnhab", "BHHN4EF9BRWTNHA_"}) {
    EXPECT_FALSE(is_component_id(bad)) << bad;
  }
}

TEST(VvdFieldsReport, FormatAndJsonKeepFileOrder) {
  auto parsed = parse_vvd(encode(lines({VOICEID, ID, field("EXTRA", "a\tb"), NAME, FORMAT})));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->format(), "2.0.0.0");
  // Comparing the compact text makes key order count. The value of EXTRA holds a real tab, which
  // JSON writes as the two characters \t inside the raw string.
  EXPECT_EQ(json_util::to_compact(parsed->to_json()),
            R"({"VOICEIDSTR":"BEMKBBT6KMZPYEB9","ID":"VOCALOID:VIRTUAL:VOICE","EXTRA":"a\tb",)"
            R"("VOICENAME":"Rin","FORMAT":"2.0.0.0"})");

  // Filled directly, without parsing, so the required fields may be missing. format() then returns
  // an empty string, and the lower case key does not stand in for FORMAT.
  VvdFields none{{{"ID", "x"}, {"format", "lower case is another key"}}};
  EXPECT_EQ(none.format(), "");
  // No fields must give an empty JSON object, not null.
  EXPECT_EQ(VvdFields{}.to_json(), json_util::Value::object());
}

}  // namespace
}  // namespace liftcore::vvd
