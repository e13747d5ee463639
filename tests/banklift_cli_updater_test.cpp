// The built `banklift` program given hostile Windows updaters, as an attacker
// would make them: a compound file whose directory makes libgsf recurse past
// its stack, a cabinet that made every candidate decode its folder again,
// folders and streams over the same bytes that made them decoded again, a
// ZIP of tens of thousands of entries, decompression bombs named like the
// MSI or its nested archive, and damaged compound files the library
// complains about. Each run has
// its address space and the size of the files it may write limited in the
// child, and must end within two minutes with exit code 2, an empty standard
// output, the progress lines and one ERROR line on standard error, and
// nothing written or left in the output's folder.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "liftcore/base/util_paths.hpp"
#include "liftcore/windows_updater/authorizer_package.hpp"
#include "support/banklift_cli.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::TempDir;
using banklift_test::write_file;
using nlohmann::json;

fs::path generate(const fs::path& dir, const std::string& kind, const std::string& name, const json& layout) {
  return banklift_test::updater_layer(kind, layout, dir / name);
}

// An MSI made by msitools holding one cabinet stream.
fs::path msi_with(const fs::path& dir, const std::string& name, const fs::path& cabinet) {
  const auto run = banklift_test::run_tool("msibuild", {(dir / name).string(), "-a", "Data1.cab", cabinet.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  return dir / name;
}

TEST(BankliftHostileUpdaters, EachEndsInOneErrorLineWithinItsBounds) {
  if (!liftcore::util::which("msibuild")) GTEST_SKIP() << "msitools missing";
  TempDir dir;
  const fs::path made = dir / "made";
  fs::create_directory(made);
  // Bytes that do not compress, so that the cabinet's stream is too long
  // for the mini stream, which the shaped compound files lack.
  const fs::path random = made / "random.bin";
  std::string bytes(100'000, '\0');
  std::uint32_t state = 1;
  for (char& c : bytes) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  write_file(random, bytes);
  const fs::path cabinet = generate(made, "cab", "small.cab", {{"files", {{{"name", "a.exe"}, {"path", random}}}}});
  const json cabinet_stream = {{"name", "Data1.cab"}, {"path", cabinet}};
  const fs::path chained = generate(made, "compound", "chained.msi", {{"entries", 40'000}});
  const fs::path candidates = msi_with(
      made, "candidates.msi",
      generate(made, "cab", "candidates.cab",
               {{"folders", {{{"type", 1}, {"empty_blocks", 65'535}}}},
                {"declared", {{{"count", 65'535}, {"size", liftcore::authorizer_package::AUTHORIZER_SIZE}}}}}));
  // One candidate of the program's size whose bytes end 256 MiB into a
  // folder of 32 KiB blocks of zeros, with as much again behind it: only the
  // window and the candidate's own bytes are held, and the folder is not
  // inflated past the candidate's end. A stream of 4 MiB beside the cabinet
  // makes the MSI long enough to be decoded that far (64 times its size);
  // without it, the MSI is refused once that bound is reached.
  const fs::path far_cabinet =
      generate(made, "cab", "far.cab",
               {{"folders", {{{"type", 1}, {"zero_blocks", 16'384}}}},
                {"declared", {{{"count", 1},
                               {"size", liftcore::authorizer_package::AUTHORIZER_SIZE},
                               {"offset", (256 << 20) - liftcore::authorizer_package::AUTHORIZER_SIZE}}}}});
  const fs::path far_candidate = msi_with(made, "far.msi", far_cabinet);
  write_file(made / "padding", std::string(4 << 20, '\0'));
  const auto padded_run = banklift_test::run_tool(
      "msibuild", {(made / "far-padded.msi").string(), "-a", "Data1.cab", far_cabinet.string(), "-a", "Padding",
                   (made / "padding").string()});
  ASSERT_EQ(padded_run.code, 0) << padded_run.err;
  // 1,000 folders over one folder's blocks of zeros, each with a candidate
  // the blocks cover (the blocks were decoded once per folder), and 1,000
  // streams on the sectors of one such cabinet (decoded once per stream).
  const json zero_folder = {{"type", 1}, {"zero_blocks", 150}};
  const json candidate_per_folder = {
      {{"count", 1000}, {"size", liftcore::authorizer_package::AUTHORIZER_SIZE}, {"folder_step", 1}}};
  const fs::path aliased = msi_with(made, "aliased.msi",
                                    generate(made, "cab", "aliased.cab",
                                             {{"folders", {zero_folder}},
                                              {"alias_folders", {{"count", 999}}},
                                              {"declared", candidate_per_folder}}));
  const fs::path one_folder = generate(
      made, "cab", "one-folder.cab",
      {{"folders", {zero_folder}},
       {"declared", {{{"count", 1}, {"size", liftcore::authorizer_package::AUTHORIZER_SIZE}}}}});
  const fs::path shared = generate(made, "compound", "shared.msi",
                                   {{"streams", {{{"name", "Data1.cab"}, {"path", one_folder}}}},
                                    {"share", {{"big", 999}}}});
  // 2 GiB of zeros behind a compound-file head, about 2 MB deflated.
  const json head_and_zeros = {{"hex", "d0cf11e0a1b11ae1"}, {"zeros", std::uint64_t{2} << 30}};
  json setup_bomb = {{"name", "Editor.msi"}, {"expand", head_and_zeros}, {"attr", 6}, {"marker", 1}};
  const json zeros = {{"name", "VOCALOID5 Editor.msi"}, {"zeros", 64 << 20}};
  json setup_zeros = zeros;
  setup_zeros.update({{"attr", 6}, {"marker", 1}});
  const auto damaged = [&](const char* damage) {
    return generate(made, "compound", std::string(damage) + ".msi",
                    {{"streams", {cabinet_stream}}, {"entries", 3}, {"damage", {{damage, true}}}});
  };

  const std::string verifying = "\u2026 verifying\n";
  const std::string extracting = verifying + "\u2026 extracting\n";
  const std::string unsupported = "ERROR: authorizer_package_unsupported\n";
  const std::string without = "ERROR: authorizer_package_without_authorizer\n";
  const struct {
    const char* what;
    fs::path package;
    std::string err;
  } cases[] = {
      {"40,000 directory entries chained as siblings", chained, extracting + unsupported},
      {"the same compound file deflated in a ZIP",
       generate(made, "zip", "chained.zip", {{"entries", {{{"name", "editor.msi"}, {"path", chained}}}}}),
       extracting + unsupported},
      // Each empty block is charged a window: the MSI's bound ends them.
      {"65,535 candidates in one folder of 65,535 empty blocks", candidates, extracting + unsupported},
      {"a candidate 256 MiB into a folder of 512 MiB of zeros", far_candidate, extracting + unsupported},
      {"the same beside 4 MiB of padding", made / "far-padded.msi", extracting + without},
      {"a ZIP of 65,535 empty entries",
       generate(made, "zip", "entries.zip", {{"entries", {{{"name", "e"}, {"repeat", 65'535}, {"text", ""}}}}}),
       verifying + unsupported},
      {"64 MiB of zeros deflated in a ZIP as the MSI", generate(made, "zip", "bomb.zip", {{"entries", {zeros}}}),
       verifying + unsupported},
      {"64 MiB of zeros as the MSI of a setup stream",
       generate(made, "setup", "bomb.exe", {{"entries", {setup_zeros}}}),
       verifying + unsupported},
      {"1,000 folders over the same blocks", aliased, extracting + unsupported},
      {"1,000 cabinet streams on the same sectors", shared, extracting + unsupported},
      {"2 GiB behind a compound-file head, deflated in a ZIP as the MSI",
       generate(made, "zip", "head-bomb.zip", {{"entries", {{{"name", "Editor.msi"}, {"expand", head_and_zeros}}}}}),
       verifying + unsupported},
      {"the same as the MSI of a setup stream", generate(made, "setup", "head-bomb.exe", {{"entries", {setup_bomb}}}),
       verifying + unsupported},
      {"2 GiB of zeros deflated in a ZIP as its nested archive",
       generate(made, "zip", "nested-bomb.zip",
                {{"entries", {{{"name", "Editor.zip"}, {"expand", {{"zeros", std::uint64_t{2} << 30}}}}}}}),
       verifying + unsupported},
      // Each of these made libgsf print its warnings or criticals first.
      {"a stream whose sector chain has no end mark", damaged("unterminated_stream"), extracting + without},
      {"a small stream without the mini stream it needs", damaged("small_stream"), extracting + unsupported},
      {"an allocation-table sector beyond the file", damaged("table_sector"), extracting + unsupported},
  };

  // The 5 MB compound file can be written, a bomb that the reader does not
  // refuse before it is written cannot: a write past the limit fails with
  // its own error. (The setup stream's bomb, which declares no size, is
  // refused once it passes 32 times its 2 MB; the limit comes first here.)
  std::vector<banklift_test::cli::Limit> limits{{RLIMIT_FSIZE, rlim_t{16} << 20}};
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves terabytes of address space for its shadow
  // memory, so no address-space limit can hold under it.
  limits.push_back({RLIMIT_AS, rlim_t{256} << 20});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / "out";
    fs::create_directory(out);
    const auto run = banklift_test::cli::run_banklift_limited(
        limits, {"extract-windows-authorizer", c.package.string(), "--output", "out/Authorizer.exe"}, dir.path());
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(fs::is_empty(out)) << "written or left behind in the output's folder";
    fs::remove_all(out);
  }
}

}  // namespace
