// The built `banklift` program as a child process, given what a hostile or
// careless hand gives it: FIFOs, folders and devices where files belong, a
// property list that expands beyond memory, too little memory, media that
// make the extractor allocate or print without end, output paths with
// trailing slashes, no home folder, and signals while a sandbox is
// installed or removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "liftcore/staging/sandbox_ownership.hpp"
#include "liftcore/staging/stage.hpp"
#include "support/banklift_cli.hpp"
#include "support/binary_plist.hpp"
#include "support/kagamine_media.hpp"
#include "support/media.hpp"
#include "support/staged_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace banklift_test::cli;
using banklift_test::TempDir;
using banklift_test::read_file;
using banklift_test::write_file;
using banklift_test::write_sparse;

// A command run to its end within `seconds`: a fault that makes the program
// wait forever fails the test then, not at ctest's limit.
ProgramRun run_within(const liftcore::util::Command& command, int seconds) {
  auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(seconds));
  if (!outcome) return ProgramRun{-1, "", outcome.error().text()};
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  if (finished == nullptr) return ProgramRun{-1, "", "timed out"};
  return ProgramRun{liftcore::util::exit_code(finished->wait_status), finished->stdout_bytes, finished->stderr_bytes};
}

ProgramRun banklift_within(const std::vector<std::string>& args, const fs::path& cwd, int seconds,
                           const std::optional<std::vector<std::string>>& env = std::nullopt) {
  liftcore::util::Command command;
  command.program = program_path();
  command.args = args;
  command.cwd = cwd;
  command.env = env;
  return run_within(command, seconds);
}

// `banklift` with its address space limited to `mebibytes` (unused where the
// address sanitizer makes a limit impossible).
[[maybe_unused]] ProgramRun banklift_limited(int mebibytes, const std::vector<std::string>& args, const fs::path& cwd) {
  return run_banklift_limited({{RLIMIT_AS, static_cast<rlim_t>(mebibytes) << 20}}, args, cwd);
}

