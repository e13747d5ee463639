#include "liftcore/install/privileged_client.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/temp_dir.hpp"

namespace liftcore::privileged_client {
namespace {

using banklift_test::TempDir;
using banklift_test::write_file;
using json_util::Value;
using namespace std::chrono_literals;

std::filesystem::path make_program(const std::filesystem::path& path, std::string_view text) {
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return path;
}

// Stands in for the program's privileged entry: answers with the words it
// was started with, its search path and its effective user.
constexpr std::string_view RECORDING_ENTRY =
    "#!/usr/bin/python3 -I\n"
    "import json, os, sys\n"
    "print(json.dumps({'argv': sys.argv[1:], 'path': os.environ.get('PATH'), 'euid': os.geteuid()}))\n";

TEST(ShellQuote, Table) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"install", "install"},
      {"--system-operation", "--system-operation"},
      {"/Applications/Banklift.app/Contents/MacOS/Bank_lift-0.2", "/Applications/Banklift.app/Contents/MacOS/Bank_lift-0.2"},
      {"PATH=/usr/bin:/bin", "PATH=/usr/bin:/bin"},
      {"@%+=:,./-_", "@%+=:,./-_"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"''", "''\"'\"''\"'\"''"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"$(touch x)", "'$(touch x)'"},
      {"a\nb", "'a\nb'"},
      {"~", "'~'"},
      {"*", "'*'"},
      {"a\\b", "'a\\b'"},
  };
  for (const auto& [text, quoted] : table) EXPECT_EQ(shell_quote(text), quoted) << text;
}

TEST(StringLiteral, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(string_literal(std::string("\b\t\n\f\r\x01\x1f\x7f", 8)),
            "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\"");
  EXPECT_EQ(string_literal(std::string_view("\0", 1)), "\"\\u0000\"");
  EXPECT_EQ(string_literal("\xe6\xbc\xa2 '$'"), "\"\xe6\xbc\xa2 '$'\"");
  EXPECT_EQ(string_literal(""), "\"\"");
}

TEST(RequestScript, QuotedCommandLineInsideTheLiteral) {
  const auto script = request_script("/Applications/Bank Lift.app/Contents/MacOS/Banklift", "install",
                                     {"/Users/a/Library/Caches/Banklift/batch-x/manifest.json",
                                      "/Users/a/it's \"here\"/date2id"});
  ASSERT_TRUE(script.has_value()) << script.error().text();
  EXPECT_EQ(*script,
            "do shell script \"" + std::string(build_config::ENV) +
                " PATH=/usr/bin:/bin '/Applications/Bank Lift.app/Contents/MacOS/Banklift' "
                "--system-operation install /Users/a/Library/Caches/Banklift/batch-x/manifest.json "
                "'/Users/a/it'\\\"'\\\"'s \\\"here\\\"/date2id'\" with administrator privileges");
}

TEST(RequestScript, ProgramPathThatEnvWouldTakeForAnAssignmentIsRefused) {
  const auto script = request_script("/opt/a=b/Banklift", "recover", {});
  ASSERT_FALSE(script.has_value());
  EXPECT_EQ(script.error().kind(), error::Kind::Message);
  EXPECT_EQ(script.error().text(),
            "Cannot request administrator rights for a program whose path holds \"=\": "
            "'/opt/a=b/Banklift'; move the program to a folder without \"=\" in its path");
  // Arguments come after the program, where env no longer looks for assignments.
  EXPECT_TRUE(request_script("/opt/Banklift", "install", {"/tmp/a=b/manifest.json", "x=y"}));
}

TEST(RequestOperation, OsascriptGetsExactlyTheFlagAndTheScript) {
  TempDir dir;
  const auto osascript = make_program(
      dir / "osascript",
      "#!/usr/bin/python3 -I\nimport json, sys\nprint(json.dumps(sys.argv[1:]))\n");
  const auto answer =
      request_operation_with(osascript, "/opt/Bank Lift/Banklift", "uninstall", {"ABCDEFGHIJKLMNOP"}, 60s);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  const auto script = request_script("/opt/Bank Lift/Banklift", "uninstall", {"ABCDEFGHIJKLMNOP"});
  EXPECT_EQ(*answer, Value::array({"-e", *script}));
}

