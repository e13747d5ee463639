#include "liftcore/base/plist_util.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/binary_plist.hpp"
#include "support/temp_dir.hpp"

namespace liftcore::plist_util {
namespace {

using banklift_test::TempDir;

// Runs Python's plistlib on `value_expression` and returns the bytes it dumps
// in the given format ("FMT_XML" or "FMT_BINARY").
std::string python_plist(const std::string& value_expression, const std::string& format) {
  TempDir dir;
  std::string script =
      "import datetime, plistlib, sys\n"
      "value = " + value_expression + "\n"
      "sys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib." + format +
      ", sort_keys=False))\n";
  banklift_test::write_file(dir / "make.py", script);
  std::string command = "python3 '" + (dir / "make.py").string() + "' > '" +
                        (dir / "out").string() + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "plistlib failed: " << script;
  return banklift_test::read_file(dir / "out");
}

// A binary property list from raw object bytes: two-byte offsets, one-byte refs.
std::string bplist(const std::vector<std::string>& objects, std::uint8_t top = 0) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  std::size_t table = out.size();
  for (std::size_t offset : offsets) {
    out.push_back(static_cast<char>(offset >> 8));
    out.push_back(static_cast<char>(offset & 0xFF));
  }
  std::string trailer(32, '\0');
  trailer[6] = 2;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(objects.size());
  trailer[23] = static_cast<char>(top);
  trailer[30] = static_cast<char>(table >> 8);
  trailer[31] = static_cast<char>(table & 0xFF);
  return out + trailer;
}

Value read(std::string_view bytes) {
  Result<Value> value = from_bytes(bytes);
  EXPECT_TRUE(value) << value.error().text();
  return value ? *value : Value();
}

const char* SAMPLE =
    "{'name': 'Miku', 'big': 18446744073709551615, 'low': -9223372036854775808,"
    " 'small': [0, 1, 255, 256, 65536, -1, 9223372036854775807],"
    " 'real': 1.5, 'yes': True, 'no': False, 'bytes': b'\\x00\\xab' * 40,"
    " 'old': datetime.datetime(1999, 12, 31, 23, 59, 59),"
    " 'noon': datetime.datetime(2001, 1, 1, 12, 0, 0),"
    " 'text': '初音ミク 𝄞 <&>', 'empty': {}, 'none': [], 'Voice': {'Components': {}}}";

TEST(PlistUtilTest, XmlAndBinaryOfTheSameContentAreEqual) {
  Value xml = read(python_plist(SAMPLE, "FMT_XML"));
  Value binary = read(python_plist(SAMPLE, "FMT_BINARY"));
  EXPECT_TRUE(deep_equal(xml, binary));

  const Dictionary& d = *binary.dict();
  ASSERT_EQ(d.size(), 14u);
  EXPECT_EQ(d.begin()->key, "name");  // file order is kept in memory
  EXPECT_EQ(*d.find("big")->get_if<Integer>(), Integer::from_unsigned(18446744073709551615ull));
  EXPECT_EQ(*d.find("low")->get_if<Integer>(), Integer::from_signed(INT64_MIN));
  EXPECT_EQ(plist_to_json(*d.find("small")).dump(), "[0,1,255,256,65536,-1,9223372036854775807]");
  EXPECT_EQ(date_text(*d.find("old")->get_if<Date>()), "1999-12-31T23:59:59Z");
  EXPECT_EQ(date_text(*d.find("noon")->get_if<Date>()), "2001-01-01T12:00:00Z");
  EXPECT_EQ(*d.find("text")->string(), "初音ミク 𝄞 <&>");
  EXPECT_EQ(d.find("bytes")->get_if<Data>()->bytes.size(), 80u);
}

TEST(PlistUtilTest, ReadFileGivesTheSameValueForBothFormsAndIoErrorWhenMissing) {
  TempDir dir;
  constexpr std::size_t LIMIT = std::size_t{1} << 20;
  banklift_test::write_file(dir / "a.plist", python_plist(SAMPLE, "FMT_XML"));
  banklift_test::write_file(dir / "b.plist", python_plist(SAMPLE, "FMT_BINARY"));
  Result<Value> xml = read_file(dir / "a.plist", LIMIT, TOO_LARGE);
  Result<Value> binary = read_file(dir / "b.plist", LIMIT, TOO_LARGE);
  ASSERT_TRUE(xml && binary);
  EXPECT_TRUE(deep_equal(*xml, *binary));

  // The caller's bound: a file of exactly that size is read, one byte more
  // is refused with the caller's text.
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(dir / "a.plist"));
  EXPECT_TRUE(read_file(dir / "a.plist", size, "too large").has_value());
  Result<Value> over = read_file(dir / "a.plist", size - 1, "too large");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), error::Kind::Message);
  EXPECT_EQ(over.error().text(), "too large");

  Result<Value> missing = read_file(dir / "none.plist", LIMIT, TOO_LARGE);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos) << missing.error().text();

  banklift_test::write_file(dir / "bad.plist", "not a plist");
  Result<Value> bad = read_file(dir / "bad.plist", LIMIT, TOO_LARGE);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::Plist);
}

