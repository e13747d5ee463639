// What the media benchmarks share: a generated installer of one bank whose
// voice data is half compressed and half stored, the voice data of one
// staged bank, and a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"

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
  std::string text(size, '0');
  for (char& c : text) c = liftcore::util::HEX_DIGITS[rng() & 15];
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

  liftcore::util::Command command{BANKLIFT_PYTHON,
                                  {std::string(BANKLIFT_FIXTURE_DIR) + "/make_media.py", "--out", folder.string(),
                                   description_file.string()},
                                  std::nullopt,
                                  std::nullopt};
  command.stdout_limit = std::size_t{64} << 20;
  auto outcome = liftcore::util::run_with_timeout(command, std::nullopt);
  std::error_code ignored;
  fs::remove(description_file, ignored);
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

// One file of a staged bank's voice data.
struct VoiceFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

// Writes the voice data of one staged bank into `folder`: "<stem>.ddb" and
// "<stem>.ddi" of pseudo-random bytes, `mib` MiB between them (at least 2),
// the index a sixteenth of it and at least 1 MiB. Each is written in 1 MiB
// pieces, so the benchmark's own peak memory stays that of one piece
// whatever the size. Gives the database and then the index.
inline std::vector<VoiceFile> write_voice_data(const fs::path& folder, const std::string& stem, std::uint64_t mib) {
  const std::uint64_t index_mib = std::max<std::uint64_t>(1, mib / 16);
  std::vector<VoiceFile> written;
  for (const auto& [name, size_mib] : {std::pair{stem + ".ddb", mib - index_mib}, std::pair{stem + ".ddi", index_mib}}) {
    std::mt19937_64 rng(size_mib * 31 + name.size());
    std::string block(std::size_t{1} << 20, '\0');
    {
      std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
      for (std::uint64_t i = 0; i < size_mib; ++i) {
        for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
          const std::uint64_t value = rng();
          std::memcpy(block.data() + j, &value, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      if (!out.flush()) die("cannot write " + (folder / name).string());
    }
    auto digest = liftcore::util::digest(folder / name);
    if (!digest) die(digest.error().text());
    written.push_back({name, size_mib << 20, *digest});
  }
  return written;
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

// One program run to its end: its wall time and its own peak memory.
struct Measured {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs argv (no shell; the program by absolute path or found on $PATH) with
// standard input from the null device and standard output discarded, and
// dies when it fails: the benchmarks only time runs that succeed.
inline Measured run_measured(const std::vector<std::string>& argv) {
  std::string program = argv.at(0);
  if (program.find('/') == std::string::npos) {
    auto found = liftcore::util::which(program);
    if (!found) die(program + " is not installed");
    program = found->string();
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // What the program says on standard error is shown only when it fails.
  std::FILE* said = std::tmpfile();
  if (said == nullptr) die("no temporary file");
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, 0);
    ::dup2(null_out, 1);
    ::dup2(::fileno(said), 2);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait failed");
  }
  const double seconds = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& arg : argv) line += " " + arg;
    std::string text;
    std::rewind(said);
    for (int c; (c = std::fgetc(said)) != EOF;) text += static_cast<char>(c);
    die("failed:" + line + "\n" + text);
  }
  std::fclose(said);
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

inline void run_or_die(const std::vector<std::string>& argv) { (void)run_measured(argv); }

// The regular files below a folder, in path order.
inline std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The peak memory of this process so far, in MiB.
inline double own_peak_mib() {
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One row of the table we quote: our time against its floor measured in the
// same run (the best round of each, and their ratio), the median of the
// rounds' own ratios (each round runs both sides back to back, so it is the
// steadier figure on a busy machine), and the peak memory of our side.
inline void print_row(const std::string& work, std::uint64_t mib, const std::vector<double>& ours,
                      const std::vector<double>& floor, double peak_mib) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < floor.size(); ++i) ratios.push_back(ours[i] / floor[i]);
  std::sort(ratios.begin(), ratios.end());
  const double best_ours = *std::min_element(ours.begin(), ours.end());
  const double best_floor = *std::min_element(floor.begin(), floor.end());
  std::printf("%-66s %5llu MiB  ours %8.3f s  floor %8.3f s  ratio %6.3f  (rounds: median %6.3f)  peak %6.1f MiB\n",
              work.c_str(), static_cast<unsigned long long>(mib), best_ours, best_floor, best_ours / best_floor,
              ratios[ratios.size() / 2], peak_mib);
  std::fflush(stdout);
}

// Rounds of a benchmark: the second argument, 3 when not given.
inline int rounds(int argc, char** argv) {
  const int n = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n < 1) die("give at least one round");
  return n;
}

// The seconds one side takes, started with no dirty pages of the step
// before. The two sides of a row alternate, round after round, so neither
// a cold page cache nor writeback of the other side's files favours one of
// them.
inline double timed(const std::function<void()>& step) {
  ::sync();
  const auto start = Clock::now();
  step();
  return seconds_since(start);
}

}  // namespace bench
