// Benchmark of the check cache through the batch check: a fresh batch over a
// generated installer, a second batch over the unchanged installer (answered
// from the cache), and, as the baseline of the same run, a plain `cp -r` of
// the accepted bank folders. The reusing batch should cost about that copy
// plus a small fraction of the fresh batch (near nothing where the file
// system clones).
//
//   batch_bench [MiB of voice data, default 64]
//
// The figure on the issue is the run with 1024.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "liftcore/batch.hpp"
#include "liftcore/check_cache.hpp"
#include "liftcore/exec.hpp"
#include "liftcore/package_check.hpp"
#include "liftcore/util.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "batch_bench: %s\n", message.c_str());
  std::exit(1);
}

// Text that does not repeat within deflate's window, so inflating is real work.
std::string unit_text(std::size_t size) {
  std::mt19937_64 rng(7);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text(size, '0');
  for (char& c : text) c = hex[rng() & 15];
  return text;
}

void generate(const fs::path& folder, std::uint64_t voice_mib) {
  const std::uint64_t bytes = voice_mib << 20;
  const std::string unit = unit_text(std::size_t{1} << 20);
  const std::string id = "BDEN8AP2FLTKTDBA";
  const json groups = json::array({
      {{"name", "Licence"}, {"files", json::array({{{"path", "License.txt"}, {"text", "licence"}}})}},
      {{"name", "Script"},
       {"files", json::array({{{"path", "setup.inx"}, {"inx", {{"banks", json::array({{{"id", id}, {"name", "Sweet_Ann"}}})}}}}})}},
      {{"name", "Voice"},
       {"files", json::array({
                     {{"path", "Ann\\ann.ddb"}, {"repeat", unit}, {"size", bytes / 2}},
                     {{"path", "Ann\\ann.ddi"}, {"repeat", unit}, {"size", bytes / 2}, {"compressed", false}},
                     {{"path", "Ann\\ann.vvd"}, {"vvd", {{"id", id}, {"name", "Sweet_Ann"}}}},
                 })}},
  });
  const json description = {{"kind", "installer"}, {"cabinets", {{"groups", groups}, {"volume_size", 256u << 20}}}};
  const fs::path description_file = folder.parent_path() / "description.json";
  std::FILE* out = std::fopen(description_file.c_str(), "wb");
  if (out == nullptr) die("cannot write the description");
  const std::string text = description.dump();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  auto python = liftcore::util::which("python3");
  if (!python) die("python3 is not installed");
  auto run = liftcore::exec::SYSTEM.run(
      {python->string(), std::string(BANKLIFT_FIXTURE_DIR) + "/make_media.py", "--out", folder.string(),
       description_file.string()},
      std::chrono::seconds(3600));
  if (!run || run->code != 0) die("the media generator failed");
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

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
  generate(installer, mib);

  liftcore::check_cache::CheckCache cache;
  liftcore::batch::BatchOptions options;
  options.cache = &cache;
  options.checker = [&](std::string_view path, const fs::path& stage, const liftcore::package_check::Progress& p) {
    return liftcore::package_check::check_package_with(path, p, logs, stage, liftcore::exec::SYSTEM,
                                                       unshield->string());
  };

  auto start = Clock::now();
  auto fresh = liftcore::batch::check_batch({installer.string()}, caches, options);
  const double fresh_s = seconds_since(start);
  if (!fresh || fresh->banks.empty()) die(fresh ? "no bank accepted" : fresh.error().text());

  start = Clock::now();
  auto reused = liftcore::batch::check_batch({installer.string()}, caches, options);
  const double reused_s = seconds_since(start);
  if (!reused || reused->items.at(0).value("reused", false) != true) die("the second batch did not reuse the check");

  // Baseline: a plain recursive copy of the accepted bank folders.
  const fs::path batch_folder = fs::path(*fresh->manifest).parent_path();
  const fs::path copy_to = *scratch / "plain-copy";
  fs::create_directories(copy_to);
  std::vector<std::string> copy_argv{cp->string(), "-r"};
  for (const auto& bank : fresh->banks) copy_argv.push_back((batch_folder / bank.component_id).string());
  copy_argv.push_back(copy_to.string());
  start = Clock::now();
  auto copied = liftcore::exec::SYSTEM.run(copy_argv, std::chrono::seconds(3600));
  const double copy_s = seconds_since(start);
  if (!copied || copied->code != 0) die("cp -r failed");

  std::printf("voice data:      %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("fresh batch:     %.3f s\n", fresh_s);
  std::printf("reusing batch:   %.3f s\n", reused_s);
  std::printf("cp -r of banks:  %.3f s\n", copy_s);
  std::printf("target:          %.3f s (copy + 1%% of fresh)\n", copy_s + fresh_s / 100);
  std::printf("reuse / target:  %.3f\n", reused_s / (copy_s + fresh_s / 100));
  cache.close();
  fs::remove_all(*scratch);
  return 0;
}