TEST(PlistUtilTest, BinaryUidsAndSharedObjects) {
  // plistlib writes one object for equal values and refers to it twice.
  Value value = read(python_plist("[plistlib.UID(5), 'same', 'same', {'k': 'same'}]", "FMT_BINARY"));
  EXPECT_EQ(*value.get_if<Array>()->front().get_if<Uid>(), Uid{5});
  EXPECT_EQ(plist_to_json(value).dump(), "[5,\"same\",\"same\",{\"k\":\"same\"}]");
}

TEST(PlistUtilTest, BinaryDatesKeepFractions) {
  Value value = read(python_plist(
      "[datetime.datetime(2001, 1, 1, 12, 0, 0, 500000), datetime.datetime(1970, 1, 1, 0, 0, 0, 1),"
      " datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59)]",
      "FMT_BINARY"));
  EXPECT_EQ(plist_to_json(value).dump(),
            "[\"2001-01-01T12:00:00.5Z\",\"1970-01-01T00:00:00.000001Z\",\"0001-01-01T00:00:00Z\","
            "\"9999-12-31T23:59:59Z\"]");
}

// A chain of arrays that each refer many times to the next: one megabyte on
// disk, a tree beyond any memory. It is refused by what it would produce,
// after a few MiB, whatever its depth.
TEST(PlistUtilTest, SharedReferencesAreBoundedByWhatTheyWouldProduce) {
  using banklift_test::wide_array;
  using banklift_test::wide_bplist;
  const std::string chain = banklift_test::chained_arrays(20, 13000);
  ASSERT_GT(chain.size(), 1000000u);
  Result<Value> refused = from_bytes(chain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::Plist);
  EXPECT_EQ(refused.error().text().rfind("binary property list expands too much (offset ", 0), 0u)
      << refused.error().text();

  // Two levels wide enough to pass the allowance on their own.
  const std::string wide = wide_bplist({wide_array(std::vector<std::uint32_t>(3000, 1)),
                                        wide_array(std::vector<std::uint32_t>(3000, 2)), "\x09"});
  EXPECT_FALSE(from_bytes(wide));

  // What real files hold: many records sharing their keys and values, and
  // large lists without sharing.
  std::vector<std::string> shared = {"", "\x54" "Date", "\x58" "BankName", "\x50"};
  std::vector<std::uint32_t> record_refs(2000, 4);
  shared.push_back(std::string("\xD2\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x03", 17));
  shared[0] = wide_array(record_refs);
  Result<Value> components = from_bytes(wide_bplist(shared));
  ASSERT_TRUE(components) << components.error().text();
  EXPECT_EQ(components->get_if<Array>()->size(), 2000u);
  EXPECT_EQ(plist_to_json(components->get_if<Array>()->back()).dump(), "{\"Date\":\"\",\"BankName\":\"\"}");

  std::vector<std::string> distinct = {""};
  std::vector<std::uint32_t> refs;
  for (std::uint32_t i = 0; i < 100000; ++i) {
    refs.push_back(i + 1);
    distinct.push_back(std::string("\x12") + char(i >> 24) + char(i >> 16) + char(i >> 8) + char(i));
  }
  distinct[0] = wide_array(refs);
  Result<Value> list = from_bytes(wide_bplist(distinct));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->get_if<Array>()->size(), 100000u);
}

