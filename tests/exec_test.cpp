#include "liftcore/base/exec.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/host_os.hpp"
#include "liftcore/base/util_output.hpp"
#include "liftcore/base/util_process.hpp"
#include "support/python_child.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace liftcore {
namespace {

using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::process_running;
using banklift_test::wait_until_ended;
using namespace std::chrono_literals;

exec::CommandOutput run_sh(const std::string& script, std::chrono::seconds timeout = 60s) {
  auto out = exec::SYSTEM.run({"/bin/sh", "-c", script}, timeout);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  return out.value_or(exec::CommandOutput{});
}

util::Command make_command(std::filesystem::path program, std::vector<std::string> args) {
  util::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  return command;
}

pid_t read_pid(const std::filesystem::path& file) {
  return static_cast<pid_t>(std::stol(read_file(file)));
}

TEST(SystemRunner, ExitStatusAndOutputs) {
  const auto out = run_sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(out.code, 3);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.stdout_bytes, "out");
  EXPECT_EQ(out.stderr_bytes, "err");
}

TEST(SystemRunner, SignalGivesNegativeCode) {
  EXPECT_EQ(run_sh("kill -TERM $$; sleep 5").code, -15);
  EXPECT_EQ(run_sh("kill -KILL $$; sleep 5").code, -9);
}

TEST(SystemRunner, LargeStandardErrorIsComplete) {
  const auto out = run_sh("head -c 8388608 /dev/zero | tr '\\0' e >&2; printf done");
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_bytes, "done");
  EXPECT_EQ(out.stderr_bytes, std::string(8388608, 'e'));
}

TEST(SystemRunner, StandardInputIsAtEndOfFile) {
  const auto out = run_sh("if read line; then echo got; else echo eof; fi; cat");
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_bytes, "eof\n");
}

TEST(SystemRunner, TimeOutDiscardsOutput) {
  const auto out = run_sh("echo early; echo late >&2; sleep 30", 1s);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.code, -1);
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_EQ(out.stderr_bytes, "");
}

TEST(SystemRunner, MissingProgramIsIoError) {
  auto out = exec::SYSTEM.run({"/no/such/program", "x"}, 5s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), error::Kind::Io);
  EXPECT_EQ(out.error().os_error(), 2);
  EXPECT_EQ(out.error().text(), "No such file or directory (os error 2)");

  auto bare = exec::SYSTEM.run({"banklift-no-such-tool"}, 5s);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().text(), "No such file or directory (os error 2)");
}

TEST(SystemRunner, NotExecutableIsIoError) {
  TempDir dir;
  banklift_test::write_file(dir / "script", "#!/bin/sh\necho hi\n");
  auto out = exec::SYSTEM.run({(dir / "script").string()}, 5s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "Permission denied (os error 13)");
}

// A tool that reads untrusted media runs within the bounds of one: its
// address space (the hard limit too, so it cannot raise it), and each
// output, past which it is killed and counts as killed, also when it had
// just ended on its own.
TEST(SystemRunner, MediaToolsAreBounded) {
  const auto limits = exec::SYSTEM.run_media_tool({"/bin/sh", "-c", "ulimit -S -v; ulimit -H -v"}, 60s);
  ASSERT_TRUE(limits.has_value()) << limits.error().text();
  const std::string kib = std::to_string(util::MEDIA_TOOL_MEMORY / 1024);
  if (host_os::enforces_address_space_limit()) {
    EXPECT_EQ(limits->stdout_bytes, kib + "\n" + kib + "\n");
  }

  const std::string past = std::to_string(util::MEDIA_TOOL_OUTPUT + 1);
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"/usr/bin/yes", "listing"}, {"/bin/sh", "-c", "head -c " + past + " /dev/zero"},
           {"/bin/sh", "-c", "head -c " + past + " /dev/zero >&2"}}) {
    SCOPED_TRACE(argv.back());
    const auto cut = exec::SYSTEM.run_media_tool(argv, 60s);
    ASSERT_TRUE(cut.has_value()) << cut.error().text();
    EXPECT_EQ(cut->code, -9);
    EXPECT_FALSE(cut->timed_out);
    EXPECT_EQ(std::max(cut->stdout_bytes.size(), cut->stderr_bytes.size()), util::MEDIA_TOOL_OUTPUT);
  }
}

