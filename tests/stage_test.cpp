// The staging run from end to end with the real `unshield` and `7z` on
// generated Kagamine media (installer folders, ISO images, setup.exe): the
// staged directory compared exactly, each refusal with what it leaves on
// disk, the output folder rules, the comparison with reference folders and
// the artwork step. Catalog and artwork digests are the test's own, given
// through the verification seam.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/staging/artwork.hpp"
#include "liftcore/staging/stage.hpp"
#include "support/exchange_at_open.hpp"
#include "support/kagamine_media.hpp"
#include "support/media.hpp"
#include "support/proc_io.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = liftcore::stage;
using banklift_test::make_media;
using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::write_file;
using nlohmann::json;
using liftcore::util::sha256_hex;
using namespace banklift_test::kagamine;

struct Fixture {
  TempDir dir;
  fs::path installer = dir / "installer";
  std::vector<Bank> banks;
  std::string catalog_text;
  st::Verification verification;

  explicit Fixture(std::vector<Bank> b, std::vector<json> extra_groups = {}, bool iso = false)
      : banks(std::move(b)) {
    make_media(medium(banks, std::move(extra_groups)), installer);
    if (iso) {
      // Images carry the Kagamine artwork only where the edition keeps it.
      fs::copy_file(installer / "setup.bmp", installer / "Disk1" / "setup.bmp");
      banklift_test::make_iso(installer, dir / "media.iso");
    }
    catalog_text = catalog_for(banks, "kagamine-act1");
    verification.catalog_text = catalog_text;
    verification.artwork = liftcore::artwork::default_artwork();
    for (auto& [profile, wanted] : verification.artwork) wanted.sha256 = sha256_hex(read_file(installer / "setup.bmp"));
  }

