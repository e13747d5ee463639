// Benchmark of `stage` on a generated Kagamine installer folder (groups Rin
// and Len, each with a nested installer), in process, against its floor
// measured in the same run: the same steps run by hand with the same tools
// (`cp` of the volumes, `unshield l` and `-D 1 t` of the outer and each
// nested cabinet, `unshield x` of each group, of "Voice2" and of the licence
// texts, `cp` of the voice files, licences and artwork with `sha256sum` of
// each copy, `sha256sum` of the volumes, `unshield -V`, `rm -rf` of the work
// folder). The two sides alternate and the best round of each counts.
// Prints the row: both times, their ratio and the peak memory of this
// process.
//
//   stage_bench [MiB of voice data, default 64] [rounds, default 3]
//
// The figures we quote are the runs with 64 and 1024.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_media.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/media/entry.hpp"
#include "liftcore/staging/artwork.hpp"
#include "liftcore/staging/stage.hpp"

using bench::die;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct BenchBank {
  std::string group;
  std::string id;
  std::string stem;
};
const std::vector<BenchBank> BANKS = {{"Rin", "BEMKBBT6KMZPYEB9", "rin"}, {"Len", "BLLN5G89CTYTPLCB", "len"}};

// Each bank carries half the voice data: its .ddb compressed, its .ddi stored.
json kagamine_installer(std::uint64_t voice_mib) {
  const std::uint64_t quarter = (voice_mib << 20) / 4;
  const std::string unit = bench::unit_text(std::size_t{1} << 20);
  json groups = json::array({{{"name", "Program"}, {"files", json::array({{{"path", "tool.exe"}, {"text", "MZ"}}})}}});
  for (const BenchBank& b : BANKS) {
    const json voice = json::array({
        {{"path", b.stem + ".ddb"}, {"repeat", unit}, {"size", quarter}},
        {{"path", b.stem + ".ddi"}, {"repeat", unit}, {"size", quarter}, {"compressed", false}},
        {{"path", b.stem + ".vvd"}, {"vvd", {{"id", b.id}, {"name", b.group}}}},
    });
    const json licences = json::array({{{"path", "LICENSES_E.txt"}, {"text", "terms"}},
                                       {{"path", "LICENSES_J.txt"}, {"text", "kiyaku"}}});
    const json nested = {{"groups", json::array({{{"name", "Voice2"}, {"files", voice}},
                                                 {{"name", "DBM2"}, {"files", licences}}})},
                         {"volume_size", 256u << 20}};
    groups.push_back({{"name", b.group}, {"files", json::array({{{"path", b.group}, {"cabinet", nested}}})}});
  }
  return {{"kind", "installer"},
          {"setup_bmp", true},
          {"cabinets", {{"groups", groups}, {"volume_size", 256u << 20}}}};
}

