/*
 * Checks the component catalog from its JSON text to its uses: loading, lookup by identifier,
 * voice name matching, payload matching and the summary. Two tables of expected values stand for
 * the built-in catalog, while the payload digests come from the official values that the program
 * itself puts into its text. Small hand-written catalogs then separate two kinds of failure: text
 * that cannot be read into the types gives a Json error with a position, and a catalog that reads
 * well but breaks a rule gives a plain Message. The last tests build their data in memory and need
 * no catalog text.
 */
#include "liftcore/records/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "liftcore/records/embedded.hpp"
#include "liftcore/records/official.hpp"

namespace liftcore::catalog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One expected component. The bank name and the display name are kept apart because they differ
// for Sweet_Ann, whose display name is SweetANN; a test that derived one from the other would miss
// that.
struct Row {
  const char* id;
  const char* bank_name;
  const char* display;  // inside "VOCALOID2 Voice DB (...)"
  const char* drp;
};

// The built-in table, in the order of the text.
const std::vector<Row> ROWS = {
    {"BBFH58H5CHYNPBAK", "u_piko", "u_piko", "0C0010"},
    {"BC8F59N3CKTLPCAA", "Megpoid", "Megpoid", "070014"},
    {"BCBG89Y4FKYMTCBK", "Lily", "Lily", "070019"},
    {"BCGFDWN3MKTL2CD5", "Miku_vivid", "Miku_vivid", "05001G"},
    {"BCMDC9MZLKZHZCB4", "Luka_JPN", "Luka_JPN", "050016"},
    {"BCWG89D4FKYMTCBK", "VY2", "VY2", "0B0012"},
    {"BCXDC9KZLKZHZCB4", "VY1", "VY1", "0B0010"},
    {"BDEN8AP2FLTKTDBA", "Sweet_Ann", "SweetANN", "060011"},
    {"BDHEBXD2KLWKYDC5", "Len_cold", "Len_cold", "05001M"},
    {"BDHG8XT4FLWMTDDA", "Miku_solid", "Miku_solid", "05001G"},
    {"BDKCEARYNLTG3DBF", "Kiyoteru", "Kiyoteru", "080011"},
    {"BDPEAXH2HL3KXDC4", "Rin_sweet", "Rin_sweet", "05001M"},
    {"BEGP8BT3FMXLTEBD", "Big AL", "Big AL", "060013"},
    {"BEKF6B63DMXLRECA", "Rin_ACT2", "Rin_ACT2", "050014"},
    {"BEMKBBT6KMZPYEB9", "Rin", "Rin", "050013"},
    {"BENMBYY8KM2SYED9", "Miku_soft", "Miku_soft", "05001G"},
    {"BEPP6BT3DMXLRECA", "Sonika", "Sonika", "030013"},
    {"BFPG6C94DNZMRFCD", "SFA2_miki", "SFA2_miki", "080013"},
    {"BH9N4ER9BRWTNHAB", "Gackpoid", "Gackpoid", "070011"},
    {"BHHN4EF9BRWTNHAB", "Miku", "Miku", "050010"},
    {"BHLNEE62NRYK3HD2", "Luka_ENG", "Luka_ENG", "050016"},
    {"BKLM7FP8ESWSSKBB", "Yuki", "Yuki", "080012"},
    {"BLHGD5E4MTWM2LC6", "Len_serious", "Len_serious", "05001M"},
    {"BLLN5G89CTYTPLCB", "Len", "Len", "050013"},
    {"BLNRDGP4MTWM2LC6", "Tonio", "Tonio", "030014"},
    {"BMKN7HT9EWTTSMCL", "Iroha", "Iroha", "080017"},
    {"BMLBDHXXMWYF2MBE", "Len_ACT2", "Len_ACT2", "050014"},
    {"BMLKD636MWYP2MEK", "Rin_power", "Rin_power", "05001M"},
    {"BMMM8HPZFWTHTMC7", "Prima", "Prima", "030011"},
    {"BNGL77A7EXTRSNC3", "Miku_dark", "Miku_dark", "05001G"},
    {"BTKELB42W3XK8TE2", "Rin_warm", "Rin_warm", "05001M"},
    {"BW6GHR64S4RM6W96", "Gachapoid", "Gachapoid", "07001A"},
    {"BWFHMC35X4SN9WE6", "Miku_sweet", "Miku_sweet", "05001G"},
    {"BXEEFD32P5RK4XE7", "Miku_light", "Miku_light", "05001G"},
    {"BXEPEDXAN5RW3XEL", "Len_power", "Len_power", "05001M"},
};