TEST(SystemRunner, ExitCodeFromWaitStatus) {
  const std::pair<int, int> cases[] = {
      {0, 0}, {3 << 8, 3}, {255 << 8, 255}, {15, -15}, {9, -9}, {0x80 | 11, -11}, {(19 << 8) | 0x7f, -1},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(util::exit_code(status), code) << status;
}

TEST(SystemRunner, MountPointDefault) {
  EXPECT_TRUE(exec::SYSTEM.is_mount_point("/"));
  TempDir dir;
  EXPECT_FALSE(exec::SYSTEM.is_mount_point(dir.path()));
}

TEST(RunWithTimeout, TimeOutKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  const auto out = run_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait", 1s);
  EXPECT_TRUE(out.timed_out);
  const pid_t grandchild = read_pid(pid_file);
  // SIGKILL to the group is delivered before the call returns; the orphan may
  // linger briefly as a zombie for its new parent to reap.
  EXPECT_TRUE(wait_until_ended(grandchild)) << "the grandchild outlived the run";
}

TEST(RunWithTimeout, EscapedGrandchildHoldingThePipeDoesNotStallTimeOut) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  // setsid puts the grandchild out of reach of the group kill, and it keeps
  // both pipes open for 30 s.
  const auto out =
      run_sh("setsid sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30", 1s);
  EXPECT_TRUE(out.timed_out);
  const pid_t grandchild = read_pid(pid_file);
  // The call came back while the pipe holder still lives.
  EXPECT_TRUE(process_running(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(RunWithTimeout, FinishedProgramWithEscapedGrandchildReturnsItsOutput) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  const auto out = run_sh("setsid sleep 30 & echo $! > '" + pid_file.string() + "'; echo done", 2s);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_bytes, "done\n");
  const pid_t grandchild = read_pid(pid_file);
  EXPECT_TRUE(process_running(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(RunWithTimeout, PipeHolderInTheGroupIsKilledAtTheDeadline) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  const auto out = run_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done", 1s);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_bytes, "done\n");
  const pid_t grandchild = read_pid(pid_file);
  EXPECT_TRUE(wait_until_ended(grandchild)) << "the grandchild outlived the run";
}

TEST(RunWithTimeout, WithoutTimeOutWaitsForTheEnd) {
  util::Command command = make_command("/bin/sh", {"-c", "sleep 1; printf late; exit 4"});
  auto outcome = util::run_with_timeout(command, std::nullopt);
  ASSERT_TRUE(outcome.has_value());
  auto* finished = std::get_if<util::Finished>(&*outcome);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->stdout_bytes, "late");
  EXPECT_EQ(util::exit_code(finished->wait_status), 4);
}

TEST(RunWithTimeout, ZeroTimeOutKillsARunningProgram) {
  util::Command command = make_command("/bin/sleep", {"30"});
  auto outcome = util::run_with_timeout(command, 0s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<util::TimedOut>(*outcome));
}

TEST(RunWithTimeout, OutputLimitKillsTheGroup) {
  util::Command command = make_command("/bin/sh", {"-c", "yes; echo after"});
  command.stdout_limit = 100000;
  auto outcome = util::run_with_timeout(command, 60s);
  ASSERT_TRUE(outcome.has_value());
  auto* finished = std::get_if<util::Finished>(&*outcome);
  ASSERT_NE(finished, nullptr);
  EXPECT_TRUE(finished->output_truncated);
  EXPECT_EQ(finished->stdout_bytes.size(), 100000u);
  EXPECT_EQ(util::exit_code(finished->wait_status), -9);
}

TEST(RunWithTimeout, StandardErrorLimit) {
  util::Command command =
      make_command("/bin/sh", {"-c", "printf kept; head -c 5000000 /dev/zero >&2"});
  command.stderr_limit = 4096;
  auto outcome = util::run_with_timeout(command, 60s);
  ASSERT_TRUE(outcome.has_value());
  auto* finished = std::get_if<util::Finished>(&*outcome);
  ASSERT_NE(finished, nullptr);
  EXPECT_TRUE(finished->output_truncated);
  EXPECT_EQ(finished->stderr_bytes.size(), 4096u);
  EXPECT_EQ(finished->stdout_bytes, "kept");
}

TEST(RunWithTimeout, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  util::Command command = make_command("/bin/sh", {"-c", "printf '%s|' \"$FOO\"; pwd"});
  command.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  command.cwd = dir.path();
  auto outcome = util::run_with_timeout(command, 60s);
  ASSERT_TRUE(outcome.has_value());
  auto* finished = std::get_if<util::Finished>(&*outcome);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->stdout_bytes, "bar baz|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunWithTimeout, NulByteInArgumentIsRefused) {
  util::Command command = make_command("/bin/echo", {std::string("a\0b", 3)});
  auto outcome = util::run_with_timeout(command, 5s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "Invalid argument (os error 22)");
}

// A clean-up tool's run, read on the calling thread, ends as the threaded
// one does: its outputs whole (past the room set aside for them too), at the
// deadline with the group killed, at an output's limit with the group
// killed, with what a finished program said while something it left behind
// (out of the group's reach, or in it until the deadline) holds its pipes.
TEST(RunWithTimeout, ACleanUpToolEndsAsAnyOtherDoes) {
  struct Case {
    const char* label;
    std::string script;  // "PID" stands for a file the script writes a pid to
    std::optional<std::chrono::nanoseconds> timeout;
    std::size_t stdout_limit;
    bool timed_out;
    int code;
    std::string out;  // its size alone where the output was cut
    std::size_t err_size;
    bool truncated;
    bool pid_outlives;  // the process named in PID is still there afterwards
  };
  const std::size_t unbounded = util::Command{}.stdout_limit;
  const std::vector<Case> cases = {
      {"outputs and code", "printf out; printf err >&2; exit 3", 60s, unbounded, false, 3, "out", 3, false, false},
      {"output past the room set aside", "head -c 300000 /dev/zero >&2; printf end", std::nullopt, unbounded, false, 0,
       "end", 300000, false, false},
      {"deadline", "sleep 30 & echo $! > PID; wait", 1s, unbounded, true, -1, "", 0, false, false},
      {"no time at all", "sleep 30 & echo $! > PID; wait", 0s, unbounded, true, -1, "", 0, false, false},
      {"output limit", "yes; echo after", 60s, 100000, false, -9, std::string(100000, '.'), 0, true, false},
      {"finished, a pipe holder out of reach", "setsid sleep 30 & echo $! > PID; echo done", 2s, unbounded, false, 0,
       "done\n", 0, false, true},
      {"finished, a pipe holder in its group", "sleep 30 & echo $! > PID; echo done", 1s, unbounded, false, 0,
       "done\n", 0, false, false},
  };
  for (const bool clean_up : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (clean_up ? ", on the calling thread" : ", by reader threads"));
      TempDir dir;
      const auto pid_file = dir / "pid";
      std::string script = c.script;
      if (const auto at = script.find("PID"); at != std::string::npos) {
        script.replace(at, 3, "'" + pid_file.string() + "'");
      }
      util::Command command = make_command("/bin/sh", {"-c", script});
      command.stdout_limit = c.stdout_limit;
      command.clean_up = clean_up;
      const auto outcome = util::run_with_timeout(command, c.timeout);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
      EXPECT_EQ(std::holds_alternative<util::TimedOut>(*outcome), c.timed_out);
      if (const auto* finished = std::get_if<util::Finished>(&*outcome)) {
        EXPECT_EQ(util::exit_code(finished->wait_status), c.code);
        if (c.truncated) {
          EXPECT_EQ(finished->stdout_bytes.size(), c.out.size());
        } else {
          EXPECT_EQ(finished->stdout_bytes, c.out);
        }
        EXPECT_EQ(finished->stderr_bytes.size(), c.err_size);
        EXPECT_EQ(finished->output_truncated, c.truncated);
      }
      if (std::filesystem::exists(pid_file)) {
        const pid_t left = read_pid(pid_file);
        if (c.pid_outlives) {
          EXPECT_TRUE(process_running(left));
          ::kill(left, SIGKILL);
        } else {
          EXPECT_TRUE(wait_until_ended(left)) << "what the program started outlived the run";
        }
      }
    }
  }
}

