// The built `banklift` program as a child process, on installation media:
// "check", "inspect-input" and "verify-input", with their refusals and their
// ends by a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "support/exec_vector.hpp"
#include "support/banklift_cli.hpp"
#include "support/fuse.hpp"
#include "support/media.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace banklift_test::cli;
using banklift_test::TempDir;
using banklift_test::write_file;

// ---- check -----------------------------------------------------------------------

class BankliftCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
    banklift_test::make_media(small_installer(), installer());
    ASSERT_TRUE(fs::exists(installer() / "data1.hdr"));
  }
  fs::path installer() const { return dir / "installer"; }
  TempDir dir;
  TempDir logs;
};

const std::string PROGRESS = "\u2026 reading_package\n";

TEST_F(BankliftCheck, ReportIsPrintedAndProgressGoesToStandardError) {
  ProgramRun run = run_banklift({"check", installer().string(), "--log-root", logs.path().string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with(PROGRESS)) << run.err;
  EXPECT_NE(run.err.find("\u2026 checking_cab\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\u2026 identifying_voice\n"), std::string::npos) << run.err;
  ASSERT_TRUE(run.out.ends_with("}\n"));
  const auto report = nlohmann::ordered_json::parse(run.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"integrity", "banks", "installer_files", "cabinets", "tested_files", "logs",
                                            "source_status"}));
  EXPECT_EQ(report["integrity"], "passed");
  ASSERT_EQ(report["banks"].size(), 1u);
  EXPECT_EQ(report["banks"][0]["component_id"], ANN_ID);
  EXPECT_TRUE(report["logs"].get<std::string>().starts_with(logs.path().string())) << report["logs"];
  // Pretty form with two-space indentation.
  EXPECT_TRUE(run.out.starts_with("{\n  \"integrity\": \"passed\",\n")) << run.out.substr(0, 80);
}

TEST_F(BankliftCheck, OutputFileAndStagingHoldTheSameReport) {
  const fs::path stage = dir / "stage";
  fs::create_directory(stage);
  const fs::path output = dir / "report.json";
  write_file(output, "an older report");  // replaced, as a report file may be
  ProgramRun run = run_banklift({"check", installer().string(), "--stage-to", stage.string(), "--output",
                                 output.string(), "--log-root", logs.path().string()});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto printed = nlohmann::ordered_json::parse(run.out);
  const auto saved = nlohmann::ordered_json::parse(banklift_test::read_file(output));
  EXPECT_EQ(printed, saved);
  ASSERT_TRUE(printed.contains("manifest"));
  EXPECT_EQ(fs::path(printed["manifest"].get<std::string>()), stage / "manifest.json");
  EXPECT_TRUE(fs::exists(stage / "manifest.json"));
}

// What a check stages (its banks and a manifest of the check's form, with no
// "state") is no staging run's folder: the readers of a staging refuse its
// manifest for its form, with their own texts, and write nothing.
TEST_F(BankliftCheck, ItsStageIsRefusedForTheFormOfItsManifest) {
  const fs::path stage = dir / "stage";
  fs::create_directory(stage);
  ProgramRun run = run_banklift({"check", installer().string(), "--stage-to", stage.string(), "--log-root",
                                 logs.path().string()});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string manifest = (stage / "manifest.json").string();
  ASSERT_TRUE(fs::exists(manifest));
  const Text not_staged = exactly("ERROR: Expected a successfully staged manifest\n");
  const std::vector<Case> cases = {
      {"sandbox-install", {"sandbox-install", "--manifest", manifest, "--root", (dir / "sb").string()}, 2, NOTHING,
       exactly("ERROR: Expected a supported staged V2 manifest\n")},
      {"date-plan", {"date-plan", "--manifest", manifest, "--output", (dir / "o1").string()}, 2, NOTHING, not_staged},
      {"registration-plan", {"registration-plan", "--manifest", manifest, "--output", (dir / "o2").string()}, 2,
       NOTHING, not_staged},
  };
  for (const Case& c : cases) check(c);
  for (const char* output : {"sb", "o1", "o2"}) EXPECT_FALSE(fs::exists(dir / output)) << output;
}

TEST_F(BankliftCheck, Refusals) {
  const fs::path stage = dir / "full";
  fs::create_directory(stage);
  write_file(stage / "x", "x");
  const std::vector<Case> cases = {
      {"missing source", {"check"}, 2, NOTHING,
       usage_error("the following required arguments were not provided:\n  <SOURCE>")},
      {"--output twice", {"check", "a", "--output", "x", "--output", "y"}, 2, NOTHING,
       usage_error("the argument '--output <OUTPUT>' cannot be used multiple times")},
      {"--stage-to without value", {"check", "a", "--stage-to"}, 2, NOTHING,
       usage_error("a value is required for '--stage-to <STAGE_TO>' but none was supplied")},
      {"help lists the options", {"help", "check"}, 0,
       containing("--stage-to <STAGE_TO>  Empty directory to receive the staged voice files and manifest.json"),
       NOTHING},
      {"missing installer", {"check", (dir / "absent").string(), "--log-root", logs.path().string()}, 2, NOTHING,
       exactly("ERROR: No such file or directory (os error 2)\n")},
  };
  for (const Case& c : cases) check(c);

  // A failing check prints nothing and writes no --output file.
  const fs::path output = dir / "never.json";
  ProgramRun run = run_banklift({"check", installer().string(), "--stage-to", stage.string(), "--output",
                                 output.string(), "--log-root", logs.path().string()});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ERROR: Staging directory must be empty\n");
  EXPECT_FALSE(fs::exists(output));

  // An --output that cannot be written ends the run before anything is printed.
  run = run_banklift({"check", installer().string(), "--output", (dir / "no-folder" / "r.json").string(),
                      "--log-root", logs.path().string()});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  // After the progress of the check, the one error line.
  EXPECT_TRUE(run.err.ends_with("\nERROR: No such file or directory (os error 2)\n")) << run.err;
  EXPECT_EQ(run.err.find("ERROR: "), run.err.rfind("ERROR: ")) << run.err;
}

