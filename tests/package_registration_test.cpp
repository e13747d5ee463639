#include "liftcore/media/package_registration.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "liftcore/base/util_hash.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace {

using liftcore::package_registration::encode_script_string;
using liftcore::package_registration::find_from;
using liftcore::package_registration::inspect_registration;
using liftcore::package_registration::MAX_SCRIPT_BYTES;
using liftcore::package_registration::RegistrationFacts;
using nlohmann::json;

constexpr const char* SWEET_ANN = "BDEN8AP2FLTKTDBA";
constexpr const char* BIG_AL = "BEGP8BT3FMXLTEBD";
constexpr const char* RIN = "BEMKBBT6KMZPYEB9";
// The generator's default key.
const std::string KEY = "0123456789ABCDEF0123456789abcdef";
const std::string OTHER_KEY = "fedcba9876543210FEDCBA9876543210";

constexpr const char* INVALID_SIZE = "Invalid registration script size";
constexpr const char* INVALID_ID = "Invalid registration component ID";
constexpr const char* UNSUPPORTED = "Unsupported installation script";
constexpr const char* NOT_ASCII = "Unsupported registration string encoding";
constexpr const char* TOO_LONG = "Registration string too long";
constexpr const char* KEY_NOT_UNIQUE = "Missing or ambiguous component registration key";
constexpr const char* NO_TIME_WRITE = "Component installation-time write sequence not found";

// Length of one "TIME" write: registry key, identifier and "TIME" operands
// around the 14-byte call.
constexpr int WRITE_LENGTH = (3 + 33) + (3 + 16) + 14 + (3 + 4);

// A compiled script as the generator stores it (scrambled unless asked not to).
std::string make_script(json description) {
  banklift_test::TempDir dir;
  description["kind"] = "inx";
  const auto summary = banklift_test::make_media(description, dir / "setup.inx");
  const std::string bytes = banklift_test::read_file(dir / "setup.inx");
  EXPECT_EQ(summary.value("size", -1), static_cast<int>(bytes.size()));
  return bytes;
}

json bank(const char* id, const char* name, json extra = json::object()) {
  json b{{"id", id}, {"name", name}};
  b.update(extra);
  return b;
}

json banks(std::vector<json> list) { return json{{"banks", json(std::move(list))}}; }

std::string outcome(const liftcore::Result<RegistrationFacts>& facts) {
  return facts ? "key " + facts->key : facts.error().text();
}

struct Case {
  const char* what;
  json script;
  const char* component_id;
  std::string voice_name;
  std::string expected;  // "key <key>" or the error message
};

void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script = make_script(c.script);
    const auto facts = inspect_registration(script, c.component_id, c.voice_name);
    EXPECT_EQ(outcome(facts), c.expected);
    if (facts) {
      EXPECT_EQ(facts->sha256, liftcore::util::sha256_hex(script));
      EXPECT_EQ(facts->date_evidence, "installscript-static-write-sequence");
    }
  }
}

TEST(RegistrationScriptTest, KeyFoundMissingOrAmbiguous) {
  const std::string found = "key " + KEY;
  check_cases({
      {"one call for the bank", banks({bank(SWEET_ANN, "Sweet_Ann")}), SWEET_ANN, "Sweet_Ann", found},
      {"the bank among others", banks({bank(RIN, "Rin", {{"key", OTHER_KEY}}), bank(SWEET_ANN, "Sweet_Ann")}),
       SWEET_ANN, "Sweet_Ann", found},
      {"key kept in the script's letter case",
       banks({bank(RIN, "Rin", {{"key", "00aaBBccDDeeFF112233445566778899"}})}), RIN, "Rin",
       "key 00aaBBccDDeeFF112233445566778899"},
      {"no call at all", banks({}), RIN, "Rin", KEY_NOT_UNIQUE},
      {"call for another name", banks({bank(RIN, "Rin")}), RIN, "Len", KEY_NOT_UNIQUE},
      {"call for another identifier", banks({bank(RIN, "Rin")}), SWEET_ANN, "Rin", KEY_NOT_UNIQUE},
      {"display name differs in letter case", banks({bank(RIN, "rin")}), RIN, "Rin", KEY_NOT_UNIQUE},
      {"the same call twice with the same key", banks({bank(RIN, "Rin"), bank(RIN, "Rin")}), RIN, "Rin",
       KEY_NOT_UNIQUE},
      {"two calls with different keys", banks({bank(RIN, "Rin"), bank(RIN, "Rin", {{"key", OTHER_KEY}})}), RIN,
       "Rin", KEY_NOT_UNIQUE},
  });
}