// A clean-up tool starts no thread: it runs where none can start.
TEST(RunWithTimeout, ACleanUpToolRunsWhereNoThreadCanStart) {
  const std::optional<int> status = banklift_test::run_in_child([] {
    pthread_attr_t unmappable;
    if (::pthread_attr_init(&unmappable) != 0 || ::pthread_attr_setstacksize(&unmappable, std::size_t{1} << 62) != 0 ||
        ::pthread_setattr_default_np(&unmappable) != 0) {
      return 125;
    }
    util::Command command = make_command("/bin/sh", {"-c", "printf detached"});
    command.clean_up = true;
    const auto outcome = util::run_with_timeout(command, 60s);
    const auto* finished = outcome ? std::get_if<util::Finished>(&*outcome) : nullptr;
    return finished != nullptr && finished->stdout_bytes == "detached" && finished->wait_status == 0 ? 0 : 1;
  });
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Runs from several threads at once never see each other's pipes or any
// descriptor of the caller: the child holds only its three standard streams.
TEST(RunWithTimeout, ChildInheritsOnlyStandardStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  std::vector<std::string> listings(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < listings.size(); ++i) {
    threads.emplace_back([&listings, i] {
      // The runs overlap; ls then lists what it inherited plus its own
      // descriptor of the listed folder (3 when nothing else was inherited).
      util::Command command = make_command("/bin/sh", {"-c", "sleep 0.2; exec ls /proc/self/fd"});
      auto outcome = util::run_with_timeout(command, 60s);
      if (outcome) {
        if (auto* finished = std::get_if<util::Finished>(&*outcome)) {
          listings[i] = finished->stdout_bytes;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ::close(leaked);
  for (const auto& listing : listings) EXPECT_EQ(listing, "0\n1\n2\n3\n") << listing;
}


// ---- The memory watch ----------------------------------------------------------

// Where the system ignores an address-space limit (macOS) the runner bounds
// a child's memory by watching its group; the watch is driven here on real
// children: one that keeps allocating is killed with its group once past the
// bound, one that stays small is left alone.
TEST(MemoryWatch, KillsAGroupPastItsBoundOnly) {
  // Each child's address space is limited too, so that it still ends should
  // the watch fail.
  const auto start = [](std::string script) {
    return banklift_test::start_python(std::move(script), -1, std::uint64_t{1} << 30);
  };
  constexpr std::uint64_t BOUND = std::uint64_t{64} << 20;

  const pid_t growing = start("import time\nheld = []\nwhile True:\n    held.append(b'x' * (1 << 20))\n"
                              "    time.sleep(0.001)\n");
  ASSERT_GT(growing, 0);
  util::MemoryWatch watch(growing, BOUND);
  EXPECT_TRUE(banklift_test::wait_until([&] { return watch.look(); }));
  const std::optional<int> ended = banklift_test::reap_child(growing);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << *ended;

  const pid_t quiet = start("import time\ntime.sleep(60)\n");
  ASSERT_GT(quiet, 0);
  util::MemoryWatch calm(quiet, BOUND);
  for (int look = 0; look < 20; ++look) {
    EXPECT_FALSE(calm.look());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(process_running(quiet));
  ::kill(-quiet, SIGKILL);
  EXPECT_TRUE(banklift_test::reap_child(quiet).has_value());
}

// ---- Cancellation -------------------------------------------------------------

class RunnerCancellation : public ::testing::Test {
 protected:
  void TearDown() override { cancel::reset(); }

  // Waits until the script has written its marker; the run must still be
  // going. Without a marker in time the run is cancelled, so that it ends.
  static void wait_for(const std::filesystem::path& marker, const std::future<Result<util::RunOutcome>>& run) {
    const bool seen = banklift_test::wait_until([&] {
      return std::filesystem::exists(marker) || run.wait_for(0s) == std::future_status::ready;
    });
    if (!seen) cancel::request();
    ASSERT_TRUE(seen) << "no marker from the program";
    ASSERT_NE(run.wait_for(0s), std::future_status::ready) << "the program ended before its marker";
  }
  // The run's outcome once the request has ended it. A run still going after
  // the bound fails the test; the pipe holder is killed so that it ends.
  static Result<util::RunOutcome> outcome_of(std::future<Result<util::RunOutcome>>& run, pid_t holder) {
    if (run.wait_for(banklift_test::WAIT_BOUND) != std::future_status::ready) {
      ADD_FAILURE() << "the run went on after the request";
      ::kill(holder, SIGKILL);
    }
    return run.get();
  }
};

// A request while a program runs (with or without a deadline, read by
// threads or on the calling thread) kills its whole group, a grandchild
// holding the pipes included, and the run fails as cancelled.
TEST_F(RunnerCancellation, RequestKillsTheRunningGroup) {
  using Wait = std::pair<std::optional<std::chrono::nanoseconds>, bool>;  // the deadline; on the calling thread
  for (const auto& [timeout, clean_up] : {Wait{std::nullopt, false}, Wait{600s, false}, Wait{std::nullopt, true}}) {
    cancel::reset();
    TempDir dir;
    const auto marker = dir / "pid";
    util::Command command = make_command(
        "/bin/sh", {"-c", "sleep 600 & echo $! > '" + (dir / "tmp").string() + "'; mv '" + (dir / "tmp").string() +
                              "' '" + marker.string() + "'; wait"});
    command.clean_up = clean_up;
    auto run = std::async(std::launch::async, [&] { return util::run_with_timeout(command, timeout); });
    wait_for(marker, run);
    if (HasFatalFailure()) return;
    cancel::request();
    const pid_t holder = read_pid(marker);
    const auto outcome = outcome_of(run, holder);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(cancel::is_cancelled(outcome.error())) << outcome.error().text();
    // The killed orphan may linger as a zombie until its new parent reaps it.
    EXPECT_TRUE(wait_until_ended(holder)) << "the grandchild outlived the request";
  }
}

// The program has ended but something it started still holds its pipes and
// the run has no deadline: a request ends that wait too.
TEST_F(RunnerCancellation, RequestEndsTheWaitForAPipeHolder) {
  TempDir dir;
  const auto marker = dir / "pid";
  // The holder writes its marker only once the program is a zombie, so the
  // request comes while the runner waits for the pipes.
  const std::string tmp = (dir / "tmp").string();
  util::Command command = make_command(
      "/bin/sh", {"-c", "( while [ \"$(cut -d' ' -f3 /proc/$$/stat)\" != Z ]; do sleep 0.01; done; "
                        "sh -c 'echo $PPID' > '" + tmp + "'; mv '" + tmp + "' '" + marker.string() +
                        "'; exec sleep 600 ) & echo done"});
  auto run = std::async(std::launch::async, [&] { return util::run_with_timeout(command, std::nullopt); });
  wait_for(marker, run);
  if (HasFatalFailure()) return;
  cancel::request();
  const pid_t holder = read_pid(marker);
  const auto outcome = outcome_of(run, holder);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(cancel::is_cancelled(outcome.error()));
  EXPECT_TRUE(wait_until_ended(holder)) << "the pipe holder outlived the request";
}

// A pending request refuses the start of every run, the logged one and the
// runner seam's included, unless the thread holds a Shield (clean-up).
TEST_F(RunnerCancellation, PendingRequestRefusesToStartUnlessShielded) {
  TempDir dir;
  cancel::request();
  auto refused = util::run_with_timeout(make_command("/bin/sh", {"-c", "touch '" + (dir / "ran").string() + "'"}), 60s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(cancel::is_cancelled(refused.error()));
  auto logged = util::run_logged({"/bin/true"}, dir / "log.txt");
  ASSERT_FALSE(logged.has_value());
  EXPECT_TRUE(cancel::is_cancelled(logged.error()));
  auto seam = exec::SYSTEM.run({"/bin/true"}, 60s);
  ASSERT_FALSE(seam.has_value());
  EXPECT_TRUE(cancel::is_cancelled(seam.error()));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_FALSE(std::filesystem::exists(dir / "log.txt"));

  const cancel::Shield shield;
  const auto out = run_sh("printf cleaned");
  EXPECT_EQ(out.stdout_bytes, "cleaned");
}

}  // namespace
}  // namespace liftcore