  liftcore::Result<liftcore::json_util::Value> stage(const fs::path& source, const fs::path& output, bool keep_work = false,
                               std::optional<std::string> compare_root = std::nullopt) const {
    return st::extract_with(source.string(), output.string(), keep_work, compare_root, verification);
  }
};

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> keys_of(const liftcore::json_util::Value& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

json staged(const std::string& path, const std::string& bytes) {
  return {{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
}

json expected_bank(const Bank& b, const std::string& bmp) {
  const std::string voices = "voices/" + b.id + "/";
  return {{"name", b.group},
          {"component_id", b.id},
          {"vvd_format", "2.0.0.0"},
          {"files", json::array({staged(voices + b.stem + ".ddb", b.ddb), staged(voices + b.stem + ".ddi", b.ddi),
                                 staged(voices + b.stem + ".vvd", b.vvd)})},
          {"licenses", json::array({staged("licenses/" + b.id + "/LICENSES_E.txt", "terms"),
                                    staged("licenses/" + b.id + "/LICENSES_J.txt", "kiyaku")})},
          {"artwork", staged("artwork/" + b.id + "/setup.bmp", bmp)}};
}

bool have_tools() { return liftcore::util::which("unshield") && liftcore::util::which("7z"); }

TEST(Stage, InstallerFolderIsStagedCompletely) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  Fixture f({bank("Rin", RIN_ID), bank("Len", LEN_ID)});
  const fs::path out = f.dir / "staged";
  // A reference folder for Rin: the same .ddb under another letter case, a
  // differing .ddi, the .vvd only in a sub-folder.
  const fs::path refs = f.dir / "refs";
  write_file(refs / RIN_ID / "RIN.DDB", f.banks[0].ddb);
  write_file(refs / RIN_ID / "rin.ddi", "other");
  write_file(refs / RIN_ID / "sub" / "rin.vvd", f.banks[0].vvd);

  auto manifest = f.stage(f.installer, out, false, refs.string());
  ASSERT_TRUE(manifest) << manifest.error().text();
  const json m = json::parse(manifest->dump());
  EXPECT_EQ(read_file(out / "manifest.json"), manifest->dump(2, ' ', false) + "\n");

  EXPECT_EQ(keys_of(*manifest), (std::vector<std::string>{"schema_version", "state", "created_at_utc", "source", "entrypoint",
                                                  "entry_sha256", "source_sha256", "cabinet_files", "profile", "banks",
                                                  "tools", "system_modified", "integrity", "comparison"}));
  const fs::path real = fs::canonical(f.installer);
  EXPECT_EQ(m["schema_version"], 1);
  EXPECT_EQ(m["state"], "staged-not-installed");
  EXPECT_EQ(m["created_at_utc"].get<std::string>().size(), 32u);
  EXPECT_EQ(m["source"], real.string());
  EXPECT_EQ(m["entrypoint"], real.string());
  EXPECT_TRUE(m["entry_sha256"].is_null());
  EXPECT_TRUE(m["source_sha256"].is_null());
  json cabinets = json::array();
  for (const char* name : {"data1.cab", "data1.hdr"}) {
    cabinets.push_back({{"name", name}, {"sha256", sha256_hex(read_file(real / "Disk1" / name))}});
  }
  EXPECT_EQ(m["cabinet_files"], cabinets);
  EXPECT_EQ(m["profile"], "kagamine-act1");
  const std::string bmp = read_file(f.installer / "setup.bmp");
  EXPECT_EQ(m["banks"], json::array({expected_bank(f.banks[0], bmp), expected_bank(f.banks[1], bmp)}));
  EXPECT_EQ(m["tools"], json({{"unshield", "Unshield version 1.4. Copyright (C) 2003-2013 David Eriksson."}}));
  EXPECT_EQ(m["system_modified"], false);
  EXPECT_EQ(m["integrity"], "outer cabinet and selected inner cabinets tested; voice hashes matched catalog");
  const fs::path ref = fs::canonical(refs) / RIN_ID;
  EXPECT_EQ(m["comparison"],
            json::parse(R"([
              {"bank": "Rin", "file": "rin.ddb", "reference": ")" + (ref / "RIN.DDB").string() + R"(", "same_sha256": true},
              {"bank": "Rin", "file": "rin.ddi", "reference": ")" + (ref / "rin.ddi").string() + R"(", "same_sha256": false},
              {"bank": "Rin", "file": "rin.vvd", "reference": null, "same_sha256": false},
              {"bank": "Len", "file": "len.ddb", "reference": null, "same_sha256": false},
              {"bank": "Len", "file": "len.ddi", "reference": null, "same_sha256": false},
              {"bank": "Len", "file": "len.vvd", "reference": null, "same_sha256": false}])"));

  const std::string plan = read_file(out / "install-plan.json");
  const std::string voices = (out / "voices").string();
  EXPECT_EQ(plan, R"({
  "executable": false,
  "reason": "Built-in metadata + verified payload gate available; system writer not implemented",
  "target": "macOS VOCALOID5",
  "banks": [
    {
      "component_id": ")" + RIN_ID + R"(",
      "BankName": "Rin",
      "payload": ")" + voices + "/" + RIN_ID + R"(",
      "required_unresolved_fields": [
        "system destination/transaction"
      ],
      "metadata_source": "built-in v2_catalog.json"
    },
    {
      "component_id": ")" + LEN_ID + R"(",
      "BankName": "Len",
      "payload": ")" + voices + "/" + LEN_ID + R"(",
      "required_unresolved_fields": [
        "system destination/transaction"
      ],
      "metadata_source": "built-in v2_catalog.json"
    }
  ],
  "date": "Use registration-plan; preserve destination, inherit source, otherwise encode current local date",
  "version": {
    "Major": 5,
    "Minor": 0,
    "Revision": 0
  },
  "activation": "External official Authorizer; no activation-state writes",
  "uninstall": "Not implemented; staged data only, no installed ownership claimed"
}
)");

  std::vector<std::string> expected_tree = {"artwork/", "install-plan.json", "licenses/", "logs/", "manifest.json",
                                            "voices/"};
  for (const char* log :
       {"integrity-list.txt", "integrity-test.txt", "outer-list.txt", "unshield-version.txt"}) {
    expected_tree.push_back(std::string("logs/") + log);
  }
  for (const Bank& b : f.banks) {
    for (const char* step : {"-outer-extract.txt", "-inner-list.txt", "-inner-integrity.txt", "-voice-extract.txt",
                             "-licenses.txt"}) {
      expected_tree.push_back("logs/" + b.group + step);
    }
    expected_tree.push_back("artwork/" + b.id + "/");
    expected_tree.push_back("artwork/" + b.id + "/setup.bmp");
    expected_tree.push_back("licenses/" + b.id + "/");
    expected_tree.push_back("licenses/" + b.id + "/LICENSES_E.txt");
    expected_tree.push_back("licenses/" + b.id + "/LICENSES_J.txt");
    expected_tree.push_back("voices/" + b.id + "/");
    for (const char* s : {".ddb", ".ddi", ".vvd"}) expected_tree.push_back("voices/" + b.id + "/" + b.stem + s);
  }
  std::sort(expected_tree.begin(), expected_tree.end());
  EXPECT_EQ(tree(out), expected_tree);
  EXPECT_EQ(read_file(out / "voices" / LEN_ID / "len.ddb"), f.banks[1].ddb);
  EXPECT_EQ(read_file(out / "logs" / "outer-list.txt").substr(0, 16), "$ ['" + liftcore::util::which("unshield")->string().substr(0, 12));
}

TEST(Stage, SelectionDecidesTheDigestsAndKeepWorkKeepsIntermediates) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  Fixture f({bank("Rin", RIN_ID), bank("Len", LEN_ID)}, {}, true);
  const fs::path iso = f.dir / "media.iso";

  auto from_iso = f.stage(iso, f.dir / "from-iso", true);
  ASSERT_TRUE(from_iso) << from_iso.error().text();
  const std::string iso_digest = sha256_hex(read_file(iso));
  EXPECT_EQ((*from_iso)["entry_sha256"], iso_digest);
  EXPECT_EQ((*from_iso)["source_sha256"], iso_digest);
  for (const char* log : {"iso-list.txt", "iso-extract.txt", "artwork-extract.txt"}) {
    EXPECT_TRUE(fs::exists(f.dir / "from-iso" / "logs" / log)) << log;
  }
  for (const char* kept : {"cabs/data1.cab", "Rin", "Rin-voice/Voice2/rin.ddb", "Len-licenses", "artwork/setup.bmp"}) {
    EXPECT_TRUE(fs::exists(f.dir / "from-iso" / "work" / kept)) << kept;
  }
  // The image's intermediate artwork folder is made new: a second call on the same root fails.
  std::vector<st::StagedBank> none;
  auto again = liftcore::artwork::stage_artwork(iso, f.dir / "from-iso", "kagamine-act1", none, f.verification.artwork);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_error(), EEXIST);

  // The setup program on the first disc stands for the installer folder.
  fs::copy_file(f.installer / "setup.exe", f.installer / "Disk1" / "setup.exe");
  auto from_setup = f.stage(f.installer / "Disk1" / "setup.exe", f.dir / "from-setup");
  ASSERT_TRUE(from_setup) << from_setup.error().text();
  EXPECT_EQ((*from_setup)["entrypoint"], (fs::canonical(f.installer) / "Disk1" / "setup.exe").string());
  EXPECT_EQ((*from_setup)["source"], fs::canonical(f.installer).string());
  EXPECT_EQ((*from_setup)["entry_sha256"], sha256_hex(read_file(f.installer / "setup.exe")));
  EXPECT_TRUE((*from_setup)["source_sha256"].is_null());
  EXPECT_FALSE(fs::exists(f.dir / "from-setup" / "work"));
}

