// How the built `banklift` program ends when the machine runs short: memory,
// descriptors and file size limited on the child (setrlimit), a full disk
// under the staging folder, an interrupt, an --output that cannot be
// written. Every end that is not a success is one ERROR line and exit code
// 2, with the run's clean-up done: no work folder in TMPDIR, no image left
// mounted, no sandbox lock, what a check staged taken out again, and for
// "stage" its failure marker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "liftcore/staging/sandbox_ownership.hpp"
#include "support/exec_vector.hpp"
#include "support/banklift_cli.hpp"
#include "support/fuse.hpp"
#include "support/media.hpp"
#include "support/staged_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace banklift_test::cli;
using banklift_test::TempDir;
using banklift_test::write_file;

constexpr rlim_t MIB = rlim_t{1} << 20;

// Standard error of a failed run: progress lines, then exactly one ERROR line.
void expect_one_error_line(const ProgramRun& run) {
  EXPECT_EQ(run.out, "");
  std::size_t errors = 0;
  std::size_t start = 0;
  while (start < run.err.size()) {
    const std::size_t end = run.err.find('\n', start);
    const std::string line = run.err.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with("ERROR: ")) {
      ++errors;
    } else {
      EXPECT_TRUE(line.starts_with("\u2026 ")) << "not a progress line: " << line;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_EQ(errors, 1u) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
}

// Below some limit the loader cannot even map the program's libraries, and
// nothing of ours runs: a sweep starts where `banklift --version` runs.
[[maybe_unused]] rlim_t lowest_that_starts(int resource, rlim_t from, rlim_t step) {
  rlim_t value = from;
  while (value < from + 256 * step && run_banklift_limited({{resource, value}}, {"--version"}).code != 0) value += step;
  return value;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The small installer with one more group, named to come after the voice
// group: its extraction is the check's last step, after the bank is staged.
nlohmann::json installer_with_late_group() {
  nlohmann::json description = small_installer();
  description["cabinets"]["groups"].push_back(
      {{"name", "Zz"}, {"files", nlohmann::json::array({{{"path", "helper.dll"}, {"random", 100}}})}});
  return description;
}

// ---- check under limits ------------------------------------------------------------

class CheckUnderLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
  }

  // One check of `entry` staging into a fresh folder under the limit; every
  // end is a success with a complete stage or one ERROR line with an empty
  // stage, and none leaves a work folder or a mount. Gives whether it
  // passed, and whether a failed one had mounted the image.
  struct Outcome {
    bool passed = false;
    bool failed_after_mount = false;
    std::string error_line;  // of a failed one, with its newline
  };
  Outcome check_limited(const fs::path& entry, Limit limit, const std::string& label) {
    SCOPED_TRACE(label);
    const fs::path stage = dir / ("stage-" + label);
    const fs::path temp = dir / ("tmp-" + label);
    const fs::path logs = dir / ("logs-" + label);
    fs::create_directories(stage);
    fs::create_directories(temp);
    const ProgramRun run =
        run_banklift_limited({limit}, {"check", entry.string(), "--stage-to", stage.string(), "--log-root", logs.string()},
                             dir.path(), environment_with({{"TMPDIR", temp.string()}}));
    Outcome outcome;
    EXPECT_TRUE(run.code == 0 || run.code == 2) << "code " << run.code << "\n" << run.err;
    if (run.code == 0) {
      outcome.passed = true;
      EXPECT_EQ(names_in(stage), (std::vector<std::string>{ANN_ID, "manifest.json"}));
    } else {
      expect_one_error_line(run);
      if (const auto at = run.err.rfind("ERROR: "); at != std::string::npos) outcome.error_line = run.err.substr(at);
      EXPECT_TRUE(fs::is_empty(stage)) << "what the failed check staged stayed";
      // A check that ran out before its first step has no log folder.
      std::error_code ignored_error;
      for (const auto& folder : fs::directory_iterator(logs, fs::directory_options::none, ignored_error)) {
        outcome.failed_after_mount = outcome.failed_after_mount || fs::exists(folder.path() / "001-mount.txt");
      }
    }
    EXPECT_EQ(names_in(temp), std::vector<std::string>{}) << "a work folder stayed in TMPDIR\n" << run.err;
    EXPECT_FALSE(banklift_test::mounted_at_or_below(temp)) << "an image stayed mounted";
    // A mount's server names its mount point; one ended with its mount may
    // still be on its way out.
    EXPECT_TRUE(banklift_test::wait_until([&] { return banklift_test::processes_naming(temp.string()).empty(); }))
        << "a mount's server outlived the run";
    return outcome;
  }

  TempDir dir;
};