// ---- check interrupted ----------------------------------------------------------------

// A termination signal while the extractor runs: the extractor (a stand-in
// that blocks) is killed, an attached image detached, the work folder removed,
// and the program fails with its usual code. The signals are sent in turn,
// each once the run has taken the one before.
void expect_signal_stops_the_tool_and_cleans_up(bool iso, const std::vector<int>& signals) {
  TempDir dir;
  TempDir temp;  // the program's TMPDIR: holds its work folder
  nlohmann::json description = small_installer();
  if (iso) description["iso"] = "media.iso";
  banklift_test::make_media(description, dir / "media");
  const fs::path entry = iso ? dir / "media.iso" : dir / "media";
  ASSERT_TRUE(fs::exists(entry));

  const fs::path marker = dir / "extractor-pid";
  const fs::path extractor = dir / "unshield";
  write_blocking_extractor(extractor, marker);
  const BackgroundRun run = start_banklift(
      {"check", entry.string(), "--log-root", (dir / "logs").string()},
      environment_with({{"TMPDIR", temp.path().string()}, {"BANKLIFT_UNSHIELD", extractor.string()}}), dir.path());
  ASSERT_GT(run.pid, 0);

  const std::optional<pid_t> tool = wait_for_extractor(run, marker);
  ASSERT_TRUE(tool.has_value());
  // The work folder, and for the image its mount, exist while the tool runs.
  ASSERT_FALSE(fs::is_empty(temp.path()));
  const std::optional<ProgramRun> stopped = stop_banklift(run, signals);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->code, 2);
  EXPECT_EQ(stopped->out, "");
  EXPECT_NE(stopped->err.find("ERROR: "), std::string::npos) << stopped->err;
  EXPECT_FALSE(banklift_test::process_running(*tool)) << "the extractor outlived banklift";
  EXPECT_TRUE(fs::is_empty(temp.path()));
  EXPECT_EQ(banklift_test::read_file("/proc/self/mountinfo").find(temp.path().string()), std::string::npos);
  EXPECT_TRUE(banklift_test::wait_until([&] { return banklift_test::processes_naming(temp.path().string()).empty(); }))
      << "a mount's server outlived the run";
}

// SIGHUP is what closing the terminal sends; a closed terminal may send it
// twice, and the second is no second interrupt that ends the run at once.
TEST(BankliftCheckInterrupted, SignalStopsTheToolAndCleansUpInAnInstallerFolder) {
  for (const std::vector<int>& signals : {std::vector<int>{SIGINT}, std::vector<int>{SIGHUP}}) {
    SCOPED_TRACE(signals.front());
    expect_signal_stops_the_tool_and_cleans_up(false, signals);
  }
}

TEST(BankliftCheckInterrupted, SignalStopsTheToolAndCleansUpOfAnImage) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  for (const std::vector<int>& signals : {std::vector<int>{SIGTERM}, std::vector<int>{SIGHUP, SIGHUP}}) {
    SCOPED_TRACE(signals.front());
    expect_signal_stops_the_tool_and_cleans_up(true, signals);
  }
}

