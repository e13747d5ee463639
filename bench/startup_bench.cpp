// Benchmark of the command-line program's start-up: `banklift about` (four
// lines of text) against its floor measured in the same run, a trivial C++
// program built the same way that prints four lines. The two alternate run
// by run; the medians count (the best runs are printed too). Prints the row:
// both times, their ratio and the peak memory of `banklift about`.
//
//   startup_bench [runs, default 200]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_media.hpp"

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1) bench::die("give the number of runs");
  std::vector<double> ours;
  std::vector<double> floor;
  double peak = 0;
  for (int i = 0; i < runs; ++i) {
    floor.push_back(bench::run_measured({BANKLIFT_ABOUT_FLOOR}).seconds);
    const bench::Measured about = bench::run_measured({BANKLIFT_CLI, "about"});
    ours.push_back(about.seconds);
    peak = std::max(peak, about.peak_mib);
  }
  const double ours_ms = median(ours) * 1e3;
  const double floor_ms = median(floor) * 1e3;
  std::printf("%-66s %5d runs  ours %8.2f ms  floor %8.2f ms  ratio %6.3f  peak %6.1f MiB\n",
              "banklift about start-up (medians)", runs, ours_ms, floor_ms, ours_ms / floor_ms, peak);
  std::printf("%-66s %5d runs  ours %8.2f ms  floor %8.2f ms  ratio %6.3f\n", "banklift about start-up (best runs)",
              runs, *std::min_element(ours.begin(), ours.end()) * 1e3,
              *std::min_element(floor.begin(), floor.end()) * 1e3,
              *std::min_element(ours.begin(), ours.end()) / *std::min_element(floor.begin(), floor.end()));
  return 0;
}
