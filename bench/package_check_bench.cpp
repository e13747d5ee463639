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
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "liftcore/entry.hpp"
#include "liftcore/exec.hpp"
#include "liftcore/package_check.hpp"
#include "liftcore/util.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "package_check_bench: %s\n", message.c_str());
  std::exit(1);
}

// A text that does not repeat within deflate's 32 KiB window, so compressed
// files still take real work to inflate.
std::string unit_text(std::size_t size) {
  std::mt19937_64 rng(42);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text(size, '0');
  for (char& c : text) c = hex[rng() & 15];
  return text;
}

json generate(const fs::path& folder, std::uint64_t voice_mib) {
  const std::uint64_t bytes = voice_mib << 20;
  const std::string unit = unit_text(std::size_t{1} << 20);
  const std::string id = "BDEN8AP2FLTKTDBA";
  // Half the voice data compressed, half stored, in two banks' worth of files.
  json voice = json::array({
      {{"path", "Ann\\ann.ddb"}, {"repeat", unit}, {"size", bytes / 2}},
      {{"path", "Ann\\ann.ddi"}, {"repeat", unit}, {"size", bytes / 2}, {"compressed", false}},
      {{"path", "Ann\\ann.vvd"}, {"vvd", {{"id", id}, {"name", "Sweet_Ann"}}}},
  });
  json groups = json::array({
      {{"name", "Licence"}, {"files", json::array({{{"path", "License.txt"}, {"text", "licence"}}})}},
      {{"name", "Script"},
       {"files", json::array({{{"path", "setup.inx"}, {"inx", {{"banks", json::array({{{"id", id}, {"name", "Sweet_Ann"}}})}}}}})}},
      {{"name", "Voice"}, {"files", voice}},
  });
  const json description = {{"kind", "installer"}, {"setup_bmp", true},
                            {"cabinets", {{"groups", groups}, {"volume_size", 256u << 20}}}};
  const fs::path description_file = folder.parent_path() / "description.json";
  {
    std::FILE* out = std::fopen(description_file.c_str(), "wb");
    if (out == nullptr) die("cannot write the description");
    const std::string text = description.dump();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  liftcore::util::Command command{*liftcore::util::which("python3"),
                                  {std::string(BANKLIFT_FIXTURE_DIR) + "/make_media.py", "--out", folder.string(),
                                   description_file.string()},
                                  std::nullopt,
                                  std::nullopt};
  command.stdout_limit = std::size_t{64} << 20;
  auto outcome = liftcore::util::run_command(command, std::nullopt);
  if (!outcome) die(outcome.error().text());
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  if (finished == nullptr || liftcore::util::exit_code(finished->wait_status) != 0) {
    die("the media generator failed: " + (finished ? finished->stderr_bytes : std::string()));
  }
  return json::parse(finished->stdout_bytes);
}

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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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
  const json summary = generate(installer, mib);

  // Each side twice, alternating; the faster run of each counts, so a cold
  // page cache favours neither.
  double check_best = 1e300;
  double base_best = 1e300;
  for (int round = 0; round < 2; ++round) {
    const fs::path base_dir = *scratch / ("baseline-" + std::to_string(round));
    fs::create_directories(base_dir);
    auto start = Clock::now();
    baseline(installer, summary, base_dir, unshield->string());
    base_best = std::min(base_best, seconds_since(start));
    fs::remove_all(base_dir);

    const fs::path stage = *scratch / ("stage-" + std::to_string(round));
    const fs::path logs = *scratch / ("logs-" + std::to_string(round));
    fs::create_directories(stage);
    start = Clock::now();
    auto report = liftcore::package_check::check_package_with(installer.string(), {}, logs, stage,
                                                              liftcore::exec::SYSTEM, unshield->string());
    const double took = seconds_since(start);
    if (!report) die(report.error().text());
    check_best = std::min(check_best, took);
    fs::remove_all(stage);
  }

  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("voice data:      %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("baseline:        %.3f s\n", base_best);
  std::printf("package check:   %.3f s\n", check_best);
  std::printf("ratio:           %.3f\n", check_best / base_best);
  std::printf("peak memory:     %.1f MiB (this process)\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove_all(*scratch);
  return 0;
}
