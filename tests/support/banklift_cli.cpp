// Running the built `banklift` program for its tests: see banklift_cli.hpp.
#include "support/exec_vector.hpp"
#include "support/banklift_cli.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <variant>

#include "liftcore/base/util_process.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace banklift_test::cli {

namespace fs = std::filesystem;

// A non-empty BANKLIFT_BUILD_DIR in the environment wins over the macro of the same name fixed at
// build time; an empty variable counts as unset. With /b as the value, the result is
// /b/liftcli/banklift.
fs::path program_path() {
  const char* env = std::getenv("BANKLIFT_BUILD_DIR");
  fs::path build = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(BANKLIFT_BUILD_DIR);
  return build / "liftcli" / "banklift";
}

// Inherited entries whose name is overridden are dropped before the new ones are appended, so an
// overridden name appears once in the result. An override can change or add a variable but not
// remove it: an empty value still yields "NAME=".
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (!overrides.contains(text.substr(0, text.find('=')))) env.push_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// A failed start or a run past 120 seconds is recorded as a test failure and gives back a default
// ProgramRun, so the caller's own checks still run and may report further mismatches.
ProgramRun run_banklift(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                        const std::optional<std::vector<std::string>>& env) {
  liftcore::util::Command command;
  command.program = program_path();
  command.args = args;
  command.cwd = cwd;
  command.env = env;
  auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(120));
  EXPECT_TRUE(outcome.has_value());
  if (!outcome) return {};
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  EXPECT_NE(finished, nullptr) << "banklift timed out";
  if (finished == nullptr) return {};
  return ProgramRun{liftcore::util::exit_code(finished->wait_status), finished->stdout_bytes, finished->stderr_bytes};
}

