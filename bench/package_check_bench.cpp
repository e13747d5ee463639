// Benchmark of the package check with staging on a generated installer,
// against the work any check must do, measured in the same process and run:
// copying the cabinets, `unshield -D 1 t`, `unshield x` of each group, the
// SHA-256 of the extracted files, copying the voice files to a staging
// folder and removing the copies and extracted files again. Prints both
// times, their ratio and the peak memory of this process.
//
//   package_check_bench [MiB of voice data, default 64]
//
// The figure on the issue is the run with 1024.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_media.hpp"
#include "liftcore/entry.hpp"
#include "liftcore/exec.hpp"
#include "liftcore/package_check.hpp"
#include "liftcore/util.hpp"

using bench::Clock;
using bench::die;
using bench::seconds_since;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void run_or_die(const std::vector<std::string>& argv) {
  auto out = liftcore::exec::SYSTEM.run(argv, std::chrono::seconds(900));
  if (!out || out->code != 0) die("baseline step failed: " + argv[1]);
}

// The work any check must do, done directly.
void baseline(const fs::path& installer, const json& summary, const fs::path& scratch, const std::string& unshield) {
  const fs::path cabs = scratch / "cabs";
  const fs::path out = scratch / "out";
  const fs::path staged = scratch / "stage";
  fs::create_directories(cabs);
  fs::create_directories(out);
  fs::create_directories(staged);
  auto set = liftcore::entry::cabinet_files(installer);
  if (!set) die(set.error().text());
  for (const fs::path& file : *set) fs::copy_file(file, cabs / file.filename());
  const std::string first = (cabs / "data1.cab").string();
  run_or_die({unshield, "-D", "1", "t", first});
  std::vector<std::string> groups;
  for (const json& m : summary["listing"]) {
    const std::string group = m["group"];
    if (groups.empty() || groups.back() != group) groups.push_back(group);
  }
  for (const std::string& group : groups) {
    run_or_die({unshield, "-R", "-d", out.string(), "-g", group, "x", first});
  }
  for (const json& m : summary["listing"]) {
    const fs::path file = out / m["extracted"].get<std::string>();
    if (!liftcore::util::digest(file)) die("cannot hash " + file.string());
    const std::string suffix = liftcore::util::suffix_lower(file.filename().string());
    if (suffix == ".ddb" || suffix == ".ddi" || suffix == ".vvd") fs::copy_file(file, staged / file.filename());
  }
  // A check leaves nothing behind but the staged files.
  fs::remove_all(cabs);
  fs::remove_all(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  if (mib == 0) die("give the size of the voice data in MiB");
  auto unshield = liftcore::util::which("unshield");
  if (!unshield) die("unshield is not installed");

  auto scratch = liftcore::util::mkdtemp("banklift-bench-", fs::temp_directory_path());
  if (!scratch) die(scratch.error().text());
  const fs::path installer = *scratch / "installer";
  const json summary = bench::generate_installer(installer, mib, true);

  // Each side three times, alternating, each starting with no dirty pages of
  // the step before; the fastest run of each counts, so neither a cold page
  // cache nor writeback of the other side's files favours one of them.
  double check_best = 1e300;
  double base_best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const fs::path base_dir = *scratch / ("baseline-" + std::to_string(round));
    fs::create_directories(base_dir);
    ::sync();
    auto start = Clock::now();
    baseline(installer, summary, base_dir, unshield->string());
    base_best = std::min(base_best, seconds_since(start));
    fs::remove_all(base_dir);

    const fs::path stage = *scratch / ("stage-" + std::to_string(round));
    const fs::path logs = *scratch / ("logs-" + std::to_string(round));
    fs::create_directories(stage);
    ::sync();
    start = Clock::now();
    auto report = liftcore::package_check::check_package_with(installer.string(), {}, logs, stage,
                                                              liftcore::exec::SYSTEM, unshield->string());
    const double took = seconds_since(start);
    if (!report) die(report.error().text());
    check_best = std::min(check_best, took);
    fs::remove_all(stage);
  }

  bench::print_figures(mib, base_best, "package check", check_best);
  fs::remove_all(*scratch);
  return 0;
}