// Each refusal names its cause, leaves "failure.json" with exactly the state
// and that text, and no manifest.
TEST(Stage, RefusalsLeaveTheFailureMarker) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  struct Case {
    std::string name;
    std::function<std::vector<Bank>()> banks;
    std::vector<json> extra_groups;
    std::function<void(Fixture&)> adjust;
    std::string message;
  };
  const auto plain = [] { return std::vector<Bank>{bank("Rin", RIN_ID), bank("Len", LEN_ID)}; };
  const std::vector<Case> cases = {
      {"fourth voice file",
       [] {
         Bank rin = bank("Rin", RIN_ID);
         rin.extra_voice.push_back({{"path", "extra.txt"}, {"text", "x"}});
         return std::vector<Bank>{rin, bank("Len", LEN_ID)};
       },
       {}, nullptr, "Rin: unsupported voice payload layout"},
      {"no licence texts",
       [] {
         Bank len = bank("Len", LEN_ID);
         len.licences = {{"readme_E.txt", "x"}};
         return std::vector<Bank>{bank("Rin", RIN_ID), len};
       },
       {}, nullptr, "Len: missing license texts"},
      {"voice name of another group",
       [] { return std::vector<Bank>{bank("Rin", RIN_ID, "Len"), bank("Len", LEN_ID)}; }, {}, nullptr,
       "Duplicate component or unexpected voice name"},
      {"component staged twice", [] { return std::vector<Bank>{bank("Rin", RIN_ID), bank("Len", RIN_ID)}; }, {},
       nullptr, "Duplicate component or unexpected voice name"},
      {"licence texts of one name",
       [] {
         Bank rin = bank("Rin", RIN_ID);
         rin.licences = {{"en\\LICENSES.txt", "english"}, {"ja\\LICENSES.txt", "japanese"}};
         return std::vector<Bank>{rin, bank("Len", LEN_ID)};
       },
       {}, nullptr, "License texts share a file name: 'DBM2/en/LICENSES.txt' and 'DBM2/ja/LICENSES.txt'"},
      {"fail-closed official digests", plain, {},
       [](Fixture& f) {
         f.catalog_text = std::string(liftcore::catalog::builtin_catalog_text());
         f.verification.catalog_text = f.catalog_text;
       },
       "Unverified voice payload: possible trial/demo, alternate release or modified files; import blocked"},
      {"other artwork", plain, {},
       [](Fixture& f) { f.verification.artwork = liftcore::artwork::default_artwork(); },
       "setup.bmp does not match verified original media"},
      {"artwork missing", plain, {}, [](Fixture& f) { fs::remove(f.installer / "setup.bmp"); },
       "Missing setup.bmp companion; retain complete installer directory"},
      {"only one of the edition's groups",
       [] { return std::vector<Bank>{bank("Rin", RIN_ID)}; }, {}, nullptr,
       "Unsupported/ambiguous installer groups: ['Rin']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.banks(), c.extra_groups);
    if (c.adjust) c.adjust(f);
    const fs::path out = f.dir / "out";
    auto result = f.stage(f.installer, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.message);
    EXPECT_EQ(read_file(out / "failure.json"),
              nlohmann::ordered_json({{"state", "failed-do-not-install"}, {"error", c.message}}).dump(2) + "\n");
    EXPECT_FALSE(fs::exists(out / "manifest.json"));
    EXPECT_TRUE(fs::exists(out / "work")) << "the work folder stays for reading";
  }
}

