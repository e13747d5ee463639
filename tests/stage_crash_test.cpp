// The kill and power-loss matrix of staging. Every mutating file-system call
// of a staging run (real `unshield` on generated Kagamine media) is a
// numbered fault point; for each point k a new output folder is staged and a
// forked child dies there (_exit, no clean-up, no failure marker), or the
// power fails there (what was not flushed is lost, support/power_loss.hpp).
// After each cut the output folder is one of two things, told apart by
// "manifest.json", which a run writes last as its one commit point:
//   - with it, a finished staged set: every reader accepts it, every file
//     its manifest lists has the listed size and SHA-256, and its whole tree
//     (hidden entries included) is exactly the reference run's: manifest,
//     install plan, logs, voices, licences, artwork; no work folder, no
//     failure marker, nothing else;
//   - without it, a folder that every reader refuses, writing nothing: the
//     date and registration plans and the sandbox install.
// A run past the last point, and a power loss after a run that reported
// success, leave the finished set.
//
// Which points run: support/fault_points.hpp (all, or a seeded sample).
#include <sys/stat.h>

#include <iostream>

#include <gtest/gtest.h>

#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/staging/artwork.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "liftcore/staging/stage.hpp"
#include "liftcli/commands.hpp"
#include "support/fault_points.hpp"
#include "support/kagamine_media.hpp"
#include "support/power_loss.hpp"
#include "support/tree_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = liftcore::stage;
namespace sysio = liftcore::sysio;
using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::TreeState;
using banklift_test::tree_difference;
using namespace banklift_test::kagamine;

bool have_tools() { return liftcore::util::which("unshield") && liftcore::util::which("7z"); }

liftcore::Result<std::string> fixed_token(std::chrono::year_month_day) { return std::string("STAGECRASHTOKEN1"); }

// Kagamine media with two banks, the verification that accepts them, and a
// catalog that also gives each a registration key, so that the sandbox
// accepts a finished staging of them.
struct Media {
  TempDir dir;
  fs::path installer = dir / "installer";
  std::vector<Bank> banks{bank("Rin", RIN_ID), bank("Len", LEN_ID)};
  std::string catalog_text = catalog_for(banks, "kagamine-act1");
  st::Verification verification;
  liftcore::catalog::Catalog keyed_catalog;

  Media() {
    banklift_test::make_media(medium(banks), installer);
    verification.catalog_text = catalog_text;
    verification.artwork = liftcore::artwork::default_artwork();
    for (auto& [profile, wanted] : verification.artwork) wanted.sha256 = sha256_hex(read_file(installer / "setup.bmp"));
    json keyed = json::parse(catalog_text);
    for (const Bank& b : banks) keyed["components"][b.id]["Key"] = "0123456789abcdef0123456789abcdef";
    auto loaded = liftcore::catalog::load_catalog_with(keyed.dump());
    if (!loaded) std::abort();
    keyed_catalog = *loaded;
  }

  bool stage(const fs::path& output) const {
    return st::extract_with(installer.string(), output.string(), false, std::nullopt, verification).has_value();
  }
};

// The output's tree, its own path and its creation time normalised.
TreeState output_tree(const fs::path& output) {
  const banklift_test::Normalise own = banklift_test::replacing_base(output);
  return banklift_test::tree_state(output, [&](std::string text) {
    text = own(std::move(text));
    constexpr std::string_view KEY = "\"created_at_utc\": \"";
    if (const auto at = text.find(KEY); at != std::string::npos) {
      const auto end = text.find('"', at + KEY.size());
      if (end != std::string::npos) text.replace(at + KEY.size(), end - at - KEY.size(), "<TIME>");
    }
    return text;
  });
}

// Every staged file the manifest lists, as it lists it.
void expect_files_match_manifest(const fs::path& output) {
  const json manifest = json::parse(read_file(output / "manifest.json"));
  std::size_t listed = 0;
  for (const json& bank : manifest["banks"]) {
    std::vector<json> files(bank["files"].begin(), bank["files"].end());
    files.insert(files.end(), bank["licenses"].begin(), bank["licenses"].end());
    files.push_back(bank["artwork"]);
    for (const json& file : files) {
      const std::string bytes = read_file(output / file["path"].get<std::string>());
      EXPECT_EQ(bytes.size(), file["size"].get<std::size_t>()) << file["path"];
      EXPECT_EQ(sha256_hex(bytes), file["sha256"].get<std::string>()) << file["path"];
      ++listed;
    }
  }
  EXPECT_EQ(listed, 2u * 6u);
}

struct Readers {
  std::vector<liftcore::Status> answers;
  bool wrote = false;  // anything appeared where a reader writes
};

