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
#include "liftcore/media/entry.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/media/package_check.hpp"
#include "liftcore/base/util.hpp"

using bench::die;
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
  const bench::Setup run = bench::setup(argc, argv);
  const fs::path installer = run.scratch / "installer";
  const json summary = bench::generate_installer(installer, run.mib, true);

  double check_best = 1e300;
  double base_best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const fs::path base_dir = run.scratch / ("baseline-" + std::to_string(round));
    fs::create_directories(base_dir);
    base_best = std::min(base_best, bench::timed([&] { baseline(installer, summary, base_dir, run.unshield); }));
    fs::remove_all(base_dir);

    const fs::path stage = run.scratch / ("stage-" + std::to_string(round));
    const fs::path logs = run.scratch / ("logs-" + std::to_string(round));
    fs::create_directories(stage);
    check_best = std::min(check_best, bench::timed([&] {
      auto report = liftcore::package_check::check_package_with(installer.string(), {}, logs, stage,
                                                                liftcore::exec::SYSTEM, run.unshield);
      if (!report) die(report.error().text());
    }));
    fs::remove_all(stage);
  }

  bench::print_figures(run.mib, base_best, "package check", check_best);
  fs::remove_all(run.scratch);
  return 0;
}
