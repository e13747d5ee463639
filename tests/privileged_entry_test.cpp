// The privileged entry as a real process: the small entry program of the
// tests runs `privileged_main` exactly as the programs do.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "liftcore/base/util_process.hpp"
#include "support/temp_dir.hpp"
#include "support/users.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::TempDir;
using namespace std::chrono_literals;

const fs::path ENTRY = fs::path(BANKLIFT_BUILD_DIR) / "tests" / "entry" / "banklift_privileged_entry";

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

Ran run(const std::vector<std::string>& argv) {
  liftcore::util::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  auto outcome = liftcore::util::run_with_timeout(command, 120s);
  EXPECT_TRUE(outcome.has_value()) << outcome.error().text();
  if (!outcome || !std::holds_alternative<liftcore::util::Finished>(*outcome)) return {};
  const auto& finished = std::get<liftcore::util::Finished>(*outcome);
  return {liftcore::util::exit_code(finished.wait_status), finished.stdout_bytes, finished.stderr_bytes};
}

std::vector<std::string> entry_on(const TempDir& dir, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {ENTRY.string(), "--roots", (dir / "state").string(),
                                   (dir / "registration.plist").string(), "--system-operation"};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

bool is_empty_dir(const fs::path& path) { return fs::is_empty(path); }

// As a normal user the entry answers with the refusal and touches nothing,
// also where that user could have written.
TEST(PrivilegedEntry, UnprivilegedUserIsRefusedAndNothingIsCreated) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  std::vector<std::string> as_user;
  if (::geteuid() == 0) as_user = banklift_test::AS_NOBODY;
  const bool system_root_existed = fs::exists(fs::path(liftcore::build_config::STATE_ROOT));
  const std::vector<std::vector<std::string>> cases = {
      entry_on(dir, {"recover"}),
      entry_on(dir, {"install", (dir / "manifest.json").string(), (dir / "date2id").string()}),
      entry_on(dir, {"restore", "ABCDEFGHIJKLMNOP"}),
      entry_on(dir, {}),
      {ENTRY.string(), "--system-operation", "recover"},
  };
  for (const auto& words : cases) {
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), words.begin(), words.end());
    const Ran ran = run(argv);
    EXPECT_EQ(ran.code, 1) << words.back();
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "Administrator authorization required\n");
  }
  EXPECT_TRUE(is_empty_dir(dir.path()));
  EXPECT_EQ(fs::exists(fs::path(liftcore::build_config::STATE_ROOT)), system_root_existed);
}

class AsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the entry refuses to run without root";
  }
  TempDir dir_;
};

TEST_F(AsRoot, OperationTableRefusals) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"unknown"},
      {"Recover"},
      {"recover", "x"},
      {"install"},
      {"install", "manifest.json"},
      {"install", "manifest.json", "date2id", "extra"},
      {"uninstall"},
      {"uninstall", "ABCDEFGHIJKLMNOP", "QRSTUVWXYZ012345"},
      {"uninstall-many"},
      {"restore"},
      {"--system-operation", "recover"},
  };
  for (const auto& words : refused) {
    const Ran ran = run(entry_on(dir_, words));
    EXPECT_EQ(ran.code, 1) << (words.empty() ? "(no words)" : words.front());
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "Invalid installer operation\n");
  }
  EXPECT_TRUE(is_empty_dir(dir_.path()));

  // Counts the table allows pass the match (whatever the operation answers).
  const std::vector<std::vector<std::string>> matched = {
      {"install", (dir_ / "manifest.json").string(), (dir_ / "date2id").string()},
      {"uninstall", "ABCDEFGHIJKLMNOP"},
      {"uninstall-many", "ABCDEFGHIJKLMNOP"},
      {"uninstall-many", "ABCDEFGHIJKLMNOP", "QRSTUVWXYZ012345", "AAAAAAAAAAAAAAAA"},
      {"restore", "ABCDEFGHIJKLMNOP", "QRSTUVWXYZ012345", "AAAAAAAAAAAAAAAA"},
  };
  for (const auto& words : matched) {
    const Ran ran = run(entry_on(dir_, words));
    EXPECT_NE(ran.err, "Invalid installer operation\n") << words.front();
  }
}

TEST_F(AsRoot, RecoverAnswersOneCompactLineWhateverTheCallersMask) {
  const std::vector<std::string> words = entry_on(dir_, {"recover"});
  std::string command = "umask 077; exec";
  for (const auto& word : words) command += " '" + word + "'";
  const Ran ran = run({"/bin/sh", "-c", command});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"state\":\"recovered\",\"transactions\":[]}\n");
  EXPECT_EQ(ran.err, "");
  // The state root's public folders stay readable by the user's programs.
  struct stat status {};
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

}  // namespace
