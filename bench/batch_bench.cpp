// Benchmark of the check cache through the batch check: a fresh batch over a
// generated installer, then batches over the unchanged installer (answered
// from the cache), and, as the baseline of the same run, a plain `cp -r` of
// the accepted bank folders. The reusing batch should cost about that copy
// plus a small fraction of the fresh batch (near nothing where the file
// system clones).
//
//   batch_bench [MiB of voice data, default 64]
//
// The figure we quote is the run with 1024.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_media.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/media/batch.hpp"
#include "liftcore/media/check_cache.hpp"
#include "liftcore/media/package_check.hpp"

using bench::Clock;
using bench::die;
using bench::seconds_since;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  if (mib == 0) die("give the size of the voice data in MiB");
  auto unshield = liftcore::util::which("unshield");
  if (!unshield) die("unshield is not installed");
  auto cp = liftcore::util::which("cp");
  if (!cp) die("cp is not installed");

  auto scratch = liftcore::util::mkdtemp("banklift-bench-", fs::temp_directory_path());
  if (!scratch) die(scratch.error().text());
  const fs::path installer = *scratch / "installer";
  const fs::path caches = *scratch / "caches";
  const fs::path logs = *scratch / "logs";
  bench::generate_installer(installer, mib, false);

  liftcore::check_cache::CheckCache cache;
  liftcore::batch::BatchOptions options;
  options.cache = &cache;
  options.checker = [&](std::string_view path, const fs::path& stage, const liftcore::package_check::Progress& p) {
    return liftcore::package_check::check_package_with(path, p, logs, stage, liftcore::exec::SYSTEM,
                                                       unshield->string());
  };

  ::sync();
  auto start = Clock::now();
  auto fresh = liftcore::batch::check_batch({installer.string()}, caches, options);
  const double fresh_s = seconds_since(start);
  if (!fresh || fresh->banks.empty()) die(fresh ? "no bank accepted" : fresh.error().text());
  const fs::path fresh_folder = fs::path(*fresh->manifest).parent_path();

  // The reusing batch and the plain copy write the same amount; each starts
  // with no dirty pages of the step before it, they alternate three times and
  // the faster run of each counts, so writeback of earlier steps favours
  // neither.
  double reused_best = 1e300;
  double copy_best = 1e300;
  for (int round = 0; round < 3; ++round) {
    ::sync();
    start = Clock::now();
    auto reused = liftcore::batch::check_batch({installer.string()}, caches, options);
    reused_best = std::min(reused_best, seconds_since(start));
    if (!reused || reused->items.at(0).value("reused", false) != true) {
      die("the batch did not reuse the check");
    }
    fs::remove_all(fs::path(*reused->manifest).parent_path());

    const fs::path copy_to = *scratch / "plain-copy";
    fs::create_directories(copy_to);
    std::vector<std::string> copy_argv{cp->string(), "-r"};
    for (const auto& bank : fresh->banks) copy_argv.push_back((fresh_folder / bank.component_id).string());
    copy_argv.push_back(copy_to.string());
    ::sync();
    start = Clock::now();
    auto copied = liftcore::exec::SYSTEM.run(copy_argv, std::chrono::seconds(3600));
    copy_best = std::min(copy_best, seconds_since(start));
    if (!copied || copied->code != 0) die("cp -r failed");
    fs::remove_all(copy_to);
  }

  const double target = copy_best + fresh_s / 100;
  std::printf("voice data:      %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("fresh batch:     %.3f s\n", fresh_s);
  std::printf("reusing batch:   %.3f s\n", reused_best);
  std::printf("cp -r of banks:  %.3f s\n", copy_best);
  std::printf("target:          %.3f s (copy + 1%% of fresh)\n", target);
  std::printf("reuse / target:  %.3f\n", reused_best / target);
  cache.close();
  fs::remove_all(*scratch);
  return 0;
}