// A check run from a terminal that is then closed: `banklift` leads its own
// session with the terminal's far end as its controlling terminal and its
// three streams, and the test closes the near end, as a terminal window
// does. The kernel sends the hang-up, and every later write to the terminal
// fails, the ERROR line's too: the run still detaches the image, ends the
// extractor and removes its work folder, and ends with its exit code.
TEST(BankliftCheckInterrupted, ClosingItsTerminalCleansUp) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  char far_end[128];
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  ASSERT_EQ(::ptsname_r(terminal, far_end, sizeof far_end), 0);

  TempDir dir;
  TempDir temp;
  nlohmann::json description = small_installer();
  description["iso"] = "media.iso";
  banklift_test::make_media(description, dir / "media");
  const fs::path marker = dir / "extractor-pid";
  write_blocking_extractor(dir / "unshield", marker);
  std::vector<std::string> argv_text = {program_path().string(), "check", (dir / "media.iso").string(), "--log-root",
                                        (dir / "logs").string()};
  const banklift_test::ExecVector argv(std::move(argv_text));
  std::vector<std::string> env_text =
      environment_with({{"TMPDIR", temp.path().string()}, {"BANKLIFT_UNSHIELD", (dir / "unshield").string()}});
  const banklift_test::ExecVector envp(std::move(env_text));
  struct sigaction hangup {};
  hangup.sa_handler = SIG_DFL;
  sigemptyset(&hangup.sa_mask);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The session's first terminal opened becomes its controlling terminal.
    if (::setsid() < 0) ::_exit(126);
    const int tty = ::open(far_end, O_RDWR);
    if (tty < 0 || ::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0 ||
        ::sigaction(SIGHUP, &hangup, nullptr) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // What the run prints is read, so that the terminal never fills up.
  const auto drain = [&] {
    char block[4096];
    while (::read(terminal, block, sizeof block) > 0) {
    }
  };
  ASSERT_EQ(::fcntl(terminal, F_SETFL, O_NONBLOCK), 0);
  const banklift_test::ChildWait waited = banklift_test::wait_on_child(child, [&] {
    drain();
    return fs::exists(marker);
  });
  ASSERT_EQ(waited, banklift_test::ChildWait::Reached) << "the extractor did not start";
  const pid_t tool = static_cast<pid_t>(std::stol(banklift_test::read_file(marker)));
  ASSERT_FALSE(fs::is_empty(temp.path()));
  ::close(terminal);

  const std::optional<int> status = banklift_test::reap_child(child);
  ASSERT_TRUE(status) << "banklift did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_TRUE(banklift_test::wait_until_ended(tool)) << "the extractor outlived banklift";
  EXPECT_TRUE(fs::is_empty(temp.path()));
  EXPECT_FALSE(banklift_test::mounted_at_or_below(temp.path())) << "the image stayed mounted";
  EXPECT_TRUE(banklift_test::wait_until([&] { return banklift_test::processes_naming(temp.path().string()).empty(); }))
      << "a mount's server outlived the run";
}

// Started under nohup, a check is told to outlive its terminal: a SIGHUP
// while the extractor runs stops nothing, and the check passes.
TEST(BankliftCheckInterrupted, AHangUpUnderNohupStopsNothing) {
  const auto unshield = liftcore::util::which("unshield");
  if (!unshield) GTEST_SKIP() << "unshield is not installed";
  TempDir dir;
  TempDir temp;
  banklift_test::make_media(small_installer(), dir / "media");
  // The real extractor, once the gate is open.
  const fs::path marker = dir / "extractor-pid";
  const fs::path gate = dir / "gate";
  write_gated_extractor(dir / "unshield", marker, gate, *unshield);
  const BackgroundRun run = start_banklift(
      {"check", (dir / "media").string(), "--log-root", (dir / "logs").string()},
      environment_with({{"TMPDIR", temp.path().string()}, {"BANKLIFT_UNSHIELD", (dir / "unshield").string()}}),
      dir.path(), std::nullopt, Hangup::Ignored);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(wait_for_extractor(run, marker).has_value());
  ASSERT_EQ(::kill(run.pid, SIGHUP), 0);
  EXPECT_TRUE(banklift_test::wait_until_delivered(run.pid, SIGHUP));
  write_file(gate, "");
  const std::optional<ProgramRun> finished = reap_stopped(run);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->code, 0) << finished->err;
  EXPECT_EQ(nlohmann::json::parse(finished->out)["integrity"], "passed") << finished->out;
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// ---- what a check leaves, and the next one removes -------------------------------

std::string mount_table() { return banklift_test::read_file("/proc/self/mountinfo"); }

// The check work folders in a temporary folder.
std::vector<fs::path> work_folders(const fs::path& temp) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(temp)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("banklift-check-") && name != "banklift-check-Old123") found.push_back(entry.path());
  }
  return found;
}

// The log folder a passed check reports.
fs::path logs_of(const ProgramRun& run) { return nlohmann::json::parse(run.out)["logs"].get<std::string>(); }