// An extracted descriptor exchanged, after its size was checked against the
// listing and just before it is read, for a large sparse file: the read is
// bounded on the descriptor it reads, so the file is refused as too large,
// unread, and the run fails as any refusal does.
TEST(Stage, ADescriptorExchangedAfterItsChecksIsRefusedUnread) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  Fixture f({bank("Rin", RIN_ID), bank("Len", LEN_ID)});
  const fs::path out = f.dir / "out";
  const fs::path sparse = f.dir / "sparse.vvd";
  constexpr std::uintmax_t SPARSE_BYTES = std::uintmax_t{1} << 30;
  write_file(sparse, "");
  fs::resize_file(sparse, SPARSE_BYTES);
  const std::string work = (out / "work").string() + "/";
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const banklift_test::ExchangedRun run = banklift_test::run_exchanging_at_open(
      [&](const std::string& path) { return path.starts_with(work) && path.ends_with(".vvd"); }, sparse,
      [&] {
        const int failures_before = result->total_part_count();
        const std::uint64_t read_before = banklift_test::io_count("rchar:");
        auto refused = f.stage(f.installer, out);
        // The rest of what the run reads is the small installer; the sparse
        // file would be a GiB.
        EXPECT_LT(banklift_test::io_count("rchar:") - read_before, SPARSE_BYTES / 2);
        EXPECT_FALSE(refused);
        if (!refused) {
          EXPECT_EQ(refused.error().text(), "VVD metadata too large");
        }
        return result->total_part_count() == failures_before ? 0 : 1;
      });
  if (run.unavailable) GTEST_SKIP() << *run.unavailable;
  EXPECT_TRUE(run.exchanged.ends_with(".vvd")) << run.exchanged;
  EXPECT_TRUE(run.looked_before);
  ASSERT_TRUE(run.status) << "the run did not end";
  EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << "child status " << *run.status;
  EXPECT_TRUE(fs::exists(out / "failure.json"));
  EXPECT_FALSE(fs::exists(out / "manifest.json"));
}

