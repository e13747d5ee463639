// Benchmark of `banklift check` on an installer folder that holds many
// installer programs beside its cabinets (empty .exe files, each
// fingerprinted and listed in the report): N programs against 5 N, both
// measured in the same run, the smaller one as the floor. The work per
// program is the same, so the ratio of the two times stays at 5 or below
// (the check's fixed cost pulls it under); work that grows faster than the
// number of programs shows as a ratio well above 5. The two sides alternate
// round after round and the best round of each counts.
//
//   installer_files_bench [N, default 20000] [rounds, default 3]
//
// The figure we quote is the run with 20000.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_media.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_paths.hpp"

using bench::die;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A one-bank installer folder with `programs` empty .exe files in a folder
// "tools" beside its cabinets.
void write_installer(const fs::path& folder, std::size_t programs) {
  const std::string id = "BDEN8AP2FLTKTDBA";
  const json groups = json::array({
      {{"name", "Licence"}, {"files", json::array({{{"path", "License.txt"}, {"text", "licence"}}})}},
      {{"name", "Script"},
       {"files", json::array({{{"path", "setup.inx"}, {"inx", {{"banks", json::array({{{"id", id}, {"name", "Sweet_Ann"}}})}}}}})}},
      {{"name", "Voice"},
       {"files", json::array({{{"path", "Ann\\ann.ddb"}, {"random", 4000}},
                              {{"path", "Ann\\ann.ddi"}, {"random", 300}},
                              {{"path", "Ann\\ann.vvd"}, {"vvd", {{"id", id}, {"name", "Sweet_Ann"}}}}})}},
  });
  bench::run_generator(folder, {{"kind", "installer"}, {"cabinets", {{"groups", groups}}}});
  fs::create_directory(folder / "tools");
  for (std::size_t i = 0; i < programs; ++i) {
    std::ofstream program(folder / "tools" / ("p" + std::to_string(i) + ".exe"));
    if (!program) die("cannot write the programs");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  if (n == 0) die("give the number of programs");
  const int rounds = bench::rounds(argc, argv);
  if (!liftcore::util::which("unshield")) die("unshield is not installed");
  auto scratch = liftcore::util::mkdtemp("banklift-bench-", fs::temp_directory_path());
  if (!scratch) die(scratch.error().text());

  const fs::path fewer = *scratch / "fewer";
  const fs::path more = *scratch / "more";
  write_installer(fewer, n);
  write_installer(more, 5 * n);

  std::vector<double> floor;
  std::vector<double> ours;
  double peak = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const fs::path& installer : {fewer, more}) {
      const fs::path logs = *scratch / "logs";
      bench::Measured measured;
      const double seconds = bench::timed(
          [&] { measured = bench::run_measured({BANKLIFT_CLI, "check", installer.string(), "--log-root", logs.string()}); });
      (installer == fewer ? floor : ours).push_back(seconds);
      if (installer == more) peak = std::max(peak, measured.peak_mib);
      fs::remove_all(logs);
    }
  }
  const double best_floor = *std::min_element(floor.begin(), floor.end());
  const double best_ours = *std::min_element(ours.begin(), ours.end());
  const std::string label = "check, " + std::to_string(5 * n) + " installer programs against " + std::to_string(n);
  std::printf("%-66s  ours %8.3f s  floor %8.3f s  ratio %6.3f (linear: at most 5)  peak %6.1f MiB\n", label.c_str(),
              best_ours, best_floor, best_ours / best_floor, peak);
  std::fflush(stdout);
  fs::remove_all(*scratch);
  return 0;
}
