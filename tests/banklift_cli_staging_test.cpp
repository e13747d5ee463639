// The built `banklift` program as a child process, on staged folders:
// "stage", the two plan subcommands and the sandbox, with staging's end by a
// signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "support/banklift_cli.hpp"
#include "support/kagamine_media.hpp"
#include "support/media.hpp"
#include "support/staged_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace banklift_test::cli;
using banklift_test::TempDir;
using banklift_test::write_file;

// ---- stage -------------------------------------------------------------------------

TEST(BankliftStage, HelpAndUsageErrors) {
  const std::vector<Case> cases = {
      {"help", {"help", "stage"}, 0,
       containing("Extract supported ACT1/ACT2 ISO/directory to a new staging directory\n\nUsage: banklift stage "
                  "[OPTIONS] --output <OUTPUT> <SOURCE>"),
       NOTHING},
      {"help lists the flag", {"stage", "--help"}, 0, containing("--keep-work"), NOTHING},
      {"help lists the compare root", {"stage", "--help"}, 0,
       containing("--compare-root <COMPARE_ROOT>  Optional existing directory containing component-ID folders"),
       NOTHING},
      {"no --output", {"stage", "media.iso"}, 2, NOTHING,
       usage_error("the following required arguments were not provided:\n  --output <OUTPUT>")},
      {"--keep-work takes no value", {"stage", "a.iso", "--output", "o", "--keep-work", "b.iso"}, 2, NOTHING,
       usage_error("unexpected argument 'b.iso' found")},
  };
  for (const Case& c : cases) check(c);
}

TEST(BankliftStage, OutputRulesAndTheFailClosedCatalog) {
  if (!liftcore::util::which("unshield") || !liftcore::util::which("7z")) GTEST_SKIP() << "unshield or 7z missing";
  using namespace banklift_test::kagamine;
  TempDir dir;
  const fs::path installer = dir / "installer";
  banklift_test::make_media(medium({bank("Rin", RIN_ID), bank("Len", LEN_ID)}), installer);

  fs::create_directories(dir / "exists");
  const std::vector<Case> cases = {
      {"existing output", {"stage", installer.string(), "--output", (dir / "exists").string()}, 2, NOTHING,
       exactly("ERROR: Output must be a new directory (no overwrite/resume)\n")},
      {"output inside the installer", {"stage", installer.string(), "--output", (installer / "out").string()}, 2,
       NOTHING, exactly("ERROR: Output must not be inside source\n")},
      {"missing source", {"stage", (dir / "absent").string(), "--output", (dir / "o1").string()}, 2, NOTHING,
       exactly("ERROR: No such file or directory (os error 2)\n")},
  };
  for (const Case& c : cases) check(c);
  EXPECT_TRUE(fs::is_empty(dir / "exists"));
  EXPECT_FALSE(fs::exists(installer / "out"));
  EXPECT_FALSE(fs::exists(dir / "o1"));

  // With the built-in, fail-closed digests a medium goes through every step
  // and is then refused: nothing printed, the marker left in the relative output.
  const std::string refusal =
      "Unverified voice payload: possible trial/demo, alternate release or modified files; import blocked";
  ProgramRun run = run_banklift({"stage", installer.string(), "--output", "staged"}, dir.path());
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ERROR: " + refusal + "\n");
  EXPECT_EQ(banklift_test::read_file(dir / "staged" / "failure.json"),
            "{\n  \"state\": \"failed-do-not-install\",\n  \"error\": \"" + refusal + "\"\n}\n");
  EXPECT_TRUE(fs::exists(dir / "staged" / "voices" / RIN_ID / "rin.ddb"));
  EXPECT_FALSE(fs::exists(dir / "staged" / "manifest.json"));
}

// ---- Sandbox and plan subcommands ---------------------------------------------