// The end of a run (install plan, removal of the work folder, manifest),
// each of its calls failing with ENOSPC, once or from there on: the run
// fails, and no reader takes the folder for a finished staging. The one
// exception is the manifest's last step, the flush of its folder after the
// rename, failing with everything after it: the manifest is then complete
// and in place, and only its way to the disk is unknown.
TEST(Stage, EveryCallOfTheEndFailingLeavesNoFinishedFolder) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  namespace sysio = liftcore::sysio;
  Fixture f({bank("Rin", RIN_ID), bank("Len", LEN_ID)});
  std::uint64_t end_start = 0;
  std::vector<std::uint64_t> end_points;
  std::uint64_t first_removal = 0;
  std::uint64_t last_removal = 0;
  sysio::set_fault_hook([&](std::uint64_t point, sysio::Op op, std::string_view path) {
    if (end_start == 0 && op == sysio::Op::Create &&
        fs::path(path).filename().string().starts_with(".install-plan.json-")) {
      end_start = point;
    }
    if (end_start == 0) return 0;
    if (op == sysio::Op::Unlink || op == sysio::Op::Rmdir) {
      if (first_removal == 0) first_removal = point;
      last_removal = point;
    } else {
      end_points.push_back(point);
    }
    return 0;
  });
  auto reference = f.stage(f.installer, f.dir / "reference");
  sysio::set_fault_hook({});
  ASSERT_TRUE(reference) << reference.error().text();
  EXPECT_TRUE(st::check_finished(f.dir / "reference"));
  ASSERT_GT(first_removal, 0u);
  // Every write of the end, and the first and last removal of the work folder.
  end_points.push_back(first_removal);
  end_points.push_back(last_removal);
  std::sort(end_points.begin(), end_points.end());
  const std::uint64_t last = end_points.back();

  for (const bool persistent : {false, true}) {
    for (const std::uint64_t k : end_points) {
      SCOPED_TRACE(std::string(persistent ? "ENOSPC from point " : "ENOSPC at point ") + std::to_string(k));
      const fs::path out = f.dir / ("out-" + std::to_string(persistent) + "-" + std::to_string(k));
      sysio::set_fault_hook([k, persistent](std::uint64_t point, sysio::Op, std::string_view) {
        return (persistent ? point >= k : point == k) ? ENOSPC : 0;
      });
      auto result = f.stage(f.installer, out);
      sysio::set_fault_hook({});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().os_error(), ENOSPC) << result.error().text();
      const bool accepted = fs::exists(out / "manifest.json") && st::check_finished(out).has_value();
      EXPECT_EQ(accepted, persistent && k == last);
      if (!persistent) {
        EXPECT_EQ(read_file(out / "failure.json"),
                  nlohmann::ordered_json({{"state", "failed-do-not-install"}, {"error", result.error().text()}}).dump(2) +
                      "\n");
      }
    }
  }
}

