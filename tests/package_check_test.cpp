#include "liftcore/media/package_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::read_file;
using banklift_test::TempDir;
using liftcore::exec::CommandOutput;
using liftcore::exec::CommandRunner;
using liftcore::package_check::log_file_name;
using liftcore::package_check::Runs;

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// A step that runs past the 900-second limit cannot be waited for here.
class TimingOutRunner final : public CommandRunner {
 public:
  liftcore::Result<CommandOutput> run(const std::vector<std::string>&,
                                      std::chrono::seconds timeout) const override {
    last_timeout = timeout;
    CommandOutput output;
    output.code = -1;
    output.timed_out = true;
    return output;
  }
  mutable std::chrono::seconds last_timeout{0};
};

TEST(RunsTest, LogFileNames) {
  EXPECT_EQ(log_file_name(1, "mount"), "001-mount.txt");
  EXPECT_EQ(log_file_name(10, "list"), "010-list.txt");
  EXPECT_EQ(log_file_name(12, "extract-group"), "012-extract-group.txt");
  EXPECT_EQ(log_file_name(1000, "list"), "1000-list.txt");
}

TEST(RunsTest, StepsAreNumberedAndLogged) {
  TempDir logs;
  Runs runs{logs.path(), liftcore::exec::SYSTEM};
  for (int i = 1; i <= 10; ++i) {
    const auto out = runs.run(shell("printf 'out %s' " + std::to_string(i) + "; printf ' err' >&2"), "list");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, "out " + std::to_string(i));
  }
  EXPECT_EQ(runs.count, 10u);
  EXPECT_EQ(read_file(logs / "001-list.txt"), "out 1 err");
  EXPECT_EQ(read_file(logs / "010-list.txt"), "out 10 err");

  const auto err_only = runs.run(shell("printf 'only here' >&2"), "integrity");
  ASSERT_TRUE(err_only.has_value());
  EXPECT_EQ(*err_only, "");
  EXPECT_EQ(read_file(logs / "011-integrity.txt"), "only here");

  const auto bytes = runs.run(shell("printf 'a\\377b'"), "list");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(read_file(logs / "012-list.txt"), "a\xEF\xBF\xBD" "b");
}

TEST(RunsTest, FailedStepsNameTheirLog) {
  TempDir logs;
  Runs runs{logs.path(), liftcore::exec::SYSTEM};
  struct Case {
    std::vector<std::string> argv;
    const char* label;
    const char* log;
  };
  const std::vector<Case> cases{
      {shell("echo broken; exit 1"), "list", "001-list.txt"},
      {shell("kill -9 $$"), "integrity", "002-integrity.txt"},
  };
  for (const auto& c : cases) {
    const auto out = runs.run(c.argv, c.label);
    ASSERT_FALSE(out.has_value()) << c.label;
    EXPECT_EQ(out.error().kind(), liftcore::error::Kind::Message);
    EXPECT_EQ(out.error().text(),
              std::string(c.label) + ": package check failed. Log: " + (logs / c.log).string());
    EXPECT_TRUE(fs::is_regular_file(logs / c.log)) << c.log;
  }
  EXPECT_EQ(read_file(logs / "001-list.txt"), "broken\n");
}

