/*
 * Holds the notice texts for six languages and two platforms to a fixed shape and checks how one
 * of them is selected. mac() and win() load a notice and record a failure themselves; parse_body()
 * uses split() to cut its body into an opening, headings and section texts, which are then
 * compared between the platforms. The later tests turn to selection and damage: unknown languages
 * fall back to English, platform names other than "windows" get the macOS set, and a damaged
 * resource is refused with one of two kinds of error.
 */
#include "liftcore/records/notice.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace liftcore::notice {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> LANGUAGES = {"zh-CN", "ja", "ko", "en", "es", "pt-BR"};
// The order counts: it is compared with the order of keys in the loaded notice, which ordered_json
// keeps.
constexpr std::array<std::string_view, 5> KEYS = {"title", "ack", "continue_label", "exit_label",
                                                   "body"};

// Without a platform the loader gives the macOS set. A failure is recorded here and a null value
// returned, so callers can use the result without a check of their own.
ordered_json mac(std::string_view language) {
  auto n = load_notice(language);
  EXPECT_TRUE(n.has_value()) << language << ": " << (n ? "" : n.error().text());
  return n ? *n : ordered_json();
}

ordered_json win(std::string_view language) {
  auto n = load_notice_for_platform(language, "windows");
  EXPECT_TRUE(n.has_value()) << language << ": " << (n ? "" : n.error().text());
  return n ? *n : ordered_json();
}

// A body is an opening paragraph and six numbered sections, blank lines between.
struct Body {
  std::string opening;
  std::vector<std::string> headings;  // "1. ..." to "6. ..."
  std::vector<std::string> texts;
};

std::vector<std::string> split(const std::string& text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    // For the last part find() gives npos, and substr() cuts the huge length at the end of the
    // text. Split at "--", "a--b" gives "a", moves start to 3, then gives "b". An empty text gives
    // one empty part.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + separator.size();
  }
}

// A wrong shape is recorded and leaves the lists short, so callers that index them assert a size
// of six first.
Body parse_body(const ordered_json& notice) {
  Body body;
  const auto blocks = split(notice.at("body").get<std::string>(), "\n\n");
  EXPECT_EQ(blocks.size(), 7u);
  if (blocks.size() != 7) return body;
  body.opening = blocks[0];
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const auto lines = split(blocks[i], "\n");
    EXPECT_EQ(lines.size(), 2u) << "section " << i;
    if (lines.size() != 2) continue;
    body.headings.push_back(lines[0]);
    body.texts.push_back(lines[1]);
  }
  return body;
}

TEST(NoticeTest, EveryNoticeHasTheKeysInOrderWithTexts) {
  for (const auto language : LANGUAGES) {
    for (const auto& notice : {mac(language), win(language)}) {
      ASSERT_TRUE(notice.is_object()) << language;
      std::vector<std::string> keys;
      for (const auto& [key, value] : notice.items()) {
        keys.push_back(key);
        ASSERT_TRUE(value.is_string()) << language << " " << key;
        EXPECT_FALSE(value.get<std::string>().empty()) << language << " " << key;
      }
      EXPECT_EQ(keys, std::vector<std::string>(KEYS.begin(), KEYS.end())) << language;
    }
  }
}

TEST(NoticeTest, EnglishShortTextsAreTheQuotedOnes) {
  for (const auto& notice : {mac("en"), win("en")}) {
    EXPECT_EQ(notice.at("title"), "Important information");
    EXPECT_EQ(notice.at("ack"), "I have read and understood this notice");
    EXPECT_EQ(notice.at("continue_label"), "Continue");
    EXPECT_EQ(notice.at("exit_label"), "Exit");
  }
}

// The four short texts are shared by both sets and translated in every other language.
TEST(NoticeTest, ShortTextsAreSharedAcrossPlatformsAndTranslated) {
  const auto english = mac("en");
  for (const auto language : LANGUAGES) {
    const auto m = mac(language);
    const auto w = win(language);
    for (const auto key : {"title", "ack", "continue_label", "exit_label"}) {
      EXPECT_EQ(m.at(key), w.at(key)) << language << " " << key;
      if (language != "en") {
        EXPECT_NE(m.at(key), english.at(key)) << language << " " << key;
      }
    }
  }
}