// An interrupt is honoured up to the manifest, the run's commit point: a
// request that comes before it fails the run; once the manifest is being
// written, the run finishes and is reported finished.
TEST(Stage, TheLastCancellationPointIsJustBeforeTheManifest) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  namespace sysio = liftcore::sysio;
  Fixture f({bank("Rin", RIN_ID), bank("Len", LEN_ID)});
  for (const std::string_view requested_at : {".install-plan.json-", ".manifest.json-"}) {
    SCOPED_TRACE(requested_at);
    const fs::path out = f.dir / (requested_at == ".install-plan.json-" ? "plan" : "manifest");
    sysio::set_fault_hook([&](std::uint64_t, sysio::Op op, std::string_view path) {
      if (op == sysio::Op::Create && fs::path(path).filename().string().starts_with(requested_at)) {
        liftcore::cancel::request();
      }
      return 0;
    });
    auto result = f.stage(f.installer, out);
    sysio::set_fault_hook({});
    liftcore::cancel::reset();
    if (requested_at == ".install-plan.json-") {
      ASSERT_FALSE(result);
      EXPECT_TRUE(liftcore::cancel::is_cancelled(result.error()));
      EXPECT_FALSE(fs::exists(out / "manifest.json"));
      EXPECT_TRUE(fs::exists(out / "failure.json"));
    } else {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_TRUE(st::check_finished(out));
      EXPECT_FALSE(fs::exists(out / "failure.json"));
    }
  }
}

TEST(Stage, NestedCabinetCountAndMissingCompareRoot) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  // Len's group carries a second nested installer in another folder.
  Bank len = bank("Len", LEN_ID);
  json second = nested_file(len);
  second["path"] = "Len\\copy";
  Fixture twice({bank("Rin", RIN_ID), len});
  {
    TempDir d;
    json description = medium({bank("Rin", RIN_ID)}, {{{"name", "Len"}, {"files", json::array({nested_file(len), second})}}});
    make_media(description, d / "i");
    auto result = twice.stage(d / "i", d / "out");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Len: expected one nested cabinet");
  }

  // A compare root that does not exist fails after all staging work.
  const fs::path out = twice.dir / "out";
  auto result = twice.stage(twice.installer, out, false, (twice.dir / "no-refs").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(out / "voices" / LEN_ID / "len.ddb"));
  EXPECT_TRUE(fs::exists(out / "artwork" / LEN_ID / "setup.bmp"));
  EXPECT_TRUE(fs::exists(out / "failure.json"));
}

TEST(Stage, OutputMustBeNewAndOutsideTheInstaller) {
  if (!have_tools()) GTEST_SKIP() << "unshield or 7z missing";
  Fixture f({bank("Rin", RIN_ID), bank("Len", LEN_ID)});
  fs::create_directories(f.dir / "exists");
  auto existing = f.stage(f.installer, f.dir / "exists");
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().text(), "Output must be a new directory (no overwrite/resume)");
  EXPECT_TRUE(fs::is_empty(f.dir / "exists"));

  // A link to nothing is something at the path: the one mkdir refuses it.
  fs::create_symlink(f.dir / "nowhere", f.dir / "dangling");
  auto dangling = f.stage(f.installer, f.dir / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(), "Output must be a new directory (no overwrite/resume)");
  EXPECT_FALSE(fs::exists(f.dir / "nowhere"));

  for (const fs::path& inside : {f.installer / "staged", f.installer / "Disk1" / "x" / "y", f.installer}) {
    auto refused = f.stage(f.installer, inside);
    ASSERT_FALSE(refused) << inside;
    EXPECT_EQ(refused.error().text(), "Output must not be inside source") << inside;
  }
  EXPECT_FALSE(fs::exists(f.installer / "staged"));

  // Beside the installer, with missing parents, is fine.
  auto beside = f.stage(f.installer, f.dir / "a" / "b" / "staged");
  ASSERT_TRUE(beside) << beside.error().text();
}

