#include "liftcore/base/cancel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_process.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace liftcore {
namespace {

namespace fs = std::filesystem;

using banklift_test::run_in_child;
using banklift_test::TempDir;
using banklift_test::wait_until_ended;

class Cancellation : public ::testing::Test {
 protected:
  void TearDown() override { cancel::reset(); }
};

TEST_F(Cancellation, RequestCheckShieldAndReset) {
  EXPECT_FALSE(cancel::requested());
  EXPECT_TRUE(cancel::check().has_value());
  cancel::request();
  EXPECT_TRUE(cancel::requested());
  ASSERT_FALSE(cancel::check().has_value());
  EXPECT_TRUE(cancel::is_cancelled(cancel::check().error()));
  EXPECT_EQ(cancel::cancelled().os_error(), ECANCELED);
  EXPECT_EQ(cancel::cancelled().kind(), error::Kind::Io);
  EXPECT_EQ(cancel::cancelled().text(), "Interrupted: the run was stopped before it finished");
  {
    const cancel::Shield outer;
    const cancel::Shield inner;
    EXPECT_FALSE(cancel::should_stop());
  }
  EXPECT_TRUE(cancel::should_stop());
  // Another thread holds no Shield of this one.
  {
    const cancel::Shield shield;
    bool other_stops = false;
    std::thread([&] { other_stops = cancel::should_stop(); }).join();
    EXPECT_TRUE(other_stops);
  }
  cancel::reset();
  EXPECT_FALSE(cancel::requested());
  EXPECT_FALSE(cancel::is_cancelled(Error::io(EINTR)));
  EXPECT_FALSE(cancel::is_cancelled(Error::message("Operation canceled")));
}

// The long in-process steps stop between blocks.
TEST_F(Cancellation, CopyingAndHashingStop) {
  TempDir dir;
  banklift_test::write_file(dir / "in", std::string(3 << 20, 'x'));
  const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  cancel::request();
  const Status copied = util::copy_bytes(in, out);
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(cancel::is_cancelled(copied.error()));
  const auto hashed = util::sha256_reader(in);
  ASSERT_FALSE(hashed.has_value());
  EXPECT_TRUE(cancel::is_cancelled(hashed.error()));
  const auto copied_hashing = util::copy_hashing(in, out);
  ASSERT_FALSE(copied_hashing.has_value());
  EXPECT_TRUE(cancel::is_cancelled(copied_hashing.error()));
  struct stat st {};
  ASSERT_EQ(::fstat(out, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(in);
  ::close(out);
}

// A request that arrives while a copy runs stops it after the block in hand,
// not at the end of the file: a voice file of gigabytes can be interrupted.
// The source is a pipe, which the kernel cannot copy from, so the copy reads
// and writes block by block in both builds (the POSIX one copies every file
// so); the request arrives as the first block is written.
TEST_F(Cancellation, ARequestDuringACopyStopsItAfterTheBlockInHand) {
  struct Copier {
    const char* label;
    std::function<Status(int in, int out)> copy;
  };
  const std::vector<Copier> copiers = {
      {"copy_bytes", [](int in, int out) { return util::copy_bytes(in, out); }},
      {"copy_hashing",
       [](int in, int out) -> Status {
         auto copied = util::copy_hashing(in, out);
         if (!copied) return fail(copied.error());
         return {};
       }},
  };
  // Each fits an empty pipe whole, so no write here waits for the copy.
  const std::string block(32 << 10, 'x');
  for (const Copier& copier : copiers) {
    SCOPED_TRACE(copier.label);
    cancel::reset();
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    util::UniqueFd reading(ends[0]);
    util::UniqueFd writing(ends[1]);
    auto out = util::create_new(dir / "copy", 0600);
    ASSERT_TRUE(out.has_value());
    // The only writes through the seam here are the copy's.
    sysio::set_fault_hook([](std::uint64_t, sysio::Op op, std::string_view) {
      if (op == sysio::Op::Write) cancel::request();
      return 0;
    });

    Status copied;
    std::thread copying([&] { copied = copier.copy(reading.get(), out->get()); });
    EXPECT_EQ(::write(writing.get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    EXPECT_TRUE(banklift_test::wait_until([&] { return std::filesystem::file_size(dir / "copy") >= block.size(); }));
    // A copy that missed the request would take this one too, and the end.
    EXPECT_EQ(::write(writing.get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    writing.reset();
    copying.join();
    sysio::set_fault_hook({});

    ASSERT_FALSE(copied.has_value());
    EXPECT_TRUE(cancel::is_cancelled(copied.error())) << copied.error().text();
    EXPECT_EQ(std::filesystem::file_size(dir / "copy"), block.size());
  }
}

// Runs `program` in a child process, which starts a tool and writes the
// tool's process id into the file it is given. Expects the child to end by
// `signal` and the tool to end with it.
void expect_ended_by_with_its_tool(int signal, const std::function<int(const std::filesystem::path&)>& program) {
  TempDir dir;
  const auto pid_file = dir / "tool";
  const std::optional<int> ended = run_in_child([&] { return program(pid_file); });
  ASSERT_TRUE(ended) << "the program did not end";
  const int status = *ended;
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), signal);
  const pid_t tool = static_cast<pid_t>(std::stol(banklift_test::read_file(pid_file)));
  EXPECT_TRUE(wait_until_ended(tool)) << "the tool outlived the program";
}

// In a child process: the first termination signal only requests
// cancellation and announces itself on the wake pipe (an event loop's
// wake-up); the second kills the registered tool group and ends the process
// by that signal, whatever the loop is doing.
TEST_F(Cancellation, SecondSignalKillsKnownGroupsAndEndsTheProcess) {
  expect_ended_by_with_its_tool(SIGINT, [](const std::filesystem::path& pid_file) {
    const pid_t tool = ::fork();
    if (tool == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(tool, tool);
    auto registration = cancel::GroupRegistration::reserve();
    if (!registration) return 13;
    registration->record(tool);
    std::ofstream(pid_file) << tool;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 9;
    if (!cancel::install_signal_handlers(wake[1])) return 10;
    ::raise(SIGTERM);
    if (!cancel::requested()) return 11;
    unsigned char announced = 0;
    if (::read(wake[0], &announced, 1) != 1 || announced != SIGTERM) return 13;
    ::raise(SIGINT);
    return 12;
  });
}

// The second signal comes from the tool itself, the moment it starts: it is
// handled only once the tool's group is known, so the tool goes with the
// program instead of outliving it.
TEST_F(Cancellation, ASignalDuringTheStartStillFindsTheTool) {
  expect_ended_by_with_its_tool(SIGTERM, [](const std::filesystem::path& pid_file) {
    if (!cancel::install_signal_handlers()) return 10;
    ::raise(SIGTERM);
    // The first request is pending; the run goes on only under a Shield.
    const cancel::Shield shield;
    util::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "echo $$ > \"$1\"; kill -TERM $PPID; exec sleep 600", "sh", pid_file.string()};
    (void)util::run_with_timeout(command, std::chrono::seconds(60));
    return 12;
  });
}

// Signals raised at a child process in turn, with its handlers installed
// (and SIGHUP ignored before, as nohup starts a program, when asked): how
// the child ends and what the wake pipe announced. Each signal is raised on
// the only thread, so it has been handled before the next is raised.
struct SignalSequence {
  const char* label;
  bool hangup_ignored;
  std::vector<int> signals;
  int ended_by;           // the signal that ends the child, 0 when it lives on
  bool requested;         // a survivor's cancellation was requested
  std::string announced;  // the bytes on the wake pipe
};

TEST_F(Cancellation, OnlyASecondSigintOrSigtermEndsTheRunAtOnce) {
  const auto bytes = [](std::initializer_list<int> numbers) {
    std::string text;
    for (const int number : numbers) text += static_cast<char>(number);
    return text;
  };
  const std::vector<SignalSequence> rows = {
      {"hang-up", false, {SIGHUP}, 0, true, bytes({SIGHUP})},
      // A closed terminal: the shell passes the hang-up on, then the session's end sends it again.
      {"hang-up twice", false, {SIGHUP, SIGHUP}, 0, true, bytes({SIGHUP})},
      {"hang-up, then the first SIGTERM", false, {SIGHUP, SIGTERM}, 0, true, bytes({SIGHUP})},
      {"SIGTERM, then a hang-up", false, {SIGTERM, SIGHUP}, 0, true, bytes({SIGTERM})},
      {"hang-up, SIGTERM, then SIGINT", false, {SIGHUP, SIGTERM, SIGINT}, SIGINT, true, ""},
      {"SIGINT, then SIGTERM", false, {SIGINT, SIGTERM}, SIGTERM, true, ""},
      {"hang-up under nohup", true, {SIGHUP, SIGHUP}, 0, false, ""},
  };
  for (const SignalSequence& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    const fs::path announced = dir / "announced";
    const std::optional<int> ended = run_in_child([&] {
      struct sigaction hangup {};
      hangup.sa_handler = row.hangup_ignored ? SIG_IGN : SIG_DFL;
      sigemptyset(&hangup.sa_mask);
      if (::sigaction(SIGHUP, &hangup, nullptr) != 0) return 9;
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 9;
      if (!cancel::install_signal_handlers(wake[1])) return 10;
      for (const int signal_number : row.signals) ::raise(signal_number);
      std::string bytes;
      char byte = 0;
      while (::read(wake[0], &byte, 1) == 1) bytes += byte;
      std::ofstream(announced) << bytes;
      struct sigaction after {};
      if (::sigaction(SIGHUP, nullptr, &after) != 0) return 9;
      if (row.hangup_ignored && after.sa_handler != SIG_IGN) return 11;
      return cancel::requested() ? 0 : 12;
    });
    ASSERT_TRUE(ended) << "the child did not end";
    if (row.ended_by != 0) {
      EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == row.ended_by) << "wait status " << *ended;
      continue;
    }
    ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended);
    EXPECT_EQ(WEXITSTATUS(*ended), row.requested ? 0 : 12);
    EXPECT_EQ(banklift_test::read_file(announced), row.announced);
  }
}

// A thread that starts a tool holds the hang-up back too, as it does the
// other interrupts: it is handled once the thread lets it through.
TEST_F(Cancellation, HeldSignalsHoldTheHangUpBack) {
  const std::optional<int> ended = run_in_child([] {
    struct sigaction hangup {};
    hangup.sa_handler = SIG_DFL;
    sigemptyset(&hangup.sa_mask);
    if (::sigaction(SIGHUP, &hangup, nullptr) != 0) return 9;
    if (!cancel::install_signal_handlers()) return 10;
    {
      const cancel::HeldSignals held;
      ::raise(SIGHUP);
      if (cancel::requested()) return 11;
    }
    return cancel::requested() ? 0 : 12;
  });
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended);
  EXPECT_EQ(WEXITSTATUS(*ended), 0);
}

// With every slot taken, a run is refused before anything starts.
TEST_F(Cancellation, AFullTableStartsNoTool) {
  TempDir dir;
  std::vector<cancel::GroupRegistration> taken;
  Error refusal = Error::message("");
  for (;;) {
    auto slot = cancel::GroupRegistration::reserve();
    if (!slot) {
      refusal = slot.error();
      break;
    }
    taken.push_back(std::move(*slot));
    ASSERT_LT(taken.size(), 10000u);
  }
  EXPECT_EQ(refusal.text(), "Too many tools are running at once to start another");
  util::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo ran > \"$1\"", "sh", (dir / "ran").string()};
  auto refused = util::run_with_timeout(command, std::chrono::seconds(30));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), refusal.text());
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  taken.clear();
  auto ran = util::run_with_timeout(command, std::chrono::seconds(30));
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
}

}  // namespace
}  // namespace liftcore
