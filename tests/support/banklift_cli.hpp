// Running the built `banklift` program as a child process, for the tests of
// the command-line program: a run waited for (arguments in, exit code and
// both outputs out, checked against a table of cases), a run in the
// background that a test interrupts, and the small installer they check.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace banklift_test::cli {

// The program of the build these tests belong to.
std::filesystem::path program_path();

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// This process's environment with some variables set to other values.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

ProgramRun run_banklift(const std::vector<std::string>& args,
                        const std::optional<std::filesystem::path>& cwd = std::nullopt,
                        const std::optional<std::vector<std::string>>& env = std::nullopt);

// A resource limit (RLIMIT_AS, RLIMIT_NOFILE, RLIMIT_FSIZE, ...) that the
// child sets on itself before it becomes `banklift`.
struct Limit {
  int resource;
  rlim_t value;
};

// `banklift` run as run_banklift runs it, under the limits. A child ended
// by a signal gives minus the signal as its code; one that could not be
// started, or still ran after two minutes (then killed), gives -1000.
ProgramRun run_banklift_limited(const std::vector<Limit>& limits, const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                const std::optional<std::vector<std::string>>& env = std::nullopt);

// An expected text: exactly this, or only containing this.
struct Text {
  std::string text;
  bool exact = true;
};
Text exactly(std::string text);
Text containing(std::string text);
inline const Text NOTHING = exactly("");

void expect_text(const std::string& actual, const Text& expected, const char* stream);

struct Case {
  std::string label;
  std::vector<std::string> args;
  int code;
  Text out;
  Text err;
};

void check(const Case& c, const std::optional<std::filesystem::path>& cwd = std::nullopt);

// A usage error: the parser's reason, then a usage line, exit code 2.
Text usage_error(const std::string& reason);

inline const std::string ANN_ID = "BDEN8AP2FLTKTDBA";

// An installer folder with a licence, the registration script and one bank.
nlohmann::json small_installer();

// `banklift` started in the background with both outputs in files (in
// `outputs`), its address space limited to `mebibytes` when given. SIGHUP
// is at its default action in the program whatever this process was started
// with, or ignored, as nohup starts a program, with Hangup::Ignored.
struct BackgroundRun {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};

enum class Hangup { Default, Ignored };

BackgroundRun start_banklift(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::filesystem::path& outputs, std::optional<int> mebibytes = std::nullopt,
                             Hangup hangup = Hangup::Default);

// An extractor stand-in that writes its process id to `marker`, then blocks.
void write_blocking_extractor(const std::filesystem::path& program, const std::filesystem::path& marker);
// The same, but each run waits only until `gate` exists (at most ten
// minutes), then runs the real extractor `real` with its arguments.
void write_gated_extractor(const std::filesystem::path& program, const std::filesystem::path& marker,
                           const std::filesystem::path& gate, const std::filesystem::path& real);

// The id of the blocking extractor once it runs, or nothing when banklift
// ended before it started one (its standard error then says why).
std::optional<pid_t> wait_for_extractor(const BackgroundRun& run, const std::filesystem::path& marker);

// Reaps a background run that was sent a termination signal: the exit code
// it ended with and both its outputs. Nothing, with a failure saying why,
// when it still ran after the bound (it is then killed) or ended by a
// signal: a stopped run ends through its own clean-up, with an exit code.
std::optional<ProgramRun> reap_stopped(const BackgroundRun& run);

// Sends `signal_number` to the background run, then reaps it as
// reap_stopped does.
std::optional<ProgramRun> stop_banklift(const BackgroundRun& run, int signal_number);
// Sends each signal in turn, each taken by the run before the next is sent,
// then reaps it as reap_stopped does.
std::optional<ProgramRun> stop_banklift(const BackgroundRun& run, const std::vector<int>& signals);

}  // namespace banklift_test::cli