TEST(PlistUtilTest, XmlReaderForms) {
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">";
  Value value = read(head +
                     "<array><integer>0x10</integer><integer> -5 </integer><real>nan</real>"
                     "<real>-infinity</real><date>2001-01-01T12:00:00.25Z</date>"
                     "<data>AA\n  E=</data><string>a&amp;b&#13;c</string><string/>"
                     "<dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer></dict>"
                     "</array></plist>");
  const Array& items = *value.get_if<Array>();
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[0].get_if<Integer>()->to_string(), "16");
  EXPECT_EQ(items[1].get_if<Integer>()->to_string(), "-5");
  EXPECT_TRUE(std::isnan(*items[2].get_if<double>()));
  EXPECT_EQ(*items[3].get_if<double>(), -INFINITY);
  EXPECT_EQ(date_text(*items[4].get_if<Date>()), "2001-01-01T12:00:00.25Z");
  EXPECT_EQ(items[5].get_if<Data>()->bytes, std::string("\x00\x01", 2));
  EXPECT_EQ(*items[6].string(), "a&b\rc");
  EXPECT_EQ(*items[7].string(), "");
  // A repeated key keeps its first place and takes the later value.
  EXPECT_EQ(plist_to_json(items[8]).dump(), "{\"k\":2}");
}

TEST(PlistUtilTest, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // expected text, or a part of it
  };
  std::string deep;
  std::vector<std::string> chain;
  for (int i = 0; i < 200; ++i) chain.push_back(i + 1 < 200 ? std::string{'\xA1', char(i + 1)} : "\x08");
  std::vector<std::string> doubling;
  for (int i = 0; i < 60; ++i) {
    doubling.push_back(i + 1 < 60 ? std::string{'\xA2', char(i + 1), char(i + 1)} : "\x5F\x10\x7F" + std::string(127, 'x'));
  }
  const Case cases[] = {
      {"empty", "", "property list is empty (offset 0)"},
      {"short binary", "bplist00\x08", "binary property list too short"},
      {"cycle", bplist({std::string("\xA1\x00", 2)}), "binary property list holds a cycle (offset 8)"},
      {"indirect cycle", bplist({"\xA1\x01", std::string("\xA1\x00", 2)}), "holds a cycle"},
      {"deep nesting", bplist(chain), "binary property list nested too deeply"},
      {"shared subtrees", bplist(doubling), "binary property list expands too much"},
      {"offset past end", [] {
         std::string b = bplist({"\x08"});
         b[10] = '\x60';  // the only offset now points into the trailer
         return b;
       }(), "object offset out of range"},
      {"reference out of range", bplist({"\xA1\x05"}), "object reference out of range"},
      {"string past end", bplist({"\x5F\x10\x40" "abc"}), "object runs past its end"},
      {"huge array count", bplist({"\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"}), "runs past its end"},
      {"integer key", bplist({"\xD1\x01\x01", "\x10\x01"}), "dictionary key is not a string"},
      {"bad trailer", [] {
         std::string b = bplist({"\x08"});
         b[b.size() - 32 + 7] = 0;
         return b;
       }(), "invalid trailer"},
      {"null object", bplist({std::string(1, '\0')}), "unsupported object"},
      {"entity declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist><string>&a;</string></plist>",
       "entity declarations are not allowed"},
      {"undefined entity",
       "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist><string>&x;</string></plist>",
       "undefined entity &x;"},
      {"not XML", "hello", "XML property list is not well-formed: syntax error (line 1) (offset 0)"},
      {"unclosed", "<plist><dict>", "not well-formed"},
      {"key without value", "<plist><dict><key>a</key></dict></plist>", "key without value"},
      {"value without key", "<plist><dict><string>a</string></dict></plist>", "unexpected <string> in <dict>"},
      {"bad integer", "<plist><integer>1x</integer></plist>", "invalid <integer> value"},
      {"integer too big", "<plist><integer>18446744073709551616</integer></plist>", "invalid <integer>"},
      {"integer too small", "<plist><integer>-9223372036854775809</integer></plist>", "invalid <integer>"},
      {"bad date", "<plist><date>2001-02-30T00:00:00Z</date></plist>", "invalid <date> value"},
      {"bad data", "<plist><data>@@@@</data></plist>", "invalid <data> value"},
      {"unknown element", "<plist><set/></plist>", "unknown element <set>"},
      {"empty plist", "<plist version=\"1.0\"/>", "empty <plist>"},
      {"two values", "<plist><true/><false/></plist>", "unexpected <false> in <plist>"},
  };
  for (const Case& c : cases) {
    Result<Value> value = from_bytes(c.bytes);
    ASSERT_FALSE(value) << c.name;
    EXPECT_EQ(value.error().kind(), error::Kind::Plist) << c.name;
    EXPECT_NE(value.error().text().find(c.error), std::string::npos)
        << c.name << ": " << value.error().text();
  }
  auto nested_xml = [](std::size_t depth) {
    std::string xml = "<plist>";
    for (std::size_t i = 0; i < depth; ++i) xml += "<array>";
    xml += "<true/>";
    for (std::size_t i = 0; i < depth; ++i) xml += "</array>";
    return xml + "</plist>";
  };
  EXPECT_TRUE(from_bytes(nested_xml(MAX_DEPTH)));
  EXPECT_NE(from_bytes(nested_xml(MAX_DEPTH + 1)).error().text().find("nested too deeply"),
            std::string::npos);
}