// The lines a check may end with when memory runs out: the run's own (a
// thread that cannot start says it too), a library that cannot be mapped, a
// tool that cannot be started or that ran out itself (its log tells).
[[maybe_unused]] bool says_memory_ran_out(const std::string& line) {
  return line == "ERROR: " + std::string(liftcore::abnormal_end::OUT_OF_MEMORY) + "\n" ||
         line.starts_with("ERROR: libcrypto cannot be loaded (") ||
         line == "ERROR: Cannot allocate memory (os error 12)\n" ||
         line.find(": package check failed. Log: ") != std::string::npos;
}

// Address space from too little to enough: wherever memory (or mapping
// libcrypto) runs out, mid-check with the image mounted included, the check
// ends cleanly and says so, its own work folder removed before it ends. Just
// above the lowest limit at which the program starts, and just below the
// lowest at which the check passes (where memory runs out after the mount,
// while the voice is identified), the limit goes a few KiB at a time: how
// little is left when memory runs out there decides what its clean-up gets.
// Between the two it goes a quarter MiB at a time.
TEST_F(CheckUnderLimits, EveryMemoryLimitEndsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here leaves";
#else
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  nlohmann::json description = small_installer();
  description["iso"] = "media.iso";
  banklift_test::make_media(description, dir / "media");
  ASSERT_TRUE(fs::exists(dir / "media.iso"));

  constexpr rlim_t KIB = 1024;
  constexpr rlim_t FINE_STEP = 4 * KIB;
  constexpr rlim_t FINE_WIDTH = 192 * KIB;
  constexpr rlim_t STEP = 256 * KIB;
  const rlim_t start = lowest_that_starts(RLIMIT_AS, lowest_that_starts(RLIMIT_AS, 16 * MIB, MIB) - MIB, 16 * KIB);
  bool failed_after_mount = false;
  int runs = 0;
  const auto check_at = [&](rlim_t limit) {
    const Outcome outcome = check_limited(dir / "media.iso", {RLIMIT_AS, limit},
                                          std::to_string(++runs) + "-" + std::to_string(limit / KIB) + "k");
    if (!outcome.passed) {
      EXPECT_TRUE(says_memory_ran_out(outcome.error_line)) << limit / KIB << " KiB: " << outcome.error_line;
    }
    failed_after_mount = failed_after_mount || outcome.failed_after_mount;
    return outcome.passed;
  };

  // Upwards to the first limit that passes: `failing` is the last that did not.
  rlim_t failing = start;
  rlim_t passing = 0;
  for (rlim_t limit = start; limit <= 512 * MIB && passing == 0 && !HasFailure();
       limit += limit < start + FINE_WIDTH ? FINE_STEP : STEP) {
    if (check_at(limit)) {
      passing = limit;
    } else {
      failing = limit;
    }
  }
  ASSERT_NE(passing, 0u) << "no limit up to 512 MiB let the check pass";
  ASSERT_FALSE(HasFailure());
  // The lowest passing limit, to 1 KiB; then the band below it.
  while (passing - failing > KIB && !HasFailure()) {
    const rlim_t middle = failing + (passing - failing) / 2 / KIB * KIB;
    if (check_at(middle)) {
      passing = middle;
    } else {
      failing = middle;
    }
  }
  for (rlim_t limit = passing - std::min(passing, FINE_WIDTH); limit < passing && !HasFailure(); limit += FINE_STEP) {
    check_at(limit);
  }
  // Above it, up to two passes in a row.
  int passes_in_a_row = 0;
  for (rlim_t limit = passing; limit <= 512 * MIB && passes_in_a_row < 2 && !HasFailure(); limit += 2 * MIB) {
    passes_in_a_row = check_at(limit) ? passes_in_a_row + 1 : 0;
  }
  EXPECT_EQ(passes_in_a_row, 2) << "no limit up to 512 MiB let the check pass twice in a row";
  EXPECT_TRUE(failed_after_mount) << "no limit ran out with the image mounted: the case that matters was not reached";
#endif
}