// `banklift` as an account that has no entry in the password database, and
// without HOME.
ProgramRun banklift_homeless(const std::vector<std::string>& args, const fs::path& cwd) {
  liftcore::util::Command command;
  command.program = "/usr/bin/setpriv";
  command.args = {"--reuid=48213", "--regid=48213", "--clear-groups", program_path().string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = cwd;
  std::vector<std::string> env;
  for (const std::string& entry : environment_with({})) {
    if (!entry.starts_with("HOME=")) env.push_back(entry);
  }
  command.env = env;
  return run_within(command, 60);
}

std::string named(const fs::path& path) { return "'" + path.string() + "'"; }

// The names in a folder, sorted.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A registration holding dates for both staged banks, so that a plan needs
// no date helper.
void write_dated_destination(const fs::path& path) {
  write_file(path,
             "<?xml version=\"1.0\"?><plist><dict><key>Voice</key><dict><key>Components</key><dict>"
             "<key>BEMKBBT6KMZPYEB9</key><dict><key>Date</key><string>DESTTOKEN0000001</string></dict>"
             "<key>BLLN5G89CTYTPLCB</key><dict><key>Date</key><string>DESTTOKEN0000002</string></dict>"
             "</dict></dict></dict></plist>");
}

// ---- Inputs of the wrong kind ----------------------------------------------------

// A FIFO named like an image: refused by name at once, before 7z (or any
// tool) could wait on it, and before any output folder is made.
TEST(BankliftHostileInputs, AFifoNamedLikeAnImageIsRefusedBeforeAnyTool) {
  TempDir dir;
  const fs::path fifo = dir / "x.iso";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refusal = "ERROR: Expected a regular file: " + named(fifo) + " is a named pipe (FIFO)\n";
  const std::vector<std::vector<std::string>> commands = {
      {"inspect-input", fifo.string()},
      {"verify-input", fifo.string(), "--output", (dir / "verified").string()},
      {"stage", fifo.string(), "--output", (dir / "staged").string()},
      {"check", fifo.string(), "--log-root", (dir / "logs").string()},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    const ProgramRun run = banklift_within(args, dir.path(), 20);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refusal);
  }
  EXPECT_FALSE(fs::exists(dir / "verified"));
  EXPECT_FALSE(fs::exists(dir / "staged"));
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

// A folder, a FIFO or a device given as a property list or a manifest is
// named with what it is; a size beyond any number in a manifest is the
// reader's own sentence with its position.
TEST(BankliftHostileInputs, WrongKindsAndHugeNumbersAreNamed) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  const std::string manifest = staged.manifest_path().string();
  fs::create_directory(dir / "folder.plist");
  ASSERT_EQ(::mkfifo((dir / "fifo.plist").c_str(), 0600), 0);
  std::string huge = read_file(staged.manifest_path());
  const std::string size = "\"size\": " + std::to_string(staged.manifest()["banks"][0]["files"][0]["size"].get<int>());
  ASSERT_NE(huge.find(size), std::string::npos);
  huge.replace(huge.find(size), size.size(), "\"size\": 1e400");
  // Beside the staged files: a folder that no finished staging left is
  // refused before its manifest is read.
  write_file(staged.dir() / "huge.json", huge);
  const std::string folder = " is a folder\n";
  const std::vector<Case> cases = {
      {"destination a folder",
       {"date-plan", "--manifest", manifest, "--destination-plist", (dir / "folder.plist").string(), "--output", "o1"},
       2, NOTHING, exactly("ERROR: Expected a regular file: " + named(dir / "folder.plist") + folder)},
      {"source a FIFO",
       {"registration-plan", "--manifest", manifest, "--source-plist", (dir / "fifo.plist").string(), "--output", "o2"},
       2, NOTHING,
       exactly("ERROR: Expected a regular file: " + named(dir / "fifo.plist") + " is a named pipe (FIFO)\n")},
      {"template a device",
       {"sandbox-install", "--manifest", manifest, "--template-plist", "/dev/null", "--root", "sb"}, 2, NOTHING,
       exactly("ERROR: Expected a regular file: '/dev/null' is a character device\n")},
      {"manifest a folder", {"date-plan", "--manifest", dir.path().string(), "--output", "o3"}, 2, NOTHING,
       exactly("ERROR: Expected a regular file: " + named(dir.path()) + folder)},
      {"sandbox manifest a folder", {"sandbox-install", "--manifest", dir.path().string(), "--root", "sb"}, 2,
       NOTHING, exactly("ERROR: Expected a regular file: " + named(fs::canonical(dir.path())) + folder)},
      {"a size of 1e400", {"sandbox-install", "--manifest", (staged.dir() / "huge.json").string(), "--root", "sb"}, 2,
       NOTHING, containing("ERROR: number out of range at line ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProgramRun run = banklift_within(c.args, dir.path(), 20);
    EXPECT_EQ(run.code, c.code) << run.err;
    expect_text(run.out, c.out, "stdout");
    expect_text(run.err, c.err, "stderr");
    EXPECT_EQ(run.err.find("json.exception"), std::string::npos) << run.err;
  }
  for (const char* output : {"o1", "o2", "o3", "sb"}) EXPECT_FALSE(fs::exists(dir / output)) << output;
}

// ---- Memory ---------------------------------------------------------------------------

// A chain of arrays sharing references: four megabytes on disk, more values
// than any memory holds. Within a quarter of a gibibyte of address space the
// program refuses it with the reader's sentence; a property list larger
// than the space it has is an ERROR line too, never an abort.
TEST(BankliftHostileInputs, MemoryIsBoundedAndItsEndIsAnErrorLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than any limit here";
#else
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  const std::string chain = banklift_test::chained_arrays(20, 52000);
  ASSERT_GT(chain.size(), 4000000u);
  write_file(dir / "chain.plist", chain);
  // Within the size a property list may have, but more values than the
  // space below holds.
  const std::string head = "<plist><dict><key>a</key><array>";
  const std::string tail = "</array></dict></plist>";
  const std::size_t values = (liftcore::dates::MAX_REGISTRATION_BYTES - head.size() - tail.size()) / 7;
  std::string many;
  many.reserve(liftcore::dates::MAX_REGISTRATION_BYTES);
  many += head;
  for (std::size_t i = 0; i < values; ++i) many += "<true/>";
  many += tail;
  write_file(dir / "big.plist", many);
  const std::string manifest = staged.manifest_path().string();
  const ProgramRun refused =
      banklift_limited(256, {"date-plan", "--manifest", manifest, "--destination-plist", "chain.plist", "--output", "o1"},
                       dir.path());
  if (refused.code == 125) GTEST_SKIP() << "no address-space limit here";
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("ERROR: binary property list expands too much (offset ")) << refused.err;

  for (const char* kind : {"date-plan", "registration-plan"}) {
    SCOPED_TRACE(kind);
    const ProgramRun starved =
        banklift_limited(160, {kind, "--manifest", manifest, "--source-plist", "big.plist", "--output", "o2"},
                         dir.path());
    EXPECT_EQ(starved.code, 2);
    EXPECT_EQ(starved.out, "");
    EXPECT_EQ(starved.err, "ERROR: " + std::string(liftcore::abnormal_end::OUT_OF_MEMORY) + "\n");
  }
  EXPECT_FALSE(fs::exists(dir / "o1"));
  EXPECT_FALSE(fs::exists(dir / "o2"));
#endif
}

// `banklift` within `mebibytes` of address space. The address sanitizer
// reserves terabytes of shadow memory at start, so under it the run has no
// limit; everything else about the run is checked the same.
ProgramRun banklift_bounded(int mebibytes, const std::vector<std::string>& args, const fs::path& cwd) {
#if defined(__SANITIZE_ADDRESS__)
  (void)mebibytes;
  return banklift_within(args, cwd, 120);
#else
  return banklift_limited(mebibytes, args, cwd);
#endif
}

// A manifest, a property list, an install plan or a sandbox receipt larger
// than any real one (6 GiB, sparse) is refused by its size before it is
// read: one ERROR line, within a few dozen MiB of address space, and nothing
// made or moved. Files of exactly the bound are read and used.
TEST(BankliftHostileInputs, FilesBeyondTheirBoundAreRefusedUnread) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  const std::string manifest = staged.manifest_path().string();
  constexpr std::uintmax_t HUGE_SIZE = std::uintmax_t{6} << 30;
  write_sparse(dir / "huge.plist", HUGE_SIZE);
  fs::create_directory(dir / "huge-manifest");
  write_sparse(dir / "huge-manifest" / "manifest.json", HUGE_SIZE);
  // A finished staging's plan beside it, so that the manifest's own size is
  // what refuses it.
  banklift_test::write_file(dir / "huge-manifest" / "install-plan.json", "{}");
  banklift_test::StagedFolder unfinished(dir / "unfinished");
  write_sparse(unfinished.dir() / "install-plan.json", HUGE_SIZE);
  fs::create_directories(dir / "owned");
  write_sparse(dir / "owned" / "banklift-sandbox-receipt.json", HUGE_SIZE);
  const std::vector<std::string> before = entries_of(dir.path());

  const std::string huge_manifest = (dir / "huge-manifest" / "manifest.json").string();
  const std::string manifest_too_large = "ERROR: Manifest too large\n";
  const std::string plist_too_large = "ERROR: Property list too large\n";
  const std::vector<Case> cases = {
      {"plan manifest", {"date-plan", "--manifest", huge_manifest, "--output", "o1"}, 2, NOTHING,
       exactly(manifest_too_large)},
      {"sandbox manifest", {"sandbox-install", "--manifest", huge_manifest, "--root", "sb"}, 2, NOTHING,
       exactly(manifest_too_large)},
      {"destination", {"registration-plan", "--manifest", manifest, "--destination-plist", "huge.plist", "--output", "o2"},
       2, NOTHING, exactly(plist_too_large)},
      {"source", {"date-plan", "--manifest", manifest, "--source-plist", "huge.plist", "--output", "o3"}, 2, NOTHING,
       exactly(plist_too_large)},
      {"template", {"sandbox-install", "--manifest", manifest, "--template-plist", "huge.plist", "--root", "sb"}, 2,
       NOTHING, exactly(plist_too_large)},
      {"install plan",
       {"registration-plan", "--manifest", unfinished.manifest_path().string(), "--output", "o4"}, 2, NOTHING,
       exactly("ERROR: Staging did not finish; this folder must not be installed\n")},
      {"receipt", {"sandbox-uninstall", "--root", "owned"}, 2, NOTHING,
       exactly("ERROR: Sandbox ownership receipt too large\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProgramRun run = banklift_bounded(64, c.args, dir.path());
    EXPECT_EQ(run.code, c.code) << run.err;
    expect_text(run.out, c.out, "stdout");
    expect_text(run.err, c.err, "stderr");
  }
  EXPECT_EQ(entries_of(dir.path()), before);
  EXPECT_EQ(entries_of(dir / "owned"), std::vector<std::string>{"banklift-sandbox-receipt.json"});

  // At the bounds, padded with white space after the value: read and used.
  banklift_test::StagedFolder padded(dir / "padded");
  std::string text = read_file(padded.manifest_path());
  text.resize(liftcore::stage::MAX_MANIFEST_BYTES, ' ');
  write_file(padded.manifest_path(), text);
  write_dated_destination(dir / "destination.plist");
  text = read_file(dir / "destination.plist");
  text.resize(liftcore::dates::MAX_REGISTRATION_BYTES, '\n');
  write_file(dir / "destination.plist", text);
  const ProgramRun at_bounds =
      banklift_bounded(256, {"date-plan", "--manifest", padded.manifest_path().string(), "--destination-plist",
                             "destination.plist", "--output", "o5"},
                       dir.path());
  EXPECT_EQ(at_bounds.code, 0) << at_bounds.err;
  EXPECT_TRUE(fs::exists(dir / "o5" / "date-plan.json"));
  // One byte more: the manifest (read first), then the property list
  // beside the small manifest.
  write_file(padded.manifest_path(), read_file(padded.manifest_path()) + " ");
  write_file(dir / "destination.plist", read_file(dir / "destination.plist") + " ");
  for (const auto& [used, refusal] : {std::pair{padded.manifest_path(), manifest_too_large},
                                      std::pair{staged.manifest_path(), plist_too_large}}) {
    SCOPED_TRACE(refusal);
    const ProgramRun over = banklift_bounded(
        64, {"date-plan", "--manifest", used.string(), "--destination-plist", "destination.plist", "--output", "o6"},
        dir.path());
    EXPECT_EQ(over.code, 2);
    EXPECT_EQ(over.err, refusal);
  }
  EXPECT_FALSE(fs::exists(dir / "o6"));
}

// ---- Tools that read the media -------------------------------------------------------

// What a run in the background came to: its exit code (-1 when it did not
// end within five minutes), its outputs, and the most memory that it or any
// program it ran held.
struct MeasuredRun {
  int code = -1;
  std::string out;
  std::string err;
  std::uint64_t peak_bytes = 0;
};

MeasuredRun finish(const BackgroundRun& run) {
  rusage usage{};
  const std::optional<int> status = banklift_test::reap_child(run.pid, std::chrono::minutes(5), &usage);
  return MeasuredRun{status ? liftcore::util::exit_code(*status) : -1, read_file(run.out), read_file(run.err),
                     static_cast<std::uint64_t>(usage.ru_maxrss) * 1024};
}

// The three roads to the extractor, each ending at its first run: the check
// (its numbered step "list"), staging and the verification of an input
// (both through the cabinet preparation's "integrity-list.txt").
struct ExtractorRoad {
  std::string label;
  std::vector<std::string> args;
  fs::path output;  // the check's log root, or the output folder
};

std::vector<ExtractorRoad> extractor_roads(const fs::path& dir, const fs::path& installer) {
  return {{"check", {"check", installer.string(), "--log-root", (dir / "check-logs").string()}, dir / "check-logs"},
          {"stage", {"stage", installer.string(), "--output", (dir / "staged").string()}, dir / "staged"},
          {"verify-input", {"verify-input", installer.string(), "--output", (dir / "verified").string()},
           dir / "verified"}};
}

// Runs every road at once (each is a program of its own), as `env` and the
// limit say, and gives their runs in the same order.
std::vector<MeasuredRun> run_roads(const std::vector<ExtractorRoad>& roads, const std::vector<std::string>& env,
                                   const fs::path& dir, std::optional<int> mebibytes) {
  std::vector<BackgroundRun> started;
  for (const ExtractorRoad& road : roads) {
    const fs::path outputs = dir / ("outputs-" + road.label);
    fs::create_directories(outputs);
    started.push_back(start_banklift(road.args, env, outputs, mebibytes));
  }
  std::vector<MeasuredRun> runs;
  for (const BackgroundRun& run : started) runs.push_back(finish(run));
  return runs;
}

// The failed step's log, which the one ERROR line names, after checking
// that line and what the road left: nothing in the place of work folders
// (TMPDIR), no other log, and in an output folder the failure marker
// (staging keeps its work folder after a failure, the verification does not).
fs::path expect_failed_first_step(const ExtractorRoad& road, const MeasuredRun& run, const fs::path& tmp) {
  SCOPED_TRACE(road.label);
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(entries_of(tmp).empty());
  if (road.label == "check") {
    const std::vector<std::string> folders = entries_of(road.output);
    if (folders.size() != 1) {
      ADD_FAILURE() << "no one log folder of the check";
      return {};
    }
    const fs::path log = road.output / folders.front() / "001-list.txt";
    EXPECT_EQ(entries_of(log.parent_path()), std::vector<std::string>{"001-list.txt"});
    EXPECT_EQ(run.err, "\u2026 reading_package\nERROR: list: package check failed. Log: " + log.string() + "\n");
    return log;
  }
  const fs::path log = road.output / "logs" / "integrity-list.txt";
  EXPECT_EQ(entries_of(road.output / "logs"), std::vector<std::string>{"integrity-list.txt"});
  EXPECT_TRUE(fs::is_regular_file(road.output / "failure.json"));
  if (road.label == "verify-input") {
    EXPECT_EQ(entries_of(road.output), (std::vector<std::string>{"failure.json", "logs"}));
  }
  // The extractor's own exit code is its business.
  EXPECT_TRUE(run.err.starts_with("ERROR: Command failed (") && run.err.ends_with("); see " + log.string() + "\n") &&
              std::count(run.err.begin(), run.err.end(), '\n') == 1)
      << run.err;
  return log;
}

// A header whose file-group list leads back to itself: the extractor then
// allocates without end. On every road it is ended at its memory bound, the
// step fails with its own text naming its small log, and nothing is left of
// the work.
TEST(BankliftHostileMedia, AnExtractorAllocatingWithoutEndIsEndedAtItsBound) {
  const auto unshield = liftcore::util::which("unshield");
  if (!unshield) GTEST_SKIP() << "unshield missing";
  TempDir dir;
  banklift_test::make_media(
      {{"kind", "installer"},
       {"cabinets",
        {{"loop_groups", true},
         {"groups", nlohmann::json::array({{{"name", "Voice"}, {"files", {{{"path", "a.txt"}, {"text", "a"}}}}}})}}}},
      dir / "looping");
  // Should the bound fail, the extractor still stops at 3 GiB rather than
  // take the machine; a lower limit that banklift set stays as it is.
  const fs::path guard = dir / "tools" / "unshield";
  write_file(guard, "#!/bin/sh\nulimit -S -v 3145728 2>/dev/null\nexec '" + unshield->string() + "' \"$@\"\n");
  fs::permissions(guard, fs::perms::owner_all);
  fs::create_directory(dir / "tmp");
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env =
      environment_with({{"PATH", guard.parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                        {"BANKLIFT_UNSHIELD", guard.string()},
                        {"TMPDIR", (dir / "tmp").string()}});

  const std::vector<ExtractorRoad> roads = extractor_roads(dir.path(), dir / "looping");
  const std::vector<MeasuredRun> runs = run_roads(roads, env, dir.path(), std::nullopt);
  for (std::size_t i = 0; i < roads.size(); ++i) {
    SCOPED_TRACE(roads[i].label);
    const fs::path log = expect_failed_first_step(roads[i], runs[i], dir / "tmp");
    std::error_code ec;
    EXPECT_LT(fs::file_size(log, ec), 4096u) << ec.message();
    EXPECT_LE(runs[i].peak_bytes, liftcore::util::MEDIA_TOOL_MEMORY);
  }
}

// A header of 80,000 files in one folder with a 3,000-byte name (2.4 MB):
// the extractor's listing runs to 240 MB, past the bound of any listing. On
// every road the listing step fails with its own text and its log stops at
// the bound, within half a gibibyte of address space.
TEST(BankliftHostileMedia, AListingPastItsBoundFailsItsStep) {
  if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield missing";
  TempDir dir;
  banklift_test::make_media(
      {{"kind", "installer"},
       {"cabinets",
        {{"listing", false},
         {"groups", nlohmann::json::array({{{"name", "G"},
                                            {"files", {{{"path", std::string(3000, 'd') + "\\f"},
                                                        {"count", 80000},
                                                        {"text", ""}}}}}})}}}},
      dir / "bomb");
  fs::create_directory(dir / "tmp");
  const std::vector<std::string> env = environment_with({{"TMPDIR", (dir / "tmp").string()}});
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer needs more address space than any limit here.
  const std::optional<int> limit;
#else
  const std::optional<int> limit = 512;
#endif
  const std::vector<ExtractorRoad> roads = extractor_roads(dir.path(), dir / "bomb");
  const std::vector<MeasuredRun> runs = run_roads(roads, env, dir.path(), limit);
  for (std::size_t i = 0; i < roads.size(); ++i) {
    SCOPED_TRACE(roads[i].label);
    const fs::path log = expect_failed_first_step(roads[i], runs[i], dir / "tmp");
    std::error_code ec;
    EXPECT_EQ(fs::file_size(log, ec), liftcore::util::MEDIA_TOOL_OUTPUT) << ec.message();
  }
}

// ---- Reals that IEEE rules set apart ------------------------------------------------------

// NaN (unequal to itself by IEEE rules), the infinities and -0.0 are legal
// reals in a registration: the plans keep them, prove the undo and write
// them back as they were.
TEST(BankliftPlans, NaNInfinitiesAndNegativeZeroSurviveThePlans) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  const std::string reals =
      "<key>Zoom</key><real>nan</real><key>Far</key><real>+infinity</real><key>Near</key><real>-infinity</real>"
      "<key>Origin</key><real>-0.0</real>";
  write_file(dir / "destination.plist",
             "<?xml version=\"1.0\"?><plist><dict>" + reals +
                 "<key>Voice</key><dict><key>Components</key><dict>"
                 "<key>BEMKBBT6KMZPYEB9</key><dict><key>Date</key><string>DESTTOKEN0000001</string></dict>"
                 "<key>BLLN5G89CTYTPLCB</key><dict><key>Date</key><string>DESTTOKEN0000002</string></dict>"
                 "</dict></dict></dict></plist>");
  const std::string manifest = staged.manifest_path().string();
  for (const std::string kind : {"date-plan", "registration-plan"}) {
    SCOPED_TRACE(kind);
    const ProgramRun run =
        banklift_bounded(64, {kind, "--manifest", manifest, "--destination-plist", "destination.plist", "--output", kind},
                         dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(nlohmann::json::parse(run.out)["rollback_verified"], true);
    const std::string before = read_file(dir / kind / "before.plist");
    EXPECT_EQ(read_file(dir / kind / "rollback-check.plist"), before);
    const std::string preview = read_file(dir / kind / (kind == "date-plan" ? "date-preview.plist" : "registration-preview.plist"));
    for (const char* real : {"<real>nan</real>", "<real>+infinity</real>", "<real>-infinity</real>", "<real>-0</real>"}) {
      EXPECT_NE(before.find(real), std::string::npos) << real << "\n" << before;
      EXPECT_NE(preview.find(real), std::string::npos) << real;
    }
  }
}

// ---- Output folders -------------------------------------------------------------------

// "out/" names the folder "out": it is made once and used, not made as its
// own parent and then refused as existing.
TEST(BankliftOutputs, ATrailingSlashNamesTheFolderItself) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  write_dated_destination(dir / "destination.plist");
  for (const char* kind : {"date-plan", "registration-plan"}) {
    SCOPED_TRACE(kind);
    const std::string output = std::string(kind) + "-out//";
    const ProgramRun run = banklift_within({kind, "--manifest", staged.manifest_path().string(), "--destination-plist",
                                            "destination.plist", "--output", output},
                                           dir.path(), 60);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(run.out)["output"], (dir / (std::string(kind) + "-out")).string());
    EXPECT_TRUE(fs::exists(dir / (std::string(kind) + "-out") / (std::string(kind) + ".json")));
  }

  if (!liftcore::util::which("unshield") || !liftcore::util::which("7z")) GTEST_SKIP() << "unshield or 7z missing";
  using namespace banklift_test::kagamine;
  banklift_test::make_media(medium({bank("Rin", RIN_ID), bank("Len", LEN_ID)}), dir / "installer");
  // With the built-in, fail-closed digests staging runs to the catalog and is
  // refused there, into the folder that was named.
  const ProgramRun staged_run = banklift_within({"stage", "installer", "--output", "staged/"}, dir.path(), 120);
  EXPECT_EQ(staged_run.code, 2);
  EXPECT_TRUE(staged_run.err.starts_with("ERROR: Unverified voice payload")) << staged_run.err;
  EXPECT_TRUE(fs::exists(dir / "staged" / "failure.json"));
  const ProgramRun verified = banklift_within({"verify-input", "installer", "--output", "verified/"}, dir.path(), 120);
  EXPECT_EQ(verified.code, 0) << verified.err;
  EXPECT_TRUE(fs::exists(dir / "verified" / "integrity.json"));
}

// ---- No home folder --------------------------------------------------------------------

// Without HOME and without a home in the password database, what would go
// below the home folder is refused with one sentence, not put below "/".
TEST(BankliftHome, WithoutAHomeNothingGoesBelowTheRoot) {
  // Only root can become an account that the password database lacks.
  if (::geteuid() != 0) GTEST_SKIP() << "needs an account without a home, which only root can switch to";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  banklift_test::StagedFolder staged(dir.path());
  fs::permissions(staged.dir(), fs::perms::all, fs::perm_options::add);
  fs::permissions(staged.manifest_path(), fs::perms::all, fs::perm_options::add);
  write_dated_destination(dir / "destination.plist");
  banklift_test::make_media(small_installer(), dir / "installer");
  for (auto it = fs::recursive_directory_iterator(dir / "installer"); it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(), fs::perms::all, fs::perm_options::add);
  }
  const std::string no_home = "ERROR: No home folder: HOME is not set and the account has none\n";
  const std::vector<Case> cases = {
      {"the sandbox", {"sandbox-uninstall", "--root", "~/sb"}, 2, NOTHING, exactly(no_home)},
      {"a plan",
       {"date-plan", "--manifest", staged.manifest_path().string(), "--destination-plist", "destination.plist",
        "--output", "~/plan"},
       2, NOTHING, exactly(no_home)},
      {"staging", {"stage", "installer", "--output", "~/staged"}, 2, NOTHING, exactly(no_home)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProgramRun run = banklift_homeless(c.args, dir.path());
    EXPECT_EQ(run.code, c.code) << run.err;
    expect_text(run.out, c.out, "stdout");
    expect_text(run.err, c.err, "stderr");
  }
  if (liftcore::util::which("unshield")) {
    // The check's default log folder.
    const ProgramRun checked = banklift_homeless({"check", "installer"}, dir.path());
    EXPECT_EQ(checked.code, 2);
    EXPECT_EQ(checked.err, no_home);
  }
  EXPECT_FALSE(fs::exists("/.sb.banklift.lock"));
  EXPECT_FALSE(fs::exists("/plan"));
  EXPECT_FALSE(fs::exists("/staged"));
}

// "/" is never a sandbox root, so no lock is made or removed there.
TEST(BankliftHome, TheRootFolderIsNoSandbox) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  const std::string not_root =
      "ERROR: Sandbox root must be a named folder, never \"/\" or a path ending in \".\" or \"..\"\n";
  for (const std::string& root : std::vector<std::string>{"/", "//", (dir / "..").string()}) {
    SCOPED_TRACE(root);
    check({"uninstall", {"sandbox-uninstall", "--root", root}, 2, NOTHING, exactly(not_root)});
    check({"install", {"sandbox-install", "--manifest", staged.manifest_path().string(), "--root", root}, 2, NOTHING,
           exactly(not_root)});
  }
  EXPECT_FALSE(fs::exists("/.banklift.lock"));
}