// A component whose payload is known file by file. The files must be written in name order,
// because the test walks them side by side with the catalog's own sorted map.
struct VerifiedRow {
  const char* id;
  const char* profile;
  std::vector<std::pair<std::string, std::uint64_t>> files;
};

// Sizes are fixed here but digests are not: those are looked up in the official values under the
// same identifier and file name. An identifier in this table is also what makes the first test
// expect the verified status instead of mapping-only.
const std::vector<VerifiedRow> VERIFIED = {
    {"BEKF6B63DMXLRECA", "kagamine-act2",
     {{"rin_act2.ddb", 814320828}, {"rin_act2.ddi", 865605}, {"rin_act2.vvd", 216}}},
    {"BEMKBBT6KMZPYEB9", "kagamine-act1", {{"rin.ddb", 601109840}, {"rin.ddi", 709542}, {"rin.vvd", 211}}},
    {"BEPP6BT3DMXLRECA", "sonika-v2",
     {{"sonika.ddb", 2082540988}, {"sonika.ddi", 2507708}, {"sonika.vvd", 214}}},
    {"BLLN5G89CTYTPLCB", "kagamine-act1", {{"len.ddb", 518749258}, {"len.ddi", 666671}, {"len.vvd", 211}}},
    {"BMLBDHXXMWYF2MBE", "kagamine-act2",
     {{"len_act2.ddb", 772128550}, {"len_act2.ddi", 842991}, {"len_act2.vvd", 216}}},
};

TEST(CatalogTest, BuiltInCatalogHoldsTheTable) {
  const auto catalog = load_catalog();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  EXPECT_EQ(catalog->schema_version, 1);
  EXPECT_EQ(catalog->scope, "V2-to-V5 registration metadata; not license/activation state");
  EXPECT_EQ(catalog->provenance,
            "User-provided working V5 registrations, audited 2026-10-09; four payloads compared with local "
            "installation media");
  // Has to stop the test on a mismatch, since the loop below uses positions in ROWS as positions
  // in the catalog.
  ASSERT_EQ(catalog->components.size(), ROWS.size());
  for (std::size_t i = 0; i < ROWS.size(); ++i) {
    const Row& row = ROWS[i];
    EXPECT_EQ(catalog->components[i].first, row.id);
    const Component* c = catalog->get(row.id);
    ASSERT_NE(c, nullptr) << row.id;
    // The lookup must hand out the stored component itself, not a copy. The pointer is therefore
    // good only as long as the catalog lives and its list is not changed.
    EXPECT_EQ(c, &catalog->components[i].second);
    EXPECT_EQ(c->bank_name, row.bank_name);
    EXPECT_EQ(c->name, std::string("VOCALOID2 Voice DB (") + row.display + ")");
    EXPECT_EQ(c->drp, row.drp);
    EXPECT_TRUE(c->other_members.empty());
    const bool verified = std::any_of(VERIFIED.begin(), VERIFIED.end(),
                                      [&](const VerifiedRow& v) { return std::string(v.id) == row.id; });
    EXPECT_EQ(c->verification, verified ? "installer-payload-verified" : "mapping-only") << row.id;
    // Only components without a verified payload are settled here. The others get their payload
    // compared in the next loop.
    if (!verified) {
      EXPECT_TRUE(c->accepted_payloads.empty()) << row.id;
    }
  }
  for (const VerifiedRow& v : VERIFIED) {
    const Component* c = catalog->get(v.id);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->accepted_payloads.size(), 1u) << v.id;
    const Payload& payload = c->accepted_payloads[0];
    EXPECT_EQ(payload.profile, v.profile);
    ASSERT_EQ(payload.files.size(), 3u);
    // Walks the map in step with the expected files. The check for three entries above keeps the
    // iterator from running past the end, and a missing, extra or renamed file shows up as a name
    // mismatch.
    auto it = payload.files.begin();
    for (const auto& [name, size] : v.files) {
      EXPECT_EQ(it->first, name);
      EXPECT_EQ(it->second.size, size) << name;
      // The digest is the official value chosen at configure time.
      EXPECT_EQ(it->second.sha256, official::values().catalog_payloads.at(v.id).at(name)) << name;
      ++it;
    }
  }
}