// A check of an image killed outright keeps its work folder, its proof of
// use and the mounted image with its FUSE server. The next check removes
// them: found among its own temporary files (whatever it checks), or through
// the image listing when the dead check had another temporary folder; it
// then attaches the image itself rather than reading from the dead check's
// mount. A folder of that name without the proof stays.
TEST(BankliftCheckInterrupted, AKilledCheckIsSweptByTheNextCheck) {
  if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  TempDir dir;
  nlohmann::json description = small_installer();
  description["iso"] = "media.iso";
  banklift_test::make_media(description, dir / "media");
  const fs::path iso = dir / "media.iso";
  struct Row {
    std::string label;
    bool same_temp;
    fs::path next_source;
  };
  for (const Row& row : {Row{"next check: the same temporary folder, an installer folder", true, dir / "media"},
                         Row{"next check: another temporary folder, the same image", false, iso}}) {
    SCOPED_TRACE(row.label);
    TempDir first_temp;
    TempDir other_temp;
    const fs::path next_temp = row.same_temp ? first_temp.path() : other_temp.path();
    write_file(first_temp / "banklift-check-Old123" / "keep.txt", "made by an older version");

    const fs::path marker = dir / "extractor-pid";
    fs::remove(marker);
    write_blocking_extractor(dir / "unshield", marker);
    const BackgroundRun killed = start_banklift(
        {"check", iso.string(), "--log-root", (dir / "logs").string()},
        environment_with({{"TMPDIR", first_temp.path().string()}, {"BANKLIFT_UNSHIELD", (dir / "unshield").string()}}),
        dir.path());
    const std::optional<pid_t> tool = wait_for_extractor(killed, marker);
    ASSERT_TRUE(tool.has_value());
    ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
    ASSERT_TRUE(banklift_test::reap_child(killed.pid));
    ::kill(*tool, SIGKILL);

    const std::vector<fs::path> left = work_folders(first_temp.path());
    ASSERT_EQ(left.size(), 1u);
    const fs::path work = left.front();
    const fs::path proof = first_temp / ("." + work.filename().string() + ".lock");
    EXPECT_TRUE(fs::is_regular_file(proof));
    ASSERT_TRUE(liftcore::util::is_mount_point(work / "iso"));
    const std::vector<pid_t> servers = banklift_test::processes_naming((work / "iso").string());
    ASSERT_EQ(servers.size(), 2u) << "the image's FUSE server and its auto_unmount helper";

    const ProgramRun next =
        run_banklift({"check", row.next_source.string(), "--log-root", (dir / "logs").string()}, dir.path(),
                     environment_with({{"TMPDIR", next_temp.string()}}));
    ASSERT_EQ(next.code, 0) << next.err;
    if (row.next_source == iso) {
      EXPECT_TRUE(fs::is_regular_file(logs_of(next) / "001-mount.txt")) << "the dead check's mount was borrowed";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(proof)));
    EXPECT_EQ(mount_table().find(first_temp.path().string()), std::string::npos);
    for (const pid_t server : servers) {
      EXPECT_TRUE(banklift_test::wait_until_ended(server)) << "the FUSE server outlived its mount";
    }
    EXPECT_EQ(banklift_test::read_file(first_temp / "banklift-check-Old123" / "keep.txt"), "made by an older version");
    EXPECT_TRUE(work_folders(next_temp).empty());
  }
}

// A work folder whose run is over (its proof free) with a folder of the same
// file system bound inside it, where a dead check's image would be, or bound
// at the work folder itself: the next check's sweep leaves both where they
// are, with their proofs, and every byte they show; the check passes.
TEST_F(BankliftCheck, TheSweepNeverEntersAFolderBoundInAWorkFolder) {
  if (const auto why = banklift_test::no_bind_mount_identity()) GTEST_SKIP() << *why;
  if (const auto why = banklift_test::no_private_mounts()) GTEST_SKIP() << *why;
  struct Row {
    const char* label;
    const char* mount_at;  // below the work folder
  };
  for (const Row& row : {Row{"bound inside", "iso"}, Row{"bound at the work folder", ""}}) {
    SCOPED_TRACE(row.label);
    TempDir temp;
    const fs::path victim = dir / "victim";
    fs::remove_all(victim);
    write_file(victim / "a.txt", "victim a");
    write_file(victim / "sub" / "b.txt", "victim b");
    write_file(victim / "sub" / "deeper" / "c.txt", "victim c");
    const fs::path work = temp / "banklift-check-AAAAAA";
    fs::create_directories(work / row.mount_at);
    write_file(temp / ".banklift-check-AAAAAA.lock", "");
    const ProgramRun run = banklift_test::run_unshared(
        "mount --bind \"$1\" \"$2\" && TMPDIR=\"$3\" exec \"$4\" check \"$5\" --log-root \"$6\"",
        {victim.string(), (work / row.mount_at).string(), temp.path().string(), program_path().string(),
         installer().string(), logs.path().string()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(banklift_test::read_file(victim / "a.txt"), "victim a");
    EXPECT_EQ(banklift_test::read_file(victim / "sub" / "b.txt"), "victim b");
    EXPECT_EQ(banklift_test::read_file(victim / "sub" / "deeper" / "c.txt"), "victim c");
    EXPECT_TRUE(fs::is_directory(work / row.mount_at));
    EXPECT_TRUE(fs::is_regular_file(temp / ".banklift-check-AAAAAA.lock"));
  }
}

// Two checks of one image at once: the second attaches the image itself
// instead of borrowing the first one's mount, and neither takes the other's
// mount away, so both pass.
TEST(BankliftCheckConcurrent, TwoChecksOfOneImageAtOnceBothPass) {
  const std::optional<fs::path> unshield = liftcore::util::which("unshield");
  if (!unshield) GTEST_SKIP() << "unshield is not installed";
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  TempDir dir;
  TempDir temp;
  nlohmann::json description = small_installer();
  description["iso"] = "media.iso";
  banklift_test::make_media(description, dir / "media");
  const fs::path iso = dir / "media.iso";
  const std::vector<std::string> env = environment_with({{"TMPDIR", temp.path().string()}});

  const fs::path marker = dir / "extractor-pid";
  const fs::path gate = dir / "go-on";
  write_gated_extractor(dir / "unshield", marker, gate, *unshield);
  const BackgroundRun first = start_banklift(
      {"check", iso.string(), "--log-root", (dir / "logs").string()},
      environment_with({{"TMPDIR", temp.path().string()}, {"BANKLIFT_UNSHIELD", (dir / "unshield").string()}}),
      dir.path());
  ASSERT_TRUE(wait_for_extractor(first, marker).has_value());
  const std::vector<fs::path> held = work_folders(temp.path());
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(liftcore::util::is_mount_point(held.front() / "iso"));

  const ProgramRun second =
      run_banklift({"check", iso.string(), "--log-root", (dir / "logs").string()}, dir.path(), env);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(fs::is_regular_file(logs_of(second) / "001-mount.txt")) << "the first check's mount was borrowed";
  EXPECT_TRUE(liftcore::util::is_mount_point(held.front() / "iso")) << "the second check took the first one's mount";

  write_file(gate, "");
  const std::optional<int> status = banklift_test::reap_child(first.pid, std::chrono::minutes(5));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << banklift_test::read_file(first.err);
  EXPECT_EQ(nlohmann::json::parse(banklift_test::read_file(first.out))["integrity"], "passed");
  EXPECT_TRUE(fs::is_empty(temp.path()));
  EXPECT_EQ(mount_table().find(temp.path().string()), std::string::npos);
}

// ---- inspect-input ------------------------------------------------------------------

// A two-disc installer folder: Disk1 with data1.cab and data1.hdr, Disk2 with
// data2.cab, setup.exe above the discs and a copy in Disk1; also an ISO image.
class BankliftInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("xorriso")) GTEST_SKIP() << "xorriso is not installed";
    using nlohmann::json;
    const json cabinets = {
        {"volume_size", 30000},
        {"groups", json::array({{{"name", "Voice"}, {"files", json::array({{{"path", "a.bin"}, {"random", 40000}}})}}})}};
    banklift_test::make_media({{"kind", "installer"}, {"disks", true}, {"iso", "disc.iso"}, {"cabinets", cabinets}},
                              installer());
    ASSERT_TRUE(fs::exists(installer() / "Disk2" / "data2.cab"));
    fs::copy_file(installer() / "setup.exe", installer() / "Disk1" / "setup.exe");
  }
  fs::path root() const { return fs::canonical(dir.path()); }
  fs::path installer() const { return root() / "installer"; }
  fs::path iso() const { return root() / "disc.iso"; }
  TempDir dir;
};