TEST(BankliftSandbox, HelpListsTheFourSubcommands) {
  const std::vector<Case> cases = {
      {"date-plan explains its options", {"date-plan", "--help"}, 0,
       containing("Read-only original registration snapshot to inherit dates"),
       NOTHING},
      {"registration-plan lists them bare", {"help", "registration-plan"}, 0,
       containing("Usage: banklift registration-plan [OPTIONS] --manifest <MANIFEST> --output <OUTPUT>"), NOTHING},
      {"sandbox-install usage", {"sandbox-install", "--help"}, 0,
       containing("Usage: banklift sandbox-install [OPTIONS] --manifest <MANIFEST> --root <ROOT>"), NOTHING},
      {"sandbox-uninstall without root", {"sandbox-uninstall"}, 2, NOTHING,
       usage_error("the following required arguments were not provided:\n  --root <ROOT>")},
  };
  for (const Case& c : cases) check(c);
  // One line each, in table order after "inspect-vvd" (the column width
  // follows the longest name of the table).
  const std::string help = run_banklift({"help"}).out;
  std::size_t at = help.find("  inspect-vvd ");
  for (const auto& [name, about] : std::vector<std::pair<std::string, std::string>>{
           {"date-plan", "Generate date-only plist preview; never writes the source plist"},
           {"registration-plan", "Preview V2-to-V5 Date + Version metadata only"},
           {"sandbox-install", "Deploy voices and full plist only inside an isolated new directory"},
           {"sandbox-uninstall", "Remove only an unchanged tool-owned sandbox"}}) {
    const std::size_t line = help.find("\n  " + name + " ", at);
    ASSERT_NE(line, std::string::npos) << name << "\n" << help;
    const std::size_t end = help.find('\n', line + 1);
    EXPECT_TRUE(help.substr(line + 1, end - line - 1).ends_with(" " + about)) << name;
    at = line + 1;
  }
  ProgramRun bare = run_banklift({"help", "registration-plan"});
  EXPECT_EQ(bare.out.find("Read-only"), std::string::npos) << bare.out;
}

TEST(BankliftSandbox, InstallAndUninstallAsProcesses) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  const fs::path root = dir / "sandbox";
  // The built-in catalog accepts none of the fixture banks: refused before
  // anything is written.
  check({"built-in catalog", {"sandbox-install", "--manifest", staged.manifest_path().string(), "--root", root.string()},
         2, NOTHING,
         exactly("ERROR: Unverified voice payload: possible trial/demo, alternate release or modified files; import "
                 "blocked\n")});
  EXPECT_FALSE(fs::exists(root));
  write_file(staged.dir() / "failure.json", "{}");
  check({"staging failed", {"sandbox-install", "--manifest", staged.manifest_path().string(), "--root", root.string()},
         2, NOTHING, exactly("ERROR: Staging failed; this folder must not be installed\n")});
  fs::remove(staged.dir() / "failure.json");

  // A sandbox built through the seams, removed by the program.
  auto built = liftcore::sandbox::sandbox_install_with(
      staged.manifest_path(), std::nullopt, root,
      [](std::chrono::year_month_day) -> liftcore::Result<std::string> { return std::string("PROCESSTOKEN0001"); },
      staged.catalog(), staged.artwork_table(), liftcore::sandbox::file_copier);
  ASSERT_TRUE(built) << built.error().text();
  check({"installed again with the built-in catalog",
         {"sandbox-install", "--manifest", staged.manifest_path().string(), "--root", root.string()}, 2, NOTHING,
         containing("ERROR: Unverified voice payload")});
  ProgramRun removed = run_banklift({"sandbox-uninstall", "--root", "sandbox"}, dir.path());
  ASSERT_EQ(removed.code, 0) << removed.err;
  const auto report = nlohmann::ordered_json::parse(removed.out);
  EXPECT_EQ(report["state"], "isolated-uninstalled");
  EXPECT_EQ(report["root"], root.string());
  EXPECT_TRUE(fs::is_directory(report["recovery_archive"].get<std::string>()));
  EXPECT_FALSE(fs::exists(root));
  check({"uninstalled twice", {"sandbox-uninstall", "--root", root.string()}, 2, NOTHING,
         exactly("ERROR: Not an owned sandbox directory\n")});
}

// A folder whose staging failed holds "failure.json" and no manifest: every
// reader says so, instead of naming the missing manifest. The failure marker
// itself named as the manifest is refused for its form, as any manifest that
// no staging run wrote.
TEST(BankliftSandbox, AFailedStagingIsRefusedBeforeItsManifestIsRead) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  fs::remove(staged.manifest_path());
  write_file(staged.dir() / "failure.json", "{\"state\": \"failed-do-not-install\", \"error\": \"x\"}\n");
  const std::string manifest = staged.manifest_path().string();
  const std::string marker = (staged.dir() / "failure.json").string();
  const Text refused = exactly("ERROR: Staging failed; this folder must not be installed\n");
  const Text not_staged = exactly("ERROR: Expected a successfully staged manifest\n");
  for (const Case& c : std::vector<Case>{
           {"sandbox-install", {"sandbox-install", "--manifest", manifest, "--root", (dir / "sb").string()}, 2, NOTHING,
            refused},
           {"date-plan", {"date-plan", "--manifest", manifest, "--output", (dir / "o1").string()}, 2, NOTHING, refused},
           {"registration-plan", {"registration-plan", "--manifest", manifest, "--output", (dir / "o2").string()}, 2,
            NOTHING, refused},
           {"sandbox-install of the marker", {"sandbox-install", "--manifest", marker, "--root", (dir / "sb").string()},
            2, NOTHING, exactly("ERROR: Expected a supported staged V2 manifest\n")},
           {"date-plan of the marker", {"date-plan", "--manifest", marker, "--output", (dir / "o1").string()}, 2,
            NOTHING, not_staged},
           {"registration-plan of the marker",
            {"registration-plan", "--manifest", marker, "--output", (dir / "o2").string()}, 2, NOTHING, not_staged},
       }) {
    check(c);
  }
  for (const char* output : {"sb", "o1", "o2"}) EXPECT_FALSE(fs::exists(dir / output)) << output;
}

