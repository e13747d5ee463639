// Benchmark of the Windows updater reader on the shapes of input whose work
// once grew faster than the input, or far beyond it, each measured at a base
// size and at twice and four times it in the same run; the rows give each
// time and its ratio to the base size's, which is 2 and 4 when the time
// grows linearly:
//
// - an MSI whose cabinet holds N files of the Authorizer's size in one
//   folder of N blocks that decode to nothing (each candidate once decoded
//   the whole folder again: N squared blocks);
// - a ZIP of N empty entries searched for the MSI (once read a byte per
//   system call);
// - an MSI whose cabinet has N folders over one folder's 150 blocks of
//   zeros, each with a candidate they cover (each folder once decoded them
//   again), and a compound file of N cabinet streams on the sectors of one
//   such cabinet (each stream once decoded it again): now refused;
// - N/2 MiB of zeros (2 GiB at four times the default) behind a
//   compound-file head, a thousandth of it deflated: in a ZIP as the MSI
//   (once written out whole, now refused by its declared size), as the MSI
//   of a setup stream (now refused once 32 times the executable's size is
//   written), and as a ZIP nested in a ZIP (once copied out whole, now
//   refused by its declared size);
// - a folder of 8 N blocks of zeros with a candidate past its end: what
//   decoding costs, the budget of MAX_DECODED_BYTES included.
//
// Each size is timed in this process (the reading only, not the fixture's
// making), the best of several rounds.
//
//   updater_bench [N of the MSI, default 16383] [N of the ZIP, default 1024]
//                 [N of the rest, default 1000]
//
// The ZIP's largest size stays within the reader's bound of 4,096 entries,
// as do the 4 N streams of the compound file; the folder's blocks stop at
// 65,535, the most a folder has, which decode to 2 GiB less one block.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_media.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/windows_updater/authorizer_package.hpp"