// The lowest address-space limit at which the loader hands the program
// over at all, to a page: below it the loader fails with exit code 127, or
// the kernel cannot even set up the process (SIGSEGV, or exec failing). What
// happens above it, an abort included, is the program's.
[[maybe_unused]] rlim_t lowest_the_loader_accepts() {
  constexpr rlim_t PAGE = 4096;
  const auto accepted = [](rlim_t limit) {
    const int code = run_banklift_limited({{RLIMIT_AS, limit}}, {"--version"}).code;
    return code != 127 && code != 125 && code != -SIGSEGV && code != -1000;
  };
  rlim_t refused = 16 * MIB;
  rlim_t enough = 512 * MIB;
  if (accepted(refused) || !accepted(enough)) return 0;
  while (enough - refused > PAGE) {
    const rlim_t middle = refused + (enough - refused) / PAGE / 2 * PAGE;
    (accepted(middle) ? enough : refused) = middle;
  }
  return enough;
}

// Just above the lowest limit the loader accepts, the program has almost
// nothing to spare: whatever allocated or threw before the guarded road had
// set its end (a table built before main, the argument vector) aborted there
// with "terminate called without an active exception". In page steps over
// that band, the version and a check that starts a tool each succeed or end
// with one ERROR line and exit code 2.
TEST_F(CheckUnderLimits, TheStartNeverAborts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here leaves";
#else
  banklift_test::make_media(small_installer(), dir / "media");
  const rlim_t lowest = lowest_the_loader_accepts();
  ASSERT_NE(lowest, 0u) << "no limit between 16 and 512 MiB splits refusal from start";
  constexpr int STEPS = 64;
  for (int step = 0; step < STEPS; ++step) {
    const rlim_t limit = lowest + static_cast<rlim_t>(step) * 4096;
    SCOPED_TRACE(std::to_string(limit / 1024) + " KiB");
    const ProgramRun version = run_banklift_limited({{RLIMIT_AS, limit}}, {"--version"});
    if (version.code == 0) {
      EXPECT_TRUE(version.out.starts_with("banklift ")) << version.out;
    } else {
      EXPECT_EQ(version.code, 2) << version.err;
      expect_one_error_line(version);
    }
    // What a check leaves at such limits is the memory sweep's to show.
    const fs::path temp = dir / ("tmp-start-" + std::to_string(step));
    fs::create_directories(temp);
    const ProgramRun check = run_banklift_limited(
        {{RLIMIT_AS, limit}}, {"check", (dir / "media").string(), "--log-root", (dir / "logs").string()}, dir.path(),
        environment_with({{"TMPDIR", temp.string()}}));
    if (check.code != 0) {
      EXPECT_EQ(check.code, 2) << check.err;
      expect_one_error_line(check);
    }
    if (HasFailure()) break;
  }
#endif
}

// Descriptors from the three standard streams and one more upwards.
TEST_F(CheckUnderLimits, EveryDescriptorLimitEndsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "built with the address sanitizer (and the undefined-behaviour one beside it), whose runtime "
                  "tests memory through a pipe of its own, which a child starved of descriptors cannot open: its "
                  "checks then fail inside the sanitizer";
#else
  banklift_test::make_media(small_installer(), dir / "media");
  int passes_in_a_row = 0;
  for (rlim_t descriptors = lowest_that_starts(RLIMIT_NOFILE, 3, 1); descriptors <= 64 && passes_in_a_row < 2;
       ++descriptors) {
    const Outcome outcome =
        check_limited(dir / "media", {RLIMIT_NOFILE, descriptors}, "n" + std::to_string(descriptors));
    passes_in_a_row = outcome.passed ? passes_in_a_row + 1 : 0;
    if (HasFailure()) break;
  }
  EXPECT_EQ(passes_in_a_row, 2);
#endif
}