// The staging steps run by hand with the same tools.
void floor_run(const fs::path& installer, const fs::path& out, const std::string& unshield) {
  using bench::run_or_die;
  const fs::path work = out / "work";
  const fs::path cabs = work / "cabs";
  fs::create_directories(cabs);
  auto set = liftcore::entry::cabinet_files(installer);
  if (!set) die(set.error().text());
  std::vector<std::string> copy{"cp", "--"};
  for (const fs::path& file : *set) copy.push_back(file.string());
  copy.push_back(cabs.string() + "/");
  run_or_die(copy);
  const std::string outer = (cabs / "data1.cab").string();
  run_or_die({unshield, "l", outer});
  run_or_die({unshield, "-D", "1", "t", outer});
  run_or_die({unshield, "l", outer});

  for (const BenchBank& b : BANKS) {
    const fs::path group = work / b.group;
    run_or_die({unshield, "-R", "-d", group.string(), "-g", b.group, "x", outer});
    const std::string nested = (group / b.group / b.group / "data1.cab").string();
    run_or_die({unshield, "l", nested});
    run_or_die({unshield, "-D", "1", "t", nested});
    const fs::path voice = work / (b.group + "-voice");
    run_or_die({unshield, "-R", "-d", voice.string(), "-g", "Voice2", "x", nested});
    const fs::path licences = work / (b.group + "-licenses");
    run_or_die({unshield, "-R", "-d", licences.string(), "-g", "DBM2", "x", nested, "LICENSES*"});

    const fs::path voices_to = out / "voices" / b.id;
    fs::create_directories(voices_to);
    std::vector<std::string> voice_copy{"cp", "--"};
    std::vector<std::string> voice_hash{"sha256sum", "--"};
    for (const char* suffix : {".ddb", ".ddi", ".vvd"}) {
      voice_copy.push_back((voice / "Voice2" / (b.stem + suffix)).string());
      voice_hash.push_back((voices_to / (b.stem + suffix)).string());
    }
    voice_copy.push_back(voices_to.string() + "/");
    run_or_die(voice_copy);
    run_or_die(voice_hash);
    const fs::path licences_to = out / "licenses" / b.id;
    fs::create_directories(licences_to);
    run_or_die({"cp", "--", (licences / "DBM2" / "LICENSES_E.txt").string(), (licences / "DBM2" / "LICENSES_J.txt").string(),
                licences_to.string() + "/"});
    run_or_die({"sha256sum", "--", (licences_to / "LICENSES_E.txt").string(), (licences_to / "LICENSES_J.txt").string()});
    const fs::path artwork_to = out / "artwork" / b.id;
    fs::create_directories(artwork_to);
    run_or_die({"cp", "--", (installer / "setup.bmp").string(), artwork_to.string() + "/"});
    run_or_die({"sha256sum", "--", (artwork_to / "setup.bmp").string()});
  }
  std::vector<std::string> volume_hash{"sha256sum", "--"};
  for (const std::string& file : bench::files_below(cabs)) volume_hash.push_back(file);
  run_or_die(volume_hash);
  run_or_die({unshield, "-V"});
  run_or_die({"rm", "-rf", "--", work.string()});
}

std::string digest_or_die(const fs::path& file) {
  auto digest = liftcore::util::digest(file);
  if (!digest) die("cannot hash " + file.string());
  return *digest;
}

// The built-in catalog with the generated banks' files accepted.
std::string catalog_for(const std::map<std::string, std::string>& digests, const fs::path& staged) {
  json catalog = json::parse(liftcore::catalog::builtin_catalog_text());
  for (const BenchBank& b : BANKS) {
    json files = json::object();
    for (const char* suffix : {".ddb", ".ddi", ".vvd"}) {
      const std::string name = b.stem + suffix;
      files[name] = {{"size", fs::file_size(staged / "voices" / b.id / name)}, {"sha256", digests.at(name)}};
    }
    catalog["components"][b.id]["accepted_payloads"] = json::array({{{"profile", "kagamine-act1"}, {"files", files}}});
  }
  return catalog.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Setup run = bench::setup(argc, argv);
  const int rounds = bench::rounds(argc, argv);
  const fs::path installer = run.scratch / "installer";
  bench::run_generator(installer, kagamine_installer(run.mib));

  std::vector<double> ours;
  std::vector<double> floor;
  std::string catalog_text;
  liftcore::stage::Verification verification{{}, liftcore::artwork::default_artwork()};
  for (int round = 0; round < rounds; ++round) {
    const fs::path floor_dir = run.scratch / ("floor-" + std::to_string(round));
    floor.push_back(bench::timed([&] { floor_run(installer, floor_dir, run.unshield); }));
    if (catalog_text.empty()) {
      std::map<std::string, std::string> digests;
      for (const BenchBank& b : BANKS) {
        for (const char* suffix : {".ddb", ".ddi", ".vvd"}) {
          const std::string name = b.stem + suffix;
          digests[name] = digest_or_die(floor_dir / "voices" / b.id / name);
        }
      }
      catalog_text = catalog_for(digests, floor_dir);
      verification.catalog_text = catalog_text;
      for (auto& [profile, wanted] : verification.artwork) wanted.sha256 = digest_or_die(installer / "setup.bmp");
    }
    fs::remove_all(floor_dir);

    const fs::path staged = run.scratch / ("stage-" + std::to_string(round));
    ours.push_back(bench::timed([&] {
      auto manifest = liftcore::stage::extract_with(installer.string(), staged.string(), false, std::nullopt,
                                                    verification);
      if (!manifest) die(manifest.error().text());
    }));
    fs::remove_all(staged);
  }

  bench::print_row("stage (in process)", run.mib, ours, floor, bench::own_peak_mib());
  fs::remove_all(run.scratch);
  return 0;
}