// An extractor's log stops at the bound of its output, and a run past the
// bound fails as its step: whether the extractor printed past it (on either
// stream, or never stopping) or only its text in the log runs past it (each
// byte that is not UTF-8 takes three there). Exactly the bound passes whole.
TEST(RunsTest, ExtractorOutputPastItsBoundFailsItsStep) {
  TempDir logs;
  Runs runs{logs.path(), liftcore::exec::SYSTEM};
  const std::size_t bound = liftcore::util::MEDIA_TOOL_OUTPUT;
  const auto bytes = [](std::size_t count, const char* octal) {
    return "head -c " + std::to_string(count) + " /dev/zero | tr '\\0' '" + octal + "'";
  };
  struct Case {
    std::string label;
    std::string script;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"exactly the bound", bytes(bound, "a"), true},
      {"one byte more", bytes(bound + 1, "a"), false},
      {"without end", "yes listing", false},
      {"on standard error", "printf head; " + bytes(bound + 1, "a") + " >&2", false},
      {"both streams together", bytes(bound / 2 + 1, "a") + "; " + bytes(bound / 2, "b") + " >&2", false},
      {"text past the bound", bytes(bound / 3 + 1, "\\377"), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const fs::path log = logs / log_file_name(static_cast<std::uint32_t>(i + 1), "list");
    const auto out = runs.run_extractor(shell(c.script), "list");
    EXPECT_EQ(out.has_value(), c.passes);
    if (!out) {
      EXPECT_EQ(out.error().text(), "list: package check failed. Log: " + log.string());
    }
    // Cut only before a whole character.
    const std::size_t logged = fs::file_size(log);
    EXPECT_LE(logged, bound);
    EXPECT_GT(logged, bound - 3);
  }
}

TEST(RunsTest, StepThatCannotStartLeavesNoLogButUsesItsNumber) {
  TempDir logs;
  Runs runs{logs.path(), liftcore::exec::SYSTEM};
  const auto missing = runs.run({(logs / "no-such-program").string()}, "mount");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(fs::exists(logs / "001-mount.txt"));
  ASSERT_TRUE(runs.run(shell("true"), "list").has_value());
  EXPECT_TRUE(fs::exists(logs / "002-list.txt"));
  EXPECT_EQ(runs.count, 2u);
}

TEST(RunsTest, TimedOutStep) {
  TempDir logs;
  TimingOutRunner runner;
  Runs runs{logs.path(), runner};
  const auto out = runs.run({"/bin/sleep", "1000"}, "extract-group");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(),
            "extract-group: package check timed out. Log: " + (logs / "001-extract-group.txt").string());
  EXPECT_EQ(read_file(logs / "001-extract-group.txt"), "");
  EXPECT_EQ(runner.last_timeout, std::chrono::seconds(900));
}

TEST(RunsTest, UnwritableLogFolderIsAnIoError) {
  TempDir logs;
  Runs runs{logs / "missing", liftcore::exec::SYSTEM};
  const auto out = runs.run(shell("true"), "list");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), liftcore::error::Kind::Io);
  EXPECT_EQ(out.error().os_error(), ENOENT);
}

// Installer programs keep the order in which they were recorded, in the
// check's list and in its report; a name already recorded is refused and
// leaves the list as it was.
TEST(CheckerInstallerFiles, EachNameOnceInTheOrderRecorded) {
  TempDir dir;
  banklift_test::write_file(dir / "a.exe", "a");
  banklift_test::write_file(dir / "b.dll", "bb");
  liftcore::package_check::Checker checker{
      "unshield", dir.path(), Runs{dir.path(), liftcore::exec::SYSTEM}, {}, {}, {}, {}, std::nullopt, std::nullopt,
      {}, 0, 0, 0, {}, {}};
  const std::vector<std::string> names = {"media/z.exe", "cab/Prog/b.dll", "media/a.exe"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(checker.record_installer_file(dir / (i == 1 ? "b.dll" : "a.exe"), names[i]));
  }
  for (const std::string& name : names) {
    const auto again = checker.record_installer_file(dir / "b.dll", name);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().text(), "Duplicate installer executable");
  }
  ASSERT_EQ(checker.installer_files.size(), 3u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(checker.installer_files[i].first, names[i]);
  EXPECT_EQ(checker.installer_files[1].second.size, 2u);
  EXPECT_EQ(liftcore::types::fingerprints_to_value(checker.installer_files).dump(),
            R"({"media/z.exe":{"size":1,"sha256":")" + liftcore::util::sha256_hex("a") +
                R"("},"cab/Prog/b.dll":{"size":2,"sha256":")" + liftcore::util::sha256_hex("bb") +
                R"("},"media/a.exe":{"size":1,"sha256":")" + liftcore::util::sha256_hex("a") + R"("}})");
}

}  // namespace