// ---- standard error into a pipe nobody reads -------------------------------------------

// `banklift` with standard error into a pipe whose reader is gone, as when
// its output was piped to a program that went with its closed terminal, and
// standard output into `out`: its exit code, or minus the signal that ended
// it. Every line written to standard error fails.
int run_banklift_into_a_dead_pipe(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                  const fs::path& out) {
  std::vector<std::string> argv_text{program_path().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const banklift_test::ExecVector argv(std::move(argv_text));
  std::vector<std::string> env_text = env;
  const banklift_test::ExecVector envp(std::move(env_text));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1000;
  ::close(ends[0]);
  struct sigaction broken_pipe {};
  broken_pipe.sa_handler = SIG_DFL;
  sigemptyset(&broken_pipe.sa_mask);
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pipe's signal at its default action, whatever this process has.
    if (in < 0 || out_fd < 0 || ::dup2(in, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(ends[1], 2) < 0 ||
        ::sigaction(SIGPIPE, &broken_pipe, nullptr) != 0) {
      ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(125);
  }
  ::close(ends[1]);
  const std::optional<int> status = banklift_test::reap_child(child, std::chrono::seconds(120));
  if (!status) return -1000;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

// The progress lines and the ERROR line fail to get out; the run goes on
// regardless: a check that passes prints its report, one that fails still
// cleans up and ends with its code.
TEST(BankliftDeadStandardError, TheRunEndsAsItWouldHaveAndLeavesNothing) {
  if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
  TempDir dir;
  banklift_test::make_media(small_installer(), dir / "media");
  fs::create_directories(dir / "tmp");
  const auto env = environment_with({{"TMPDIR", (dir / "tmp").string()}});
  const std::vector<std::string> check = {"check", (dir / "media").string(), "--log-root", (dir / "logs").string()};

  EXPECT_EQ(run_banklift_into_a_dead_pipe(check, env, dir / "passed.json"), 0);
  EXPECT_EQ(nlohmann::json::parse(banklift_test::read_file(dir / "passed.json"))["integrity"], "passed");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));

  std::vector<std::string> unsaved = check;
  unsaved.insert(unsaved.end(), {"--output", (dir / "missing" / "report.json").string()});
  EXPECT_EQ(run_banklift_into_a_dead_pipe(unsaved, env, dir / "failed.json"), 2);
  EXPECT_EQ(banklift_test::read_file(dir / "failed.json"), "");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// ---- file size ----------------------------------------------------------------------

// A write past the file-size limit fails with EFBIG and takes the error road
// instead of killing the program: check, stage and verify-input each end with
// their clean-up.
TEST(BankliftFileSizeLimit, AWriteTooLargeIsAnErrorWithItsCleanUp) {
  if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
  TempDir dir;
  nlohmann::json description = small_installer();
  description["cabinets"]["groups"][2]["files"][0]["random"] = 400000;
  banklift_test::make_media(description, dir / "media");
  const Limit small{RLIMIT_FSIZE, 64 * 1024};
  const std::string too_large = "File too large";

  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "stage-to");
  const ProgramRun check = run_banklift_limited(
      {small}, {"check", "media", "--stage-to", "stage-to", "--log-root", "logs"}, dir.path(),
      environment_with({{"TMPDIR", (dir / "tmp").string()}}));
  EXPECT_EQ(check.code, 2) << check.err;
  expect_one_error_line(check);
  EXPECT_NE(check.err.find(too_large), std::string::npos) << check.err;
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_TRUE(fs::is_empty(dir / "stage-to"));

  const ProgramRun stage = run_banklift_limited({small}, {"stage", "media", "--output", "staged"}, dir.path());
  EXPECT_EQ(stage.code, 2) << stage.err;
  expect_one_error_line(stage);
  EXPECT_NE(stage.err.find(too_large), std::string::npos) << stage.err;
  // A failed stage keeps what it wrote, work folder included, and says why.
  const auto failure = nlohmann::ordered_json::parse(banklift_test::read_file(dir / "staged" / "failure.json"));
  EXPECT_EQ(failure["state"], "failed-do-not-install");
  EXPECT_EQ("ERROR: " + failure["error"].get<std::string>() + "\n", stage.err);
  EXPECT_TRUE(fs::is_directory(dir / "staged" / "work"));
  EXPECT_FALSE(fs::exists(dir / "staged" / "manifest.json"));

  const ProgramRun verify = run_banklift_limited({small}, {"verify-input", "media", "--output", "verified"}, dir.path());
  EXPECT_EQ(verify.code, 2) << verify.err;
  expect_one_error_line(verify);
  EXPECT_NE(verify.err.find(too_large), std::string::npos) << verify.err;
  EXPECT_TRUE(fs::exists(dir / "verified" / "failure.json"));
  EXPECT_FALSE(fs::exists(dir / "verified" / "work"));
}

// ---- sandbox-uninstall --------------------------------------------------------------

// With few descriptors the uninstall runs short where it first hashes (libcrypto
// cannot be mapped, or a file cannot be opened), with the lock held: every
// such end releases the lock and leaves the sandbox installed.
TEST(BankliftSandboxUnderLimits, EveryDescriptorLimitReleasesTheLock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "built with the address sanitizer (and the undefined-behaviour one beside it), whose runtime "
                  "tests memory through a pipe of its own, which a child starved of descriptors cannot open: its "
                  "checks then fail inside the sanitizer";
#else
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  const fs::path root = dir / "sandbox";
  auto built = liftcore::sandbox::sandbox_install_with(
      staged.manifest_path(), std::nullopt, root,
      [](std::chrono::year_month_day) -> liftcore::Result<std::string> { return std::string("PROCESSTOKEN0001"); },
      staged.catalog(), staged.artwork_table(), liftcore::sandbox::file_copier);
  ASSERT_TRUE(built) << built.error().text();

  bool library_failed = false;
  bool removed = false;
  for (rlim_t descriptors = lowest_that_starts(RLIMIT_NOFILE, 3, 1); descriptors <= 64 && !removed; ++descriptors) {
    SCOPED_TRACE(descriptors);
    const ProgramRun run =
        run_banklift_limited({{RLIMIT_NOFILE, descriptors}}, {"sandbox-uninstall", "--root", root.string()});
    EXPECT_FALSE(fs::exists(liftcore::sandbox::lock_path(root))) << "the lock stayed";
    if (run.code == 0) {
      removed = true;
      EXPECT_FALSE(fs::exists(root));
      break;
    }
    EXPECT_EQ(run.code, 2) << run.err;
    expect_one_error_line(run);
    library_failed = library_failed || run.err.starts_with("ERROR: libcrypto cannot be loaded (");
    EXPECT_TRUE(liftcore::sandbox::verify_owned(root)) << "a failed uninstall moved or changed the sandbox";
    if (HasFailure()) break;
  }
  EXPECT_TRUE(removed);
  EXPECT_TRUE(library_failed) << "no limit let libcrypto fail with the lock held";
#endif
}

// ---- check --stage-to: what a failed check put in the stage --------------------------

class CheckStageTo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
    banklift_test::make_media(installer_with_late_group(), installer());
    fs::create_directories(stage());
  }
  fs::path installer() const { return dir / "installer"; }
  fs::path stage() const { return dir / "stage"; }
  TempDir dir;
};