TEST(NoticeTest, BodiesHoldAnOpeningAndSixNumberedSections) {
  for (const auto language : LANGUAGES) {
    for (const auto& [notice, system] :
         {std::pair{mac(language), "macOS"}, std::pair{win(language), "Windows"}}) {
      const auto& text = notice.at("body").get<std::string>();
      // A carriage return between two line feeds would hide the blank line from parse_body().
      EXPECT_EQ(text.find('\r'), std::string::npos) << language;
      EXPECT_EQ(text.find('\t'), std::string::npos) << language;
      const Body body = parse_body(notice);
      ASSERT_EQ(body.headings.size(), 6u) << language << " " << system;
      EXPECT_NE(body.opening.find("Banklift"), std::string::npos) << language << " " << system;
      EXPECT_NE(body.opening.find(system), std::string::npos) << language << " " << system;
      for (std::size_t i = 0; i < 6; ++i) {
        const std::string number = std::to_string(i + 1) + ". ";
        EXPECT_EQ(body.headings[i].rfind(number, 0), 0u) << language << " " << body.headings[i];
        EXPECT_GT(body.headings[i].size(), number.size()) << language;
        EXPECT_FALSE(body.texts[i].empty()) << language << " section " << i + 1;
      }
    }
  }
}

TEST(NoticeTest, EnglishSectionHeadingsAreTheQuotedOnes) {
  const std::vector<std::string> expected = {
      "1. Requirements and licenses", "2. Activation functionality", "3. Local operations",
      "4. Unofficial status",         "5. Compatibility and data",   "6. Warranty"};
  EXPECT_EQ(parse_body(mac("en")).headings, expected);
  EXPECT_EQ(parse_body(win("en")).headings, expected);
}

// The Windows body differs from the macOS body of the same language in the
// opening paragraph and sections 2, 3 and 5 only; section 5 only gains a
// sentence about reused voicebanks.
TEST(NoticeTest, WindowsBodyDiffersInExactlyFourPlaces) {
  for (const auto language : LANGUAGES) {
    const Body m = parse_body(mac(language));
    const Body w = parse_body(win(language));
    ASSERT_EQ(m.texts.size(), 6u) << language;
    ASSERT_EQ(w.texts.size(), 6u) << language;
    EXPECT_EQ(m.headings, w.headings) << language;
    EXPECT_NE(m.opening, w.opening) << language;
    // Indexes count from 0: these are sections 1, 4 and 6, and the loop after it takes 2, 3 and 5.
    for (const std::size_t same : {0u, 3u, 5u}) {
      EXPECT_EQ(m.texts[same], w.texts[same]) << language << " section " << same + 1;
    }
    for (const std::size_t differs : {1u, 2u, 4u}) {
      EXPECT_NE(m.texts[differs], w.texts[differs]) << language << " section " << differs + 1;
    }
    // Section 2 names the Authorizer build of the Windows updater; the macOS body never does.
    EXPECT_NE(w.texts[1].find("5.0.3.1"), std::string::npos) << language;
    EXPECT_NE(w.texts[1].find("5.3.1"), std::string::npos) << language;
    EXPECT_NE(m.texts[1].find("5.3.1"), std::string::npos) << language;
    EXPECT_EQ(mac(language).at("body").get<std::string>().find("5.0.3.1"), std::string::npos)
        << language;
    // Section 3 names the Windows registry.
    EXPECT_NE(w.texts[2].find("Windows"), std::string::npos) << language;
    EXPECT_EQ(m.texts[2].find("Windows"), std::string::npos) << language;
    // Section 5 is the macOS text with one passage inserted.
    const std::string& mac5 = m.texts[4];
    const std::string& win5 = w.texts[4];
    ASSERT_GT(win5.size(), mac5.size()) << language;
    // Shows a single insertion by matching from both ends: for "AB" and "AXB" prefix is 1 and
    // suffix is 1, together the 2 characters of the macOS text. A replaced word would leave a gap
    // in the sum. The length check above keeps win5[prefix] in range.
    std::size_t prefix = 0;
    while (prefix < mac5.size() && mac5[prefix] == win5[prefix]) ++prefix;
    std::size_t suffix = 0;
    // The bound keeps characters of the prefix from being counted again: for "aa" and "aaa" prefix
    // is 2, so suffix stays 0 and the sum is 2.
    while (suffix < mac5.size() - prefix &&
           mac5[mac5.size() - 1 - suffix] == win5[win5.size() - 1 - suffix]) {
      ++suffix;
    }
    EXPECT_EQ(prefix + suffix, mac5.size())
        << language << ": section 5 changed beyond one insertion";
  }
}

