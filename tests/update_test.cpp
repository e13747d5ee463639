/*
 * Checks the update check from its parts up to the whole. Manifest texts go straight into
 * evaluate, which compares versions and tidies dates and notes or returns an error. check_with
 * gets its text from a local file named by an environment variable or from a request runner, and
 * turns each error into an "unavailable" result, so its callers get a value in either case. A
 * scripted runner stands in for curl in most tests, while a few start real processes to check the
 * output limit and a refused connection. The last group covers the stored start-up setting, which
 * counts as on unless its file plainly says false.
 */
#include "liftcore/components/update.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace liftcore::update {
namespace {

namespace fs = std::filesystem;
using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::write_file;
using json_util::Value;

// A fixed running version keeps the comparisons independent of the version the program is built
// with. Only the call to check() uses the real one.
constexpr std::string_view RUNNING = "0.2.3";

std::string manifest_with(const Value& macos) {
  Value top = Value::object();
  // The other platform offers a far higher version. A reader that looked at the wrong member would
  // report 99.0 as available, and tests expecting "current" would fail.
  top["windows"] = Value{{"version", "99.0"}};
  top["macos"] = macos;
  return json_util::to_compact(top);
}

// Takes any JSON value rather than a string, so that a number or null can stand where the version
// belongs.
std::string version_manifest(const Value& version) { return manifest_with(Value{{"version", version}}); }

// The reason of an "unavailable" outcome, or "" for any other shape.
std::string reason_of(const Value& result) {
  // Returning "" for other states lets a comparison with an expected reason fail plainly when the
  // outcome was "available" or "current".
  if (result.value("state", "") != "unavailable") return "";
  return result.value("reason", "");
}

// ---- Versions ------------------------------------------------------------------

TEST(UpdateVersionTest, ParsesOneToThreeShortNumbers) {
  using Numbers = std::vector<std::uint32_t>;
  // Leading zeros are accepted and vanish in the numbers, so "000.3.0" equals 0.3.0. A part may
  // have six digits: 999999 passes, and the seven digits of 1234567 are refused below.
  EXPECT_EQ(parse_version("0.2.3"), Numbers({0, 2, 3}));
  EXPECT_EQ(parse_version("1"), Numbers({1}));
  EXPECT_EQ(parse_version("000.3.0"), Numbers({0, 3, 0}));
  EXPECT_EQ(parse_version("999999.0"), Numbers({999999, 0}));
  // Besides empty parts, a fourth part, signs, spaces and letters, the list ends with a digit that
  // is not ASCII (U+0661). It must be refused although Unicode counts it as a decimal digit.
  for (std::string_view bad : {"", ".", "1.", ".1", "1..2", "0.2.3.0", "1.2b", "1234567.0", "+1", "-1", " 1", "1 ",
                               "1,2", "v1", "\xd9\xa1"}) {
    EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
  }
}

TEST(UpdateVersionTest, ComparesAgainstTheRunningVersion) {
  struct Case {
    Value latest;
    std::string state;  // "available", "current", or "" for no valid version
  };
  // Parts are compared as numbers, not as text: 0.2.10 is newer than 0.2.3 because 10 is above 3,
  // although "1" sorts before "3". "0.2" is not newer than 0.2.3, while "1" and "0.3" are, so a
  // version need not have three parts.
  const std::vector<Case> cases = {
      {"0.2.4", "available"}, {"0.3", "available"},     {"1", "available"},   {"0.2.10", "available"},
      {"0.2.3", "current"},   {"0.2", "current"},       {"0.2.2", "current"}, {"0.2.3", "current"},
      {"0.0.9", "current"},   {"000.3.0", "available"}, {"0.2.3.0", ""},      {"1.2b", ""},
      {"1234567.0", ""},      {"", ""},                 {1, ""},              {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest.dump());
    // evaluate fails on a version it cannot parse rather than reporting "current". An unreadable
    // manifest thus stays apart from having nothing new.
    const auto result = evaluate(version_manifest(c.latest), PLATFORM, RUNNING);
    if (c.state.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), "The update manifest has no valid version");
      EXPECT_EQ(result.error().kind(), error::Kind::Message);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ((*result)["state"], c.state);
    }
  }
  // A missing version is no valid version either.
  EXPECT_FALSE(evaluate(manifest_with(Value{{"released", "2025-12-01"}}), PLATFORM, RUNNING).has_value());
}

