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
// Then the packages whose decoding once cost seconds of CPU however small
// they were, each timed in CPU seconds per MB (10^6 bytes) of the package
// and as a ratio to an ordinary package (a ZIP of an MSI whose cabinet holds
// the program) in the same run; each is now refused within 64 times its
// size of decoding, every block charged at least its 32 KiB window:
//
// - a ZIP of P KiB whose MSI, about 31 times that, is folders of a block of
//   zeros followed by blocks that decode to nothing, a candidate in each;
// - a ZIP of some hundred KiB whose one folder decodes to 2 GiB of zeros
//   before its candidate's end, and the same MSI in a ZIP of P KiB, which
//   may decode 64 P KiB;
// - a ZIP whose cabinet has 65,535 folders of one block of zeros each, a
//   candidate in each;
// - a ZIP whose MSI has 2,100 cabinet streams of 33 blocks of zeros, a
//   candidate past the end of each;
// - a ZIP of at least P KiB whose MSI, about 31 P KiB, holds cabinets of
//   65,535 folders without blocks, a candidate in each (tables only: read
//   whole, not refused);
// - a ZIP of P KiB whose cabinet names its one file with about 31 P KiB of
//   text.
//
//   updater_bench [N of the MSI, default 16383] [N of the ZIP, default 1024]
//                 [N of the rest, default 1000] [P, default 2048]
//
// The ZIP's largest size stays within the reader's bound of 4,096 entries,
// as do the 4 N streams of the compound file; the folder's blocks stop at
// 65,535, the most a folder has, which decode to 2 GiB less one block.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_media.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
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