// ---- Signals while a sandbox is installed or removed --------------------------------

// A staged folder whose first voice file is half a gibibyte of zeros (sparse
// on disk, long enough to hash that a signal lands in the middle), with the
// catalog that accepts it.
constexpr std::uintmax_t BIG_SIZE = std::uintmax_t{1} << 29;
struct BigStagedFolder {
  explicit BigStagedFolder(const fs::path& dir) : staged(dir) {
    auto& entry = staged.manifest()["banks"][0]["files"][0];
    big = staged.dir() / entry["path"].get<std::string>();
    fs::resize_file(big, 0);
    fs::resize_file(big, BIG_SIZE);
    entry["size"] = BIG_SIZE;
    entry["sha256"] = liftcore::util::digest(big).value();
    staged.write_manifest();
  }
  banklift_test::StagedFolder staged;
  fs::path big;
};

// Copies by size alone: every big file here is zeros, so the copy is exact
// without writing half a gibibyte. Like the real copier it tells the digest
// of what it wrote, which it reads back from the copy.
liftcore::Result<liftcore::types::FileFingerprint> sparse_copier(const fs::path& source,
                                                                 const fs::path& destination) {
  const auto size = fs::file_size(source);
  if (size < (1u << 20)) return liftcore::sandbox::file_copier(source, destination);
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return liftcore::fail(liftcore::Error::last_io());
  const int rc = ::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
  if (rc != 0) return liftcore::fail(liftcore::Error::last_io());
  auto digest = liftcore::util::digest(destination);
  if (!digest) return liftcore::fail(digest.error());
  return liftcore::types::FileFingerprint{size, std::move(*digest)};
}