TEST(UpdateVersionTest, ShapesKeepTheirKeyOrderAndNormaliseTheVersion) {
  // The offered version is rebuilt from its numbers, so the leading zeros go. released and notes
  // are present even though the manifest has neither, as null and {}, and a reader of an available
  // result can count on both members.
  const auto available = evaluate(version_manifest("000.3.0"), PLATFORM, RUNNING);
  ASSERT_TRUE(available.has_value());
  EXPECT_EQ(json_util::to_compact(*available),
            R"({"state":"available","current":"0.2.3","version":"0.3.0","released":null,"notes":{}})");

  // The running text is given back as it came, also when it compares equal.
  const auto current = evaluate(version_manifest("0.2.3"), PLATFORM, "00.2.3");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(json_util::to_compact(*current), R"({"state":"current","current":"00.2.3"})");

  // The offered 9.0 is valid, but the running version has a suffix that does not parse. Without
  // two comparable versions the result is an error, not an offer.
  const auto unusable = evaluate(version_manifest("9.0"), PLATFORM, "0.2.3-dev");
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().text(), "This build has no comparable version");
}

// ---- Manifest form ---------------------------------------------------------------

TEST(UpdateManifestTest, ReadsOnlyThePlatformObject) {
  // No member for this platform, or one that is no object: nothing newer.
  for (std::string_view text : {R"({"windows": {"version": "9.0"}})", R"({"macos": "9.0"})", R"({"macos": null})",
                                R"({"macos": ["9.0"]})", "{}"}) {
    // A missing or malformed platform member is no error, in contrast to the cases below, where
    // the top level itself is no object.
    const auto result = evaluate(text, PLATFORM, RUNNING);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(json_util::to_compact(*result), R"({"state":"current","current":"0.2.3"})") << text;
  }

  for (std::string_view text : {"[]", "\"macos\"", "1", "null"}) {
    const auto result = evaluate(text, PLATFORM, RUNNING);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), "The update manifest is not an object");
  }

  // The outer closing brace is missing. The text of the syntax error comes from the JSON reader,
  // so only the part that gives the position is checked.
  const auto broken = evaluate(R"({"macos": {"version": "9.0"})", PLATFORM, RUNNING);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), error::Kind::Json);
  EXPECT_THAT(broken.error().text(), testing::HasSubstr("at line 1 column"));
}

TEST(UpdateManifestTest, BoundsTheSizeAtExactly65536Bytes) {
  const std::string base = version_manifest("0.2.4");
  // Spaces after the closing brace are valid JSON, so the padding changes the size and nothing
  // else. Exactly 65536 bytes must still be read.
  const std::string at_limit = base + std::string(MAX_MANIFEST_BYTES - base.size(), ' ');
  ASSERT_EQ(at_limit.size(), 65536u);
  const auto evaluated = evaluate(at_limit, PLATFORM, RUNNING);
  ASSERT_TRUE(evaluated.has_value()) << evaluated.error().text();
  EXPECT_EQ((*evaluated)["state"], "available");

  // The size is checked first, before the running version or the syntax.
  const auto too_large = evaluate(at_limit + " ", PLATFORM, "not a version");
  // This input breaks two rules at once: it is one byte too long, and the running version is
  // unusable. The message shows which check comes first.
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "The update manifest is too large");
}

TEST(UpdateManifestTest, KeepsOnlyAWellFormedReleaseDate) {
  // The accepted form is four, two and two ASCII digits joined by hyphens, with nothing around
  // them. Whatever else stands there, full-width digits and plain numbers included, becomes null
  // while the update itself is still offered.
  const std::vector<std::pair<Value, Value>> cases = {
      {"2025-12-01", "2025-12-01"},
      {"2025-99-99", "2025-99-99"},  // the form is checked, not the calendar
      {"2025-1-01", nullptr},
      {"20251201", nullptr},
      {"2025/12/01", nullptr},
      {"2025-12-01 ", nullptr},
      {"２０２５-12-01", nullptr},
      {20251201, nullptr},
      {nullptr, nullptr},
  };
  for (const auto& [released, expected] : cases) {
    const auto result = evaluate(manifest_with(Value{{"version", "1.0"}, {"released", released}}), PLATFORM, RUNNING);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["released"], expected) << released.dump();
  }
}