namespace {

namespace ap = liftcore::authorizer_package;
namespace fs = std::filesystem;
using bench::die;
using nlohmann::json;

// One layer made by tests/fixtures/updater_fixtures.py.
fs::path generate(const fs::path& dir, const std::string& kind, const std::string& name, const json& layout) {
  const fs::path layout_file = dir / (name + ".json");
  {
    std::FILE* out = std::fopen(layout_file.c_str(), "w");
    if (out == nullptr) die("cannot write " + layout_file.string());
    const std::string text = layout.dump();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  bench::run_or_die({BANKLIFT_PYTHON, BANKLIFT_FIXTURE_DIR "/updater_fixtures.py", kind, layout_file.string(),
                     (dir / name).string()});
  return dir / name;
}

// The best of several runs: at least `rounds`, and more until a second has
// passed, so that runs of a few milliseconds on a busy machine still show
// the reader's own time rather than a moment of someone else's.
double best_of_runs(const std::function<void()>& run, int rounds = 5) {
  double best = 1e300;
  double spent = 0;
  for (int round = 0; round < rounds || (spent < 1.0 && round < 1'000); ++round) {
    const auto start = bench::Clock::now();
    run();
    const double seconds = bench::seconds_since(start);
    best = std::min(best, seconds);
    spent += seconds;
  }
  return best;
}

void print_rows(const std::string& label, const std::vector<std::pair<unsigned, double>>& times) {
  for (const auto& [n, seconds] : times) {
    std::printf("%-58s N %6u  ours %9.2f ms  ratio to N=%u %6.2f (linear: %u)\n", label.c_str(), n, seconds * 1e3,
                times.front().first, seconds / times.front().second, n / times.front().first);
  }
}

// Times the whole extraction of each package, which must end in `code`.
void time_packages(const std::string& label, const std::vector<std::pair<unsigned, fs::path>>& packages,
                   const fs::path& work, std::string_view code, int rounds = 5) {
  std::vector<std::pair<unsigned, double>> times;
  for (const auto& [n, package] : packages) {
    times.emplace_back(n, best_of_runs(
                              [&] {
                                auto result = ap::extract_authorizer_with(
                                    package, work, nullptr, ap::ExpectedProgram{ap::AUTHORIZER_SIZE, std::string(64, '0')});
                                if (result || result.error().text() != code) {
                                  die(label + ": came out otherwise than planned: " +
                                      (result ? std::string("a program") : result.error().text()));
                                }
                              },
                              rounds));
    std::printf("%-58s N %6u  input %9.1f KiB\n", label.c_str(), n, static_cast<double>(fs::file_size(package)) / 1024);
  }
  print_rows(label, times);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned msi_base = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 16'383;
  const unsigned zip_base = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1'024;
  const unsigned base = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1'000;
  if (msi_base < 1 || 4 * msi_base > 65'535) die("the MSI's N must lie between 1 and 16383");
  if (zip_base < 1 || 4 * zip_base > ap::ZipArchive::MAX_ENTRIES) die("the ZIP's N must lie between 1 and 1024");
  if (base < 1 || 4 * base + 1 > ap::ZipArchive::MAX_ENTRIES) die("the last N must lie between 1 and 1023");
  auto work = liftcore::util::mkdtemp("banklift-updater-bench-", fs::temp_directory_path());
  if (!work) die(work.error().text());

  const ap::ExpectedProgram expected{ap::AUTHORIZER_SIZE, std::string(64, '0')};
  std::vector<std::pair<unsigned, double>> msi_times;
  for (const unsigned n : {msi_base, 2 * msi_base, 4 * msi_base}) {
    const std::string name = "candidates" + std::to_string(n);
    const fs::path cabinet = generate(*work, "cab", name + ".cab",
                                      {{"folders", {{{"type", 1}, {"empty_blocks", n}}}},
                                       {"declared", {{{"count", n}, {"size", ap::AUTHORIZER_SIZE}}}}});
    const fs::path database = *work / (name + ".msi");
    bench::run_or_die({"msibuild", database.string(), "-a", "Data1.cab", cabinet.string()});
    const liftcore::util::UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) die("cannot open " + database.string());
    msi_times.emplace_back(n, best_of_runs([&] {
      auto result = ap::extract_from_msi_with(fd.get(), expected);
      if (result || result.error().text() != ap::WITHOUT_AUTHORIZER) die("the MSI came out otherwise than planned");
    }));
  }
  print_rows("MSI: N candidates in one folder of N empty blocks", msi_times);

  std::vector<std::pair<unsigned, double>> zip_times;
  const liftcore::util::UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (const unsigned n : {zip_base, 2 * zip_base, 4 * zip_base}) {
    const fs::path archive_path =
        generate(*work, "zip", "entries" + std::to_string(n) + ".zip",
                 {{"entries", {{{"name", "e"}, {"repeat", n}, {"text", ""}}}}});
    const liftcore::util::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) die("cannot open " + archive_path.string());
    const auto size = fs::file_size(archive_path);
    zip_times.emplace_back(n, best_of_runs([&] {
      auto archive = ap::ZipArchive::open(fd.get(), 0, size);
      if (!archive || archive->entries().size() != n) die("the ZIP came out otherwise than planned");
      if (ap::extract_from_zip(*archive, fd.get(), *work, null_device.get(), false)) die("the ZIP held an MSI");
    }));
  }
  print_rows("ZIP: N empty entries searched for the MSI", zip_times);

  const json zero_folder = {{"type", 1}, {"zero_blocks", 150}};
  std::vector<std::pair<unsigned, fs::path>> aliased;
  std::vector<std::pair<unsigned, fs::path>> shared;
  std::vector<std::pair<unsigned, fs::path>> zip_bombs;
  std::vector<std::pair<unsigned, fs::path>> setup_bombs;
  std::vector<std::pair<unsigned, fs::path>> nested_bombs;
  for (const unsigned n : {base, 2 * base, 4 * base}) {
    const std::string size = std::to_string(n);
    const fs::path cabinet =
        generate(*work, "cab", "aliased" + size + ".cab",
                 {{"folders", {zero_folder}},
                  {"alias_folders", {{"count", n - 1}}},
                  {"declared", {{{"count", n}, {"size", ap::AUTHORIZER_SIZE}, {"folder_step", 1}}}}});
    aliased.emplace_back(n, *work / ("aliased" + size + ".msi"));
    bench::run_or_die({"msibuild", aliased.back().second.string(), "-a", "Data1.cab", cabinet.string()});
    const fs::path one_folder = generate(*work, "cab", "one-folder" + size + ".cab",
                                         {{"folders", {zero_folder}},
                                          {"declared", {{{"count", 1}, {"size", ap::AUTHORIZER_SIZE}}}}});
    shared.emplace_back(n, generate(*work, "compound", "shared" + size + ".msi",
                                    {{"streams", {{{"name", "Data1.cab"}, {"path", one_folder}}}},
                                     {"share", {{"big", n - 1}}}}));
    // N MiB of zeros for a base of 1,000: 2 GiB at four times it.
    const json head_and_zeros = {{"hex", "d0cf11e0a1b11ae1"}, {"zeros", std::uint64_t{n} << 19}};
    zip_bombs.emplace_back(n, generate(*work, "zip", "bomb" + size + ".zip",
                                       {{"entries", {{{"name", "Editor.msi"}, {"expand", head_and_zeros}}}}}));
    setup_bombs.emplace_back(
        n, generate(*work, "setup", "bomb" + size + ".exe",
                    {{"entries", {{{"name", "Editor.msi"}, {"expand", head_and_zeros}, {"attr", 6}, {"marker", 1}}}}}));
    nested_bombs.emplace_back(
        n, generate(*work, "zip", "nested" + size + ".zip",
                    {{"entries", {{{"name", "Editor.zip"}, {"expand", {{"zeros", std::uint64_t{n} << 19}}}}}}}));
  }
  time_packages("MSI: N folders over one folder's blocks, refused", aliased, *work, ap::UNSUPPORTED);
  time_packages("MSI: N cabinet streams on the same sectors, refused", shared, *work, ap::UNSUPPORTED);
  time_packages("ZIP: N/2 MiB of zeros as the MSI, refused", zip_bombs, *work, ap::UNSUPPORTED);
  time_packages("Setup: N/2 MiB of zeros as the MSI, refused", setup_bombs, *work, ap::UNSUPPORTED);
  time_packages("ZIP: N/2 MiB of zeros as its nested ZIP, refused", nested_bombs, *work, ap::UNSUPPORTED);

  // Decoding itself: 8 N blocks of 32 KiB of zeros before the candidate's
  // end, decoded once a round.
  std::vector<std::pair<unsigned, fs::path>> decoded;
  for (const unsigned n : {base, 2 * base, 4 * base}) {
    const unsigned blocks = std::min(8 * n, 65'535u);
    const std::string size = std::to_string(blocks);
    const fs::path cabinet = generate(*work, "cab", "decoded" + size + ".cab",
                                      {{"folders", {{{"type", 1}, {"zero_blocks", blocks}}}},
                                       {"declared", {{{"count", 1},
                                                      {"size", ap::AUTHORIZER_SIZE},
                                                      {"offset", std::uint64_t{blocks} << 15}}}}});
    decoded.emplace_back(blocks, *work / ("decoded" + size + ".msi"));
    bench::run_or_die({"msibuild", decoded.back().second.string(), "-a", "Data1.cab", cabinet.string()});
  }
  time_packages("MSI: a folder of N blocks of zeros decoded whole", decoded, *work, ap::WITHOUT_AUTHORIZER, 2);

  std::error_code ignored;
  fs::remove_all(*work, ignored);
  return 0;
}