TEST(RegistrationScriptTest, DisplayNameAliases) {
  const std::string found = "key " + KEY;
  check_cases({
      {"Sweet_Ann compiled as SweetANN", banks({bank(SWEET_ANN, "Sweet_Ann", {{"display", "SweetANN"}})}),
       SWEET_ANN, "Sweet_Ann", found},
      {"Sweet_Ann under both names", banks({bank(SWEET_ANN, "Sweet_Ann"), bank(SWEET_ANN, "SweetANN")}), SWEET_ANN,
       "Sweet_Ann", KEY_NOT_UNIQUE},
      {"Big AL compiled as BigAL", banks({bank(BIG_AL, "Big AL", {{"display", "BigAL"}})}), BIG_AL, "Big AL", found},
      {"voice name BigAL is its own first candidate", banks({bank(BIG_AL, "BigAL")}), BIG_AL, "BigAL", found},
      {"Big AL compiled as Big AL", banks({bank(BIG_AL, "Big AL")}), BIG_AL, "Big AL", found},
      {"the alias belongs to its identifier only", banks({bank(SWEET_ANN, "BigAL")}), SWEET_ANN, "Big AL",
       KEY_NOT_UNIQUE},
      {"the alias needs the exact voice name", banks({bank(BIG_AL, "BigAL")}), BIG_AL, "Big Al", KEY_NOT_UNIQUE},
      {"aliases are not reversed", banks({bank(BIG_AL, "Big AL")}), BIG_AL, "BigAL", KEY_NOT_UNIQUE},
      {"SweetANN alias not tried for Big AL's identifier", banks({bank(BIG_AL, "SweetANN")}), BIG_AL, "Sweet_Ann",
       KEY_NOT_UNIQUE},
  });
}

TEST(RegistrationScriptTest, KeyFormat) {
  const std::string found = "key " + KEY;
  const std::string short_quoted = KEY.substr(0, 31) + "\"";
  check_cases({
      {"31 digits and a quote", banks({bank(RIN, "Rin", {{"key", short_quoted}})}), RIN, "Rin", KEY_NOT_UNIQUE},
      {"a letter that is no hexadecimal digit", banks({bank(RIN, "Rin", {{"key", KEY.substr(0, 31) + "g"}})}), RIN,
       "Rin", KEY_NOT_UNIQUE},
      // The search goes on one byte after a broken call's start, so a call
      // that begins inside the 32 bytes where its key would be is still found.
      {"a broken call right before a good one",
       banks({bank(RIN, "Rin", {{"key", "0123"}, {"pad_after_key", 0}, {"time_write", false}}), bank(RIN, "Rin")}),
       RIN, "Rin", found},
      {"a broken call with 31 digits and a quote before a good one",
       banks({bank(RIN, "Rin", {{"key", short_quoted}, {"time_write", false}}), bank(RIN, "Rin")}), RIN, "Rin",
       found},
      {"a call whose key runs past the end",
       banks({bank(RIN, "Rin"),
              bank(RIN, "Rin", {{"key", KEY.substr(0, 20)}, {"pad_after_key", 0}, {"time_write", false}})}),
       RIN, "Rin", found},
      {"a call whose key ends exactly at the end",
       banks({bank(RIN, "Rin", {{"time_write", false}}),
              bank(RIN, "Rin", {{"key", OTHER_KEY}, {"pad_after_key", 0}, {"time_write", false}})}),
       RIN, "Rin", KEY_NOT_UNIQUE},
  });
}

