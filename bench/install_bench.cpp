// Benchmark of the privileged install of one staged bank into a temporary
// state root, against the same work done with standard tools in the same
// run: `cp -r` of the bank's files, `sync`, and `sha256sum` over the copies
// as often as the install hashes them (while copying, the inventory of the
// copy, the commit's inventory before the move). Prints both times, their
// ratio and the peak memory of this process and of the tools.
//
//   install_bench [MiB of voice data, default 64]
//
// The figure we quote is the run with 1024.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_media.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/types.hpp"
#include "liftcore/install/system_install.hpp"
#include "support/install_package.hpp"

namespace {

namespace fs = std::filesystem;
namespace si = liftcore::system_install;
using bench::Clock;
using bench::die;
using bench::seconds_since;

constexpr const char* ID = banklift_test::RIN;
constexpr const char* NAME = "Rin";

struct Package {
  fs::path manifest;
  std::string catalog_text;
};

Package make_package(const fs::path& batch, std::uint64_t mib) {
  const fs::path folder = batch / ID;
  fs::create_directories(folder);
  liftcore::types::CheckedBank bank;
  bank.name = NAME;
  bank.component_id = ID;
  bank.status = "verified-version";
  for (const bench::VoiceFile& file : bench::write_voice_data(folder, NAME, mib)) {
    bank.files.push_back({file.name, file.size, file.sha256});
  }
  const std::string vvd = banklift_test::vvd_bytes(ID, NAME);
  banklift_test::write_file(folder / "Rin.vvd", vvd);
  bank.files.push_back({"Rin.vvd", vvd.size(), liftcore::util::sha256_hex(vvd)});

  // The registration script from the test media generator.
  bench::run_generator(folder / "registration.inx",
                       {{"kind", "inx"}, {"banks", bench::json::array({{{"id", ID}, {"name", NAME}}})}});
  const std::string script = banklift_test::read_file(folder / "registration.inx");
  bank.registration_script = liftcore::types::ScriptMeta{script.size(), liftcore::util::sha256_hex(script)};

  liftcore::json_util::Value manifest = liftcore::json_util::Value::object();
  manifest["integrity"] = "passed";
  liftcore::types::write_banks(manifest, {bank});
  banklift_test::write_file(batch / "manifest.json", manifest.dump());

  liftcore::json_util::Value files = liftcore::json_util::Value::object();
  for (const auto& file : bank.files) {
    std::string lower = file.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    files[lower] = {{"size", file.size}, {"sha256", file.sha256}};
  }
  liftcore::json_util::Value catalog = {
      {"schema_version", 1},
      {"components",
       {{ID,
         {{"BankName", NAME},
          {"Name", "VOCALOID2 Voice DB (Rin)"},
          {"DRP", "050013"},
          {"accepted_payloads", liftcore::json_util::Value::array({{{"profile", "bench"}, {"files", files}}})}}}}}};
  return {batch / "manifest.json", catalog.dump()};
}

// cp -r, sync, and sha256sum three times over the copies.
double baseline(const fs::path& source, const fs::path& destination) {
  const auto start = Clock::now();
  bench::run_or_die({"/bin/cp", "-r", "--", source.string(), destination.string()});
  bench::run_or_die({"/bin/sync"});
  std::vector<std::string> args{"/usr/bin/sha256sum", "--"};
  for (const auto& entry : fs::directory_iterator(destination)) args.push_back(entry.path().string());
  for (int pass = 0; pass < 3; ++pass) bench::run_or_die(args);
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
  bench::run_or_die({"/bin/sync"});

  double best_baseline = 1e9;
  double best_install = 1e9;
  for (int round = 0; round < 2; ++round) {
    best_baseline = std::min(best_baseline, baseline(*base / "batch" / ID, *base / ("copy-" + std::to_string(round))));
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