// Forks by itself so that the limits apply to the child and not to the test runner. The code in
// the result is the exit status, the negated signal number (SIGKILL gives -9), or -1000 if the
// fork failed or no status was obtained. A 125 can mean that the child's setup or the exec failed.
ProgramRun run_banklift_limited(const std::vector<Limit>& limits, const std::vector<std::string>& args,
                                const std::optional<fs::path>& cwd, const std::optional<std::vector<std::string>>& env) {
  TempDir outputs;
  const std::string out_path = (outputs / "stdout").string();
  const std::string err_path = (outputs / "stderr").string();
  // Everything the child needs is made before the fork: after it, the child
  // only makes system calls.
  std::vector<std::string> argv_text{program_path().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const ExecVector argv(std::move(argv_text));
  std::vector<std::string> env_text = env ? *env : environment_with({});
  const ExecVector envp(std::move(env_text));
  // An empty string stands for "stay in the current directory", so the child can test it without
  // touching the optional.
  const std::string folder = cwd ? cwd->string() : std::string();

  const pid_t child = ::fork();
  if (child < 0) return ProgramRun{-1000, "", "fork failed"};
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
    for (const int fd : {in, out, err}) ::close(fd);
    // As from a shell: the three streams and nothing the test runner passed on.
    if (::close_range(3, ~0U, 0) != 0) ::_exit(125);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(125);
    // Limits are set last, after the streams are open and the directory is changed, so that a
    // tight one, say on open files or file size, hits the program and not this setup. Soft and
    // hard limit are equal, which keeps an unprivileged program from raising its own.
    for (const Limit& limit : limits) {
      const rlimit value{limit.value, limit.value};
      if (::setrlimit(limit.resource, &value) != 0) ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(125);
  }
  const std::optional<int> status = reap_child(child, std::chrono::seconds(120));
  ProgramRun run{-1000, read_file(out_path), read_file(err_path)};
  if (status && WIFEXITED(*status)) run.code = WEXITSTATUS(*status);
  if (status && WIFSIGNALED(*status)) run.code = -WTERMSIG(*status);
  return run;
}

Text exactly(std::string text) { return Text{std::move(text), true}; }
Text containing(std::string text) { return Text{std::move(text), false}; }

void expect_text(const std::string& actual, const Text& expected, const char* stream) {
  if (expected.exact) {
    EXPECT_EQ(actual, expected.text) << stream;
  } else {
    EXPECT_NE(actual.find(expected.text), std::string::npos) << stream << " lacks: " << expected.text
                                                             << "\nactual:\n" << actual;
  }
}

// The label is attached to each failure raised below, including those inside run_banklift. The
// child's environment is left at the default of that call.
void check(const Case& c, const std::optional<fs::path>& cwd) {
  SCOPED_TRACE(c.label);
  ProgramRun run = run_banklift(c.args, cwd);
  EXPECT_EQ(run.code, c.code) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
  expect_text(run.out, c.out, "stdout");
  expect_text(run.err, c.err, "stderr");
}

Text usage_error(const std::string& reason) { return containing("error: " + reason); }

// Describes an installer with three file groups as JSON. The same id and name appear in the
// setup.inx bank list and in the vvd entry, so a change to one needs the same change in the other
// to keep them in agreement.
nlohmann::json small_installer() {
  using nlohmann::json;
  json groups = json::array();
  groups.push_back({{"name", "Licence"}, {"files", json::array({{{"path", "License.txt"}, {"text", "licence text"}}})}});
  groups.push_back({{"name", "Script"},
                    {"files", json::array({{{"path", "setup.inx"},
                                            {"inx", {{"banks", json::array({{{"id", ANN_ID}, {"name", "Sweet_Ann"}}})}}}}})}});
  groups.push_back({{"name", "Voice"},
                    {"files", json::array({{{"path", "Ann\\ann.ddb"}, {"random", 40000}},
                                           {{"path", "Ann\\ann.ddi"}, {"random", 3000}, {"compressed", false}},
                                           {{"path", "Ann\\ann.vvd"}, {"vvd", {{"id", ANN_ID}, {"name", "Sweet_Ann"}}}}})}});
  return {{"kind", "installer"}, {"setup_bmp", true}, {"cabinets", {{"groups", groups}}}};
}

// Returns while the program is still running, so the caller has to collect it later through
// reap_stopped or stop_banklift. The outputs folder must already exist, since the child creates
// only the two files in it. Exit code 126 marks failed setup in the child and 127 a failed exec.
BackgroundRun start_banklift(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const fs::path& outputs, std::optional<int> mebibytes, Hangup hangup) {
  BackgroundRun run{-1, outputs / "stdout", outputs / "stderr"};
  std::vector<std::string> argv_text{program_path().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const ExecVector argv(std::move(argv_text));
  std::vector<std::string> env_text = env;
  const ExecVector envp(std::move(env_text));
  rlimit limit{};
  // Shifting by 20 turns mebibytes into bytes: 512 becomes 536870912. The cast comes first so that
  // the shift is done in the wider type and not in int.
  if (mebibytes) limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(*mebibytes) << 20;
  struct sigaction hangup_action {};
  // An ignored signal stays ignored across exec, which is how the program comes to start with
  // SIGHUP ignored. The default is set explicitly as well, so that the runner's own disposition
  // does not leak into the child.
  hangup_action.sa_handler = hangup == Hangup::Ignored ? SIG_IGN : SIG_DFL;
  sigemptyset(&hangup_action.sa_mask);
  // Forked rather than spawned, for the limit; the child makes only calls
  // that are safe between fork and exec.
  run.pid = ::fork();
  if (run.pid == 0) {
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
        ::dup2(err_fd, 2) < 0 || (mebibytes && ::setrlimit(RLIMIT_AS, &limit) != 0) ||
        ::sigaction(SIGHUP, &hangup_action, nullptr) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(run.pid, 0);
  return run;
}

// The script writes its process id to a .tmp file and renames it, so whoever polls for the marker
// never finds it half written. Because of the exec, sleep keeps that id, and the id in the marker
// stays valid for the whole wait. The marker path stands in single quotes in the script and so
// must not contain one.
void write_blocking_extractor(const fs::path& program, const fs::path& marker) {
  write_file(program, "#!/bin/sh\necho $$ > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" +
                          marker.string() + "'\nexec sleep 600\n");
  fs::permissions(program, fs::perms::owner_all);
}

// Announces itself like the blocking extractor, then looks for the gate every 0.05 seconds, up to
// 12000 times, which is about ten minutes, before giving up with code 9. Once the gate exists,
// exec hands the original arguments to the real program under the process id already in the
// marker.
void write_gated_extractor(const fs::path& program, const fs::path& marker, const fs::path& gate,
                           const fs::path& real) {
  write_file(program, "#!/bin/sh\necho $$ > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" +
                          marker.string() + "'\nfor i in $(seq 12000); do [ -e '" + gate.string() +
                          "' ] && exec '" + real.string() + "' \"$@\"; sleep 0.05; done\nexit 9\n");
  fs::permissions(program, fs::perms::owner_all);
}

// Waits for either the marker or the end of banklift, so an early exit is reported with its stderr
// at once. The returned id is the extractor's, not banklift's; stol stops at the newline that echo
// wrote.
std::optional<pid_t> wait_for_extractor(const BackgroundRun& run, const fs::path& marker) {
  switch (wait_on_child(run.pid, [&] { return fs::exists(marker); })) {
    case ChildWait::Ended:
      ADD_FAILURE() << "banklift ended before the extractor ran:\n" << banklift_test::read_file(run.err);
      return std::nullopt;
    case ChildWait::TimedOut:
      ADD_FAILURE() << "the extractor did not start:\n" << banklift_test::read_file(run.err);
      return std::nullopt;
    case ChildWait::Reached:
      break;
  }
  return static_cast<pid_t>(std::stol(banklift_test::read_file(marker)));
}

// Expects the program to end by an exit of its own: death by a signal is a test failure here,
// unlike in run_banklift_limited, which reports it as a negative code.
std::optional<ProgramRun> reap_stopped(const BackgroundRun& run) {
  const std::optional<int> status = reap_child(run.pid);
  if (!status) {
    ADD_FAILURE() << "banklift did not end";
    return std::nullopt;
  }
  if (!WIFEXITED(*status)) {
    ADD_FAILURE() << "ended by signal " << WTERMSIG(*status);
    return std::nullopt;
  }
  return ProgramRun{WEXITSTATUS(*status), banklift_test::read_file(run.out), banklift_test::read_file(run.err)};
}

std::optional<ProgramRun> stop_banklift(const BackgroundRun& run, int signal_number) {
  return stop_banklift(run, std::vector<int>{signal_number});
}

// Signals go out one at a time, each waiting for the one before to be delivered. Otherwise two
// equal signals could merge into one, as a standard signal that is already pending is not queued
// again.
std::optional<ProgramRun> stop_banklift(const BackgroundRun& run, const std::vector<int>& signals) {
  for (const int signal_number : signals) {
    // A run that ended meanwhile is a zombie until reaped: the signal still
    // finds it, and does nothing.
    if (::kill(run.pid, signal_number) != 0) {
      ADD_FAILURE() << "no signal could be sent to banklift: " << std::strerror(errno);
      (void)reap_child(run.pid, std::chrono::milliseconds(0));
      return std::nullopt;
    }
    EXPECT_TRUE(wait_until_delivered(run.pid, signal_number)) << "banklift did not take signal " << signal_number;
  }
  return reap_stopped(run);
}

}  // namespace banklift_test::cli