TEST(CatalogTest, BuiltInTextKeepsItsLayout) {
  const auto embedded_text = embedded::find("catalog.json");
  ASSERT_TRUE(embedded_text.has_value());
  // The embedded text and the program's text must have the same length, so putting in the official
  // digests may not change the size. A change to the catalog file means changing both numbers.
  EXPECT_EQ(embedded_text->size(), 10238u);
  const std::string_view text = builtin_catalog_text();
  EXPECT_EQ(text.size(), 10238u);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_THAT(std::string(text), HasSubstr("\"accepted_payloads\": []"));
  // The program's text differs from the embedded one only in the digests.
  std::string expected(*embedded_text);
  // Loads the embedded text as it is, to learn which digest text stands at each file before the
  // official one takes its place.
  const auto catalog = load_catalog_with(*embedded_text);
  ASSERT_TRUE(catalog.has_value());
  for (const auto& [id, files] : official::values().catalog_payloads) {
    const Component* c = catalog->get(id);
    ASSERT_NE(c, nullptr) << id;
    for (const auto& [name, digest] : files) {
      // Refers into the loaded catalog, not into the text being edited, so it stays valid through
      // the replacement.
      const std::string& placeholder = c->accepted_payloads.at(0).files.at(name).sha256;
      // Finds the first occurrence in the text as edited so far. Were two files to share one
      // placeholder, only the order of replacement would tell them apart.
      const auto at = expected.find(placeholder);
      ASSERT_NE(at, std::string::npos);
      expected.replace(at, placeholder.size(), digest);
    }
  }
  // Compares the complete texts, so a changed space, member order or line end anywhere fails, not
  // just a wrong digest.
  EXPECT_EQ(text, expected);
}

TEST(CatalogTest, OfficialPayloadDigestsCoverEveryPayloadFile) {
  std::set<std::string> digests;
  std::size_t files = 0;
  for (const VerifiedRow& v : VERIFIED) {
    // A missing identifier throws here and fails the test. Together with the equal number of
    // entries checked below, this means the official values hold these identifiers and no others.
    const auto& official_files = official::values().catalog_payloads.at(v.id);
    EXPECT_EQ(official_files.size(), 3u);
    for (const auto& [name, size] : v.files) {
      digests.insert(official_files.at(name));
      ++files;
    }
  }
  EXPECT_EQ(official::values().catalog_payloads.size(), VERIFIED.size());
  // Five components of three files give fifteen digests. A value pasted twice by mistake would
  // leave fewer in the set.
  EXPECT_EQ(digests.size(), files);  // no two files share a digest
}

TEST(CatalogTest, GetIsExact) {
  const auto catalog = load_catalog();
  ASSERT_TRUE(catalog.has_value());
  EXPECT_NE(catalog->get("BHHN4EF9BRWTNHAB"), nullptr);
  // An identifier is neither folded to one letter case nor trimmed; a near miss gives a null
  // pointer, as does the empty text.
  EXPECT_EQ(catalog->get("bhhn4ef9brwtnhab"), nullptr);
  EXPECT_EQ(catalog->get(" BHHN4EF9BRWTNHAB"), nullptr);
  EXPECT_EQ(catalog->get(""), nullptr);
}

