// Benchmark of the privileged install of one staged bank into a temporary
// state root, against the same work done with standard tools in the same
// run: `cp -r` of the bank's files, `sync`, and `sha256sum` over the copies
// as often as the install hashes them (while copying, the inventory of the
// copy, the commit's inventory before the move). Prints both times, their
// ratio and the peak memory of this process and of the tools.
//
//   install_bench [MiB of voice data, default 64]
//
// The figure on the issue is the run with 1024.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "liftcore/base/util.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/types.hpp"
#include "liftcore/install/system_install.hpp"

namespace {

namespace fs = std::filesystem;
namespace si = liftcore::system_install;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "BEMKBBT6KMZPYEB9";
constexpr const char* kName = "Rin";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "install_bench: %s\n", message.c_str());
  std::exit(1);
}

void run(const std::string& program, const std::vector<std::string>& args) {
  liftcore::util::Command command;
  command.program = program;
  command.args = args;
  auto outcome = liftcore::util::run_with_timeout(command, std::nullopt);
  if (!outcome) die(program + ": " + outcome.error().text());
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  if (finished == nullptr || liftcore::util::exit_code(finished->wait_status) != 0) {
    die(program + " failed: " + (finished ? finished->stderr_bytes : std::string("time-out")));
  }
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

// A file of pseudo-random bytes written in 1 MiB pieces; gives its digest.
liftcore::types::CheckedFile write_voice_file(const fs::path& folder, const std::string& name, std::uint64_t mib) {
  std::mt19937_64 rng(mib * 7 + name.size());
  std::string block(std::size_t{1} << 20, '\0');
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
      const std::uint64_t value = rng();
      std::memcpy(block.data() + j, &value, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  out.close();
  auto digest = liftcore::util::digest(folder / name);
  if (!digest) die(digest.error().text());
  return {name, mib << 20, *digest};
}

std::string vvd_bytes() {
  std::string plain = std::string("\"VOICENAME\":=:\"") + kName + "\"\r\n\"VOICEIDSTR\":=:\"" + kId +
                      "\"\r\n\"FORMAT\":=:\"2.0.0.0\"\r\n\"ID\":=:\"VOCALOID:VIRTUAL:VOICE\"\r\n";
  for (char& c : plain) {
    if (c != '\n' && c != '\r') c = static_cast<char>(static_cast<unsigned char>(c) ^ 0x1A);
  }
  return plain;
}

struct Package {
  fs::path manifest;
  std::string catalog_text;
  std::vector<fs::path> voice_files;
};

Package make_package(const fs::path& batch, std::uint64_t mib) {
  const fs::path folder = batch / kId;
  fs::create_directories(folder);
  liftcore::types::CheckedBank bank;
  bank.name = kName;
  bank.component_id = kId;
  bank.status = "verified-version";
  const std::uint64_t ddi_mib = std::max<std::uint64_t>(1, mib / 16);
  bank.files.push_back(write_voice_file(folder, "Rin.ddb", mib - std::min(mib - 1, ddi_mib)));
  bank.files.push_back(write_voice_file(folder, "Rin.ddi", std::min(mib - 1, ddi_mib)));
  write_all(folder / "Rin.vvd", vvd_bytes());
  bank.files.push_back({"Rin.vvd", vvd_bytes().size(), liftcore::util::sha256_hex(vvd_bytes())});

  // The registration script from the test media generator.
  const fs::path description = batch / "inx.json";
  write_all(description, std::string("{\"kind\": \"inx\", \"banks\": [{\"id\": \"") + kId + "\", \"name\": \"" +
                             kName + "\"}]}");
  run("/usr/bin/python3", {std::string(BANKLIFT_FIXTURE_DIR) + "/make_media.py", "--out",
                           (folder / "registration.inx").string(), description.string()});
  fs::remove(description);
  const std::string script = read_all(folder / "registration.inx");
  bank.registration_script = liftcore::types::ScriptMeta{script.size(), liftcore::util::sha256_hex(script)};

  liftcore::json_util::Value manifest = liftcore::json_util::Value::object();
  manifest["integrity"] = "passed";
  liftcore::types::write_banks(manifest, {bank});
  write_all(batch / "manifest.json", manifest.dump());

  liftcore::json_util::Value files = liftcore::json_util::Value::object();
  for (const auto& file : bank.files) {
    std::string lower = file.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    files[lower] = {{"size", file.size}, {"sha256", file.sha256}};
  }
  liftcore::json_util::Value catalog = {
      {"schema_version", 1},
      {"components",
       {{kId,
         {{"BankName", kName},
          {"Name", "VOCALOID2 Voice DB (Rin)"},
          {"DRP", "050013"},
          {"accepted_payloads", liftcore::json_util::Value::array({{{"profile", "bench"}, {"files", files}}})}}}}}};
  Package package{batch / "manifest.json", catalog.dump(), {}};
  for (const auto& file : bank.files) package.voice_files.push_back(folder / file.name);
  return package;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// cp -r, sync, and sha256sum three times over the copies.
double baseline(const fs::path& source, const fs::path& destination) {
  const auto start = Clock::now();
  run("/bin/cp", {"-r", "--", source.string(), destination.string()});
  run("/bin/sync", {});
  std::vector<std::string> args{"--"};
  for (const auto& entry : fs::directory_iterator(destination)) args.push_back(entry.path().string());
  for (int pass = 0; pass < 3; ++pass) run("/usr/bin/sha256sum", args);
  return seconds_since(start);
}

double install_once(const fs::path& base, const Package& package, const liftcore::catalog::Catalog& catalog,
                    int round) {
  const fs::path root = base / ("state-" + std::to_string(round));
  const fs::path preferences = base / ("Preferences-" + std::to_string(round));
  fs::create_directories(preferences);
  auto installer = si::Installer::create(root, preferences / "com.yamaha.VOCALOID5.plist");
  if (!installer) die(installer.error().text());
  liftcore::dates::DateEncoder encoder = [](std::chrono::year_month_day) -> liftcore::Result<std::string> {
    return std::string("BENCHT0KEN000001");
  };
  const auto start = Clock::now();
  auto installed = installer->install_with(package.manifest, std::nullopt, false, encoder, catalog, {});
  const double took = seconds_since(start);
  if (!installed) die("install failed: " + installed.error().text());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  if (mib < 2) die("give at least 2 MiB");
  auto base = liftcore::util::mkdtemp("banklift-install-bench-", fs::temp_directory_path());
  if (!base) die(base.error().text());

  const Package package = make_package(*base / "batch", mib);
  auto catalog = liftcore::catalog::load_catalog_with(package.catalog_text);
  if (!catalog) die(catalog.error().text());
  // Both sides read the staged files from the page cache.
  run("/bin/sync", {});

  double best_baseline = 1e9;
  double best_install = 1e9;
  for (int round = 0; round < 2; ++round) {
    best_baseline = std::min(best_baseline, baseline(*base / "batch" / kId, *base / ("copy-" + std::to_string(round))));
    best_install = std::min(best_install, install_once(*base, package, *catalog, round));
    // Keep the disk from filling up with copies of large banks.
    fs::remove_all(*base / ("copy-" + std::to_string(round)));
    fs::remove_all(*base / ("state-" + std::to_string(round)));
  }

  struct rusage self {};
  struct rusage children {};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("voice data: %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("baseline (cp -r, sync, 3 x sha256sum): %.3f s\n", best_baseline);
  std::printf("install:                               %.3f s\n", best_install);
  std::printf("ratio install / baseline:              %.3f\n", best_install / best_baseline);
  std::printf("peak memory: install process %ld KiB, tools %ld KiB\n", self.ru_maxrss, children.ru_maxrss);
  std::error_code ec;
  fs::remove_all(*base, ec);
  return 0;
}