// The three readers of a staging directory, each writing into `scratch`.
Readers read_by_every_reader(const Media& media, const fs::path& output, const fs::path& scratch) {
  Readers readers;
  const fs::path manifest = output / "manifest.json";
  for (const std::string_view kind : {"date-plan", "registration-plan"}) {
    testing::internal::CaptureStdout();
    readers.answers.push_back(
        liftcli::run_plan_with(kind, manifest, std::nullopt, std::nullopt, fixed_token, scratch / kind));
    (void)testing::internal::GetCapturedStdout();
  }
  auto sandbox = liftcore::sandbox::sandbox_install_with(manifest, std::nullopt, scratch / "sandbox", fixed_token,
                                                         media.keyed_catalog, media.verification.artwork,
                                                         liftcore::sandbox::file_copier);
  readers.answers.push_back(sandbox ? liftcore::Status() : liftcore::fail(sandbox.error()));
  readers.wrote = !fs::is_empty(scratch);
  return readers;
}

struct Reference {
  std::uint64_t points = 0;
  TreeState finished;
};

Reference reference(const Media& media) {
  Reference ref;
  const fs::path output = media.dir / "reference";
  sysio::set_fault_hook([](std::uint64_t, sysio::Op, std::string_view) { return 0; });
  const bool staged = media.stage(output);
  ref.points = sysio::fault_points_passed();
  sysio::set_fault_hook({});
  EXPECT_TRUE(staged);
  ref.finished = output_tree(output);
  EXPECT_TRUE(ref.finished.contains("manifest.json") && ref.finished.contains("install-plan.json"));
  expect_files_match_manifest(output);
  // Every reader takes the finished set.
  fs::create_directory(media.dir / "reference-readers");
  for (const liftcore::Status& answer : read_by_every_reader(media, output, media.dir / "reference-readers").answers) {
    EXPECT_TRUE(answer) << answer.error().text();
  }
  return ref;
}

// What a cut left in `output`: with a manifest, a finished set exactly as
// the reference's; without, a folder every reader refuses without writing.
// Gives whether it was finished.
bool expect_finished_or_refused(const Media& media, const Reference& ref, const fs::path& output,
                                const fs::path& scratch) {
  fs::create_directory(scratch);
  const Readers readers = read_by_every_reader(media, output, scratch);
  const bool finished = fs::exists(output / "manifest.json");
  if (finished) {
    for (const liftcore::Status& answer : readers.answers) EXPECT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(tree_difference(ref.finished, output_tree(output)), "");
    expect_files_match_manifest(output);
  } else {
    for (const liftcore::Status& answer : readers.answers) EXPECT_FALSE(answer);
    EXPECT_FALSE(readers.wrote);
  }
  return finished;
}

TEST(StageCrash, DyingAtEveryPointLeavesAFinishedSetOrARefusedFolder) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  const Media media;
  const Reference ref = reference(media);
  ASSERT_GT(ref.points, 10u);
  std::cout << "stage: " << ref.points << " fault points\n";
  std::uint64_t finished = 0;
  for (const std::uint64_t k : banklift_test::fault_points(ref.points + 1)) {
    SCOPED_TRACE("killed at point " + std::to_string(k));
    const fs::path output = media.dir / ("killed-" + std::to_string(k));
    const std::optional<int> code = banklift_test::run_dying_at(k, [&] { return media.stage(output); });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, k > ref.points ? 0 : banklift_test::CRASH_EXIT);
    const bool done = expect_finished_or_refused(media, ref, output, media.dir / ("readers-" + std::to_string(k)));
    if (k > ref.points) {
      EXPECT_TRUE(done);
    }
    finished += done ? 1 : 0;
    fs::remove_all(output);
    if (HasFatalFailure()) return;
  }
  std::cout << "finished sets: " << finished << "\n";
}

TEST(StageCrash, PowerLossAtEveryPointLeavesAFinishedSetOrARefusedFolder) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  const Media media;
  const Reference ref = reference(media);
  for (const std::uint64_t k : banklift_test::fault_points(ref.points + 1)) {
    SCOPED_TRACE("power lost at point " + std::to_string(k));
    // The model holds the case's own folder, not the media.
    const fs::path disk = media.dir / ("disk-" + std::to_string(k));
    fs::create_directory(disk);
    bool reported = false;
    {
      banklift_test::PowerLoss power(disk, k);
      reported = media.stage(disk / "out") && !power.cut();
      power.apply();
    }
    EXPECT_EQ(reported, k > ref.points);
    const bool done = expect_finished_or_refused(media, ref, disk / "out", media.dir / ("readers-" + std::to_string(k)));
    if (reported) {
      EXPECT_TRUE(done);
    }
    fs::remove_all(disk);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