TEST(CatalogTest, VoiceNameMatchesHasOneAlias) {
  const auto catalog = load_catalog();
  ASSERT_TRUE(catalog.has_value());
  // Dereferenced without a check, which relies on both identifiers being in the built-in table.
  // The references point into the catalog and must not outlive it.
  const Component& big_al = *catalog->get("BEGP8BT3FMXLTEBD");
  const Component& sweet_ann = *catalog->get("BDEN8AP2FLTKTDBA");
  struct Case {
    const char* id;
    const char* voice;
    const Component* component;
    bool expected;
  };
  // A copy that differs only in the letter case of its bank name. The alias must then fail, which
  // shows that it depends on the bank name as well as on the identifier and the voice. The copy
  // has to stay alive through the loop, since its case holds a pointer to it.
  Component other_big_al = big_al;
  other_big_al.bank_name = "Big Al";
  // Apart from the alias, the voice must equal the bank name to the letter. The alias itself is
  // just as strict: `BigAL` passes, while `bigal`, `Big_AL` and a trailing space do not. Sweet
  // Ann's display name gives no second alias.
  const std::vector<Case> cases = {
      {"BEGP8BT3FMXLTEBD", "BigAL", &big_al, true},
      {"BEGP8BT3FMXLTEBD", "Big AL", &big_al, true},
      {"BEGP8BT3FMXLTEBD", "bigal", &big_al, false},
      {"BEGP8BT3FMXLTEBD", "big al", &big_al, false},
      {"BEGP8BT3FMXLTEBD", "Big_AL", &big_al, false},
      {"BEGP8BT3FMXLTEBD", "BigAL ", &big_al, false},
      {"BDEN8AP2FLTKTDBA", "BigAL", &big_al, false},
      {"BEGP8BT3FMXLTEBD", "BigAL", &other_big_al, false},
      {"BDEN8AP2FLTKTDBA", "Sweet_Ann", &sweet_ann, true},
      {"BDEN8AP2FLTKTDBA", "SweetANN", &sweet_ann, false},
      {"BDEN8AP2FLTKTDBA", "sweet_ann", &sweet_ann, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(voice_name_matches(c.id, c.voice, *c.component), c.expected) << c.id << " " << c.voice;
  }
}

// A small catalog text around one or two component objects.
std::string catalog_text(std::string_view components, std::string_view head = "\"schema_version\": 1") {
  // The head is free text placed before the components, so a case can replace the version, repeat
  // it or put other members first. With the default head the result is {"schema_version": 1,
  // "components": {...}}.
  return "{" + std::string(head) + ", \"components\": {" + std::string(components) + "}}";
}

// A component that passes every check, for cases whose fault lies elsewhere in the text.
const std::string RIN = R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin", "DRP": "050013"})";

TEST(CatalogTest, ValidationFailures) {
  struct Case {
    const char* label;
    std::string text;
    const char* message;
  };
  // Several texts hold two faults to fix the order. The version is judged before the components,
  // so the identifier `bad` goes unreported under version 2. Components are then judged in the
  // order of the text, and a DRP of four characters in the first hides the bad identifier in the
  // second. A missing version or DRP counts as a broken rule here, not as a reading error. In the
  // raw string `\n` is a JSON escape, so that identifier is sixteen good characters plus a line
  // break, which a check tolerating a final line end would let through.
  const std::vector<Case> cases = {
      {"version 2", catalog_text(R"("bad": {"BankName": "x", "DRP": "x"})", "\"schema_version\": 2"),
       "Unsupported catalog version"},
      {"no version", catalog_text(R"("bad": {"BankName": "x", "DRP": "x"})", "\"scope\": null"),
       "Unsupported catalog version"},
      {"negative version", catalog_text(RIN, "\"schema_version\": -1"), "Unsupported catalog version"},
      {"15-character identifier first",
       catalog_text(R"("BEMKBBT6KMZPYEB": {"BankName": "Rin", "DRP": "050013"},
                       "BLLN5G89CTYTPLCB": {"BankName": "Len", "DRP": "05001"})"),
       "Invalid catalog component ID"},
      {"identifier with a line break", catalog_text(R"("BEMKBBT6KMZPYEB9\n": {"BankName": "Rin", "DRP": "050013"})"),
       "Invalid catalog component ID"},
      {"small letter in DRP", catalog_text(R"("BCGFDWN3MKTL2CD5": {"BankName": "Miku_vivid", "DRP": "05001g"})"),
       "Invalid catalog registration metadata"},
      {"DRP absent", catalog_text(R"("BCGFDWN3MKTL2CD5": {"BankName": "Miku_vivid"})"),
       "Invalid catalog registration metadata"},
      {"first failing component decides",
       catalog_text(R"("BCGFDWN3MKTL2CD5": {"BankName": "a", "DRP": "0500"}, "x": {"BankName": "b", "DRP": "050013"})"),
       "Invalid catalog registration metadata"},
  };
  for (const Case& c : cases) {
    const auto catalog = load_catalog_with(c.text);
    ASSERT_FALSE(catalog.has_value()) << c.label;
    // The kind tells a broken rule from unreadable text, which gives a Json error in the next
    // test.
    EXPECT_EQ(catalog.error().kind(), error::Kind::Message) << c.label;
    EXPECT_EQ(catalog.error().text(), c.message) << c.label;
  }
}

TEST(CatalogTest, ReadingFailuresAreJsonErrors) {
  struct Case {
    const char* label;
    std::string text;
    const char* message;  // the description before " at line L column C"
  };
  // Reading fails before any rule is checked: the component with a repeated profile has no DRP
  // either, yet the repetition is reported. A number of the wrong form is an invalid type, so 1.0
  // and 2e2 fail although their values are whole, while an integer out of range is an invalid
  // value: 9223372036854775808 is one more than an i64 can hold. In the last case the head already
  // supplies a `components` list, and its type is reported before the second `components` member
  // is reached.
  const std::vector<Case> cases = {
      {"no BankName", catalog_text(R"("BEMKBBT6KMZPYEB9": {"DRP": "050013"})"), "missing field `BankName`"},
      {"fingerprint without sha256",
       catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin", "DRP": "050013",
           "accepted_payloads": [{"files": {"rin.vvd": {"size": 211}}}]})"),
       "missing field `sha256`"},
      {"fingerprint without both",
       catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin", "DRP": "050013",
           "accepted_payloads": [{"files": {"rin.vvd": {}}}]})"),
       "missing field `size`"},
      {"named member twice", catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin", "DRP": "1", "DRP": "050013"})"),
       "duplicate field `DRP`"},
      {"version twice", catalog_text(RIN, "\"schema_version\": 1, \"schema_version\": 1"),
       "duplicate field `schema_version`"},
      {"profile twice",
       catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin", "accepted_payloads": [{"profile": "a", "profile": "a"}]})"),
       "duplicate field `profile`"},
      {"component is a text", catalog_text(R"("BEMKBBT6KMZPYEB9": "Rin")"),
       "invalid type: string \"Rin\", expected struct Component"},
      {"payload is null", catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin", "accepted_payloads": [null]})"),
       "invalid type: null, expected struct Payload"},
      {"fingerprint is a number",
       catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin", "accepted_payloads": [{"files": {"rin.vvd": 5}}]})"),
       "invalid type: integer `5`, expected struct FileFingerprint"},
      {"top level is a list", "[]", "invalid type: sequence, expected struct Catalog"},
      {"version with a fraction", catalog_text(RIN, "\"schema_version\": 1.0"),
       "invalid type: floating point `1.0`, expected i64"},
      {"version beyond i64", catalog_text(RIN, "\"schema_version\": 9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"version null", catalog_text(RIN, "\"schema_version\": null"), "invalid type: null, expected i64"},
      {"negative size",
       catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin",
           "accepted_payloads": [{"files": {"rin.vvd": {"size": -1, "sha256": ""}}}]})"),
       "invalid value: integer `-1`, expected u64"},
      {"size with exponent",
       catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin",
           "accepted_payloads": [{"files": {"rin.vvd": {"size": 2e2, "sha256": ""}}}]})"),
       "invalid type: floating point `200.0`, expected u64"},
      {"BankName null", catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": null})"),
       "invalid type: null, expected a string"},
      {"payloads an object", catalog_text(R"("BEMKBBT6KMZPYEB9": {"BankName": "Rin", "accepted_payloads": {}})"),
       "invalid type: map, expected a sequence"},
      {"components a list", catalog_text("", "\"components\": [], \"x\": 1"),
       "invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    const auto catalog = load_catalog_with(c.text);
    ASSERT_FALSE(catalog.has_value()) << c.label;
    EXPECT_EQ(catalog.error().kind(), error::Kind::Json) << c.label;
    // Including ` at line ` in the beginning pins the end of the description too, without fixing
    // the position that follows.
    EXPECT_THAT(catalog.error().text(), StartsWith(std::string(c.message) + " at line ")) << c.label;
  }
  // Reading must end with the one value; a broken text is the JSON reader's error.
  for (const std::string& text : {catalog_text(RIN) + " x", std::string(""), catalog_text(RIN).substr(0, 20),
                                 catalog_text(RIN) + "{}"}) {
    const auto catalog = load_catalog_with(text);
    ASSERT_FALSE(catalog.has_value()) << text;
    EXPECT_EQ(catalog.error().kind(), error::Kind::Json) << text;
  }
}

