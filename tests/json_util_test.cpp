/*
 * Checks how JSON is written, parsed and read as a stream of events. The writing tests fix the
 * exact bytes of the pretty and compact forms, with keys in insertion order. The parsing tests
 * cover number kinds, repeated keys, the nesting limit and error texts, whose line and column
 * count from 1. The last test steps through one array with EventReader, where next() consumes an
 * event and peek() leaves it in place.
 */
#include "liftcore/base/json_util.hpp"

#include <string>

#include <gtest/gtest.h>

namespace liftcore::json_util {
namespace {

TEST(JsonUtilTest, PrettyFormMatchesTheReports) {
  Value value = Value::object();
  value["integrity"] = "passed";
  value["banks"] = Value::array();
  value["items"] = Value::object();
  value["list"] = Value::array({1, -2, 1.5});
  // Indexing a missing key creates it, and the null value found there turns into an object on the
  // second index.
  value["nested"]["name"] = "初音ミク";
  value["nested"]["flag"] = true;
  value["nested"]["none"] = nullptr;
  EXPECT_EQ(to_pretty(value),
            "{\n"
            "  \"integrity\": \"passed\",\n"
            "  \"banks\": [],\n"
            "  \"items\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"name\": \"初音ミク\",\n"
            "    \"flag\": true,\n"
            "    \"none\": null\n"
            "  }\n"
            "}");
}

TEST(JsonUtilTest, CompactFormAndEscapes) {
  Value value = Value::object();
  value["b"] = std::string("q\"\\/\b\f\n\r\t\x01 é");
  value["a"] = Value::array();
  EXPECT_EQ(to_compact(value), "{\"b\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001 é\",\"a\":[]}");
}

TEST(JsonUtilTest, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because "b" is a hex digit and would otherwise become part of the \x
  // escape.
  Value value = std::string("a\xff" "b");
  EXPECT_EQ(to_compact(value), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonUtilTest, ParseKeepsOrderAndNumberKinds) {
  // Uses the largest unsigned and the smallest signed 64-bit values, which a detour through double
  // would round, and a 1.0 that must not turn into an integer.
  Result<Value> value = parse(
      " {\"z\": 18446744073709551615, \"a\": -9223372036854775808, \"m\": 1.0} \n",
      Duplicates::Refuse);
  ASSERT_TRUE(value) << value.error().text();
  ASSERT_EQ(value->size(), 3u);
  EXPECT_EQ(value->begin().key(), "z");
  EXPECT_TRUE((*value)["z"].is_number_unsigned());
  EXPECT_EQ((*value)["z"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*value)["a"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*value)["m"].is_number_float());
}

TEST(JsonUtilTest, DuplicatePolicy) {
  const char* text = "{\"a\": 1, \"b\": 2, \"a\": 3}";
  Result<Value> refused = parse(text, Duplicates::Refuse);
  ASSERT_FALSE(refused);
  // Column 20 is the closing quote of the second "a", so the repeat is reported as soon as its key
  // has been read.
  EXPECT_EQ(refused.error().text(), "duplicate field `a` at line 1 column 20");
  EXPECT_EQ(refused.error().kind(), error::Kind::Json);

  Result<Value> kept = parse(text, Duplicates::KeepFirstPlace);
  ASSERT_TRUE(kept);
  // The later value wins but takes the first one's place: "a" becomes 3 and stays ahead of "b".
  EXPECT_EQ(to_compact(*kept), "{\"a\":3,\"b\":2}");
}

TEST(JsonUtilTest, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is that of the last character read. In the 1e400 case the number fills columns 10
  // to 14, so 14 is reported; empty input gives column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing a value at line 1 column 1"},
      {"{} 1", "trailing characters at line 1 column 4"},
      {"{} x", "syntax error while parsing value - invalid literal at line 1 column 4"},
      {"{}\n\n  \"x\"", "trailing characters at line 3 column 5"},
      {"[1,\n 2,]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
                    "literal at line 2 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"// c\n{}", "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"{\"size\": 1e400}", "number out of range at line 1 column 14"},
      {"[-1e999]", "number out of range at line 1 column 7"},
  };
  for (const Case& c : cases) {
    Result<Value> value = parse(c.text, Duplicates::Refuse);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().text(), c.error) << c.text;
  }
}

TEST(JsonUtilTest, NestingLimit) {
  // A depth of 2 gives "[[]]".
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse(nested(MAX_DEPTH), Duplicates::Refuse));
  Result<Value> deep = parse(nested(MAX_DEPTH + 1), Duplicates::Refuse);
  ASSERT_FALSE(deep);
  // The error falls on the first bracket past the limit, the 129th, which puts MAX_DEPTH at 128.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input stops at the limit instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '['), Duplicates::Refuse));
}

TEST(JsonUtilTest, EventPositionsAndDescriptions) {
  std::string text = "[12, -3, 1.5e0, \"x\\\"\", true, null, {}]";
  EventReader reader(text);
  ASSERT_EQ(reader.next().kind, Event::Kind::BeginArray);
  // The digits of 12 sit at offsets 1 and 2, so the end offset is 3, which is also the column of
  // the last digit counted from 1.
  const Event& twelve = reader.next();
  EXPECT_EQ(twelve.end_offset, 3u);  // the comma read past the number is not counted
  EXPECT_EQ(reader.invalid_type(twelve, "a string").text(),
            "invalid type: integer `12`, expected a string at line 1 column 3");
  EXPECT_EQ(EventReader::describe(reader.next()), "integer `-3`");
  // The value is described, not its spelling: "1.5e0" comes out as 1.5.
  EXPECT_EQ(EventReader::describe(reader.next()), "floating point `1.5`");
  EXPECT_EQ(EventReader::describe(reader.next()), "string \"x\\\"\"");
  EXPECT_EQ(EventReader::describe(reader.next()), "boolean `true`");
  EXPECT_EQ(EventReader::describe(reader.next()), "null");
  // Only peeks, so that the map's opening event is still there for skip_value.
  EXPECT_EQ(EventReader::describe(reader.peek()), "map");
  // Has to consume the map's end as well as its start, or the next event would not be the end of
  // the array.
  ASSERT_TRUE(reader.skip_value());
  EXPECT_EQ(reader.next().kind, Event::Kind::EndArray);
  EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace liftcore::json_util
