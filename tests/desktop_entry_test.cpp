// The desktop program's mode choice and the page files it serves, in-process.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/liftdesk/entry.hpp"
#include "desktop/shell/page.hpp"

namespace {

using namespace liftdesk::entry;
using Args = std::vector<std::string>;

// Checks how choose_mode turns an argument list into one of several modes, and which files, policy
// and addresses the page functions accept, all without opening a window. The argument tests put a
// program path in front of their words, as main would receive them. start_of unwraps a normal
// start, and plain_start builds on it to tell whether any option was kept. The page tests call the
// shell functions directly.
Args with_program(Args rest) {
  rest.insert(rest.begin(), "/Applications/Banklift.app/Contents/MacOS/banklift-desktop");
  return rest;
}

// Another mode is recorded as a failure and answered with default options, so std::get is not
// reached with the wrong alternative, where it would throw.
StartOptions start_of(const Args& rest) {
  Mode mode = choose_mode(with_program(rest));
  if (!std::holds_alternative<StartOptions>(mode)) {
    ADD_FAILURE() << "not a normal start";
    return {};
  }
  return std::get<StartOptions>(mode);
}

// True when no option was kept. If the mode was wrong, start_of has already failed the test,
// whatever is returned here.
bool plain_start(const Args& rest) {
  const StartOptions options = start_of(rest);
  return !options.smoke_report && !options.preview_language && !options.preview_height;
}

TEST(DesktopEntry, SystemOperationTakesEveryFurtherArgument) {
  Mode recover = choose_mode(with_program({"--system-operation", "recover"}));
  ASSERT_TRUE(std::holds_alternative<SystemOperation>(recover));
  EXPECT_EQ(std::get<SystemOperation>(recover).words, Args{"recover"});

  // Once the first word selects this mode, a later --preview is an ordinary word and keeps its
  // place.
  Mode install = choose_mode(with_program({"--system-operation", "install", "a", "--preview", "b"}));
  ASSERT_TRUE(std::holds_alternative<SystemOperation>(install));
  EXPECT_EQ(std::get<SystemOperation>(install).words, (Args{"install", "a", "--preview", "b"}));
}

TEST(DesktopEntry, CheckReportNeedsExactlyTwoPaths) {
  Mode check = choose_mode(with_program({"--check-report", "/media/setup.exe", "/tmp/r.json"}));
  ASSERT_TRUE(std::holds_alternative<CheckReport>(check));
  EXPECT_EQ(std::get<CheckReport>(check).installer, "/media/setup.exe");
  EXPECT_EQ(std::get<CheckReport>(check).report, "/tmp/r.json");
}

// A form that doesn't match exactly is no error: it starts normally and keeps nothing of what was
// given. The flag must come first, in lower case, with its values as separate arguments and none
// left over. macOS itself has passed -psn_ arguments to programs it opens.
TEST(DesktopEntry, ForeignFormsStartPlainly) {
  const std::vector<Args> cases = {
      {},
      {"--system-operation"},
      {"--check-report", "/media/setup.exe"},
      {"--check-report", "/media/setup.exe", "/tmp/r.json", "extra"},
      {"--smoke-report", "/tmp/r.json", "extra"},
      {"--smoke-report"},
      {"--preview"},
      {"--preview", "ja", "700", "extra"},
      {"--Preview", "ja"},
      {"--SMOKE-REPORT", "/tmp/r.json"},
      {"--preview=ja"},
      {"--smoke-report=/tmp/r.json", "x"},
      {"-psn_0_12345"},
      {"/tmp/r.json", "--smoke-report", "/tmp/r.json"},
  };
  for (const Args& rest : cases) {
    std::string shown;
    // The brackets keep argument boundaries visible in a failure message.
    for (const std::string& arg : rest) shown += "[" + arg + "]";
    EXPECT_TRUE(plain_start(rest)) << shown;
  }
}

TEST(DesktopEntry, SmokeReportPathIsKeptUnchanged) {
  const StartOptions options = start_of({"--smoke-report", "relative dir/r.json"});
  EXPECT_EQ(options.smoke_report, "relative dir/r.json");
  EXPECT_FALSE(options.preview_language);
}

// A height counts only if the whole text is a decimal number from 500 to 4000, both ends included.
// A refused height is dropped alone, and the language stays.
TEST(DesktopEntry, PreviewHeightRule) {
  struct Case {
    std::string height;
    std::optional<double> kept;
  };
  // 1e3 is 1000 and kept, while 1e4 is 10000 and too high. 0x2bc would be 700 in hexadecimal but
  // is refused, as are spaces around the number and a second sign.
  const std::vector<Case> cases = {
      {"4000", 4000.0}, {"500", 500.0},  {"700", 700.0},    {"1e3", 1000.0},   {"+700", 700.0},  {"750.5", 750.5},
      {"4000.1", {}},   {"499", {}},     {"499.99", {}},    {"tall", {}},      {"", {}},         {" 700", {}},
      {"700 ", {}},     {"-700", {}},    {"inf", {}},       {"nan", {}},       {"0x2bc", {}},    {"700px", {}},
      {"1e4", {}},      {"++700", {}},   {"+-700", {}},
  };
  for (const Case& c : cases) {
    const StartOptions options = start_of({"--preview", "ja", c.height});
    EXPECT_EQ(options.preview_language, "ja") << c.height;
    EXPECT_EQ(options.preview_height, c.kept) << c.height;
  }
  // The language is passed on as given at this stage, even one such as xx.
  const StartOptions no_height = start_of({"--preview", "xx"});
  EXPECT_EQ(no_height.preview_language, "xx");
  EXPECT_FALSE(no_height.preview_height);
}

TEST(DesktopPage, ServesExactlyTheFourFilesWithTheirTypes) {
  namespace shell = liftdesk::shell;
  const std::vector<std::pair<std::string, std::string>> served = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/styles.css", "text/css; charset=utf-8"},
      {"/windows-v2.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& [path, type] : served) {
    auto file = shell::page_file(path);
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(file->content_type, type);
    EXPECT_FALSE(file->bytes.empty());
  }
  // Paths are matched literally: the leading slash and the case count, and dot segments are not
  // resolved. The bridge script is no page file; it comes from bridge_script instead.
  for (const char* path : {"/", "", "index.html", "/ui/index.html", "/../ui/app.js", "/bridge.js",
                           "/shell/bridge.js", "/icons/icon.png", "/INDEX.HTML", "/index.html/"}) {
    EXPECT_FALSE(shell::page_file(path)) << path;
  }
}

TEST(DesktopPage, HeaderPolicyIsTheDocumentsOwn) {
  namespace shell = liftdesk::shell;
  // Copied while the temporary lookup result still exists, so html doesn't depend on it
  // afterwards.
  const std::string html(shell::page_file("/index.html")->bytes);
  const std::string& policy = shell::page_security_policy();
  EXPECT_TRUE(policy.starts_with("default-src 'none'")) << policy;
  // The quotes on both sides make the whole attribute equal the policy; a policy that is only the
  // beginning of the document's would not match.
  EXPECT_NE(html.find("content=\"" + policy + "\""), std::string::npos);
  EXPECT_NE(shell::bridge_script().find("window, 'liftShell'"), std::string_view::npos);
}

TEST(DesktopPage, OnlyThePageOriginIsThePage) {
  namespace shell = liftdesk::shell;
  EXPECT_TRUE(shell::is_page_uri(shell::PAGE_URI));
  EXPECT_TRUE(shell::is_page_uri("banklift://app/app.js"));
  // Scheme and host must both match in full: app.evil merely begins with the right host, and
  // banklift:app lacks the two slashes that introduce one.
  for (const char* uri : {"banklift://other/index.html", "banklift://app.evil/index.html", "https://app/index.html",
                          "about:blank", "file:///index.html", "banklift:app/index.html", ""}) {
    EXPECT_FALSE(shell::is_page_uri(uri)) << uri;
  }
}

}  // namespace
