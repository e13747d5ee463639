#include "liftcore/base/cancel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "liftcore/base/util.hpp"
#include "support/temp_dir.hpp"

namespace liftcore {
namespace {

using banklift_test::TempDir;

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

// In a child process: the first termination signal only requests
// cancellation; the second kills the registered tool group and ends the
// process by that signal.
TEST_F(Cancellation, SecondSignalKillsKnownGroupsAndEndsTheProcess) {
  TempDir dir;
  const auto pid_file = dir / "tool";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t tool = ::fork();
    if (tool == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(tool, tool);
    const cancel::GroupRegistration registration(tool);
    std::ofstream(pid_file) << tool;
    if (!cancel::install_signal_handlers()) ::_exit(10);
    ::raise(SIGTERM);
    if (!cancel::requested()) ::_exit(11);
    ::raise(SIGINT);
    ::_exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  const pid_t tool = static_cast<pid_t>(std::stol(banklift_test::read_file(pid_file)));
  // Gone, or a zombie until its new parent reaps it.
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(tool) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace liftcore