TEST(RequestOperation, RefusedProgramPathRunsNothing) {
  TempDir dir;
  const auto osascript = make_program(dir / "osascript", "#!/bin/sh\ntouch \"$0.ran\"\necho '{}'\n");
  const auto answer = request_operation_with(osascript, dir / "a=b" / "Banklift", "recover", {}, 60s);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().text().find("holds \"=\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "osascript.ran"));
}

TEST(RequestOperation, FailuresOfTheElevatedRun) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* osascript_body;
    error::Kind kind;
    const char* text;  // nullptr: only the kind is checked
  };
  const std::vector<Case> table = {
      {"dismissed authorisation: trimmed standard error, answer not parsed",
       "printf '{\"state\":\"installed\"}'\n"
       "printf '\\n  0:97: execution error: User canceled. (-128)\\n\\n' >&2\nexit 1\n",
       error::Kind::Message, "0:97: execution error: User canceled. (-128)"},
      {"silent failure gives an empty message", "exit 1\n", error::Kind::Message, ""},
      {"invalid UTF-8 replaced", "printf 'bad \\377\\n' >&2\nexit 2\n", error::Kind::Message,
       "bad \xef\xbf\xbd"},
      {"killed by a signal", "echo 'gone' >&2\nkill -TERM $$\n", error::Kind::Message, "gone"},
      {"answer that is no JSON", "echo 'not json'\n", error::Kind::Json, nullptr},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const auto osascript = make_program(dir / "osascript", std::string("#!/bin/sh\n") + c.osascript_body);
    const auto answer = request_operation_with(osascript, "/opt/Banklift", "recover", {}, 60s);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), c.kind);
    if (c.text != nullptr) {
      EXPECT_EQ(answer.error().text(), c.text);
    }
  }
}

TEST(RequestOperation, TimeLimitAndMissingTool) {
  TempDir dir;
  const auto osascript = make_program(dir / "osascript", "#!/bin/sh\nexec sleep 60\n");
  const auto late = request_operation_with(osascript, "/opt/Banklift", "recover", {}, 1s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "Authorization timed out");

  const auto missing = request_operation_with(dir / "absent", "/opt/Banklift", "recover", {}, 60s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
}

TEST(CurrentExecutable, IsThisTestProgram) {
  const auto path = current_executable();
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(path->filename(), "privileged_client_test");
}

// The whole road through the platform's osascript (on Linux the stand-in,
// which runs the command directly when already root): every word reaches the
// entry exactly as it was given, and nothing in it is run by the shell.
class ThroughOsascript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the osascript stand-in asks pkexec when not root";
  }
  TempDir dir_;
};

TEST_F(ThroughOsascript, HostileWordsReachTheEntryUnchanged) {
  const auto marker = dir_ / "pwned";
  const std::string touch = "touch " + marker.string();
  const auto program_dir = dir_ / ("it's \"a\" $(" + touch + ") `" + touch + "` \\ dir\nnew line \xc3\xa9");
  std::filesystem::create_directories(program_dir);
  const auto program = make_program(program_dir / "entry", RECORDING_ENTRY);

  const std::vector<std::string> arguments = {
      "/Users/a/it's/manifest.json",
      "say \"hi\" \\ there",
      "$(" + touch + ")",
      "`" + touch + "`",
      "; " + touch + " #",
      "line one\nline two\r\n",
      "tab\there\x01\x1f",
      "\xe6\xbc\xa2\xe5\xad\x97 caf\xc3\xa9",
      "",
      "-n",
      "PATH=/tmp/evil",
      "*",
      "'",
  };
  const auto answer = request_operation_with(build_config::OSASCRIPT, program, "install", arguments, 120s);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  std::vector<std::string> expected = {"--system-operation", "install"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ((*answer)["argv"], Value(expected));
  EXPECT_EQ((*answer)["path"], "/usr/bin:/bin");
  EXPECT_EQ((*answer)["euid"], 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ThroughOsascript, EntryErrorTextBecomesTheMessage) {
  const auto program = make_program(
      dir_ / "entry", "#!/bin/sh\necho 'Another install is running' >&2\nexit 1\n");
  const auto answer = request_operation_with(build_config::OSASCRIPT, program, "recover", {}, 120s);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "Another install is running");
}

}  // namespace
}  // namespace liftcore::privileged_client
