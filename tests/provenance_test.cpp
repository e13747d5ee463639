#include "liftcore/media/provenance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "liftcore/records/embedded.hpp"

namespace {

using liftcore::json_util::Value;
using liftcore::provenance::classify_source;
using liftcore::provenance::json_equal;
using liftcore::provenance::reference_packages;
using liftcore::types::CheckedBank;
using liftcore::types::CheckedFile;
using liftcore::types::FileFingerprint;
using liftcore::types::RecordedFingerprints;

const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B(64, 'b');

std::vector<CheckedBank> banks() {
  CheckedBank bank;
  bank.name = "Sweet_Ann";
  bank.component_id = "BDEN8AP2FLTKTDBA";
  bank.files = {CheckedFile{"Ann.DDB", 10, DIGEST_A}, CheckedFile{"ann.ddi", 2, DIGEST_B}};
  return {bank};
}

RecordedFingerprints programs() { return {{"media/setup.exe", FileFingerprint{5, DIGEST_B}}}; }

Value voices_value() {
  return Value::parse(R"({"BDEN8AP2FLTKTDBA": {"ann.ddb": {"size": 10, "sha256": ")" + DIGEST_A +
                      R"("}, "ann.ddi": {"size": 2, "sha256": ")" + DIGEST_B + R"("}}})");
}

Value programs_value() {
  return Value::parse(R"({"media/setup.exe": {"size": 5, "sha256": ")" + DIGEST_B + R"("}})");
}

Value package(Value provenance, Value voices = voices_value(), Value installer_files = programs_value()) {
  Value p = Value::object();
  p["provenance"] = std::move(provenance);
  p["voices"] = std::move(voices);
  p["installer_files"] = std::move(installer_files);
  return p;
}

TEST(ProvenanceTest, BuiltInListIsEmptySoEverythingIsUnverified) {
  const auto text = liftcore::embedded::find("reference_packages.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\n  \"schema_version\": 1,\n  \"packages\": []\n}\n");
  EXPECT_EQ(text->size(), 44u);
  EXPECT_TRUE(reference_packages().empty());
  EXPECT_EQ(classify_source({}, {}), "source-unverified");
  EXPECT_EQ(classify_source(banks(), programs()), "source-unverified");
}

TEST(ProvenanceTest, MatchingPackageNeedsTruthyProvenance) {
  struct Case {
    const char* provenance;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"true", "source-matched"},   {"1", "source-matched"},        {"-0.5", "source-matched"},
      {"\"shop\"", "source-matched"}, {"[0]", "source-matched"},    {"{\"a\": null}", "source-matched"},
      {"null", "source-unverified"}, {"false", "source-unverified"}, {"0", "source-unverified"},
      {"0.0", "source-unverified"},  {"\"\"", "source-unverified"},  {"[]", "source-unverified"},
      {"{}", "source-unverified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_source(banks(), programs(), std::vector<Value>{package(Value::parse(c.provenance))}),
              c.expected)
        << c.provenance;
  }
  Value without = package(true);
  without.erase("provenance");
  EXPECT_EQ(classify_source(banks(), programs(), std::vector<Value>{without}), "source-unverified");
}

TEST(ProvenanceTest, ComparisonOfDescriptions) {
  Value reordered = Value::parse(R"({"BDEN8AP2FLTKTDBA": {"ann.ddi": {"sha256": ")" + DIGEST_B +
                                 R"(", "size": 2}, "ann.ddb": {"sha256": ")" + DIGEST_A + R"(", "size": 10}}})");
  Value capitals = voices_value();
  capitals["BDEN8AP2FLTKTDBA"]["ANN.DDB"] = capitals["BDEN8AP2FLTKTDBA"]["ann.ddb"];
  capitals["BDEN8AP2FLTKTDBA"].erase("ann.ddb");
  Value float_size = voices_value();
  float_size["BDEN8AP2FLTKTDBA"]["ann.ddb"]["size"] = 10.0;
  Value extra_file = programs_value();
  extra_file["media/Disk1/x.dll"] = programs_value()["media/setup.exe"];

  struct Case {
    const char* what;
    Value reference;
    const char* expected;
  };
  Value extra_member = package(true);
  extra_member["notes"] = "kept aside";
  const std::vector<Case> cases{
      {"keys in another order", package(true, reordered), "source-matched"},
      {"extra member of the package", extra_member, "source-matched"},
      {"file name in capitals", package(true, capitals), "source-unverified"},
      {"size written as 1.0", package(true, float_size), "source-unverified"},
      {"extra installer file", package(true, voices_value(), extra_file), "source-unverified"},
      {"not an object", Value::array({package(true)}), "source-unverified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_source(banks(), programs(), std::vector<Value>{c.reference}), c.expected) << c.what;
  }
  // The first matching package decides; unusable ones before it are skipped.
  EXPECT_EQ(classify_source(banks(), programs(), std::vector<Value>{Value(3), package(false), package(1)}),
            "source-matched");
}

TEST(ProvenanceTest, JsonEquality) {
  const auto eq = [](const char* a, const char* b) { return json_equal(Value::parse(a), Value::parse(b)); };
  EXPECT_TRUE(eq(R"({"a": 1, "b": [1, "x"]})", R"({"b": [1, "x"], "a": 1})"));
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_FALSE(eq("[1, 2]", "[2, 1]"));
  EXPECT_FALSE(eq(R"({"a": 1})", R"({"a": 1, "b": 2})"));
  EXPECT_TRUE(eq("-1", "-1"));
  EXPECT_FALSE(eq("-1", "18446744073709551615"));
  EXPECT_TRUE(eq("18446744073709551615", "18446744073709551615"));
  EXPECT_TRUE(eq("5", "5"));  // unsigned against signed storage below
  EXPECT_TRUE(json_equal(Value(std::int64_t{5}), Value(std::uint64_t{5})));
  EXPECT_FALSE(eq("null", "false"));
  EXPECT_FALSE(eq(R"("a")", R"("A")"));
}

}  // namespace