liftcore::Result<std::string> fixed_token(std::chrono::year_month_day) { return std::string("PROCESSTOKEN0001"); }

// Whether the process has a file open whose path holds `part`.
bool holds_open(pid_t pid, std::string_view part) {
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.string().find(part) != std::string::npos) return true;
  }
  return false;
}

// Waits (a minute at most) until the child hashes a file whose path holds
// `part`, then sends the signal; false when it never did (a child still
// running then is killed and reaped).
bool signal_while_hashing(pid_t pid, std::string_view part, int signal_number) {
  switch (banklift_test::wait_on_child(pid, [&] { return holds_open(pid, part); }, std::chrono::minutes(1))) {
    case banklift_test::ChildWait::Ended:
      ADD_FAILURE() << "ended before it hashed " << part;
      return false;
    case banklift_test::ChildWait::TimedOut:
      return false;
    case banklift_test::ChildWait::Reached:
      break;
  }
  return ::kill(pid, signal_number) == 0;
}

// Interrupted while it hashes the sandbox, the uninstall stops: the sandbox
// stays where it was (moved back when the move had happened), unchanged, the
// lock is gone, and the run ends with its ERROR line.
TEST(BankliftSandboxInterrupted, UninstallStopsAndKeepsTheSandbox) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    TempDir dir;
    BigStagedFolder folder(dir.path());
    const fs::path root = dir / "sandbox";
    auto built = liftcore::sandbox::sandbox_install_with(folder.staged.manifest_path(), std::nullopt, root,
                                                         fixed_token, folder.staged.catalog(),
                                                         folder.staged.artwork_table(), sparse_copier);
    ASSERT_TRUE(built) << built.error().text();
    const std::vector<std::string> before = entries_of(dir.path());

    TempDir outputs;
    const BackgroundRun run = start_banklift({"sandbox-uninstall", "--root", root.string()}, environment_with({}),
                                             outputs.path());
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(signal_while_hashing(run.pid, folder.big.filename().string(), signal_number));
    const std::optional<ProgramRun> stopped = reap_stopped(run);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, 2);
    EXPECT_EQ(stopped->out, "");
    EXPECT_EQ(stopped->err, "ERROR: " + liftcore::cancel::cancelled().text() + "\n");
    EXPECT_EQ(entries_of(dir.path()), before);
    EXPECT_FALSE(fs::exists(liftcore::sandbox::lock_path(root)));
    auto owned = liftcore::sandbox::verify_owned(root);
    EXPECT_TRUE(owned) << owned.error().text();
  }
}