TEST(RegistrationScriptTest, InstallationTimeWrites) {
  const std::string found = "key " + KEY;
  auto writes = [](json extra) { return banks({bank(RIN, "Rin", std::move(extra))}); };
  check_cases({
      {"second write 1024 bytes after the first", writes({{"gap", 1024}}), RIN, "Rin", found},
      {"second write 1025 bytes after the first", writes({{"gap", 1025}}), RIN, "Rin", NO_TIME_WRITE},
      {"date calls ending where the second write starts", writes({{"gap", 1024}, {"date_sequence", "end"}}), RIN,
       "Rin", found},
      {"date calls right after the first write, shortest gap",
       writes({{"gap", WRITE_LENGTH + 21}, {"date_sequence", "start"}}), RIN, "Rin", found},
      {"date calls after the second write", writes({{"date_sequence", "after"}}), RIN, "Rin", NO_TIME_WRITE},
      {"no date calls", writes({{"date_sequence", false}}), RIN, "Rin", NO_TIME_WRITE},
      {"no time writes", writes({{"time_write", false}}), RIN, "Rin", NO_TIME_WRITE},
      {"time writes of another bank only",
       banks({bank(RIN, "Rin", {{"time_write", false}}), bank(SWEET_ANN, "Sweet_Ann", {{"key", OTHER_KEY}})}), RIN,
       "Rin", NO_TIME_WRITE},
      // Only the first occurrence of the first write counts.
      {"earlier first write, second write 1024 after it", writes({{"gap", 300}, {"first_write_decoy", 724}}), RIN,
       "Rin", found},
      {"earlier first write, second write 1025 after it", writes({{"gap", 300}, {"first_write_decoy", 725}}), RIN,
       "Rin", NO_TIME_WRITE},
  });
}

TEST(RegistrationScriptTest, SizeLimits) {
  const std::string script = make_script({{"size", MAX_SCRIPT_BYTES}, {"banks", json::array({bank(RIN, "Rin")})}});
  ASSERT_EQ(script.size(), 4194304u);
  EXPECT_EQ(outcome(inspect_registration(script, RIN, "Rin")), "key " + KEY);

  // Size is checked before anything else, the identifier included.
  EXPECT_EQ(outcome(inspect_registration(script + '\0', "lowercase", "Rin")), INVALID_SIZE);
  EXPECT_EQ(outcome(inspect_registration("", "lowercase", "Rin")), INVALID_SIZE);
}

TEST(RegistrationScriptTest, RefusedBeforeTheKeySearch) {
  const std::string good = make_script(banks({bank(RIN, "Rin")}));
  struct Refusal {
    const char* what;
    std::string script;
    std::string component_id;
    const char* message;
  };
  const std::vector<Refusal> refusals{
      {"lowercase identifier, not a script at all", "hello", "bemkbbt6kmzpyeb9", INVALID_ID},
      {"15-character identifier", good, "BEMKBBT6KMZPYEB", INVALID_ID},
      {"17-character identifier", good, "BEMKBBT6KMZPYEB99", INVALID_ID},
      {"identifier with a hyphen", good, "BEMKBBT6-MZPYEB9", INVALID_ID},
      {"3-byte script", "abc", RIN, UNSUPPORTED},
      {"3 bytes of the header", make_script({{"header", "aLu"}, {"pad", 0}}), RIN, UNSUPPORTED},
      {"other header", make_script({{"header", "aLuX"}, {"banks", json::array({bank(RIN, "Rin")})}}), RIN, UNSUPPORTED},
      {"header in other letter case", make_script({{"header", "ALUZ"}, {"banks", json::array({bank(RIN, "Rin")})}}), RIN,
       UNSUPPORTED},
      {"calls stored unscrambled", make_script({{"scramble", false}, {"banks", json::array({bank(RIN, "Rin")})}}), RIN,
       UNSUPPORTED},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(outcome(inspect_registration(r.script, r.component_id, "Rin")), r.message);
  }
}

TEST(RegistrationScriptTest, VoiceNamesThatCannotBeSearched) {
  const std::string script = make_script(banks({bank(RIN, "Rin")}));
  EXPECT_EQ(outcome(inspect_registration(script, RIN, "Rin\xC3\xA9")), NOT_ASCII);
  EXPECT_EQ(outcome(inspect_registration(script, RIN, "\x80")), NOT_ASCII);
  // The display text adds 21 bytes around the name: 65,514 fit, 65,515 do not.
  EXPECT_EQ(outcome(inspect_registration(script, RIN, std::string(65514, 'a'))), KEY_NOT_UNIQUE);
  EXPECT_EQ(outcome(inspect_registration(script, RIN, std::string(65515, 'a'))), TOO_LONG);
}