std::string size_of(const fs::path& path) { return std::to_string(fs::file_size(path)); }

TEST_F(BankliftInputs, InspectInputReportsTheFolderItResolvesTo) {
  const fs::path cab1 = installer() / "Disk1" / "data1.cab";
  const fs::path hdr = installer() / "Disk1" / "data1.hdr";
  const fs::path cab2 = installer() / "Disk2" / "data2.cab";
  const std::string total =
      std::to_string(fs::file_size(cab1) + fs::file_size(hdr) + fs::file_size(cab2));
  auto folder_report = [&](const fs::path& entry) {
    return "{\n"
           "  \"entry\": \"" + entry.string() + "\",\n"
           "  \"container\": \"" + installer().string() + "\",\n"
           "  \"kind\": \"installshield-companion-files\",\n"
           "  \"cabinet_count\": 2,\n"
           "  \"total_cabinet_bytes\": " + total + ",\n"
           "  \"files\": [\n"
           "    {\n"
           "      \"path\": \"" + cab1.string() + "\",\n"
           "      \"size\": " + size_of(cab1) + "\n"
           "    },\n"
           "    {\n"
           "      \"path\": \"" + hdr.string() + "\",\n"
           "      \"size\": " + size_of(hdr) + "\n"
           "    },\n"
           "    {\n"
           "      \"path\": \"" + cab2.string() + "\",\n"
           "      \"size\": " + size_of(cab2) + "\n"
           "    }\n"
           "  ],\n"
           "  \"integrity\": \"structure-only; full cabinet testing is performed by stage/verify-input\",\n"
           "  \"system_modified\": false\n"
           "}\n";
  };
  fs::create_directory_symlink(installer(), root() / "link");
  const std::vector<Case> cases = {
      {"the folder", {"inspect-input", installer().string()}, 0, exactly(folder_report(installer())), NOTHING},
      // The folder above the disc, as the setup program's resolution decides.
      {"setup.exe in Disk1", {"inspect-input", (installer() / "Disk1" / "setup.exe").string()}, 0,
       exactly(folder_report(installer() / "Disk1" / "setup.exe")), NOTHING},
      {"through a link", {"inspect-input", "link"}, 0, exactly(folder_report(installer())), NOTHING},
      {"the image", {"inspect-input", "disc.iso"}, 0,
       exactly("{\n"
               "  \"entry\": \"" + iso().string() + "\",\n"
               "  \"container\": \"" + iso().string() + "\",\n"
               "  \"kind\": \"iso\",\n"
               "  \"integrity\": \"not-tested\",\n"
               "  \"system_modified\": false\n"
               "}\n"),
       NOTHING},
  };
  for (const Case& c : cases) check(c, root());

  // A leading "~" is the home folder; upper-case volume names still count.
  fs::rename(cab1, installer() / "Disk1" / "DATA1.CAB");
  ProgramRun run = run_banklift({"inspect-input", "~/installer"}, std::nullopt,
                                environment_with({{"HOME", root().string()}}));
  ASSERT_EQ(run.code, 0) << run.err;
  const auto report = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(report["entry"], installer().string());
  EXPECT_EQ(report["cabinet_count"], 2);
  EXPECT_EQ(report["files"][0]["path"], (installer() / "Disk1" / "DATA1.CAB").string());
}