TEST(CatalogTest, ReadingRulesForAbsentRepeatedAndUnknownMembers) {
  // Mixes what reading must tolerate: null and absent members, unknown members at each level, and
  // repeated keys in maps. A repeated key is no error there, unlike a repeated named member such
  // as `DRP`.
  const std::string text = R"({
  "schema_version": 1,
  "scope": null,
  "extra": {"ignored": [1, 2]},
  "components": {
    "BLLN5G89CTYTPLCB": {"BankName": "first", "DRP": "000000"},
    "BEMKBBT6KMZPYEB9": {
      "BankName": "Rin", "DRP": "050013", "note": 1, "tag": "a", "note": [true],
      "accepted_payloads": [
        {"profile": "p", "unknown": {}, "files": {
          "rin.vvd": {"size": 1, "sha256": "", "mtime": 5},
          "rin.ddb": {"size": 18446744073709551615, "sha256": "not a digest"},
          "rin.vvd": {"size": 2, "sha256": "later"}}},
        {}
      ]
    },
    "BLLN5G89CTYTPLCB": {"BankName": "Len", "DRP": "050013"}
  }
})";
  const auto catalog = load_catalog_with(text);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().text();
  // The scope is null and the provenance is absent; both come out as no value.
  EXPECT_EQ(catalog->scope, std::nullopt);
  EXPECT_EQ(catalog->provenance, std::nullopt);
  ASSERT_EQ(catalog->components.size(), 2u);
  // A repeated identifier keeps its first place and takes the later component.
  EXPECT_EQ(catalog->components[0].first, "BLLN5G89CTYTPLCB");
  // The later component replaces the earlier one completely, while the position checked above
  // stays that of the first.
  EXPECT_EQ(catalog->components[0].second.bank_name, "Len");
  const Component& rin = catalog->components[1].second;
  // Absent texts become empty and do not fail the load, unlike an absent BankName.
  EXPECT_EQ(rin.name, "");
  EXPECT_EQ(rin.verification, "");
  // Unknown members are kept only on a component, where a repeated one takes its later value.
  // Those at the top level, in a payload or in a fingerprint are passed over.
  EXPECT_EQ(rin.other_members.dump(), R"({"note":[true],"tag":"a"})");
  ASSERT_EQ(rin.accepted_payloads.size(), 2u);
  const Payload& payload = rin.accepted_payloads[0];
  EXPECT_EQ(payload.profile, "p");
  // Three entries are read but two remain, because `rin.vvd` appears twice and the later size and
  // digest win.
  ASSERT_EQ(payload.files.size(), 2u);
  // Files are held in name order, so `rin.ddb` comes first although it was read second.
  EXPECT_EQ(payload.files.begin()->first, "rin.ddb");
  // The largest 64-bit size is read without loss. The digest beside it is no hexadecimal text, and
  // loading accepts it as it stands.
  EXPECT_EQ(payload.files.begin()->second.size, 18446744073709551615u);
  EXPECT_EQ(payload.files.at("rin.vvd").size, 2u);
  EXPECT_EQ(payload.files.at("rin.vvd").sha256, "later");
  // An empty payload object is valid and gives an empty profile and no files.
  EXPECT_EQ(rin.accepted_payloads[1].profile, "");
  EXPECT_TRUE(rin.accepted_payloads[1].files.empty());
  EXPECT_TRUE(catalog->components[0].second.accepted_payloads.empty());
}