// The CPU time of this process, every thread together.
double cpu_seconds() {
  timespec now {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void write_or_die(const fs::path& path, std::string_view bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
    die("cannot write " + path.string());
  }
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

// An MSI of msitools holding the cabinet the layout describes.
fs::path cabinet_msi(const fs::path& dir, const std::string& name, const json& layout) {
  const fs::path cabinet = generate(dir, "cab", name + ".cab", layout);
  const fs::path database = dir / (name + ".msi");
  bench::run_or_die({"msibuild", database.string(), "-a", "Data1.cab", cabinet.string()});
  fs::remove(cabinet);
  return database;
}

// A ZIP holding the MSI deflated, beside a stored entry of random bytes
// that makes it `at_least` bytes long, and anyway long enough that the MSI
// is within the reader's bound on expansion (with a little room).
fs::path zip_package(const fs::path& dir, const std::string& name, const fs::path& msi, std::uint64_t at_least) {
  const std::uint64_t wanted = std::max(at_least, fs::file_size(msi) / (ap::MAX_EXPANSION - 1));
  const fs::path padding = dir / (name + ".padding");
  const json entries = {{"entries", {{{"name", "Editor.msi"}, {"path", msi}},
                                     {{"name", "padding.bin"}, {"path", padding}, {"method", "stored"}}}}};
  write_or_die(padding, "");
  const std::uint64_t bare = fs::file_size(generate(dir, "zip", name + ".zip", entries));
  if (bare < wanted) {
    write_or_die(padding, random_bytes(static_cast<std::size_t>(wanted - bare), wanted));
    generate(dir, "zip", name + ".zip", entries);
  }
  fs::remove(padding);
  return dir / (name + ".zip");
}

struct CostRow {
  std::string label;
  fs::path package;
  ap::ExpectedProgram expected;
  std::string_view code;  // empty: the program comes out
};

// CPU seconds of the whole extraction, the best of three rounds, per MB of
// each package and against the first row's.
void time_costs(const std::vector<CostRow>& rows, const fs::path& work) {
  double base_per_mb = 0;
  for (const CostRow& row : rows) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
      const double start = cpu_seconds();
      auto result = ap::extract_authorizer_with(row.package, work, nullptr, row.expected);
      best = std::min(best, cpu_seconds() - start);
      const bool planned = row.code.empty() ? bool(result) : !result && result.error().text() == row.code;
      if (!planned) {
        die(row.label + ": came out otherwise than planned: " + (result ? "a program" : result.error().text()));
      }
    }
    const double mb = static_cast<double>(fs::file_size(row.package)) / 1e6;
    const double per_mb = best / mb;
    if (base_per_mb == 0) base_per_mb = per_mb;
    std::printf("%-62s input %9.1f KiB  CPU %8.3f s  %8.3f s/MB  ratio %8.2f\n", row.label.c_str(), mb * 1e6 / 1024,
                best, per_mb, per_mb / base_per_mb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned msi_base = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 16'383;
  const unsigned zip_base = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1'024;
  const unsigned base = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1'000;
  const unsigned package_kib = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 2'048;
  if (msi_base < 1 || 4 * msi_base > 65'535) die("the MSI's N must lie between 1 and 16383");
  if (zip_base < 1 || 4 * zip_base > ap::ZipArchive::MAX_ENTRIES) die("the ZIP's N must lie between 1 and 1024");
  if (base < 1 || 4 * base + 1 > ap::ZipArchive::MAX_ENTRIES) die("the last N must lie between 1 and 1023");
  if (package_kib < 64 || package_kib > 65'536) die("P must lie between 64 and 65536 KiB");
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
    // Within the whole budget: empty blocks charged their window take an
    // MSI this small far beyond its own bound.
    msi_times.emplace_back(n, best_of_runs([&] {
      auto result = ap::extract_from_msi_with(fd.get(), expected, {}, ap::MAX_DECODED_BYTES);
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
  // end, decoded once a round within the whole budget (the MSI's own bound
  // stops it at 64 times its size).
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
  std::vector<std::pair<unsigned, double>> decoded_times;
  for (const auto& [blocks, database] : decoded) {
    const liftcore::util::UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) die("cannot open " + database.string());
    decoded_times.emplace_back(blocks, best_of_runs(
                                           [&] {
                                             auto result = ap::extract_from_msi_with(fd.get(), expected, {},
                                                                                     ap::MAX_DECODED_BYTES);
                                             if (result || result.error().text() != ap::WITHOUT_AUTHORIZER) {
                                               die("the decoded MSI came out otherwise than planned");
                                             }
                                           },
                                           2));
  }
  print_rows("MSI: a folder of N blocks of zeros decoded whole", decoded_times);

  // Packages whose decoding is bounded by their own size.
  const std::uint64_t package_bytes = std::uint64_t{package_kib} << 10;
  const std::uint64_t msi_room = package_bytes * (ap::MAX_EXPANSION - 1);
  const ap::ExpectedProgram nothing{ap::AUTHORIZER_SIZE, std::string(64, '0')};
  const json past_the_end = {{"count", 1}, {"size", ap::AUTHORIZER_SIZE}, {"offset", std::uint64_t{1} << 31}};
  std::vector<CostRow> costs;
  {
    const std::string program = random_bytes(ap::AUTHORIZER_SIZE, 1);
    write_or_die(*work / "program.exe", program);
    const fs::path msi =
        cabinet_msi(*work, "ordinary", {{"files", {{{"name", "Authorizer.exe"}, {"path", *work / "program.exe"}}}}});
    costs.push_back({"an ordinary package: the program in its MSI", zip_package(*work, "ordinary", msi, 0),
                     {ap::AUTHORIZER_SIZE, liftcore::util::sha256_hex(program)}, ""});
  }
  {
    // Folders of a block of 32 KiB of zeros, the window every later block
    // is given, and 65,534 blocks of 12 bytes, as many as fill the MSI.
    const std::uint64_t folders = std::max<std::uint64_t>(1, msi_room / (65'534 * 12));
    json layout = {{"folders", json::array()},
                   {"files", json::array()},
                   {"declared", {{{"count", folders}, {"size", ap::AUTHORIZER_SIZE}, {"folder_step", 1}}}}};
    for (std::uint64_t i = 0; i < folders; ++i) {
      layout["folders"].push_back({{"type", 1}, {"empty_blocks", 65'534}});
      layout["files"].push_back({{"name", "w"}, {"zeros", ap::MSZIP_WINDOW}, {"folder", i}});
    }
    const fs::path msi = cabinet_msi(*work, "empty-blocks", layout);
    costs.push_back({"ZIP of P KiB: an MSI of " + std::to_string(folders * 65'534) + " empty blocks",
                     zip_package(*work, "empty-blocks", msi, package_bytes), nothing, ap::UNSUPPORTED});
  }
  {
    const fs::path msi = cabinet_msi(
        *work, "two-gib", {{"folders", {{{"type", 1}, {"zero_blocks", 65'535}}}}, {"declared", {past_the_end}}});
    costs.push_back({"ZIP of an MSI whose folder decodes to 2 GiB", zip_package(*work, "two-gib", msi, 0), nothing,
                     ap::UNSUPPORTED});
    costs.push_back({"ZIP of P KiB: the same MSI, decoded up to 64 P KiB",
                     zip_package(*work, "two-gib-padded", msi, package_bytes), nothing, ap::UNSUPPORTED});
  }
  {
    json layout = {{"folders", json::array()},
                   {"declared", {{{"count", 65'535}, {"size", ap::AUTHORIZER_SIZE}, {"folder_step", 1}}}}};
    for (int i = 0; i < 65'535; ++i) layout["folders"].push_back({{"type", 1}, {"zero_blocks", 1}});
    const fs::path msi = cabinet_msi(*work, "one-block-folders", layout);
    costs.push_back({"ZIP of an MSI of 65,535 one-block folders", zip_package(*work, "one-block-folders", msi, 0),
                     nothing, ap::UNSUPPORTED});
  }
  {
    const fs::path cabinet =
        generate(*work, "cab", "streams.cab",
                 {{"folders", {{{"type", 1}, {"zero_blocks", 33}}}}, {"declared", {past_the_end}}});
    json streams = json::array();
    for (int i = 0; i < 2'100; ++i) streams.push_back({{"name", "c" + std::to_string(10'000 + i)}, {"path", cabinet}});
    const fs::path msi =
        generate(*work, "compound", "streams.msi", {{"small_streams", streams}, {"shape", "balanced"}});
    costs.push_back({"ZIP of an MSI of 2,100 cabinet streams of 33 blocks", zip_package(*work, "streams", msi, 0),
                     nothing, ap::UNSUPPORTED});
  }
  {
    // Cabinets of 65,535 folders without a block, a candidate in each, as
    // many as fill the MSI.
    json layout = {{"folders", json::array()},
                   {"declared", {{{"count", 65'535}, {"size", ap::AUTHORIZER_SIZE}, {"folder_step", 1}}}}};
    for (int i = 0; i < 65'535; ++i) layout["folders"].push_back({{"type", 1}});
    const fs::path cabinet = generate(*work, "cab", "blockless.cab", layout);
    const std::uint64_t cabinets = std::max<std::uint64_t>(1, msi_room / fs::file_size(cabinet));
    std::vector<std::string> argv{"msibuild", (*work / "blockless.msi").string()};
    for (std::uint64_t i = 0; i < cabinets; ++i) {
      argv.insert(argv.end(), {"-a", "Data" + std::to_string(i) + ".cab", cabinet.string()});
    }
    bench::run_or_die(argv);
    costs.push_back({"ZIP of an MSI of " + std::to_string(cabinets) + " cabinets of 65,535 folders without blocks",
                     zip_package(*work, "blockless", *work / "blockless.msi", package_bytes), nothing,
                     ap::WITHOUT_AUTHORIZER});
  }
  {
    const std::string name(static_cast<std::size_t>(msi_room - (std::uint64_t{64} << 10)), 'n');
    const fs::path msi = cabinet_msi(*work, "long-name", {{"files", {{{"name", name}, {"text", "x"}}}}});
    costs.push_back({"ZIP of P KiB: a cabinet file name of " + std::to_string(name.size() >> 20) + " MiB",
                     zip_package(*work, "long-name", msi, package_bytes), nothing, ap::UNSUPPORTED});
  }
  std::printf("P = %u KiB\n", package_kib);
  time_costs(costs, *work);

  std::error_code ignored;
  fs::remove_all(*work, ignored);
  return 0;
}