TEST(CompareBanks, ReferenceFolderRules) {
  TempDir dir;
  const fs::path root = dir / "refs";
  st::StagedBank b;
  b.name = "Rin";
  b.component_id = RIN_ID;
  b.files = {{"voices/x/rin.ddb", 3, sha256_hex("ddb")}, {"voices/x/rin.ddi", 3, sha256_hex("ddi")},
             {"voices/x/rin.vvd", 3, sha256_hex("vvd")}};
  write_file(root / RIN_ID / "RIN.DDB", "ddb");
  write_file(dir / "elsewhere" / "rin.ddi", "ddi");
  fs::create_symlink(dir / "elsewhere" / "rin.ddi", root / RIN_ID / "rin.ddi");
  fs::create_directories(dir / "elsewhere" / "folder");
  fs::create_symlink(dir / "elsewhere" / "folder", root / RIN_ID / "rin.vvd");
  auto records = st::compare_banks({b}, root);
  ASSERT_TRUE(records) << records.error().text();
  const json r = json::parse(records->dump());
  EXPECT_EQ(r[0]["file"], "rin.ddb");
  EXPECT_EQ(r[0]["reference"], (root / RIN_ID / "RIN.DDB").string());
  EXPECT_EQ(r[0]["same_sha256"], true);
  EXPECT_EQ(r[1]["reference"], (root / RIN_ID / "rin.ddi").string());
  EXPECT_EQ(r[1]["same_sha256"], true);
  EXPECT_TRUE(r[2]["reference"].is_null());

  // No component folders at all: one null record per file.
  auto empty = st::compare_banks({b}, dir / "elsewhere");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 3u);
  for (const auto& record : *empty) EXPECT_TRUE(record["reference"].is_null());
}

TEST(StageArtwork, WhereTheArtworkIsTakenFromAndWhatIsRefused) {
  TempDir dir;
  const fs::path installer = dir / "installer";
  const fs::path root = dir / "root";
  fs::create_directories(root / "work");
  fs::create_directories(root / "logs");
  const std::string top = "top-level picture";
  const std::string disk = "disc picture";
  write_file(installer / "setup.bmp", top);
  liftcore::artwork::ArtworkTable table = liftcore::artwork::default_artwork();
  table["kagamine-act1"].sha256 = sha256_hex(disk);
  table["kagamine-act2"].sha256 = sha256_hex(top);

  std::vector<st::StagedBank> banks(2);
  banks[0].component_id = RIN_ID;
  banks[1].component_id = LEN_ID;
  // Only the top-level file: used.
  ASSERT_TRUE(liftcore::artwork::stage_artwork(installer, root, "kagamine-act2", banks, table));
  ASSERT_TRUE(banks[1].artwork);
  EXPECT_EQ(banks[1].artwork->path, "artwork/" + LEN_ID + "/setup.bmp");
  EXPECT_EQ(banks[1].artwork->sha256, sha256_hex(top));
  // The act2 artwork does not pass for act1, although the paths are equal.
  fs::remove_all(root / "artwork");
  EXPECT_EQ(liftcore::artwork::stage_artwork(installer, root, "kagamine-act1", banks, table).error().text(),
            "setup.bmp does not match verified original media");
  // With the disc's file present, that one is taken.
  write_file(installer / "Disk1" / "setup.bmp", disk);
  fs::remove_all(root / "artwork");
  ASSERT_TRUE(liftcore::artwork::stage_artwork(installer, root, "kagamine-act1", banks, table));
  EXPECT_EQ(read_file(root / "artwork" / RIN_ID / "setup.bmp"), disk);
  EXPECT_EQ(read_file(root / "artwork" / LEN_ID / "setup.bmp"), disk);

  // A link, even to the right file, is refused; so is a file over 16 MiB.
  fs::remove(installer / "Disk1" / "setup.bmp");
  write_file(installer / "real.bmp", disk);
  fs::create_symlink(installer / "real.bmp", installer / "Disk1" / "setup.bmp");
  fs::remove_all(root / "artwork");
  EXPECT_EQ(liftcore::artwork::stage_artwork(installer, root, "kagamine-act1", banks, table).error().text(),
            "Missing/unsafe setup.bmp");
  fs::remove(installer / "Disk1" / "setup.bmp");
  const std::string big((std::size_t{16} << 20) + 1, 'b');
  write_file(installer / "Disk1" / "setup.bmp", big);
  table["kagamine-act1"].sha256 = sha256_hex(big);
  EXPECT_EQ(liftcore::artwork::stage_artwork(installer, root, "kagamine-act1", banks, table).error().text(),
            "setup.bmp does not match verified original media");
  EXPECT_EQ(liftcore::artwork::stage_artwork(installer, root, "no-such-profile", banks, table).error().text(),
            "Missing/unsafe setup.bmp");
}

}  // namespace
