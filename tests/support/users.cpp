/*
 * Hands files to another user and repeats a root-only test case as an unprivileged child, whose
 * exit code and printed result then decide the parent's test.
 */
#include "support/users.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <variant>

#include <gtest/gtest.h>

#include "liftcore/base/util_process.hpp"

namespace banklift_test {

void give_away(const std::filesystem::path& path, uid_t user, gid_t group) {
  // chown follows a symbolic link, so a link's target changes owner, not the link.
  ASSERT_EQ(::chown(path.c_str(), user, group), 0)
      << "cannot give " << path << " to " << user << ":" << group << ": " << std::strerror(errno);
}

void rerun_as_ordinary_user() {
  // This also stops endless reruns: a child that called this again would fail here, no longer
  // being root.
  ASSERT_EQ(::geteuid(), 0u) << "only root can run a case as another user";
  const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(running, nullptr);
  const std::string name = std::string(running->test_suite_name()) + "." + running->name();
  liftcore::util::Command command;
  command.program = AS_NOBODY.front();
  command.args.assign(AS_NOBODY.begin() + 1, AS_NOBODY.end());
  // The link is resolved here because, once setpriv runs, /proc/self/exe would name setpriv
  // itself.
  command.args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  command.args.push_back("--gtest_filter=" + name);
  command.cwd = std::filesystem::temp_directory_path();
  auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(120));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  ASSERT_NE(finished, nullptr) << name << " as nobody did not end within two minutes";
  const std::string output = finished->stdout_bytes + finished->stderr_bytes;
  // Exit code 0 alone proves little, since googletest also gives it for a skipped case.
  EXPECT_EQ(liftcore::util::exit_code(finished->wait_status), 0) << output;
  // Ran and passed: neither filtered out nor skipped.
  EXPECT_NE(finished->stdout_bytes.find("[       OK ] " + name + " "), std::string::npos) << output;
}

}  // namespace banklift_test
