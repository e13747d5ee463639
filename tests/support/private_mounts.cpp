/*
 * Runs a test case a second time in a child process under `unshare`, and turns the child's exit
 * code and printed results into the outcome of the first run. An environment variable tells the
 * two runs apart: without it in_private_mounts() starts the child, with it the case goes on to its
 * mounts. PrivateMounts checks the same variable before mounting, so a case that skips that call
 * cannot touch the host's mounts.
 */
#include "support/private_mounts.hpp"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "liftcore/base/host_os.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "support/temp_dir.hpp"

namespace banklift_test {

namespace {

// Set in the environment of the run inside the namespace.
constexpr const char* INSIDE = "BANKLIFT_TEST_IN_PRIVATE_MOUNTS";

// `unshare` with its arguments, then `args`, run with a bound of two minutes.
cli::ProgramRun run_in_namespace(std::vector<std::string> args, const std::optional<std::vector<std::string>>& env) {
  const auto unshare = liftcore::util::which("unshare");
  if (!unshare) return cli::ProgramRun{-1, "", "unshare not found"};
  liftcore::util::Command command;
  command.program = *unshare;
  // -r maps the current user to root in a new user namespace, which is what permits mounting; -m
  // gives a separate mount namespace.
  command.args = {"-rm"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = env;
  // Relative paths in `args` resolve against this folder, not the caller's.
  command.cwd = std::filesystem::temp_directory_path();
  auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(120));
  if (!outcome) return cli::ProgramRun{-1, "", outcome.error().text()};
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  if (finished == nullptr) return cli::ProgramRun{-1, "", "timed out"};
  return cli::ProgramRun{liftcore::util::exit_code(finished->wait_status), finished->stdout_bytes,
                         finished->stderr_bytes};
}

}  // namespace

cli::ProgramRun run_unshared(const std::string& script, const std::vector<std::string>& args) {
  // The second "sh" becomes $0, so that `args` start at $1.
  std::vector<std::string> command = {"/bin/sh", "-c", script, "sh"};
  command.insert(command.end(), args.begin(), args.end());
  return run_in_namespace(std::move(command), std::nullopt);
}

std::optional<std::string> no_private_mounts() {
  TempDir probe;
  // Tries both kinds of mount that PrivateMounts makes. They end with the namespace, so removing
  // the probe folder meets no mount.
  const cli::ProgramRun run = run_unshared("mount -t tmpfs -o size=1m tmpfs \"$1\" && mount --bind \"$2\" \"$1\"",
                                           {probe.path().string(), probe.path().string()});
  if (run.code == 0) return std::nullopt;
  return "no private mount namespace here (unshare -rm): " + run.err;
}

namespace {

bool inside() { return std::getenv(INSIDE) != nullptr; }

// GTEST_SKIP and ASSERT return from the enclosing function, which must be void; hence the split
// from in_private_mounts().
void rerun_inside() {
  if (const auto why = no_private_mounts()) GTEST_SKIP() << *why;
  const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(running, nullptr);
  const std::string name = std::string(running->test_suite_name()) + "." + running->name();
  // The link is resolved here, because in the child /proc/self/exe would name another program
  // until this one is started.
  const cli::ProgramRun run =
      run_in_namespace({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name},
                       cli::environment_with({{INSIDE, "1"}}));
  const std::string output = run.out + run.err;
  // A skipped test also exits with 0, so the skip has to be found in the output, before the checks
  // below would report it as a failure.
  if (run.code == 0 && run.out.find("[  SKIPPED ] " + name) != std::string::npos) GTEST_SKIP() << output;
  // The space after the name in the OK marker stops Suite.Mount from matching a line for
  // Suite.MountTwice.
  EXPECT_EQ(run.code, 0) << output;
  // Ran and passed: neither filtered out nor skipped.
  EXPECT_NE(run.out.find("[       OK ] " + name + " "), std::string::npos) << output;
}

}  // namespace

bool in_private_mounts() {
  if (inside()) return true;
  rerun_inside();
  return false;
}

std::optional<std::string> no_bind_mount_identity() {
  if (liftcore::host_os::branch() != "posix") return std::nullopt;
  return "the plain POSIX branch tells mounts by device number only, and a folder of the same file system bound "
         "elsewhere has the device number of the folders around it";
}

PrivateMounts::~PrivateMounts() {
  // Reverse order takes a mount at a/b down before the one at a. MNT_DETACH works on a busy mount
  // too, and a failure is ignored.
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) (void)::umount2(it->c_str(), MNT_DETACH);
}

void PrivateMounts::bind(const std::filesystem::path& from, const std::filesystem::path& at) {
  // A failed ASSERT ends only this function; the calling case continues unless it checks for the
  // failure.
  ASSERT_TRUE(inside()) << "mounts only inside a private namespace";
  ASSERT_EQ(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0)
      << "bind " << from << " at " << at << ": " << std::strerror(errno);
  // Recorded only after success, so the destructor never unmounts something this object did not
  // mount.
  points_.push_back(at);
}

void PrivateMounts::tmpfs(const std::filesystem::path& at) {
  ASSERT_TRUE(inside()) << "mounts only inside a private namespace";
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m"), 0) << "tmpfs at " << at << ": " << std::strerror(errno);
  points_.push_back(at);
}

}  // namespace banklift_test