TEST_F(BankliftInputs, InspectInputRefusals) {
  write_file(root() / "notes.txt", "text");
  write_file(root() / "fake" / "setup.exe", "not a program");
  fs::create_directories(root() / "half");
  write_file(root() / "half" / "data1.cab", "cabinet");
  fs::copy_file(installer() / "setup.exe", root() / "alone.exe");
  const std::vector<Case> cases = {
      {"missing path", {"inspect-input", "absent"}, 2, NOTHING,
       exactly("ERROR: No such file or directory (os error 2)\n")},
      {"another kind of file", {"inspect-input", "notes.txt"}, 2, NOTHING,
       exactly("ERROR: Supported input: setup.exe with companion files, ISO, or installer directory\n")},
      {"not a program", {"inspect-input", "fake/setup.exe"}, 2, NOTHING,
       exactly("ERROR: Not a Windows executable entry file\n")},
      {"a program without its volumes", {"inspect-input", "alone.exe"}, 2, NOTHING,
       exactly("ERROR: Missing companion data1.cab/data1.hdr, or unsupported self-contained EXE; keep the complete "
               "installer folder\n")},
      // Only the program beside data1.cab and data1.hdr, or in the disc above them, names an installer.
      {"setup.exe above the discs", {"inspect-input", "installer/setup.exe"}, 2, NOTHING,
       exactly("ERROR: Missing companion data1.cab/data1.hdr, or unsupported self-contained EXE; keep the complete "
               "installer folder\n")},
      {"a folder without its header", {"inspect-input", "half"}, 2, NOTHING,
       exactly("ERROR: Missing data1.cab/data1.hdr\n")},
      {"missing source", {"inspect-input"}, 2, NOTHING,
       usage_error("the following required arguments were not provided:\n  <SOURCE>")},
      {"help", {"help", "inspect-input"}, 0,
       containing("Resolve setup.exe and its companion volumes without executing it\n\n"
                  "Usage: banklift inspect-input <SOURCE>\n"),
       NOTHING},
  };
  for (const Case& c : cases) check(c, root());
}

// ---- verify-input -------------------------------------------------------------------

// The names of everything below a folder, relative to it, sorted.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::ranges::sort(names);
  return names;
}

std::string digest_of(const fs::path& path) {
  auto sha256 = liftcore::util::digest(path);
  EXPECT_TRUE(sha256.has_value());
  return sha256 ? *sha256 : "";
}

class BankliftVerifyInput : public BankliftInputs {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("unshield") || !liftcore::util::which("7z")) GTEST_SKIP() << "unshield or 7z missing";
    BankliftInputs::SetUp();
  }
  // The report of a passed test of this installer's volumes.
  std::string passed_report(const fs::path& entry) const {
    const fs::path disk1 = installer() / "Disk1";
    auto file = [](const std::string& name, const fs::path& volume) {
      return "    {\n"
             "      \"name\": \"" + name + "\",\n"
             "      \"sha256\": \"" + digest_of(volume) + "\"\n"
             "    }";
    };
    return "{\n"
           "  \"entry\": \"" + entry.string() + "\",\n"
           "  \"outer_cabinet_test\": \"passed\",\n"
           "  \"import_support\": \"not-evaluated\",\n"
           "  \"vendor_authenticity\": \"not-proven\",\n"
           "  \"files\": [\n" +
           file("data1.cab", disk1 / volume_names[0]) + ",\n" + file("data1.hdr", disk1 / volume_names[1]) + ",\n" +
           file("data2.cab", installer() / "Disk2" / "data2.cab") + "\n"
           "  ]\n"
           "}\n";
  }
  std::vector<std::string> volume_names = {"data1.cab", "data1.hdr"};
};

const std::vector<std::string> FOLDER_LOGS = {"logs/integrity-list.txt", "logs/integrity-test.txt"};