TEST(UpdateManifestTest, CleansAndBoundsTheNotes) {
  Value english = Value::array();
  english.push_back("  first\tline  ");
  english.push_back("     ");  // dropped, and not counted
  english.push_back(42);       // not a text: skipped
  english.push_back(std::string(300, 'x'));
  english.push_back("bell\x07 and next\xc2\x85line");
  english.push_back("\x1b[31mred");
  for (int i = 0; i < 20; ++i) english.push_back("line " + std::to_string(i));
  // 240 characters, not bytes: "あ" is three bytes.
  std::string wide;
  // 300 characters make 900 bytes. A limit counted in bytes would keep only 80 of them, or cut
  // inside a character at other lengths.
  for (int i = 0; i < 300; ++i) wide += "あ";

  Value notes = Value::object();
  notes["fr"] = Value::array({"ignored"});
  notes["pt-BR"] = Value::array({wide});
  notes["en"] = english;
  notes["ja"] = Value::array({" ", "\t", ""});  // no usable line: left out
  notes["ko"] = "not a list";                   // not an array: left out
  notes["zh-CN"] = Value::array({"新しい"});

  const auto result = evaluate(manifest_with(Value{{"version", "0.2.4"}, {"notes", notes}}), PLATFORM, RUNNING);
  ASSERT_TRUE(result.has_value());
  const Value& got = (*result)["notes"];

  // The languages were inserted as fr, pt-BR, en, ja, ko, zh-CN. "fr" is missing from the result
  // although its line is usable, so only certain languages are taken.
  std::vector<std::string> languages;
  for (const auto& [language, lines] : got.items()) languages.push_back(language);
  EXPECT_EQ(languages, (std::vector<std::string>{"zh-CN", "en", "pt-BR"}));  // the fixed order

  const Value& en = got["en"];
  ASSERT_EQ(en.size(), 12u);
  // The tab inside the line became a space, and the white space at both ends was removed.
  EXPECT_EQ(en[0], "first line");
  EXPECT_EQ(en[1], std::string(240, 'x'));
  // The bell character is replaced by a space, not deleted, which together with the space already
  // there gives two. The next-line character U+0085 becomes a space as well.
  EXPECT_EQ(en[2], "bell  and next line");
  EXPECT_EQ(en[3], "[31mred");  // the escape character is gone; its leading space stripped
  EXPECT_EQ(en[4], "line 0");
  EXPECT_EQ(en[11], "line 7");

  std::string wide_cut;
  for (int i = 0; i < 240; ++i) wide_cut += "あ";
  EXPECT_EQ(got["pt-BR"], Value::array({wide_cut}));
  EXPECT_EQ(got["zh-CN"], Value::array({"新しい"}));

  // Notes that are no object give an empty object.
  const auto plain = evaluate(manifest_with(Value{{"version", "0.2.4"}, {"notes", "text"}}), PLATFORM, RUNNING);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)["notes"], Value::object());
}

TEST(UpdateManifestTest, CutsAfterStrippingSoACutCanEndInASpace) {
  // Stripping removes the two leading spaces and leaves 239 + 2 = 241 characters. The cut at 240
  // takes the "z", so the line ends in the space before it. Cutting first would have kept only 238
  // of the letters.
  const std::string line = "  " + std::string(239, 'y') + " z";
  const auto result = evaluate(
      manifest_with(Value{{"version", "0.2.4"}, {"notes", Value{{"es", Value::array({line})}}}}), PLATFORM, RUNNING);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["notes"]["es"][0], std::string(239, 'y') + " ");
}

// ---- The check -----------------------------------------------------------------------

// A request runner that checks what it is asked to run and answers as told.
class ScriptedRunner final : public exec::CommandRunner {
 public:
  explicit ScriptedRunner(Result<exec::CommandOutput> answer) : answer_(std::move(answer)) {}
  // Ignores the command and gives the same answer each time. What it was asked is recorded, so
  // that a test can check the arguments, or that nothing was asked at all.
  Result<exec::CommandOutput> run(const std::vector<std::string>& argv,
                                  std::chrono::seconds timeout) const override {
    calls.push_back(argv);
    timeouts.push_back(timeout);
    return answer_;
  }
  // mutable because run is const in the interface and still has to record its calls.
  mutable std::vector<std::vector<std::string>> calls;
  mutable std::vector<std::chrono::seconds> timeouts;

 private:
  Result<exec::CommandOutput> answer_;
};

