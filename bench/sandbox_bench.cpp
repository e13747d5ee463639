// Benchmark of the sandbox install of one staged bank (in process), against
// its floor measured in the same run: `cp -r` of the staged bank's folders,
// `sync` of the copied files and one `sha256sum` pass over them. Our side
// verifies every staged file, copies it, flushes each copy to the disk and
// writes the property list and the receipt. The two sides alternate, each
// starting with no dirty pages of the other, and the best round of each
// counts. Prints the row: both times, their ratio and the peak memory of
// this process.
//
//   sandbox_bench [MiB of voice data, default 64] [rounds, default 3]
//
// The figures we quote are the runs with 64 and 1024.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_media.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "support/staged_folder.hpp"

using bench::die;
namespace fs = std::filesystem;

namespace {

// cp -r of the bank's staged folders, sync of the copies, one sha256sum pass.
void floor_run(const banklift_test::StagedFolder& staged, const std::string& id, const fs::path& to) {
  fs::create_directories(to);
  bench::run_or_die({"cp", "-r", "--", (staged.dir() / "voices" / id).string(), (staged.dir() / "licenses" / id).string(),
                     (staged.dir() / "artwork" / id).string(), to.string() + "/"});
  std::vector<std::string> copies = bench::files_below(to);
  std::vector<std::string> sync{"sync", "--"};
  sync.insert(sync.end(), copies.begin(), copies.end());
  bench::run_or_die(sync);
  std::vector<std::string> hash{"sha256sum", "--"};
  hash.insert(hash.end(), copies.begin(), copies.end());
  bench::run_or_die(hash);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  if (mib < 2) die("give at least 2 MiB");
  const int rounds = bench::rounds(argc, argv);
  auto scratch = liftcore::util::mkdtemp("banklift-bench-", fs::temp_directory_path());
  if (!scratch) die(scratch.error().text());

  // One bank; its .ddb and .ddi carry the voice data.
  const banklift_test::StagedBankSpec bank{banklift_test::RIN, "Rin", "rin_act1"};
  banklift_test::StagedFolder staged(*scratch, {bank});
  const std::vector<bench::VoiceFile> voice = bench::write_voice_data(staged.dir() / "voices" / bank.id, bank.stem, mib);
  auto& files = staged.manifest()["banks"][0]["files"];
  for (std::size_t i = 0; i < voice.size(); ++i) {
    files[i] = {{"path", "voices/" + bank.id + "/" + voice[i].name}, {"size", voice[i].size}, {"sha256", voice[i].sha256}};
  }
  staged.write_manifest();
  const liftcore::catalog::Catalog catalog = staged.catalog();
  const liftcore::dates::DateEncoder encoder = [](std::chrono::year_month_day) -> liftcore::Result<std::string> {
    return std::string("BENCHT0KEN000001");
  };

  std::vector<double> ours;
  std::vector<double> floor;
  for (int round = 0; round < rounds; ++round) {
    const fs::path copy = *scratch / ("floor-" + std::to_string(round));
    floor.push_back(bench::timed([&] { floor_run(staged, bank.id, copy); }));
    fs::remove_all(copy);

    const fs::path root = *scratch / ("sandbox-" + std::to_string(round));
    ours.push_back(bench::timed([&] {
      auto built = liftcore::sandbox::sandbox_install_with(staged.manifest_path(), std::nullopt, root, encoder, catalog,
                                                           staged.artwork_table(), liftcore::sandbox::file_copier);
      if (!built) die(built.error().text());
    }));
    fs::remove_all(root);
  }

  bench::print_row("sandbox install (in process)", mib, ours, floor, bench::own_peak_mib());
  fs::remove_all(*scratch);
  return 0;
}