TEST(RegistrationScriptTest, ScramblingRestartsEvery71Bytes) {
  // The same calls at every position class of the scrambling offset.
  for (const int pad : {0, 1, 2, 35, 69, 70, 71, 72, 142}) {
    SCOPED_TRACE(pad);
    const std::string script = make_script({{"pad", pad}, {"banks", json::array({bank(RIN, "Rin")})}});
    EXPECT_EQ(outcome(inspect_registration(script, RIN, "Rin")), "key " + KEY);
  }
}

TEST(RegistrationScriptTest, DigestIsOfTheStoredBytes) {
  banklift_test::TempDir dir;
  const auto summary =
      banklift_test::make_media({{"kind", "inx"}, {"banks", json::array({bank(SWEET_ANN, "Sweet_Ann")})}}, dir / "setup.inx");
  const std::string stored = banklift_test::read_file(dir / "setup.inx");
  const auto first = inspect_registration(stored, SWEET_ANN, "Sweet_Ann");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->sha256, summary.at("sha256").get<std::string>());
  auto digest = liftcore::util::digest(dir / "setup.inx");
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(first->sha256, *digest);
  const auto again = inspect_registration(stored, SWEET_ANN, "Sweet_Ann");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
}

TEST(ScriptStringTest, Encoding) {
  using namespace std::string_literals;
  EXPECT_EQ(encode_script_string("TIME"), "\x06\x04\x00TIME"s);
  EXPECT_EQ(encode_script_string(""), "\x06\x00\x00"s);
  EXPECT_EQ(encode_script_string("BDEN8AP2FLTKTDBA"), "\x06\x10\x00"s + "BDEN8AP2FLTKTDBA");
  const auto long_text = encode_script_string(std::string(0x1234, 'x'));
  ASSERT_TRUE(long_text.has_value());
  EXPECT_EQ(long_text->substr(0, 4), "\x06\x34\x12x"s);
  const auto longest = encode_script_string(std::string(65535, '\x7f'));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 65538u);
  EXPECT_EQ(longest->substr(0, 3), "\x06\xff\xff"s);

  EXPECT_EQ(encode_script_string(std::string(65536, 'x')).error().text(), TOO_LONG);
  EXPECT_EQ(encode_script_string("caf\xC3\xA9").error().text(), NOT_ASCII);
  // Encoding is checked before length.
  EXPECT_EQ(encode_script_string(std::string(65536, 'x') + "\xFF").error().text(), NOT_ASCII);
}

TEST(FindFromTest, Positions) {
  using namespace std::string_literals;
  struct Search {
    std::string bytes;
    std::string pattern;
    std::size_t start;
    std::optional<std::size_t> expected;
  };
  const std::vector<Search> searches{
      {"abcabc", "bc", 0, 1},
      {"abcabc", "bc", 1, 1},
      {"abcabc", "bc", 2, 4},
      {"abcabc", "bc", 5, std::nullopt},
      {"abcabc", "abc", 3, 3},
      {"abcabc", "abcabc", 0, 0},
      {"abcabc", "abcabcd", 0, std::nullopt},
      {"abcabc", "c", 6, std::nullopt},
      {"abcabc", "c", 7, std::nullopt},
      {"abcabc", "", 0, std::nullopt},
      {"abcabc", "", 3, std::nullopt},
      {"", "", 0, std::nullopt},
      {"aaaa", "aa", 1, 1},
      {"x\0\0y\0y"s, "\0y"s, 0, 2},
      {"x\0\0y\0y"s, "\0y"s, 3, 4},
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.bytes + " / " + s.pattern + " / " + std::to_string(s.start));
    EXPECT_EQ(find_from(s.bytes, s.pattern, s.start), s.expected);
  }
  EXPECT_EQ(find_from("abc", "c", std::string::npos), std::nullopt);
}

}  // namespace
