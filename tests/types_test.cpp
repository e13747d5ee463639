/*
 * Checks the manifest data types through text: banks are built, written as JSON, read back and
 * compared, both as values and as exact output. The first tests follow a bank through write_banks
 * and read_manifest, then show which absent, null, repeated and unknown members the reader
 * accepts. The middle tests hold the reader to exact error texts with line and column, so a change
 * in where it stops reading shows up as a changed number. The last ones cover the lower-cased
 * payload map and the order in which fingerprints are written.
 */
#include "liftcore/records/types.hpp"

#include <string>

#include <gtest/gtest.h>

namespace liftcore::types {
namespace {

// Sixty-four characters is the length of a SHA-256 digest in hexadecimal. The tests here also read
// digests such as "" and "d", so the reader does not insist on that length.
const std::string DIGEST(64, 'a');

CheckedFile file(std::string name, std::uint64_t size, std::string digest = DIGEST) {
  return CheckedFile{std::move(name), size, std::move(digest)};
}

// Sets each optional member (extras, registration_script, date_evidence), so a round trip that
// lost one of them would no longer compare equal. Tests that need members left out build their own
// bank or text.
CheckedBank full_bank() {
  CheckedBank bank;
  bank.name = "Miku";
  bank.component_id = "BCNFCY43LB2LZCD4";
  bank.files = {file("Miku.ddb", 10), file("Miku.ddi", 20), file("Miku.vvd", 30)};
  bank.status = "verified-version";
  bank.extras = std::vector<CheckedFile>{file("setup.bmp", 5), file("license-1-readme.txt", 6)};
  bank.registration_script = ScriptMeta{1234, std::string(64, 'b')};
  bank.date_evidence = "installscript-static-write-sequence";
  return bank;
}

TEST(TypesTest, BankObjectFormAndRoundTrip) {
  CheckedBank bank = full_bank();
  // An unknown member has to survive the round trip too. It is expected straight after
  // date_evidence, the last of the known members.
  bank.other_members["note"] = json_util::Value::array({1, "x"});
  json_util::Value manifest = json_util::Value::object();
  manifest["integrity"] = "passed";
  write_banks(manifest, {bank});
  // Added after write_banks, so "items" must come out after "banks": the object keeps the order of
  // insertion, and the three checks on the text below depend on it.
  manifest["items"] = json_util::Value::array();
  std::string text = json_util::to_pretty(manifest);
  EXPECT_TRUE(text.starts_with(
            "{\n"
            "  \"integrity\": \"passed\",\n"
            "  \"banks\": [\n"
            "    {\n"
            "      \"name\": \"Miku\",\n"
            "      \"component_id\": \"BCNFCY43LB2LZCD4\",\n"
            "      \"files\": [\n")) << text;
  EXPECT_NE(text.find("      \"date_evidence\": \"installscript-static-write-sequence\",\n"
                      "      \"note\": [\n"),
            std::string::npos);
  // The pretty form ends at the closing brace, without a line feed.
  EXPECT_TRUE(text.ends_with("  \"items\": []\n}"));

  Result<Manifest> read = read_manifest(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->integrity, "passed");
  ASSERT_EQ(read->banks.size(), 1u);
  EXPECT_EQ(read->banks[0], bank);
  // Comparing the compact texts as well pins the order in which members are written, not just
  // their values.
  EXPECT_EQ(json_util::to_compact(read->banks[0].to_value()), json_util::to_compact(bank.to_value()));
}

TEST(TypesTest, ReaderFillsAndKeepsMembers) {
  // Bank A gives null for each optional member and leaves out files and status. Bank B mixes
  // unknown members with known ones, repeats "zeta", and has a repeated "k" inside an unknown
  // value, which is no error there. "installer_files" and "items" are unknown at the top level and
  // do not stop the read.
  Result<Manifest> m = read_manifest(R"( {"installer_files": {"a": 1}, "banks": [
    {"name": "A", "component_id": "X", "extras": null, "registration_script": null,
     "date_evidence": null},
    {"name": "B", "component_id": "Y", "files": [], "status": "s", "zeta": {"k": 1, "k": 2},
     "alpha": true, "zeta": [3], "extras": [{"name": "e", "size": 0, "sha256": "", "more": 1}]}
  ], "items": []} )");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->integrity, "");
  ASSERT_EQ(m->banks.size(), 2u);
  const CheckedBank& a = m->banks[0];
  EXPECT_TRUE(a.files.empty());
  EXPECT_EQ(a.status, "");
  EXPECT_FALSE(a.extras);
  EXPECT_FALSE(a.registration_script);
  EXPECT_FALSE(a.date_evidence);
  // Absent files and status are written back as [] and "", while the three members that were null
  // are left out altogether. Reading and writing therefore need not give the same text.
  EXPECT_EQ(json_util::to_compact(a.to_value()),
            R"({"name":"A","component_id":"X","files":[],"status":""})");
  const CheckedBank& b = m->banks[1];
  // A repeated unknown member keeps its first place and takes the later value.
  EXPECT_EQ(json_util::to_compact(b.other_members), R"({"zeta":[3],"alpha":true})");
  // Unknown members of a bank are kept and written last, although "zeta" and "alpha" stood before
  // "extras" in the input. The unknown "more" inside a file entry is dropped.
  EXPECT_EQ(json_util::to_compact(b.to_value()),
            R"({"name":"B","component_id":"Y","files":[],"status":"s",)"
            R"("extras":[{"name":"e","size":0,"sha256":""}],"zeta":[3],"alpha":true})");
}