// Interrupted while it checks a copied file, the install stops: the build
// folder is removed, the lock released, the root never appears.
TEST(BankliftSandboxInterrupted, InstallStopsAndLeavesNothing) {
  TempDir dir;
  BigStagedFolder folder(dir.path());
  const fs::path root = dir / "sandbox";
  const fs::path answer = dir / "answer";
  const std::vector<std::string> before = entries_of(dir.path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // What the program's sandbox-install does, with a catalog that accepts
    // the staged banks.
    if (!liftcore::cancel::install_signal_handlers()) ::_exit(10);
    auto result = liftcore::sandbox::sandbox_install_with(folder.staged.manifest_path(), std::nullopt, root,
                                                          fixed_token, folder.staged.catalog(),
                                                          folder.staged.artwork_table(), sparse_copier);
    write_file(answer, result ? std::string("installed") : result.error().text());
    ::_exit(result ? 0 : 2);
  }
  ASSERT_TRUE(signal_while_hashing(child, ".sandbox.staging-", SIGTERM));
  const std::optional<int> ended = banklift_test::reap_child(child);
  ASSERT_TRUE(ended) << "the install did not end";
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_file(answer), liftcore::cancel::cancelled().text());
  fs::remove(answer);
  EXPECT_EQ(entries_of(dir.path()), before);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(liftcore::sandbox::lock_path(root)));
}

}  // namespace