TEST(PlistUtilTest, ToXmlWritesApplesLayoutWithSortedKeys) {
  Dictionary inner;
  inner.set("z", Date{978'307'200 + 43'200, 500'000'000});
  inner.set("y", Data{std::string("\x00\xab", 2)});
  inner.set("x", -3.25);
  inner.set("w", Uid{7});
  Dictionary root;
  root.set("b", 1);
  root.set("a", Array{Value("x & <y>"), Value(true), Value(false), Value(Array{}), Value(Dictionary{})});
  root.set("B", inner);
  const Value original = root;
  Result<std::string> xml = to_xml(original);
  ASSERT_TRUE(xml) << xml.error().text();
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>B</key>\n"
            "\t<dict>\n"
            "\t\t<key>w</key>\n"
            "\t\t<dict>\n"
            "\t\t\t<key>CF$UID</key>\n"
            "\t\t\t<integer>7</integer>\n"
            "\t\t</dict>\n"
            "\t\t<key>x</key>\n"
            "\t\t<real>-3.25</real>\n"
            "\t\t<key>y</key>\n"
            "\t\t<data>\n"
            "\t\tAKs=\n"
            "\t\t</data>\n"
            "\t\t<key>z</key>\n"
            "\t\t<date>2001-01-01T12:00:00Z</date>\n"
            "\t</dict>\n"
            "\t<key>a</key>\n"
            "\t<array>\n"
            "\t\t<string>x &amp; &lt;y&gt;</string>\n"
            "\t\t<true/>\n"
            "\t\t<false/>\n"
            "\t\t<array/>\n"
            "\t\t<dict/>\n"
            "\t</array>\n"
            "\t<key>b</key>\n"
            "\t<integer>1</integer>\n"
            "</dict>\n"
            "</plist>\n");
  // The value passed in keeps its order.
  EXPECT_EQ(original.dict()->begin()->key, "b");
}

TEST(PlistUtilTest, ToXmlReadsBackAndPlistlibAgrees) {
  Dictionary root;
  root.set("text", "line\r\nnext\rlast\ttab 初音");
  root.set("big", Integer::from_unsigned(18446744073709551615ull));
  root.set("low", Integer::from_signed(INT64_MIN));
  root.set("blob", Data{std::string(200, '\x5a')});
  root.set("real", 0.1);
  Result<std::string> xml = to_xml(root);
  ASSERT_TRUE(xml);
  EXPECT_TRUE(deep_equal(read(*xml), root));

  // Python's reader sees the same document, carriage returns included.
  TempDir dir;
  banklift_test::write_file(dir / "in.plist", *xml);
  std::string command = "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\"));"
                        " sys.exit(0 if d[\"text\"]==\"line\\r\\nnext\\rlast\\ttab 初音\" and "
                        "d[\"big\"]==2**64-1 and len(d[\"blob\"])==200 else 1)' '" +
                        (dir / "in.plist").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(PlistUtilTest, ToXmlRefusesTextXmlCannotCarry) {
  const std::string bad[] = {std::string("a\x01" "b"), "bell\x07", std::string("nul\0", 4),
                             "\xEF\xBF\xBE", "\xff", "\xC0\x80", "\xED\xA0\x80"};
  for (const std::string& text : bad) {
    Result<std::string> as_string = to_xml(Value(text));
    ASSERT_FALSE(as_string) << text;
    EXPECT_EQ(as_string.error().kind(), error::Kind::Plist);
    Dictionary keyed;
    keyed.set(text, 1);
    EXPECT_FALSE(to_xml(keyed)) << text;
  }
  EXPECT_EQ(to_xml(Value(std::string("a\x01"))).error().text(),
            "character U+0001 cannot be written to an XML property list");
}

TEST(PlistUtilTest, SortedOrdersKeysByBytes) {
  Dictionary inner;
  inner.set("b", 1);
  inner.set("a", 2);
  Dictionary root;
  root.set("date", 1);
  root.set("Voice", Array{Value(inner)});
  root.set("Da", 3);
  root.set("D", 4);
  root.set("é", 5);
  Value result = sorted(root);
  EXPECT_EQ(plist_to_json(result).dump(),
            "{\"D\":4,\"Da\":3,\"Voice\":[{\"a\":2,\"b\":1}],\"date\":1,\"é\":5}");
}

TEST(PlistUtilTest, ConversionTables) {
  EXPECT_EQ(plist_to_json(Value(Data{std::string("\x00\xab", 2)})), "00ab");
  EXPECT_EQ(plist_to_json(Value(Data{})), "");
  EXPECT_EQ(plist_to_json(Value(Date{978'307'200 + 43'200, 0})), "2001-01-01T12:00:00Z");
  EXPECT_EQ(plist_to_json(Value(Date{978'307'200 + 43'200, 500'000'000})), "2001-01-01T12:00:00.5Z");
  EXPECT_EQ(plist_to_json(Value(Date{-1, 999'999'999})), "1969-12-31T23:59:59.999999999Z");
  EXPECT_TRUE(plist_to_json(Value(NAN)).is_null());
  EXPECT_TRUE(plist_to_json(Value(INFINITY)).is_null());
  EXPECT_EQ(plist_to_json(Value(Uid{9})).dump(), "9");
  EXPECT_TRUE(plist_to_json(Value(Integer::from_signed(-1))).is_number_integer());
  EXPECT_TRUE(plist_to_json(Value(Integer::from_signed(5))).is_number_unsigned());

  EXPECT_TRUE(deep_equal(json_to_plist(nullptr), Value("")));
  EXPECT_TRUE(deep_equal(json_to_plist(json_util::Value(18446744073709551615ull)),
                         Value(Integer::from_unsigned(18446744073709551615ull))));
  EXPECT_TRUE(deep_equal(json_to_plist(json_util::Value(-1)), Value(-1)));
  EXPECT_TRUE(deep_equal(json_to_plist(json_util::Value(1.5)), Value(1.5)));
  EXPECT_EQ(json_to_plist(json_util::Value("2001-01-01T12:00:00Z")).kind(), Value::Kind::String);

  Result<json_util::Value> json = json_util::parse(
      "{\"z\":[1,-2,2.5,true,\"x\"],\"a\":{},\"m\":null}", json_util::Duplicates::Refuse);
  ASSERT_TRUE(json);
  Value plist = json_to_plist(*json);
  EXPECT_EQ(plist.dict()->begin()->key, "z");
  EXPECT_EQ(json_util::to_compact(plist_to_json(plist)), "{\"z\":[1,-2,2.5,true,\"x\"],\"a\":{},\"m\":\"\"}");
}

TEST(PlistUtilTest, DictionaryPlacesAndSetdefault) {
  Dictionary d;
  d.set("a", 1);
  d.set("b", 2);
  d.set("c", 3);
  d.set("d", 4);
  d.set("b", 20);  // replaced in place
  EXPECT_TRUE(d.remove("a"));  // the last member moves into the freed place
  EXPECT_FALSE(d.remove("zz"));
  EXPECT_EQ(plist_to_json(d).dump(), "{\"d\":4,\"b\":20,\"c\":3}");

  Result<Dictionary*> voice = setdefault_dict(d, "Voice");
  ASSERT_TRUE(voice);
  (*voice)->set("Components", Dictionary{});
  EXPECT_EQ(std::prev(d.end())->key, "Voice");
  Result<Dictionary*> again = setdefault_dict(d, "Voice");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *voice);
  EXPECT_TRUE((*again)->contains("Components"));

  Result<Dictionary*> wrong = setdefault_dict(d, "c");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), error::Kind::Message);
  EXPECT_EQ(wrong.error().text(), "c must be a dictionary");
  EXPECT_EQ(plist_to_json(*d.find("c")).dump(), "3");
}

TEST(PlistUtilTest, DeepEqualityIgnoresKeyOrderOnly) {
  Dictionary a;
  a.set("x", 1);
  a.set("y", Array{Value("s"), Value(Data{"d"})});
  Dictionary b;
  b.set("y", Array{Value("s"), Value(Data{"d"})});
  b.set("x", 1);
  EXPECT_TRUE(deep_equal(a, b));
  b.set("x", 1.0);
  EXPECT_FALSE(deep_equal(a, b));  // an integer never equals a real
  EXPECT_FALSE(deep_equal(Value(Array{Value(1), Value(2)}), Value(Array{Value(2), Value(1)})));
  EXPECT_FALSE(deep_equal(Value("1"), Value(1)));
  EXPECT_TRUE(deep_equal(Value(Integer::from_signed(7)), Value(Integer::from_unsigned(7))));
  Dictionary c = a;
  c.set("z", true);
  EXPECT_FALSE(deep_equal(a, c));
}

// Reals compare by value, except that NaN, which is no value, equals NaN:
// a property list holding one, read twice, is the same list both times.
TEST(PlistUtilTest, RealsEqualByValueAndNaNEqualsNaN) {
  constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
  constexpr double INFINITE = std::numeric_limits<double>::infinity();
  const struct {
    double a, b;
    bool equal;
  } cases[] = {
      {QUIET_NAN, QUIET_NAN, true}, {QUIET_NAN, -QUIET_NAN, true}, {QUIET_NAN, 0.0, false},
      {QUIET_NAN, INFINITE, false}, {INFINITE, INFINITE, true},     {-INFINITE, -INFINITE, true},
      {INFINITE, -INFINITE, false}, {-0.0, 0.0, true},              {0.1 + 0.2, 0.3, false},
      {1.5, 1.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " and " + std::to_string(c.b));
    EXPECT_EQ(deep_equal(Value(c.a), Value(c.b)), c.equal);
    EXPECT_EQ(deep_equal(Value(c.b), Value(c.a)), c.equal);
  }
  EXPECT_FALSE(deep_equal(Value(QUIET_NAN), Value("nan")));
  const std::string xml =
      "<plist><dict><key>a</key><array><real>nan</real><real>+infinity</real><real>-infinity</real>"
      "<real>-0.0</real></array></dict></plist>";
  auto first = from_bytes(xml);
  auto second = from_bytes(xml);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(deep_equal(*first, *second));
  EXPECT_TRUE(deep_equal(*first, *from_bytes(xml.substr(0, xml.find("-0.0")) + "0" + xml.substr(xml.find("-0.0") + 4))));
}

}  // namespace
}  // namespace liftcore::plist_util
