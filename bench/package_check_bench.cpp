// Benchmark of `banklift check SOURCE --stage-to DIR` on a generated
// installer, as an installer folder and as an ISO image (through the hdiutil
// stand-in), against its floor measured in the same run: the same steps run
// by hand with the same tools (an ISO mounted with fuseiso and unmounted
// with fusermount; `cp` of the cabinets, `unshield -D 1 t`, `unshield x` of
// each group, `sha256sum` of the extracted files, `cp` of the voice files to
// the stage, `rm -rf` of the work folder). The two sides alternate, each
// starting with no dirty pages of the other, and the best round of each
// counts (and the median of the rounds' ratios is printed too).
//
// Each source is measured on two file-system cases: the work folder on the
// stage's file system (the disk), and the work folder on a memory file
// system (/dev/shm, where the machine has one that is not the disk) while
// the stage stays on the disk.
//
// Prints one row per case: both times, their ratio and the peak memory of
// the `banklift` process; below it, the time the floor's fastest round spent
// in the extractor's two passes (`unshield -D 1 t` and `x`), which a check
// must run too, and so the least ratio any check could reach in that round.
//
//   package_check_bench [MiB of voice data, default 64] [rounds, default 3]
//
// The figures we quote are the runs with 64 and 1024.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_media.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/media/entry.hpp"

using bench::die;
using bench::run_or_die;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Source {
  std::string label;
  fs::path path;
  bool iso = false;
};

struct FsCase {
  std::string label;
  fs::path work_root;  // where the work folders go (TMPDIR for `banklift`)
};

std::string fusermount() {
  for (const char* candidate : {"/usr/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "fusermount";
}

bool can_mount_images() {
  return ::access("/dev/fuse", R_OK | W_OK) == 0 && ::access("/usr/bin/fuseiso", X_OK) == 0 &&
         ::access("/usr/bin/xorriso", X_OK) == 0;
}

// A memory file system that is not the one holding `disk`, if any.
std::optional<fs::path> memory_folder(const fs::path& disk) {
  struct stat disk_fs {};
  struct stat shm_fs {};
  if (::stat(disk.c_str(), &disk_fs) != 0 || ::stat("/dev/shm", &shm_fs) != 0) return std::nullopt;
  if (disk_fs.st_dev == shm_fs.st_dev || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
  auto folder = liftcore::util::mkdtemp("banklift-bench-", "/dev/shm");
  if (!folder) return std::nullopt;
  return *folder;
}

// The check's steps run by hand. Gives the seconds spent in the
// extractor's passes.
double floor_run(const Source& source, const json& summary, const fs::path& work, const fs::path& stage,
                 const std::string& unshield) {
  const fs::path cabs = work / "cabs";
  const fs::path out = work / "out";
  fs::create_directories(cabs);
  fs::create_directories(out);
  fs::path root = source.path;
  const fs::path mount = work / "iso";
  if (source.iso) {
    fs::create_directory(mount);
    run_or_die({"/usr/bin/fuseiso", "-n", "--", source.path.string(), mount.string(), "-o", "ro"});
    root = mount;
  }
  auto set = liftcore::entry::cabinet_files(root);
  if (!set) die(set.error().text());
  std::vector<std::string> copy{"cp", "--"};
  for (const fs::path& file : *set) copy.push_back(file.string());
  copy.push_back(cabs.string() + "/");
  run_or_die(copy);
  if (source.iso) run_or_die({fusermount(), "-u", "--", mount.string()});

  const std::string first = (cabs / "data1.cab").string();
  const auto extraction_start = bench::Clock::now();
  run_or_die({unshield, "-D", "1", "t", first});
  std::vector<std::string> groups;
  for (const json& m : summary["listing"]) {
    const std::string group = m["group"];
    if (groups.empty() || groups.back() != group) groups.push_back(group);
  }
  for (const std::string& group : groups) run_or_die({unshield, "-R", "-d", out.string(), "-g", group, "x", first});
  const double extraction = bench::seconds_since(extraction_start);

  std::vector<std::string> hash{"sha256sum", "--"};
  std::vector<std::string> stage_copy{"cp", "--"};
  for (const json& m : summary["listing"]) {
    const fs::path file = out / m["extracted"].get<std::string>();
    hash.push_back(file.string());
    const std::string suffix = liftcore::util::suffix_lower(file.filename().string());
    if (suffix == ".ddb" || suffix == ".ddi" || suffix == ".vvd") stage_copy.push_back(file.string());
  }
  run_or_die(hash);
  fs::create_directories(stage);
  stage_copy.push_back(stage.string() + "/");
  run_or_die(stage_copy);
  run_or_die({"rm", "-rf", "--", work.string()});
  return extraction;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Setup run = bench::setup(argc, argv);
  const int rounds = bench::rounds(argc, argv);
  const fs::path installer = run.scratch / "installer";
  const json summary = bench::generate_installer(installer, run.mib, true);

  std::vector<Source> sources{{"installer folder", installer, false}};
  if (can_mount_images()) {
    const fs::path iso = run.scratch / "installer.iso";
    run_or_die({"/usr/bin/xorriso", "-as", "mkisofs", "-R", "-J", "-quiet", "-o", iso.string(), installer.string()});
    sources.push_back({"ISO image", iso, true});
  } else {
    std::printf("ISO rows skipped: FUSE, fuseiso or xorriso is missing\n");
  }
  std::vector<FsCase> cases{{"work and stage on the disk", run.scratch}};
  const std::optional<fs::path> memory = memory_folder(run.scratch);
  if (memory) cases.push_back({"work on tmpfs, stage on the disk", *memory});

  for (const Source& source : sources) {
    for (const FsCase& fs_case : cases) {
      ::setenv("TMPDIR", fs_case.work_root.c_str(), 1);
      std::vector<double> ours;
      std::vector<double> floor;
      std::vector<double> extraction;
      double peak = 0;
      for (int round = 0; round < rounds; ++round) {
        const std::string n = std::to_string(round);
        const fs::path floor_stage = run.scratch / ("floor-stage-" + n);
        floor.push_back(bench::timed([&] {
          extraction.push_back(
              floor_run(source, summary, fs_case.work_root / ("floor-work-" + n), floor_stage, run.unshield));
        }));
        fs::remove_all(floor_stage);

        const fs::path stage = run.scratch / ("stage-" + n);
        const fs::path logs = run.scratch / ("logs-" + n);
        fs::create_directories(stage);
        bench::Measured measured;
        ours.push_back(bench::timed([&] {
          measured = bench::run_measured({BANKLIFT_CLI, "check", source.path.string(), "--stage-to", stage.string(),
                                          "--log-root", logs.string()});
        }));
        peak = std::max(peak, measured.peak_mib);
        fs::remove_all(stage);
        fs::remove_all(logs);
      }
      bench::print_row("check --stage-to, " + source.label + ", " + fs_case.label, run.mib, ours, floor, peak);
      const std::size_t fastest = static_cast<std::size_t>(std::min_element(floor.begin(), floor.end()) - floor.begin());
      std::printf("    the floor's fastest round spent %.3f s in unshield t and x: no check can go below ratio %.3f\n",
                  extraction[fastest], extraction[fastest] / floor[fastest]);
      std::fflush(stdout);
    }
  }

  if (memory) fs::remove_all(*memory);
  fs::remove_all(run.scratch);
  return 0;
}