// The report cannot be saved: the check has passed and staged, and then
// fails; the stage is as it was, and what someone else put there stays.
TEST_F(CheckStageTo, AnOutputThatCannotBeWrittenTakesTheStagingBack) {
  const ProgramRun run = run_banklift({"check", installer().string(), "--stage-to", stage().string(), "--output",
                                       (dir / "missing" / "report.json").string(), "--log-root", (dir / "logs").string()});
  EXPECT_EQ(run.code, 2) << run.err;
  expect_one_error_line(run);
  EXPECT_TRUE(fs::is_empty(stage())) << "manifest.json and the bank stayed after a reported failure";
}

// Interrupted after its bank is staged (SIGHUP: the terminal closing): the
// stage is as it was.
TEST_F(CheckStageTo, AnInterruptTakesTheStagingBack) {
  const auto unshield = liftcore::util::which("unshield");
  ASSERT_TRUE(unshield);
  const fs::path marker = dir / "extractor-pid";
  const fs::path extractor = dir / "unshield";
  // The real extractor, except for the last group, where it blocks.
  write_file(extractor, "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = Zz ]; then\n    echo $$ > '" + marker.string() +
                            ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() +
                            "'\n    exec sleep 600\n  fi\ndone\nexec '" + unshield->string() + "' \"$@\"\n");
  fs::permissions(extractor, fs::perms::owner_all);
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    fs::remove(marker);
    fs::remove(stage() / "theirs.txt");
    const BackgroundRun run = start_banklift(
        {"check", installer().string(), "--stage-to", stage().string(), "--log-root", (dir / "logs").string()},
        environment_with({{"BANKLIFT_UNSHIELD", extractor.string()}}), dir.path());
    ASSERT_GT(run.pid, 0);
    const std::optional<pid_t> tool = wait_for_extractor(run, marker);
    ASSERT_TRUE(tool.has_value());
    ASSERT_EQ(names_in(stage()), std::vector<std::string>{ANN_ID}) << "the bank is staged before the last group";
    write_file(stage() / "theirs.txt", "put here by someone else meanwhile");
    const std::optional<ProgramRun> ended = stop_banklift(run, signal_number);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 2);
    EXPECT_EQ(ended->err.find("ERROR: " + liftcore::cancel::cancelled().text()), ended->err.rfind("ERROR: "));
    EXPECT_EQ(names_in(stage()), std::vector<std::string>{"theirs.txt"});
  }
}