// Each value here lies just inside what the reader takes: empty strings, the largest 64-bit size,
// an unknown member in the script entry, and white space after the closing brace.
TEST(TypesTest, ReaderAcceptsTheLimits) {
  Result<Manifest> m = read_manifest(
      "{\"banks\":[{\"name\":\"\",\"component_id\":\"\",\"files\":[{\"name\":\"f\","
      "\"size\":18446744073709551615,\"sha256\":\"\"}],\"registration_script\":{\"size\":0,"
      "\"sha256\":\"d\",\"x\":[]}}]}\r\n\t ");
  ASSERT_TRUE(m) << m.error().text();
  // This is 2^64 - 1. One more, 18446744073709551616, is in the error table below, where it is
  // read as a floating point number and refused.
  EXPECT_EQ(m->banks[0].files[0].size, 18446744073709551615ull);
  EXPECT_EQ(m->banks[0].registration_script->sha256, "d");
  // No top-level member is required, so an empty object is a valid manifest.
  EXPECT_TRUE(read_manifest("{}"));
}

// The column tells where the reader stood when it gave up. Scalars are reported at their last
// character, arrays and maps of the wrong type at their opening bracket, a missing field at the
// closing brace of its object, and a duplicate at the end of the repeated key.
TEST(TypesTest, ReaderErrorsWordForWord) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Left without its closing brace so that each case can append members. With the ten characters
  // of {"banks":[ before it, these thirty end at column 40. An appended ,"name" therefore ends at
  // column 47, the number its duplicate error gives.
  const std::string bank = R"({"name":"n","component_id":"c")";
  const Case cases[] = {
      {R"({"banks":[{"component_id":"c"}]})", "missing field `name` at line 1 column 30"},
      {R"({"banks":[{}]})", "missing field `name` at line 1 column 12"},
      {R"({"banks":[{"name":"n"}]})", "missing field `component_id` at line 1 column 22"},
      {"{\"integrity\":\"passed\",\n\"integrity\":\"passed\"}",
       "duplicate field `integrity` at line 2 column 11"},
      {R"({"banks":[],"banks":[]})", "duplicate field `banks` at line 1 column 19"},
      {"{\"banks\":[" + bank + R"(,"name":"m"}]})", "duplicate field `name` at line 1 column 47"},
      {"{\"banks\":[" + bank + R"(,"extras":null,"extras":[]}]})",
       "duplicate field `extras` at line 1 column 63"},
      {R"({"banks":["x"]})", "invalid type: string \"x\", expected struct CheckedBank at line 1 column 13"},
      {R"({"banks":[null]})", "invalid type: null, expected struct CheckedBank at line 1 column 14"},
      {R"({"banks":[[]]})", "invalid type: sequence, expected struct CheckedBank at line 1 column 11"},
      {R"({"banks":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"banks":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {"[]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {"\"passed\"", "invalid type: string \"passed\", expected struct Manifest at line 1 column 8"},
      {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Manifest at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
      {R"({"integrity":1})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"{\"banks\":[{\"name\":true}]}", "invalid type: boolean `true`, expected a string at line 1 column 22"},
      {"{\"banks\":[" + bank + R"(,"files":"x"}]})", "invalid type: string \"x\", expected a sequence at line 1 column 52"},
      {"{\"banks\":[" + bank + R"(,"files":[1]}]})", "invalid type: integer `1`, expected struct CheckedFile at line 1 column 51"},
      {"{\"banks\":[" + bank + R"(,"files":[null]}]})", "invalid type: null, expected struct CheckedFile at line 1 column 54"},
      {"{\"banks\":[" + bank + R"(,"registration_script":7}]})", "invalid type: integer `7`, expected struct ScriptMeta at line 1 column 64"},
      {"{\"banks\":[" + bank + R"(,"status":null}]})", "invalid type: null, expected a string at line 1 column 54"},
      {"{\"banks\":[" + bank + R"(,"files":[{"name":"f","size":1}]}]})", "missing field `sha256` at line 1 column 71"},
      {"{\"banks\":[" + bank + R"(,"files":[{"sha256":"d"}]}]})", "missing field `name` at line 1 column 64"},
      {"{\"banks\":[" + bank + R"(,"files":[{"name":"f","sha256":"d"}]}]})", "missing field `size` at line 1 column 75"},
      {"{\"banks\":[" + bank + R"(,"registration_script":{}}]})", "missing field `size` at line 1 column 65"},
      {"{\"banks\":[" + bank + R"(,"registration_script":{"size":1}}]})", "missing field `sha256` at line 1 column 73"},
      {"{\"banks\":[" + bank + R"(,"files":[{"name":"f","size":-1,"sha256":""}]}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 71"},
      {"{\"banks\":[" + bank + R"(,"files":[{"name":"f","size":1.5,"sha256":""}]}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 72"},
      {"{\"banks\":[" + bank + R"(,"files":[{"name":"f","size":1e3,"sha256":""}]}]})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 72"},
      {"{\"banks\":[" + bank + R"(,"files":[{"name":"f","size":18446744073709551616,"sha256":""}]}]})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 89"},
      {"{\"banks\":[" + bank + R"(,"files":[{"name":"f","size":"1","sha256":""}]}]})",
       "invalid type: string \"1\", expected u64 at line 1 column 72"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"integrity\":\"passed\"", "EOF while parsing a value at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    Result<Manifest> m = read_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind(), error::Kind::Json);
    EXPECT_EQ(m.error().text(), c.error) << c.text;
  }
}

TEST(TypesTest, EarlierFaultWinsOverLaterSyntaxError) {
  // The wrong type ends at column 14, and the stray brace inside "banks" comes later. Getting the
  // type error shows that types are checked while the text is read, not after a complete syntax
  // pass.
  Result<Manifest> m = read_manifest(R"({"integrity":1, "banks": [}})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "invalid type: integer `1`, expected a string at line 1 column 14");
}

TEST(TypesTest, ReaderRefusesDeepNestingInUnknownMembers) {
  // The nine characters of {"other": come first, so the expected column 137 is the 128th opening
  // bracket. The reader gives up on the way in, long before the 200 brackets are closed.
  std::string deep = "{\"other\":" + std::string(200, '[') + std::string(200, ']') + "}";
  Result<Manifest> m = read_manifest(deep);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "recursion limit exceeded at line 1 column 137");
  // The same limit has to hold for an unknown member inside a bank, whose value is kept rather
  // than skipped. Only the message is checked, not its column.
  std::string in_bank = "{\"banks\":[{\"name\":\"n\",\"component_id\":\"c\",\"x\":" +
                        std::string(130, '[') + std::string(130, ']') + "}]}";
  EXPECT_NE(read_manifest(in_bank).error().text().find("recursion limit exceeded"), std::string::npos);
}

TEST(TypesTest, PayloadMap) {
  CheckedBank bank;
  // Names in mixed case, because the map's keys are lower-cased: "RIN.DDB" must be found as
  // "rin.ddb" with its own size and digest.
  bank.files = {file("RIN.DDB", 1, "d1"), file("rin.ddi", 2, "d2"), file("rin.vvd", 3, "d3")};
  SortedFingerprints map = bank.payload_map();
  std::vector<std::string> names;
  for (const auto& [name, fingerprint] : map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"rin.ddb", "rin.ddi", "rin.vvd"}));
  EXPECT_EQ(map["rin.ddb"], (FileFingerprint{1, "d1"}));

  // Unicode lower-casing, and the later of two names equal after it wins.
  bank.files = {file("ÄÖ.VVD", 1, "first"), file("äö.vvd", 2, "second"), file("ΣΑ.ddb", 3, "s")};
  map = bank.payload_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["äö.vvd"], (FileFingerprint{2, "second"}));
  // Lower-casing reaches Greek as well as Latin letters, so the capital sigma and alpha of the
  // third file are found under their small forms.
  EXPECT_TRUE(map.contains("σα.ddb"));

  // Extras do not count as payload: a bank that has nothing else gives an empty map.
  CheckedBank extras_only;
  extras_only.extras = std::vector<CheckedFile>{file("setup.bmp", 1)};
  EXPECT_TRUE(extras_only.payload_map().empty());
}

TEST(TypesTest, FingerprintsToValueKeepsMapOrder) {
  // "media" is listed before "cab" on purpose. The recorded form must keep the order of insertion,
  // which sorting would reverse.
  RecordedFingerprints recorded = {{"media/setup.exe", {7, "x"}}, {"cab/a.exe", {8, "y"}}};
  EXPECT_EQ(json_util::to_compact(fingerprints_to_value(recorded)),
            R"({"media/setup.exe":{"size":7,"sha256":"x"},"cab/a.exe":{"size":8,"sha256":"y"}})");
  // Given as b, a and written as a, b: this map type orders its keys itself, and
  // fingerprints_to_value follows whatever order the map has.
  SortedFingerprints sorted_map = {{"b", {2, "y"}}, {"a", {1, "x"}}};
  EXPECT_EQ(json_util::to_compact(fingerprints_to_value(sorted_map)),
            R"({"a":{"size":1,"sha256":"x"},"b":{"size":2,"sha256":"y"}})");
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(json_util::to_compact(write_checked_files({})), "[]");
}

}  // namespace
}  // namespace liftcore::types