// Describes a process that ended by itself. A test that needs a timeout sets timed_out on the
// result afterwards.
exec::CommandOutput finished(int code, std::string out, std::string err = "") {
  exec::CommandOutput output;
  output.code = code;
  output.stdout_bytes = std::move(out);
  output.stderr_bytes = std::move(err);
  return output;
}

class UpdateCheckTest : public testing::Test {
 protected:
  // Unsets the variable for each test, so that a value inherited from the shell cannot put a local
  // file in the place of the scripted request. Tests that want a local manifest set the variable
  // again in their own scope.
  banklift_test::ScopedEnv manifest_{MANIFEST_VARIABLE, std::nullopt};
};

TEST_F(UpdateCheckTest, AsksTheHostWithTheFixedCurlCommand) {
  ScriptedRunner runner(finished(0, version_manifest("0.2.4")));
  const Value result = check_with("updates.example", RUNNING, runner);
  EXPECT_EQ(result["state"], "available");

  // The order matters at the start: curl skips the user's configuration file only when -q is its
  // first argument. The protocol list allows https alone, and --max-filesize repeats the
  // manifest's own limit of 65536 bytes.
  const std::vector<std::string> expected = {
      std::string(build_config::CURL),
      "-q", "--silent", "--show-error", "--fail", "--proto", "=https", "--tlsv1.2", "--max-redirs", "0",
      "--max-time", "10", "--max-filesize", "65536", "--limit-rate", "256k", "--user-agent", "Bank-Lift",
      "https://updates.example/bank-lift/latest.json"};
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], expected);
  // Five seconds more than curl's own --max-time of 10, which leaves curl time to end by itself
  // and report its reason before the runner steps in.
  EXPECT_EQ(runner.timeouts[0], std::chrono::seconds(15));
  EXPECT_EQ(build_config::CURL, "/usr/bin/curl");
}

TEST_F(UpdateCheckTest, TurnsEveryRequestFailureIntoAReason) {
  exec::CommandOutput timed_out = finished(-1, "");
  timed_out.timed_out = true;
  // Ten characters of prefix and 200 letters. The reason keeps the first 160 characters, the
  // prefix and 150 letters, counted after the white space around the message has been removed.
  const std::string long_error = "curl: (6) " + std::string(200, 'h');

  struct Case {
    Result<exec::CommandOutput> answer;
    std::string reason;
  };
  // Covers the ways a request can go wrong: curl's exit code, a signal (-9), a timeout, a runner
  // that fails by itself, and an exit 0 whose text is no usable manifest. An invalid byte in
  // curl's message becomes U+FFFD, so the reason remains valid text.
  const std::vector<Case> cases = {
      {finished(22, "", "curl: (22) The requested URL returned error: 404\n"),
       "The update server could not be read (curl exit 22: curl: (22) The requested URL returned error: 404)"},
      {finished(-9, "", ""), "The update server could not be read (curl exit -9: )"},
      {finished(6, "", "  \n" + long_error + "\n"),
       "The update server could not be read (curl exit 6: " + long_error.substr(0, 160) + ")"},
      {finished(60, "", "curl: (60) bad \xff cert"),
       "The update server could not be read (curl exit 60: curl: (60) bad \xef\xbf\xbd cert)"},
      {timed_out, "The update check timed out"},
      {fail(Error::io(ENOENT)), "No such file or directory (os error 2)"},
      {fail_message("The update manifest is too large"), "The update manifest is too large"},
      {finished(0, "<html>"), ""},  // the JSON reader's text, checked below
      {finished(0, R"({"macos": {"version": "0.2.3.1"}})"), "The update manifest has no valid version"},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner(c.answer);
    const Value result = check_with("updates.example", RUNNING, runner);
    SCOPED_TRACE(result.dump());
    ASSERT_EQ(result["state"], "unavailable");
    EXPECT_EQ(result["current"], "0.2.3");
    if (!c.reason.empty()) {
      EXPECT_EQ(result["reason"], c.reason);
    }
    // The members are state, current and reason. Nothing from a partly read manifest may slip in
    // beside them.
    EXPECT_EQ(result.size(), 3u);
  }
  ScriptedRunner html(finished(0, "<html>"));
  EXPECT_THAT(reason_of(check_with("updates.example", RUNNING, html)), testing::HasSubstr("at line 1 column 1"));
}

