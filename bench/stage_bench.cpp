// Benchmark of `stage` on a generated Kagamine installer folder (groups Rin
// and Len, each with a nested installer), against the same steps run by
// hand with the standard tools in the same process and run: copying the
// volumes, `unshield l` and `-D 1 t` of the outer and each nested cabinet,
// `unshield x` of each group, of "Voice2" and of the licence texts, copying
// the voice files, licences and artwork with the SHA-256 of each copy, the
// SHA-256 of the volumes, `unshield -V`, and removing the work folder.
// Prints both times, their ratio and the peak memory of this process.
//
//   stage_bench [MiB of voice data, default 64]
//
// The figure on the issue is the run with 1024.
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
#include "liftcore/staging/artwork.hpp"
#include "liftcore/base/catalog.hpp"
#include "liftcore/media/entry.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/staging/stage.hpp"
#include "liftcore/base/util.hpp"

using bench::die;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct BenchBank {
  std::string group;
  std::string id;
  std::string stem;
};
const std::vector<BenchBank> kBanks = {{"Rin", "BEMKBBT6KMZPYEB9", "rin"}, {"Len", "BLLN5G89CTYTPLCB", "len"}};

// Each bank carries half the voice data: its .ddb compressed, its .ddi stored.
json kagamine_installer(std::uint64_t voice_mib) {
  const std::uint64_t quarter = (voice_mib << 20) / 4;
  const std::string unit = bench::unit_text(std::size_t{1} << 20);
  json groups = json::array({{{"name", "Program"}, {"files", json::array({{{"path", "tool.exe"}, {"text", "MZ"}}})}}});
  for (const BenchBank& b : kBanks) {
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

std::string run_or_die(const std::vector<std::string>& argv) {
  auto out = liftcore::exec::SYSTEM.run(argv, std::chrono::seconds(900));
  if (!out || out->code != 0) die("baseline step failed: " + argv[1]);
  return out->stdout_bytes;
}

std::string digest_or_die(const fs::path& file) {
  auto digest = liftcore::util::digest(file);
  if (!digest) die("cannot hash " + file.string());
  return *digest;
}

void copy_or_die(const fs::path& from, const fs::path& to) {
  if (auto copied = liftcore::util::copy_new(from, to, false, liftcore::util::CopyFor::Work); !copied) die("cannot copy " + from.string());
}

// The staging steps done directly. Gives each voice file's SHA-256 by name.
std::map<std::string, std::string> baseline(const fs::path& installer, const fs::path& out, const std::string& unshield) {
  const fs::path work = out / "work";
  const fs::path cabs = work / "cabs";
  fs::create_directories(cabs);
  auto set = liftcore::entry::cabinet_files(installer);
  if (!set) die(set.error().text());
  for (const fs::path& file : *set) copy_or_die(file, cabs / file.filename());
  const std::string outer = (cabs / "data1.cab").string();
  run_or_die({unshield, "l", outer});
  run_or_die({unshield, "-D", "1", "t", outer});
  run_or_die({unshield, "l", outer});

  std::map<std::string, std::string> digests;
  for (const BenchBank& b : kBanks) {
    const fs::path group = work / b.group;
    run_or_die({unshield, "-R", "-d", group.string(), "-g", b.group, "x", outer});
    const std::string nested = (group / b.group / b.group / "data1.cab").string();
    run_or_die({unshield, "l", nested});
    run_or_die({unshield, "-D", "1", "t", nested});
    const fs::path voice = work / (b.group + "-voice");
    run_or_die({unshield, "-R", "-d", voice.string(), "-g", "Voice2", "x", nested});
    const fs::path licences = work / (b.group + "-licenses");
    run_or_die({unshield, "-R", "-d", licences.string(), "-g", "DBM2", "x", nested, "LICENSES*"});

    fs::create_directories(out / "voices" / b.id);
    for (const char* suffix : {".ddb", ".ddi", ".vvd"}) {
      const std::string name = b.stem + suffix;
      const fs::path copy = out / "voices" / b.id / name;
      copy_or_die(voice / "Voice2" / name, copy);
      digests[name] = digest_or_die(copy);
    }
    fs::create_directories(out / "licenses" / b.id);
    for (const char* name : {"LICENSES_E.txt", "LICENSES_J.txt"}) {
      copy_or_die(licences / "DBM2" / name, out / "licenses" / b.id / name);
      digest_or_die(out / "licenses" / b.id / name);
    }
    fs::create_directories(out / "artwork" / b.id);
    copy_or_die(installer / "setup.bmp", out / "artwork" / b.id / "setup.bmp");
    digest_or_die(out / "artwork" / b.id / "setup.bmp");
  }
  for (const auto& entry : fs::directory_iterator(cabs)) digest_or_die(entry.path());
  run_or_die({unshield, "-V"});
  fs::remove_all(work);
  return digests;
}

// The built-in catalog with the generated banks' files accepted.
std::string catalog_for(const std::map<std::string, std::string>& digests, const fs::path& staged) {
  json catalog = json::parse(liftcore::catalog::builtin_catalog_text());
  for (const BenchBank& b : kBanks) {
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
  const fs::path installer = run.scratch / "installer";
  bench::run_generator(installer, kagamine_installer(run.mib));

  double stage_best = 1e300;
  double base_best = 1e300;
  std::string catalog_text;
  liftcore::stage::Verification verification{{}, liftcore::artwork::default_artwork()};
  for (int round = 0; round < 3; ++round) {
    const fs::path base_dir = run.scratch / ("baseline-" + std::to_string(round));
    std::map<std::string, std::string> digests;
    base_best = std::min(base_best, bench::timed([&] { digests = baseline(installer, base_dir, run.unshield); }));
    if (catalog_text.empty()) {
      catalog_text = catalog_for(digests, base_dir);
      verification.catalog_text = catalog_text;
      for (auto& [profile, wanted] : verification.artwork) wanted.sha256 = digest_or_die(installer / "setup.bmp");
    }
    fs::remove_all(base_dir);

    const fs::path staged = run.scratch / ("stage-" + std::to_string(round));
    stage_best = std::min(stage_best, bench::timed([&] {
      auto manifest = liftcore::stage::extract_with(installer.string(), staged.string(), false, std::nullopt,
                                                    verification);
      if (!manifest) die(manifest.error().text());
    }));
    fs::remove_all(staged);
  }

  bench::print_figures(run.mib, base_best, "stage", stage_best);
  fs::remove_all(run.scratch);
  return 0;
}