// ---- payload matching and the summary ---------------------------------------

using Files = std::map<std::string, types::FileFingerprint>;

TEST(CatalogTest, MatchPayloadComparesNamesSizesAndDigestsExactly) {
  const std::string digest(64, 'a');
  const Files rin = {{"rin.ddb", {100, digest}}, {"rin.ddi", {20, digest}}, {"rin.vvd", {3, digest}}};
  // Makes a variant by editing a fresh copy, so each case differs from `rin` by its own edit alone
  // and no edit leaks into the next case.
  auto changed = [&](auto edit) {
    Files files = rin;
    edit(files);
    return files;
  };
  struct Case {
    const char* label;
    Files other;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"the same files", rin, true},
      {"other size", changed([](Files& f) { f["rin.ddi"].size = 21; }), false},
      {"digest in upper case", changed([](Files& f) { f["rin.vvd"].sha256 = std::string(64, 'A'); }), false},
      {"name in upper case", changed([](Files& f) { f["RIN.vvd"] = f["rin.vvd"]; f.erase("rin.vvd"); }), false},
      {"a fourth file", changed([&](Files& f) { f["rin.txt"] = {1, digest}; }), false},
      {"only two files", changed([](Files& f) { f.erase("rin.ddb"); }), false},
      {"both empty", Files{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_payload(rin, c.other), c.matches) << c.label;
    // Asks the question both ways round. A comparison that only looked up the files of one side
    // would accept a fourth file, or a missing one, in one of the two directions.
    EXPECT_EQ(match_payload(c.other, rin), c.matches) << c.label;
  }
  // Two empty sets are equal and so match, while an empty set against `rin` does not.
  EXPECT_TRUE(match_payload(Files{}, Files{}));
}