TEST_F(UpdateCheckTest, ALocalManifestReplacesTheRequest) {
  TempDir dir;
  write_file(dir / "latest.json", manifest_with(Value{{"version", "0.3"}, {"released", "2025-12-01"}}));
  banklift_test::ScopedEnv variable(MANIFEST_VARIABLE, (dir / "latest.json").string());
  // This runner would turn a request into an "unavailable" result. Together with the empty call
  // list below, it shows that the file replaces the request instead of being tried after it.
  ScriptedRunner runner(fail_message("must not run"));

  const Value result = check_with("updates.example", RUNNING, runner);
  EXPECT_EQ(json_util::to_compact(result),
            R"({"state":"available","current":"0.2.3","version":"0.3","released":"2025-12-01","notes":{}})");
  EXPECT_TRUE(runner.calls.empty());

  // The built-in check reads it too, with the program's own version.
  const Value built_in = check();
  // check() compares with the program's real version. The result has a version member only when
  // something newer is offered, so the next expectation holds only while build_config::VERSION is
  // below 0.3.
  EXPECT_EQ(built_in["current"], std::string(build_config::VERSION));
  EXPECT_EQ(built_in["version"], "0.3");
}

TEST_F(UpdateCheckTest, AnEmptyVariableCountsAsUnset) {
  banklift_test::ScopedEnv variable(MANIFEST_VARIABLE, "");
  // The empty value must lead to the request, not to an attempt to open a file with an empty name.
  // The one recorded call shows it.
  ScriptedRunner runner(finished(0, R"({"macos": {"version": "0.2.3"}})"));
  EXPECT_EQ(check_with("updates.example", RUNNING, runner)["state"], "current");
  EXPECT_EQ(runner.calls.size(), 1u);
}

TEST_F(UpdateCheckTest, ALocalManifestThatCannotBeUsedIsUnavailable) {
  TempDir dir;
  const std::string base = version_manifest("0.2.4");
  // Line feeds after the JSON are white space, so this file is valid at exactly the limit, and the
  // next one is a single byte over it.
  write_file(dir / "limit.json", base + std::string(MAX_MANIFEST_BYTES - base.size(), '\n'));
  write_file(dir / "large.json", base + std::string(MAX_MANIFEST_BYTES + 1 - base.size(), '\n'));
  write_file(dir / "broken.json", "{\"macos\": ");
  write_file(dir / "bad-version.json", version_manifest("1.2b"));
  fs::create_directory(dir / "folder.json");
  // No process writes to this FIFO. An ordinary blocking open for reading would wait without end,
  // so the test would hang instead of failing if the check did not look at the file type.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(dir / "limit.json", dir / "link.json");

  // The reasons are compared in full. An empty one marks a file that must be read successfully,
  // and broken.json is checked separately below because its text comes from the JSON reader.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.json", "No such file or directory (os error 2)"},
      {"large.json", "The update manifest is too large"},
      {"bad-version.json", "The update manifest has no valid version"},
      {"folder.json", "Is a directory (os error 21)"},
      // Refused at once, never waited on.
      {"fifo.json", "Expected a regular file: '" + (dir / "fifo.json").string() + "' is a named pipe (FIFO)"},
      {"limit.json", ""},
      {"link.json", ""},  // links are followed
  };
  ScriptedRunner runner(fail_message("must not run"));
  for (const auto& [name, reason] : cases) {
    banklift_test::ScopedEnv variable(MANIFEST_VARIABLE, (dir / name).string());
    const Value result = check_with("updates.example", RUNNING, runner);
    SCOPED_TRACE(name + ": " + result.dump());
    if (reason.empty()) {
      EXPECT_EQ(result["state"], "available");
    } else {
      EXPECT_EQ(reason_of(result), reason);
    }
  }
  banklift_test::ScopedEnv variable(MANIFEST_VARIABLE, (dir / "broken.json").string());
  EXPECT_THAT(reason_of(check_with("updates.example", RUNNING, runner)), testing::HasSubstr("at line 1 column"));
  // Checked after the whole series: a local manifest that cannot be used does not fall back to
  // asking the server.
  EXPECT_TRUE(runner.calls.empty());
}

