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
// The figures are the runs with 64 and 1024.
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

#include "bench_media.hpp"
#include "liftcore/base/util.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "support/staged_folder.hpp"

using bench::die;
namespace fs = std::filesystem;

namespace {

// Replaces a staged file by `mib` MiB of pseudo-random bytes and gives its
// size and digest for the manifest.
nlohmann::ordered_json write_voice_file(const fs::path& staging, const std::string& relative, std::uint64_t mib) {
  std::mt19937_64 rng(mib * 31 + relative.size());
  std::string block(std::size_t{1} << 20, '\0');
  {
    std::ofstream out(staging / relative, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
        const std::uint64_t value = rng();
        std::memcpy(block.data() + j, &value, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out.flush()) die("cannot write " + relative);
  }
  auto digest = liftcore::util::digest(staging / relative);
  if (!digest) die(digest.error().text());
  return {{"path", relative}, {"size", mib << 20}, {"sha256", *digest}};
}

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
  const banklift_test::StagedBankSpec bank{banklift_test::kRin, "Rin", "rin_act1"};
  banklift_test::StagedFolder staged(*scratch, {bank});
  const std::uint64_t ddi_mib = std::max<std::uint64_t>(1, mib / 16);
  auto& files = staged.manifest()["banks"][0]["files"];
  files[0] = write_voice_file(staged.dir(), "voices/" + bank.id + "/" + bank.stem + ".ddb", mib - ddi_mib);
  files[1] = write_voice_file(staged.dir(), "voices/" + bank.id + "/" + bank.stem + ".ddi", ddi_mib);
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