TEST_F(BankliftVerifyInput, PassedTestWritesTheReportItPrints) {
  // Volumes named in upper and mixed case are reported in lower case.
  fs::rename(installer() / "Disk1" / "data1.cab", installer() / "Disk1" / "DATA1.CAB");
  fs::rename(installer() / "Disk1" / "data1.hdr", installer() / "Disk1" / "Data1.Hdr");
  volume_names = {"DATA1.CAB", "Data1.Hdr"};
  const std::vector<std::string> folder_output = {"integrity.json", "logs", "logs/integrity-list.txt",
                                                  "logs/integrity-test.txt"};
  struct Row {
    const char* label;
    std::string source;
    fs::path entry;
    std::string output;
    std::vector<std::string> left;
  };
  const std::vector<Row> rows = {
      {"installer folder", "installer", installer(), "out/folder", folder_output},
      {"output with a trailing slash", "installer", installer(), "out/slash/", folder_output},
      // The entry is the program named, though its folder is what is tested.
      {"setup.exe in Disk1", "installer/Disk1/setup.exe", installer() / "Disk1" / "setup.exe", "out/setup",
       folder_output},
      // An image is a file: an output beside it is not inside any installer.
      {"ISO image, output in its folder", "disc.iso", iso(), "image-out",
       {"integrity.json", "logs", "logs/integrity-list.txt", "logs/integrity-test.txt", "logs/iso-extract.txt",
        "logs/iso-list.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string expected = passed_report(row.entry);
    check({row.label, {"verify-input", row.source, "--output", row.output}, 0, exactly(expected), NOTHING}, root());
    EXPECT_EQ(tree(root() / row.output), row.left);
    EXPECT_EQ(banklift_test::read_file(root() / row.output / "integrity.json"), expected);
  }
  // A second run into the same folder is refused and changes nothing.
  check({"same output again", {"verify-input", "installer", "--output", "out/folder"}, 2, NOTHING,
         exactly("ERROR: Output must be a new directory\n")},
        root());
  EXPECT_EQ(tree(root() / "out" / "folder"), folder_output);
}

TEST_F(BankliftVerifyInput, RefusalsBeforeAnythingIsCreated) {
  fs::create_directory(root() / "empty");
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  write_file(root() / "file", "x");
  write_file(root() / "notes.txt", "text");
  const std::vector<std::string> before = tree(root());
  const std::vector<Case> cases = {
      {"existing empty folder", {"verify-input", "installer", "--output", "empty"}, 2, NOTHING,
       exactly("ERROR: Output must be a new directory\n")},
      {"existing file", {"verify-input", "installer", "--output", "file"}, 2, NOTHING,
       exactly("ERROR: Output must be a new directory\n")},
      // Nothing exists through the link, but its name is taken: the one mkdir refuses it.
      {"dangling link", {"verify-input", "installer", "--output", "dangling"}, 2, NOTHING,
       exactly("ERROR: Output must be a new directory\n")},
      {"inside the installer", {"verify-input", "installer", "--output", "installer/Disk2/out"}, 2, NOTHING,
       exactly("ERROR: Output must not be inside installer\n")},
      {"inside the installer named by its program",
       {"verify-input", "installer/Disk1/setup.exe", "--output", "installer/out"}, 2, NOTHING,
       exactly("ERROR: Output must not be inside installer\n")},
      {"below a file", {"verify-input", "installer", "--output", "file/out"}, 2, NOTHING,
       exactly("ERROR: Not a directory (os error 20)\n")},
      {"unsupported source", {"verify-input", "notes.txt", "--output", "out"}, 2, NOTHING,
       exactly("ERROR: Supported input: setup.exe with companion files, ISO, or installer directory\n")},
      {"missing source", {"verify-input", "absent", "--output", "out"}, 2, NOTHING,
       exactly("ERROR: No such file or directory (os error 2)\n")},
      {"missing --output", {"verify-input", "installer"}, 2, NOTHING,
       usage_error("the following required arguments were not provided:\n  --output <OUTPUT>")},
      {"help", {"help", "verify-input"}, 0,
       containing("Test outer CAB payload completeness; does not grant voice import support\n\n"
                  "Usage: banklift verify-input --output <OUTPUT> <SOURCE>\n"),
       NOTHING},
  };
  for (const Case& c : cases) check(c, root());
  EXPECT_EQ(tree(root()), before);
}

// A failed verification: no report, the message in "failure.json" and on
// standard error, the logs of the runs made, and no "work".
void expect_failure(const fs::path& output, const std::string& message, const std::vector<std::string>& logs,
                    const ProgramRun& run) {
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ERROR: " + message + "\n");
  std::vector<std::string> left = {"failure.json", "logs"};
  left.insert(left.end(), logs.begin(), logs.end());
  EXPECT_EQ(tree(output), left);
  EXPECT_EQ(banklift_test::read_file(output / "failure.json"),
            "{\n  \"error\": " + nlohmann::json(message).dump() + "\n}\n");
}

TEST_F(BankliftVerifyInput, FailedVerificationLeavesItsLogsAndFailureFile) {
  using nlohmann::json;
  const json corrupt = {
      {"kind", "installer"},
      {"cabinets",
       {{"groups", json::array({{{"name", "Voice"},
                                 {"files", json::array({{{"path", "a.bin"}, {"random", 4000}, {"corrupt", "md5"}}})}}})}}}};
  banklift_test::make_media(corrupt, root() / "corrupt");
  fs::create_directories(root() / "ambiguous" / "Disk1");
  fs::create_directories(root() / "ambiguous" / "Disk2");
  for (const char* name : {"data1.cab", "data1.hdr"}) {
    fs::copy_file(installer() / "Disk1" / name, root() / "ambiguous" / "Disk1" / name);
  }
  // The same second volume on two discs.
  fs::copy_file(installer() / "Disk2" / "data2.cab", root() / "ambiguous" / "Disk1" / "data2.cab");
  fs::copy_file(installer() / "Disk2" / "data2.cab", root() / "ambiguous" / "Disk2" / "Data2.cab");

  {
    SCOPED_TRACE("the extractor's test fails");
    const fs::path output = root() / "corrupt-out";
    ProgramRun run = run_banklift({"verify-input", "corrupt", "--output", output.string()}, root());
    // unshield's own exit code is its business; the log is ours.
    const std::string prefix = "Command failed (";
    const std::string suffix = "); see " + (output / "logs" / "integrity-test.txt").string();
    ASSERT_TRUE(run.err.starts_with("ERROR: " + prefix) && run.err.ends_with(suffix + "\n")) << run.err;
    expect_failure(output, run.err.substr(7, run.err.size() - 8), FOLDER_LOGS, run);
    EXPECT_NE(banklift_test::read_file(output / "logs" / "integrity-test.txt").find("$ ['"), std::string::npos);
  }
  {
    SCOPED_TRACE("duplicate volume names across discs");
    const fs::path output = root() / "ambiguous-out";
    expect_failure(output, "Duplicate cabinet basenames across discs", {},
                   run_banklift({"verify-input", "ambiguous", "--output", output.string()}, root()));
  }
  {
    // Resolved with "~" expanded, but the argument itself names no path.
    SCOPED_TRACE("a literal tilde");
    const fs::path output = root() / "tilde-out";
    expect_failure(output, "No such file or directory (os error 2)", FOLDER_LOGS,
                   run_banklift({"verify-input", "~/installer", "--output", output.string()}, root(),
                                environment_with({{"HOME", root().string()}})));
  }
}

// A termination signal while the extractor runs (a stand-in on the search
// path that blocks): its process group is stopped and the run ends as a
// failed verification does.
TEST_F(BankliftVerifyInput, SignalEndsTheRunAsAFailure) {
  const fs::path tools = root() / "tools";
  const fs::path marker = root() / "extractor-pid";
  fs::create_directory(tools);
  write_blocking_extractor(tools / "unshield", marker);
  const char* path = std::getenv("PATH");
  const auto env = environment_with({{"PATH", tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  struct Row {
    const char* label;
    std::string source;
    int signal_number;
    std::vector<std::string> logs;
  };
  const std::vector<Row> rows = {
      // The logs of the runs that finished; the stopped run itself leaves none.
      {"installer folder, SIGTERM", "installer", SIGTERM, {}},
      {"ISO image, SIGINT", "disc.iso", SIGINT, {"logs/iso-extract.txt", "logs/iso-list.txt"}},
      {"installer folder, SIGHUP", "installer", SIGHUP, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(marker);
    const fs::path output = root() / ("interrupted-" + std::to_string(row.signal_number));
    TempDir outputs;
    const BackgroundRun run =
        start_banklift({"verify-input", (root() / row.source).string(), "--output", output.string()}, env,
                       outputs.path());
    ASSERT_GT(run.pid, 0);
    const std::optional<pid_t> tool = wait_for_extractor(run, marker);
    ASSERT_TRUE(tool.has_value());
    ASSERT_TRUE(fs::exists(output / "work" / "cabs" / "data1.cab"));
    const std::optional<ProgramRun> stopped = stop_banklift(run, row.signal_number);
    ASSERT_TRUE(stopped.has_value());
    expect_failure(output, "Interrupted: the run was stopped before it finished", row.logs, *stopped);
    EXPECT_FALSE(banklift_test::process_running(*tool)) << "the extractor outlived banklift";
  }
}

// A check whose temporary folder lies on a small volume of its own: a tmpfs of
// `mebibytes` mounted in a private mount namespace, TMPDIR pointing to it.
ProgramRun check_on_small_volume(const fs::path& installer, const fs::path& logs, const fs::path& mount_point,
                                 int mebibytes) {
  fs::create_directories(mount_point);
  return banklift_test::run_unshared(
      "mount -t tmpfs -o size=\"$1\"m tmpfs \"$2\" && TMPDIR=\"$2\" exec \"$3\" check \"$4\" --log-root \"$5\"",
      {std::to_string(mebibytes), mount_point.string(), program_path().string(), installer.string(), logs.string()});
}

TEST_F(BankliftCheck, CabinetsAreCopiedOnlyWhereThereIsRoomForThem) {
  // Only a machine that cannot make the volume skips; a run that hangs or
  // fails is the program's fault.
  if (const auto why = banklift_test::no_private_mounts()) GTEST_SKIP() << *why;
  // 640 MiB: the installer and the 512 MiB margin fit; a sparse gibibyte
  // volume does not, and must be refused before the copy fills the volume.
  ProgramRun fits = check_on_small_volume(installer(), logs.path(), dir / "tmp1", 640);
  ASSERT_EQ(fits.code, 0) << fits.err;

  {
    std::ofstream volume(installer() / "data2.cab", std::ios::binary);
    volume.seekp((std::streamoff{1} << 30) - 1);
    volume.put('\0');
  }
  ProgramRun refused = check_on_small_volume(installer(), logs.path(), dir / "tmp2", 640);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("ERROR: Not enough temporary space or package exceeds 8 GiB limit"), std::string::npos)
      << refused.err;
}

}  // namespace