// The runner of the real request, driven with real child processes.
TEST(UpdateRequestRunnerTest, BoundsTheAnswerItKeeps) {
  const auto& runner = request_runner();
  // Exit code 3 is a successful run for the runner, with both outputs kept apart. Judging the code
  // is left to the caller, which words it as a curl failure.
  const auto small = runner.run({"/bin/sh", "-c", "printf '{}'; printf 'note' >&2; exit 3"}, std::chrono::seconds(30));
  ASSERT_TRUE(small.has_value()) << small.error().text();
  EXPECT_EQ(small->stdout_bytes, "{}");
  EXPECT_EQ(small->stderr_bytes, "note");
  EXPECT_EQ(small->code, 3);
  EXPECT_FALSE(small->timed_out);

  // Exactly the limit is kept whole; evaluate then reads it.
  const auto at_limit = runner.run({"/bin/sh", "-c", "head -c 65536 /dev/zero"}, std::chrono::seconds(30));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text();
  EXPECT_EQ(at_limit->stdout_bytes.size(), 65536u);
  EXPECT_EQ(at_limit->code, 0);

  // An endless answer is cut off instead of filling memory.
  const auto endless = runner.run({"/bin/sh", "-c", "cat /dev/zero"}, std::chrono::seconds(30));
  // The command never ends by itself, so this returns only if the runner stops the child once the
  // limit is passed. The error has the same words as the one for an oversized file.
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().text(), "The update manifest is too large");

  const auto missing = runner.run({"/nonexistent/curl"}, std::chrono::seconds(30));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
}

// Real curl, refused on the loopback interface: no network is involved.
TEST_F(UpdateCheckTest, RealCurlFailureBecomesAReason) {
  // Port 1 is expected to have no listener, so the connection is refused at once and curl ends
  // with 7, its code for a failed connection. A service on that port would change the result.
  const Value result = check_with("127.0.0.1:1", RUNNING, request_runner());
  EXPECT_THAT(reason_of(result), testing::StartsWith("The update server could not be read (curl exit 7: curl: (7)"));
}

// ---- The setting ---------------------------------------------------------------------

class UpdateSettingTest : public testing::Test {
 protected:
  // Declared before env_, because members are initialised in this order and env_ takes its value
  // from home_.path().
  TempDir home_;
  banklift_test::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path folder() const { return home_ / "Library/Application Support/Banklift"; }
  fs::path file() const { return folder() / "update.json"; }
};

TEST_F(UpdateSettingTest, ReadsTrueUnlessTheFileSaysFalse) {
  EXPECT_TRUE(startup_check_enabled());  // no file
  // Only the JSON value false under the right key turns the check off. Other types, a broken text
  // or an empty file count as on, so a damaged setting never disables the check silently.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"check_at_startup": false})", false},
      {R"({"check_at_startup": true})", true},
      {R"({"check_at_startup": "no"})", true},
      {R"({"check_at_startup": 0})", true},
      {R"({"other": false})", true},
      {R"([false])", true},
      {R"({"check_at_startup": false)", true},
      {"", true},
      {"\xff", true},
  };
  for (const auto& [text, expected] : cases) {
    write_file(file(), text);
    EXPECT_EQ(startup_check_enabled(), expected) << text;
  }
  // A folder or a FIFO in the file's place reads as on too. The old entry has to go first, since
  // neither can be created over an existing name.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_TRUE(startup_check_enabled());
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_TRUE(startup_check_enabled());  // a FIFO is not waited on
}

TEST_F(UpdateSettingTest, StoresTheSettingAsThreeLines) {
  ASSERT_TRUE(set_startup_check(false).has_value());
  EXPECT_EQ(read_file(file()), "{\n  \"check_at_startup\": false\n}\n");
  EXPECT_FALSE(startup_check_enabled());

  ASSERT_TRUE(set_startup_check(true).has_value());
  EXPECT_EQ(read_file(file()), "{\n  \"check_at_startup\": true\n}\n");
  EXPECT_TRUE(startup_check_enabled());
  // Replaced by one rename: no other file is left beside it.
  std::vector<std::string> names;
  // Listing the folder after two writes would reveal a temporary file that either of them had left
  // behind.
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"update.json"});
}

TEST_F(UpdateSettingTest, FailsWhenTheFolderCannotBeMade) {
  // A regular file named "Library" blocks the path to the settings folder, for root as well, where
  // taking away permissions would not. The setting then still reads as on, since nothing was
  // stored.
  write_file(home_ / "Library", "a file where a folder belongs");
  const auto stored = set_startup_check(false);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), error::Kind::Io);
  EXPECT_TRUE(startup_check_enabled());
}

}  // namespace
}  // namespace liftcore::update