TEST(CatalogTest, SummaryOrdersByLoweredBankNameAndListsDistinctProfiles) {
  // Builds a component with one payload per profile name and a status that follows from whether
  // there are any. Repeated profile names are kept, so that the summary has something to merge.
  auto component = [](std::string bank_name, std::vector<std::string> profiles) {
    Component c;
    c.bank_name = std::move(bank_name);
    c.verification = profiles.empty() ? "mapping-only" : "installer-payload-verified";
    for (std::string& profile : profiles) c.accepted_payloads.push_back(Payload{std::move(profile), {}});
    return c;
  };
  Catalog catalog;
  // By raw bytes, Zed would come before alpha and beta. Lowered, the names sort as alpha, alpha,
  // beta, zed, and the accented name goes last because its first byte is above every ASCII letter.
  // The positions here differ from that order, so leaving the list unsorted would fail.
  catalog.components = {
      {"ID1", component("\xC3\x89mile", {})},  // "Émile" lowers past every ASCII name
      {"ID2", component("beta", {"p2", "p1", "p2"})},
      {"ID3", component("ALPHA", {})},
      {"ID4", component("alpha", {"z"})},  // ties with ALPHA: catalog order stays
      {"ID5", component("Zed", {})},
  };
  const json_util::Value items = summary(catalog);
  ASSERT_TRUE(items.is_array());
  std::vector<std::string> order;
  for (const auto& item : items) order.push_back(item["component_id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"ID3", "ID4", "ID2", "ID5", "ID1"}));
  // The payloads name p2, p1 and p2 again; the summary gives each profile once, in sorted order.
  // Comparing the dumped text also fixes the order of the members.
  EXPECT_EQ(items[2].dump(),
            R"({"component_id":"ID2","name":"beta","status":"installer-payload-verified","profiles":["p1","p2"]})");
  EXPECT_EQ(items[0].dump(), R"({"component_id":"ID3","name":"ALPHA","status":"mapping-only","profiles":[]})");
  // An empty catalog gives an empty list, not null, so a reader of the output can rely on getting
  // an array.
  EXPECT_EQ(summary(Catalog{}), json_util::Value::array());
}

}  // namespace
}  // namespace liftcore::catalog
