// What the media benchmarks share: a generated installer of one bank whose
// voice data is half compressed and half stored, and a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <unistd.h>
#include <string>

#include <nlohmann/json.hpp>

#include "liftcore/base/util.hpp"

namespace bench {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(1);
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A text that does not repeat within deflate's 32 KiB window, so compressed
// files still take real work to inflate.
inline std::string unit_text(std::size_t size) {
  std::mt19937_64 rng(42);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text(size, '0');
  for (char& c : text) c = hex[rng() & 15];
  return text;
}

// Writes the media described (the generator's JSON description) into
// `folder`, which must not exist, and gives the generator's summary.
inline json run_generator(const fs::path& folder, const json& description) {
  const fs::path description_file = folder.parent_path() / "description.json";
  {
    std::ofstream out(description_file, std::ios::binary | std::ios::trunc);
    out << description.dump();
    if (!out.flush()) die("cannot write the description");
  }

  auto python = liftcore::util::which("python3");
  if (!python) die("python3 is not installed");
  liftcore::util::Command command{*python,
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

// Writes an installer folder with `voice_mib` MiB of voice data for one bank
// into `folder` (which must not exist) and gives the generator's summary.
inline json generate_installer(const fs::path& folder, std::uint64_t voice_mib, bool setup_bmp) {
  const std::uint64_t bytes = voice_mib << 20;
  const std::string unit = unit_text(std::size_t{1} << 20);
  const std::string id = "BDEN8AP2FLTKTDBA";
  const json voice = json::array({
      {{"path", "Ann\\ann.ddb"}, {"repeat", unit}, {"size", bytes / 2}},
      {{"path", "Ann\\ann.ddi"}, {"repeat", unit}, {"size", bytes / 2}, {"compressed", false}},
      {{"path", "Ann\\ann.vvd"}, {"vvd", {{"id", id}, {"name", "Sweet_Ann"}}}},
  });
  const json groups = json::array({
      {{"name", "Licence"}, {"files", json::array({{{"path", "License.txt"}, {"text", "licence"}}})}},
      {{"name", "Script"},
       {"files", json::array({{{"path", "setup.inx"}, {"inx", {{"banks", json::array({{{"id", id}, {"name", "Sweet_Ann"}}})}}}}})}},
      {{"name", "Voice"}, {"files", voice}},
  });
  json description = {{"kind", "installer"}, {"cabinets", {{"groups", groups}, {"volume_size", 256u << 20}}}};
  if (setup_bmp) description["setup_bmp"] = true;
  return run_generator(folder, description);
}

// What every media benchmark starts from: the size asked for (MiB of voice
// data, default 64), the extractor, and a scratch folder.
struct Setup {
  std::uint64_t mib = 0;
  std::string unshield;
  fs::path scratch;
};

inline Setup setup(int argc, char** argv) {
  Setup s;
  s.mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  if (s.mib == 0) die("give the size of the voice data in MiB");
  auto unshield = liftcore::util::which("unshield");
  if (!unshield) die("unshield is not installed");
  s.unshield = unshield->string();
  auto scratch = liftcore::util::mkdtemp("banklift-bench-", fs::temp_directory_path());
  if (!scratch) die(scratch.error().text());
  s.scratch = *scratch;
  return s;
}

// The seconds one side takes, started with no dirty pages of the step
// before. Each side runs three times, alternating, and the fastest run of
// each counts, so neither a cold page cache nor writeback of the other
// side's files favours one of them.
inline double timed(const std::function<void()>& step) {
  ::sync();
  const auto start = Clock::now();
  step();
  return seconds_since(start);
}

// The figures of one benchmark run: both times, their ratio and the peak
// memory of this process.
inline void print_figures(std::uint64_t mib, double baseline, const char* label, double measured) {
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("voice data:      %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("baseline:        %.3f s\n", baseline);
  std::printf("%-17s%.3f s\n", (std::string(label) + ":").c_str(), measured);
  std::printf("ratio:           %.3f\n", measured / baseline);
  std::printf("peak memory:     %.1f MiB (this process)\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
}

}  // namespace bench