TEST(BankliftSandbox, PlansAsProcesses) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  // Both banks keep their dates: no helper needed.
  const std::string plist =
      "<?xml version=\"1.0\"?><plist><dict><key>Voice</key><dict><key>Components</key><dict>"
      "<key>BEMKBBT6KMZPYEB9</key><dict><key>Date</key><string>DESTTOKEN0000001</string></dict>"
      "<key>BLLN5G89CTYTPLCB</key><dict><key>Date</key><string>DESTTOKEN0000002</string></dict>"
      "</dict></dict></dict></plist>";
  write_file(dir / "destination.plist", plist);
  const std::string manifest = staged.manifest_path().string();
  for (const char* kind : {"date-plan", "registration-plan"}) {
    SCOPED_TRACE(kind);
    const std::string output = std::string(kind) + "-out";
    ProgramRun run = run_banklift({kind, "--manifest", manifest, "--destination-plist", (dir / "destination.plist").string(),
                                   "--output", output},
                                  dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto report = nlohmann::ordered_json::parse(run.out);
    EXPECT_EQ(report["output"], (dir / output).string());
    EXPECT_EQ(report["date_changes"], 0);
    EXPECT_EQ(report["version_changes"], std::string(kind) == "date-plan" ? 0 : 2);
    EXPECT_EQ(report["resolutions"][1]["action"], "preserve-destination");
    EXPECT_EQ(banklift_test::read_file(dir / "destination.plist"), plist);
    EXPECT_TRUE(fs::exists(dir / output / (std::string(kind) + ".json")));
    check({"same output again", {kind, "--manifest", manifest, "--destination-plist", (dir / "destination.plist").string(),
                                 "--output", (dir / output).string()},
           2, NOTHING, exactly("ERROR: Output must be a new directory\n")});
  }
  check({"new date without helper", {"date-plan", "--manifest", manifest, "--output", (dir / "none").string()}, 2,
         NOTHING, exactly("ERROR: New dates require --date-helper from the original 5.3.1 installer\n")});
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// A termination signal while staging runs the extractor: the extractor's
// group is stopped and staging ends as any failure does, with the failure
// marker beside the logs of the steps before. SIGHUP is what closing the
// terminal sends.
TEST(BankliftStageInterrupted, SignalEndsStagingAsAFailure) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    TempDir dir;
    banklift_test::make_media(small_installer(), dir / "media");
    // An unshield on the search path that records its id and blocks.
    const fs::path marker = dir / "extractor-pid";
    fs::create_directories(dir / "bin");
    write_blocking_extractor(dir / "bin" / "unshield", marker);
    const char* path = std::getenv("PATH");
    const BackgroundRun run = start_banklift(
        {"stage", (dir / "media").string(), "--output", (dir / "staged").string()},
        environment_with({{"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}}), dir.path());
    ASSERT_GT(run.pid, 0);

    const std::optional<pid_t> tool = wait_for_extractor(run, marker);
    ASSERT_TRUE(tool.has_value());
    const std::optional<ProgramRun> stopped = stop_banklift(run, signal_number);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, 2);
    EXPECT_EQ(stopped->out, "");
    const std::string cancelled = liftcore::cancel::cancelled().text();
    EXPECT_EQ(stopped->err, "ERROR: " + cancelled + "\n");
    EXPECT_EQ(banklift_test::read_file(dir / "staged" / "failure.json"),
              "{\n  \"state\": \"failed-do-not-install\",\n  \"error\": \"" + cancelled + "\"\n}\n");
    EXPECT_TRUE(fs::is_directory(dir / "staged" / "logs"));
    EXPECT_TRUE(fs::exists(dir / "staged" / "work" / "cabs" / "data1.cab"));
    EXPECT_FALSE(banklift_test::process_running(*tool)) << "the extractor outlived banklift";
  }
}

}  // namespace