TEST(NoticeTest, UnsupportedLanguagesGiveTheEnglishNotice) {
  const auto english_mac = mac("en");
  const auto english_win = win("en");
  // Wrong case, an underscore, a bare language and a trailing space miss alike: the tag is matched
  // as a whole and as written.
  for (const std::string_view language : {"fr", "EN", "zh", "zh-cn", "pt_BR", "pt", "", "en "}) {
    EXPECT_EQ(mac(language), english_mac) << "'" << language << "'";
    EXPECT_EQ(win(language), english_win) << "'" << language << "'";
  }
  // Without this, a loader that gave English for everything would pass the loop.
  EXPECT_NE(mac("ja"), english_mac);
}

TEST(NoticeTest, PlatformSelectsTheSetByAsciiCaseInsensitiveWindows) {
  for (const auto language : LANGUAGES) {
    const auto m = mac(language);
    const auto w = win(language);
    EXPECT_NE(m, w) << language;
    for (const std::string_view windows : {"windows", "Windows", "WINDOWS", "wINdoWS"}) {
      auto n = load_notice_for_platform(language, windows);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, w) << language << " " << windows;
    }
    // "WİNDOWS" has a dotted capital İ, outside ASCII, and so does not match; nor do added spaces
    // or letters. These names get the macOS set, not an error.
    for (const std::string_view other :
         {"Darwin", "macos", "win32", "", "windows ", " windows", "windowss", "WİNDOWS"}) {
      auto n = load_notice_for_platform(language, other);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, m) << language << " '" << other << "'";
    }
  }
}

TEST(NoticeTest, DamagedResourcesAreRefused) {
  // Valid JSON that is no object gets the fixed message; text that does not parse, in the next
  // loop, gets the Json kind with a position and without the library's exception prefix.
  for (const std::string_view not_object : {"[]", "\"Important information\"", "null", "42"}) {
    auto n = parse_notice(not_object);
    ASSERT_FALSE(n.has_value()) << not_object;
    EXPECT_EQ(n.error().kind(), error::Kind::Message);
    EXPECT_EQ(n.error().text(), "Invalid notice resource");
  }
  for (const std::string_view broken : {"", "{", "{\"title\": }", "{\n  \"title\": \"x\",\n}"}) {
    auto n = parse_notice(broken);
    ASSERT_FALSE(n.has_value()) << broken;
    EXPECT_EQ(n.error().kind(), error::Kind::Json) << broken;
    EXPECT_NE(n.error().text().find(" at line "), std::string::npos) << n.error().text();
    EXPECT_EQ(n.error().text().find("json.exception"), std::string::npos) << n.error().text();
  }
  auto trailing_comma = parse_notice("{\n  \"title\": \"x\",\n}");
  ASSERT_FALSE(trailing_comma.has_value());
  // After the comma a key must follow, and the parser meets "}" instead, the first character of
  // the third line.
  EXPECT_NE(trailing_comma.error().text().find(" at line 3 column 1"), std::string::npos)
      << trailing_comma.error().text();
  // Missing keys are accepted: parse_notice asks just for an object. "title" comes first although
  // "body" sorts before it, so the order of the text is kept.
  auto object = parse_notice(R"({"title": "t", "body": "b"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->begin().key(), "title");
}

}  // namespace
}  // namespace liftcore::notice