// A stage on a volume too small for the voice file: the copy fails with
// ENOSPC part way, and the partial bank goes with the rest. The volume is a
// tmpfs in a private mount namespace, so the stage is listed from inside it.
TEST_F(CheckStageTo, AFullDiskTakesThePartialStagingBack) {
  nlohmann::json description = installer_with_late_group();
  description["cabinets"]["groups"][2]["files"][0]["random"] = 3000000;
  banklift_test::make_media(description, dir / "big");
  const auto unshare = liftcore::util::which("unshare");
  if (!unshare) GTEST_SKIP() << "unshare not found";
  const fs::path volume = dir / "volume";
  fs::create_directories(volume);
  liftcore::util::Command command;
  command.program = *unshare;
  command.args = {"-rm", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 99; mkdir \"$1/stage\" || exit 98; "
                  "\"$2\" check \"$3\" --stage-to \"$1/stage\" --log-root \"$4\" 2>\"$5\"; echo \"exit $?\"; "
                  "ls -A \"$1/stage\"",
                  "sh", volume.string(), program_path().string(), (dir / "big").string(), (dir / "logs").string(),
                  (dir / "stderr").string()};
  auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(120));
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  ASSERT_NE(finished, nullptr);
  const int code = liftcore::util::exit_code(finished->wait_status);
  if (code == 99 || code == 98) GTEST_SKIP() << "no private tmpfs here: " << finished->stderr_bytes;
  const std::string err = banklift_test::read_file(dir / "stderr");
  EXPECT_EQ(finished->stdout_bytes, "exit 2\n") << "the stage after the failed check, then its listing:\n"
                                                  << finished->stdout_bytes << err;
  EXPECT_NE(err.find("ERROR: No space left on device"), std::string::npos) << err;
}

}  // namespace
