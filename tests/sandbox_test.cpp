// The sandbox: reading what staging left, the registration values, the
// catalog digest, the install into a new root and the uninstall that moves an
// unchanged sandbox aside.
#include "liftcore/staging/sandbox.hpp"
#include "liftcore/staging/sandbox_ownership.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <utility>

#include "liftcore/base/sysio.hpp"
#include "liftcore/records/dates.hpp"
#include "support/exchange_at_open.hpp"
#include "support/private_mounts.hpp"
#include "support/proc_io.hpp"
#include "support/staged_folder.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace sb = liftcore::sandbox;
using banklift_test::SANDBOX_KEY;
using banklift_test::read_file;
using banklift_test::StagedFolder;
using banklift_test::TempDir;
using banklift_test::write_file;
using Json = nlohmann::ordered_json;

constexpr const char* TOKEN = "NEWDATETOKEN0001";

struct CountingEncoder {
  int calls = 0;
  liftcore::dates::DateEncoder encoder() {
    return [this](std::chrono::year_month_day) -> liftcore::Result<std::string> {
      ++calls;
      return std::string(TOKEN);
    };
  }
};

liftcore::dates::DateEncoder refusing_encoder() {
  return [](std::chrono::year_month_day) -> liftcore::Result<std::string> {
    return liftcore::fail_message("Missing date-helper for first-install date");
  };
}

// A staged folder in a temporary directory, and the install through the seams.
struct Sandbox {
  TempDir dir;
  StagedFolder staged{dir.path()};
  fs::path root = dir / "sandbox";
  std::optional<fs::path> template_path;
  CountingEncoder counting;
  sb::FileCopier copier = sb::file_copier;

  liftcore::Result<Json> install(std::optional<liftcore::catalog::Catalog> catalog = std::nullopt,
                                 const liftcore::dates::DateEncoder& encoder = {}) {
    if (!catalog) catalog = staged.catalog();
    return sb::sandbox_install_with(staged.manifest_path(), template_path, root,
                                    encoder ? encoder : counting.encoder(), catalog, staged.artwork_table(),
                                    copier);
  }
};

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(entry.path().lexically_relative(root));
  std::sort(entries.begin(), entries.end());
  return entries;
}

// ---- Manifest ----------------------------------------------------------------

TEST(SandboxManifest, Refusals) {
  TempDir dir;
  StagedFolder staged(dir.path());
  const Json good = staged.manifest();
  auto bank = [&](std::size_t i) -> Json& { return staged.manifest()["banks"][i]; };
  struct Case {
    const char* label;
    std::function<void(Json&)> edit;
    const char* error;  // nullptr: loads
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Json&) {}, nullptr},
      {"an array", [](Json& m) { m = Json::array(); }, "Expected a supported staged V2 manifest"},
      {"failure marker", [](Json& m) { m = {{"state", "failed-do-not-install"}, {"error", "x"}}; },
       "Expected a supported staged V2 manifest"},
      {"other profile", [](Json& m) { m["profile"] = "sonika"; }, "Expected a supported staged V2 manifest"},
      {"no profile", [](Json& m) { m.erase("profile"); }, "Expected a supported staged V2 manifest"},
      {"no banks", [](Json& m) { m["banks"] = Json::array(); }, "No staged banks"},
      {"banks not an array", [](Json& m) { m["banks"] = Json::object(); }, "No staged banks"},
      {"repeated identifier", [](Json& m) { m["banks"][1]["component_id"] = m["banks"][0]["component_id"]; },
       "Invalid/duplicate bank ID"},
      {"lower-case identifier", [](Json& m) { m["banks"][0]["component_id"] = "bemkbbt6kmzpyeb9"; },
       "Invalid/duplicate bank ID"},
      {"empty name", [](Json& m) { m["banks"][0]["name"] = ""; }, "Invalid bank name"},
      {"four files", [](Json& m) { m["banks"][0]["files"].push_back(m["banks"][0]["files"][0]); },
       "Expected a voice file triplet"},
      {"two .ddb and a .vvd", [](Json& m) { m["banks"][0]["files"][1]["path"] = "voices/x/a.ddb"; },
       "Expected a voice file triplet"},
      {"no files", [](Json& m) { m["banks"][0].erase("files"); }, "Expected a voice file triplet"},
      {"size -1", [](Json& m) { m["banks"][0]["files"][0]["size"] = -1; }, "Expected a voice file triplet"},
      {"size 1.5", [](Json& m) { m["banks"][0]["files"][0]["size"] = 1.5; }, "Expected a voice file triplet"},
      {"file without digest", [](Json& m) { m["banks"][0]["files"][0].erase("sha256"); },
       "Expected a voice file triplet"},
      {"artwork of the wrong type", [](Json& m) { m["banks"][0]["artwork"] = "x"; }, "Expected a voice file triplet"},
      {"no licences", [](Json& m) { m["banks"][0].erase("licenses"); }, "Missing original licenses"},
      // Bank by bank: the first bank's fault is found before the second's.
      {"first without licences, second with a bad identifier",
       [](Json& m) {
         m["banks"][0]["licenses"] = Json::array();
         m["banks"][1]["component_id"] = "X";
       },
       "Missing original licenses"},
      {"mixed-case extensions, no artwork, no format",
       [](Json& m) {
         m["banks"][0]["files"][0]["path"] = "voices/a/RIN.DDB";
         m["banks"][0]["files"][2]["path"] = "voices/a/RIN.VVD";
         m["banks"][0].erase("artwork");
         m["banks"][0].erase("vvd_format");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    staged.manifest() = good;
    c.edit(staged.manifest());
    staged.write_manifest();
    auto loaded = sb::load_manifest(staged.manifest_path());
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ(loaded->profile, "kagamine-act1");
      ASSERT_EQ(loaded->banks.size(), 2u);
      EXPECT_EQ(loaded->banks[1].name, "Len");
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().text(), c.error);
    }
  }
  (void)bank;
}

TEST(SandboxManifest, KeepsFurtherMembersAndReadsOptionalOnes) {
  TempDir dir;
  StagedFolder staged(dir.path());
  staged.manifest()["banks"][0]["note"] = {{"a", 1}};
  staged.manifest()["banks"][1]["artwork"] = nullptr;
  staged.write_manifest();
  auto loaded = sb::load_manifest(staged.manifest_path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->banks[0].extra, Json({{"note", {{"a", 1}}}}));
  EXPECT_EQ(loaded->banks[0].vvd_format, "2.0.0.0");
  ASSERT_TRUE(loaded->banks[0].artwork);
  EXPECT_EQ(loaded->banks[0].artwork->path, "artwork/BEMKBBT6KMZPYEB9/setup.bmp");
  EXPECT_FALSE(loaded->banks[1].artwork);
}

// ---- Registration values, template, digest -----------------------------------

TEST(SandboxRegistration, ValuesComeFromTheCatalogOnly) {
  TempDir dir;
  StagedFolder staged(dir.path());
  auto loaded = sb::load_manifest(staged.manifest_path());
  ASSERT_TRUE(loaded);
  const liftcore::catalog::Catalog catalog = staged.catalog();
  const auto& bank = loaded->banks[0];
  const liftcore::catalog::Component base = *catalog.get(bank.component_id);
  auto with = [&](auto edit) {
    liftcore::catalog::Component c = base;
    edit(c);
    return c;
  };
  namespace plist = liftcore::plist_util;
  auto records = [&](plist::Value record) {
    plist::Dictionary d;
    d.set(bank.component_id, std::move(record));
    return d;
  };
  plist::Dictionary date_only;
  date_only.set("Date", "TEMPLATETOKEN001");
  plist::Dictionary other_name = date_only;
  other_name.set("BankName", "Len");
  plist::Dictionary same_name = date_only;
  same_name.set("BankName", "Rin");

  struct Case {
    const char* label;
    liftcore::catalog::Component component;
    plist::Dictionary template_records;
    const char* error;  // nullptr: the four values
  };
  const std::vector<Case> cases = {
      {"no template", base, {}, nullptr},
      {"template record of the same bank", base, records(same_name), nullptr},
      {"upper-case key", with([](auto& c) { c.other_members["Key"] = "0123456789ABCDEF0123456789ABCDEF"; }), {},
       nullptr},
      {"template record with only a date", base, records(date_only), "Source date record identity mismatch"},
      {"template record of another bank", base, records(other_name), "Source date record identity mismatch"},
      {"template record not a dictionary", base, records(plist::Value("x")), "Source date record identity mismatch"},
      {"catalog bank name differs", with([](auto& c) { c.bank_name = "rin"; }), {},
       "Template identity mismatch/missing component"},
      {"name without the prefix", with([](auto& c) { c.name = "VOCALOID3 Voice DB (Rin)"; }), {},
       "Template Name does not match supported V2 bank"},
      {"malformed DRP", with([](auto& c) { c.drp = "05001"; }), {},
       "Missing/invalid DRP; no guessed registration values"},
      {"no key", with([](auto& c) { c.other_members.erase("Key"); }), {},
       "Missing/invalid Key; no guessed registration values"},
      {"31-digit key", with([](auto& c) { c.other_members["Key"] = std::string(31, 'a'); }), {},
       "Missing/invalid Key; no guessed registration values"},
      {"key as a number", with([](auto& c) { c.other_members["Key"] = 12345; }), {},
       "Missing/invalid Key; no guessed registration values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto values = sb::registration_values(bank, c.component, c.template_records);
    if (c.error == nullptr) {
      ASSERT_TRUE(values) << values.error().text();
      ASSERT_EQ(values->size(), 4u);
      EXPECT_EQ((*values)[0], (std::pair<std::string, std::string>{"BankName", "Rin"}));
      EXPECT_EQ((*values)[1].second, "VOCALOID2 Voice DB (Rin)");
      EXPECT_EQ((*values)[2].first, "DRP");
      EXPECT_EQ((*values)[3].first, "Key");
    } else {
      ASSERT_FALSE(values);
      EXPECT_EQ(values.error().text(), c.error);
    }
  }
}

TEST(SandboxRegistration, TheBuiltInCatalogHasNoKeyForAnyComponent) {
  auto catalog = liftcore::catalog::load_catalog();
  ASSERT_TRUE(catalog);
  for (const auto& [id, component] : catalog->components) {
    liftcore::stage::StagedBank bank;
    bank.component_id = id;
    bank.name = component.bank_name;
    auto values = sb::registration_values(bank, component, {});
    ASSERT_FALSE(values) << id;
    EXPECT_EQ(values.error().text(), "Missing/invalid Key; no guessed registration values");
  }
}

TEST(SandboxRegistration, TemplateReading) {
  TempDir dir;
  auto none = sb::load_template(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->components.empty());
  EXPECT_TRUE(none->root.dict() && none->root.dict()->empty());
  write_file(dir / "bad.plist", "<?xml version=\"1.0\"?><plist><array/></plist>");
  auto bad = sb::load_template(dir / "bad.plist");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "plist root must be a dictionary");
  auto missing = sb::load_template(dir / "missing.plist");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(SandboxRegistration, SortedJsonAndCatalogDigest) {
  const Json value = Json::parse(R"({"b": 1, "a": {"d": [{"z": 0, "y": 1}], "c": 2}})");
  EXPECT_EQ(liftcore::json_util::to_compact(sb::sorted_json(value)), R"({"a":{"c":2,"d":[{"y":1,"z":0}]},"b":1})");

  TempDir dir;
  StagedFolder staged(dir.path());
  Json text = Json::parse(staged.catalog_text());
  // The same catalog with its members in another order.
  Json reordered = Json::object();
  reordered["components"] = Json::object();
  for (auto it = text["components"].rbegin(); it != text["components"].rend(); ++it) {
    Json component = Json::object();
    for (auto m = it->rbegin(); m != it->rend(); ++m) component[m.key()] = m.value();
    reordered["components"][it.key()] = component;
  }
  reordered["schema_version"] = 1;
  Json changed = text;
  changed["components"]["BEMKBBT6KMZPYEB9"]["Key"] = "1123456789abcdef0123456789ABCDEF";
  auto digest = [](const Json& catalog_text) {
    auto catalog = liftcore::catalog::load_catalog_with(catalog_text.dump());
    EXPECT_TRUE(catalog) << catalog.error().text();
    return *sb::catalog_digest(*catalog);
  };
  EXPECT_EQ(digest(text), digest(reordered));
  EXPECT_NE(digest(text), digest(changed));
  EXPECT_EQ(digest(text).size(), 64u);
}

// ---- Install -----------------------------------------------------------------

TEST(SandboxInstall, BuildsTheSandboxAndReusesIt) {
  Sandbox s;
  auto built = s.install();
  ASSERT_TRUE(built) << built.error().text();
  const std::string root = s.root.string();
  EXPECT_EQ(*built, Json({{"state", "isolated-installed"}, {"root", root}, {"bank_count", 2}, {"system_modified", false}}));
  EXPECT_EQ(s.counting.calls, 1);

  const std::string rin = "BEMKBBT6KMZPYEB9";
  const std::string len = "BLLN5G89CTYTPLCB";
  EXPECT_EQ(tree(s.root),
            (std::vector<std::string>{
                "banklift-sandbox-receipt.json", "com.yamaha.VOCALOID5.plist", "licenses",
                "licenses/" + rin, "licenses/" + rin + "/readme.txt", "licenses/" + len,
                "licenses/" + len + "/readme.txt", "voices", "voices/" + rin, "voices/" + rin + "/rin_act1.ddb",
                "voices/" + rin + "/rin_act1.ddi", "voices/" + rin + "/rin_act1.vvd", "voices/" + rin + "/setup.bmp",
                "voices/" + len, "voices/" + len + "/len_act1.ddb", "voices/" + len + "/len_act1.ddi",
                "voices/" + len + "/len_act1.vvd", "voices/" + len + "/setup.bmp"}));
  EXPECT_EQ(read_file(s.root / "voices" / rin / "rin_act1.ddi"), "index of Rin");
  EXPECT_EQ(read_file(s.root / "voices" / rin / "setup.bmp"), StagedFolder::artwork_bytes());
  for (const char* name : {"com.yamaha.VOCALOID5.plist", "banklift-sandbox-receipt.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((s.root / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_FALSE(fs::exists(sb::lock_path(s.root)));
  for (const auto& entry : fs::directory_iterator(s.dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".sandbox.staging-"), std::string::npos);
  }

  // The property list read back with the program's own reader.
  auto plist = liftcore::dates::read_registration(s.root / sb::PLIST_NAME);
  ASSERT_TRUE(plist) << plist.error().text();
  const Json as_json = liftcore::plist_util::plist_to_json(*plist);
  const Json& record = as_json["Voice"]["Components"][rin];
  EXPECT_EQ(record["Date"], TOKEN);
  EXPECT_EQ(record["Version"], Json({{"Major", 5}, {"Minor", 0}, {"Revision", 0}}));
  EXPECT_EQ(record["BankName"], "Rin");
  EXPECT_EQ(record["Name"], "VOCALOID2 Voice DB (Rin)");
  EXPECT_EQ(record["DRP"], "050010");
  EXPECT_EQ(record["Key"], SANDBOX_KEY);
  EXPECT_EQ(record["Path"], root + "/voices");
  EXPECT_EQ(as_json["Voice"]["Components"][len]["Path"], root + "/voices");
  EXPECT_EQ(record.size(), 7u);

  // The receipt.
  const std::string receipt_text = read_file(s.root / sb::RECEIPT_NAME);
  EXPECT_EQ(receipt_text.back(), '\n');
  const Json receipt = Json::parse(receipt_text);
  std::vector<std::string> keys;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"marker", "root", "inputs", "state", "system_modified",
                                            "registration_source", "banks", "files", "directories", "date_actions"}));
  EXPECT_EQ(receipt["marker"], "banklift-isolated-install-v1");
  EXPECT_EQ(receipt["root"], root);
  EXPECT_EQ(receipt["inputs"]["manifest"], liftcore::util::sha256_hex(read_file(s.staged.manifest_path())));
  EXPECT_TRUE(receipt["inputs"]["template"].is_null());
  EXPECT_EQ(receipt["inputs"]["catalog_sha256"], *sb::catalog_digest(s.staged.catalog()));
  EXPECT_EQ(receipt["banks"], Json({rin, len}));
  EXPECT_EQ(receipt["directories"],
            Json({"licenses", "licenses/" + rin, "licenses/" + len, "voices", "voices/" + rin, "voices/" + len}));
  EXPECT_EQ(receipt["files"].size(), 11u);
  EXPECT_TRUE(receipt["files"].contains("com.yamaha.VOCALOID5.plist"));
  EXPECT_FALSE(receipt["files"].contains("banklift-sandbox-receipt.json"));
  EXPECT_EQ(receipt["files"]["licenses/" + rin + "/readme.txt"],
            Json({{"size", 15}, {"sha256", liftcore::util::sha256_hex("licence of Rin\n")}}));
  EXPECT_EQ(receipt["date_actions"][0], Json({{"component_id", rin}, {"action", "fill-current-date"}, {"date", TOKEN}}));

  // The same inputs again: reused, nothing written, every staged file checked again.
  const std::string before = read_file(s.root / sb::RECEIPT_NAME);
  auto again = s.install();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, Json({{"state", "already-installed"}, {"root", root}, {"bank_count", 2}}));
  EXPECT_EQ(read_file(s.root / sb::RECEIPT_NAME), before);
  write_file(s.staged.dir() / "licenses" / rin / "readme.txt", "licence of Rim\n");
  auto changed = s.install();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "Staged file changed: licenses/" + rin + "/readme.txt");

  // Other inputs never overwrite it.
  write_file(s.staged.dir() / "licenses" / rin / "readme.txt", "licence of Rin\n");
  write_file(s.dir / "template.plist", "<?xml version=\"1.0\"?><plist><dict/></plist>");
  s.template_path = s.dir / "template.plist";
  auto other = s.install();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Existing sandbox has different inputs; no overwrite");
  EXPECT_EQ(read_file(s.root / sb::RECEIPT_NAME), before);
}

TEST(SandboxInstall, TemplateDatesAreInheritedWithoutTheEncoder) {
  Sandbox s;
  const std::string plist =
      "<?xml version=\"1.0\"?><plist><dict><key>Voice</key><dict><key>Components</key><dict>"
      "<key>BEMKBBT6KMZPYEB9</key><dict><key>BankName</key><string>Rin</string>"
      "<key>Date</key><string>TEMPLATETOKEN001</string><key>Key</key><string>ffffffffffffffffffffffffffffffff</string></dict>"
      "<key>BLLN5G89CTYTPLCB</key><dict><key>BankName</key><string>Len</string>"
      "<key>Date</key><string>TEMPLATETOKEN002</string></dict>"
      "</dict></dict></dict></plist>";
  write_file(s.dir / "template.plist", plist);
  s.template_path = s.dir / "template.plist";
  auto built = s.install();
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(s.counting.calls, 0);
  auto root = liftcore::dates::read_registration(s.root / sb::PLIST_NAME);
  ASSERT_TRUE(root);
  const Json records = liftcore::plist_util::plist_to_json(*root)["Voice"]["Components"];
  EXPECT_EQ(records["BEMKBBT6KMZPYEB9"]["Date"], "TEMPLATETOKEN001");
  EXPECT_EQ(records["BEMKBBT6KMZPYEB9"]["Key"], SANDBOX_KEY);  // never the template's
  EXPECT_EQ(records["BLLN5G89CTYTPLCB"]["Date"], "TEMPLATETOKEN002");
  const Json receipt = Json::parse(read_file(s.root / sb::RECEIPT_NAME));
  EXPECT_EQ(receipt["inputs"]["template"], liftcore::util::sha256_hex(plist));
  EXPECT_EQ(receipt["date_actions"][1]["action"], "inherit-source");
}

// Refusals before or during the body: nothing is left at the root, no build
// folder and no lock beside it.
TEST(SandboxInstall, Refusals) {
  struct Case {
    const char* label;
    std::function<void(Sandbox&)> prepare;
    std::string error;
    bool root_kept = false;  // a root that existed before stays as it was
  };
  const std::string rin = "BEMKBBT6KMZPYEB9";
  auto edit_manifest = [](std::function<void(Json&)> edit) {
    return [edit](Sandbox& s) {
      edit(s.staged.manifest());
      s.staged.write_manifest();
    };
  };
  const std::vector<Case> cases = {
      {"built-in catalog",
       [](Sandbox&) {}, "Unverified voice payload: possible trial/demo, alternate release or modified files; import blocked"},
      {"catalog without a key", [](Sandbox&) {}, "Missing/invalid Key; no guessed registration values"},
      {"no date helper", [](Sandbox&) {}, "Missing date-helper for first-install date"},
      {"staging failed after its manifest",
       [](Sandbox& s) { write_file(s.staged.dir() / "failure.json", "{}"); },
       "Staging failed; this folder must not be installed"},
      {"an empty failure marker", [](Sandbox& s) { write_file(s.staged.dir() / "failure.json", ""); },
       "Staging failed; this folder must not be installed"},
      {"manifest without install plan", [](Sandbox& s) { fs::remove(s.staged.dir() / "install-plan.json"); },
       "Staging did not finish; this folder must not be installed"},
      {"partial install plan", [](Sandbox& s) { write_file(s.staged.dir() / "install-plan.json", "{\n  \"exec"); },
       "Staging did not finish; this folder must not be installed"},
      // Without its manifest a folder is refused for what it is, before the
      // missing manifest is looked for.
      {"failed staging without its manifest",
       [](Sandbox& s) {
         fs::remove(s.staged.manifest_path());
         write_file(s.staged.dir() / "failure.json", "{\"state\": \"failed-do-not-install\", \"error\": \"x\"}\n");
       },
       "Staging failed; this folder must not be installed"},
      {"unfinished staging without its manifest",
       [](Sandbox& s) {
         fs::remove(s.staged.manifest_path());
         fs::remove(s.staged.dir() / "install-plan.json");
       },
       "Staging did not finish; this folder must not be installed"},
      {"stale lock", [](Sandbox& s) { fs::create_directory(sb::lock_path(s.root)); },
       "Sandbox locked; inspect stale lock before retrying"},
      {"root without receipt", [](Sandbox& s) { fs::create_directory(s.root); }, "Missing sandbox ownership receipt",
       true},
      {"parent missing", [](Sandbox& s) { s.root = s.dir / "absent" / "sandbox"; },
       "Sandbox parent must exist and have no symlink aliases"},
      {"parent through a link",
       [](Sandbox& s) {
         fs::create_directory(s.dir / "real");
         fs::create_directory_symlink(s.dir / "real", s.dir / "link");
         s.root = s.dir / "link" / "sandbox";
       },
       "Sandbox parent must exist and have no symlink aliases"},
      {"root containing the staging directory", [](Sandbox& s) { s.root = s.dir.path(); },
       "Sandbox cannot contain input artifacts"},
      {"staged file replaced, same size",
       [&](Sandbox& s) {
         std::string bytes = read_file(s.staged.dir() / "voices" / rin / "rin_act1.ddi");
         bytes[0] = 'X';
         write_file(s.staged.dir() / "voices" / rin / "rin_act1.ddi", bytes);
       },
       "Staged file changed: voices/" + rin + "/rin_act1.ddi"},
      {"staged file a link",
       [&](Sandbox& s) {
         const fs::path file = s.staged.dir() / "licenses" / rin / "readme.txt";
         fs::rename(file, s.dir / "outside.txt");
         fs::create_symlink(s.dir / "outside.txt", file);
       },
       "Unsafe/missing staged file"},
      {"absolute staged path", edit_manifest([](Json& m) { m["banks"][0]["licenses"][0]["path"] = "/etc/passwd"; }),
       "Unsafe archive path: '/etc/passwd'"},
      {"dot-dot staged path",
       edit_manifest([](Json& m) { m["banks"][0]["licenses"][0]["path"] = "licenses/../../x"; }),
       "Unsafe archive path: 'licenses/../../x'"},
      {"the same licence twice",
       edit_manifest([](Json& m) { m["banks"][0]["licenses"].push_back(m["banks"][0]["licenses"][0]); }),
       "Duplicate payload basename"},
      {"other artwork",
       [&](Sandbox& s) {
         write_file(s.staged.dir() / "artwork" / rin / "setup.bmp", "BMother");
         s.staged.manifest()["banks"][0]["artwork"] = {
             {"path", "artwork/" + rin + "/setup.bmp"}, {"size", 7}, {"sha256", liftcore::util::sha256_hex("BMother")}};
         s.staged.write_manifest();
       },
       "setup.bmp does not match verified original media"},
      {"VVD of another voice",
       [&](Sandbox& s) {
         // The catalog is built from the manifest, so it accepts the swapped files.
         const std::string vvd = banklift_test::vvd_bytes(rin, "Len");
         write_file(s.staged.dir() / "voices" / rin / "rin_act1.vvd", vvd);
         s.staged.manifest()["banks"][0]["files"][2]["size"] = vvd.size();
         s.staged.manifest()["banks"][0]["files"][2]["sha256"] = liftcore::util::sha256_hex(vvd);
         s.staged.write_manifest();
       },
       "Staged VVD identity does not match manifest/template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox s;
    c.prepare(s);
    const bool had_lock = fs::exists(sb::lock_path(s.root));
    const std::string label = c.label;
    liftcore::Result<Json> result =
        label == "built-in catalog"        ? sb::sandbox_install(s.staged.manifest_path(), std::nullopt, s.root,
                                                                 s.counting.encoder(), std::nullopt)
        : label == "catalog without a key" ? s.install(s.staged.catalog(false))
        : label == "no date helper"        ? s.install(std::nullopt, refusing_encoder())
                                           : s.install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    if (!c.root_kept && fs::exists(s.root.parent_path()) && s.root != s.dir.path()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(s.root)));
    }
    EXPECT_EQ(fs::exists(sb::lock_path(s.root)), had_lock);
    if (fs::exists(s.root.parent_path()) && s.root != s.dir.path()) {
      for (const auto& entry : fs::directory_iterator(s.root.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".staging-"), std::string::npos) << entry.path();
      }
    }
  }
}

// The copy proves each staged file again by the digest of what it wrote: a
// staged file that changed after the checks, and a copy that differs from
// its source, are told apart.
TEST(SandboxInstall, CopiesAreProvedByTheirOwnDigest) {
  const std::string rin = "BEMKBBT6KMZPYEB9";
  struct Case {
    const char* label;
    std::string suffix;  // of the file the copier spoils
    bool spoil_source;   // else the copy
    std::string error;
  };
  const std::vector<Case> cases = {
      {"staged voice file changed after the checks", "rin_act1.ddb", true, "Staged file changed: voices/" + rin + "/rin_act1.ddb"},
      {"voice file copied wrongly", "rin_act1.ddi", false, "Copied payload hash mismatch"},
      {"licence copied wrongly", "readme.txt", false, "Copied payload hash mismatch"},
      {"artwork copied wrongly", "setup.bmp", false, "Copied artwork hash mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox s;
    s.copier = [&c, &rin](const fs::path& source, const fs::path& destination) {
      const bool target = source.filename() == c.suffix && source.parent_path().filename() == rin;
      if (target && c.spoil_source) {
        std::string bytes = read_file(source);
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
        write_file(source, bytes);
      }
      auto copied = sb::file_copier(source, destination);
      if (copied && target && !c.spoil_source) {
        // A copier that copies wrongly still tells what it wrote.
        std::string bytes = read_file(destination);
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
        write_file(destination, bytes);
        copied->sha256 = liftcore::util::sha256_hex(bytes);
      }
      return copied;
    };
    auto result = s.install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_FALSE(fs::exists(s.root));
    EXPECT_FALSE(fs::exists(sb::lock_path(s.root)));
  }
}

// A staged descriptor exchanged for a large sparse file after every look at
// it by path, just before it is read: the read is bounded by the entry's
// size on the descriptor it reads, so the file is refused as changed, unread.
TEST(SandboxInstall, ADescriptorExchangedAfterItsChecksIsRefusedUnread) {
  Sandbox s;
  const std::string relative = "voices/" + std::string(banklift_test::RIN) + "/rin_act1.vvd";
  const std::string descriptor = (fs::canonical(s.staged.dir()) / relative).string();
  const fs::path sparse = s.dir / "sparse.vvd";
  constexpr std::uintmax_t SPARSE_BYTES = std::uintmax_t{1} << 30;
  write_file(sparse, "");
  fs::resize_file(sparse, SPARSE_BYTES);

  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const banklift_test::ExchangedRun run = banklift_test::run_exchanging_at_open(
      [&](const std::string& path) { return path == descriptor; }, sparse,
      [&] {
        const int failures_before = result->total_part_count();
        const std::uint64_t read_before = banklift_test::io_count("rchar:");
        const auto installed = s.install();
        // Whatever else the install reads is a few KiB; reading the sparse
        // file would be a GiB.
        EXPECT_LT(banklift_test::io_count("rchar:") - read_before, SPARSE_BYTES / 2);
        EXPECT_FALSE(installed);
        if (!installed) {
          EXPECT_EQ(installed.error().text(), "Staged file changed: " + relative);
        }
        return result->total_part_count() == failures_before ? 0 : 1;
      });
  if (run.unavailable) GTEST_SKIP() << *run.unavailable;
  EXPECT_EQ(run.exchanged, descriptor);
  EXPECT_TRUE(run.looked_before);
  ASSERT_TRUE(run.status) << "the install did not end";
  EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << "child status " << *run.status;
  EXPECT_FALSE(fs::exists(s.root));
  EXPECT_FALSE(fs::exists(sb::lock_path(s.root)));
}

// Every file the install creates reaches the disk before the receipt names
// it: each is flushed through a descriptor of its own file. A folder's flush,
// or a later descriptor that happens to reuse the number, counts for nothing.
TEST(SandboxInstall, EveryCreatedFileIsFlushed) {
  using liftcore::sysio::Op;
  class FlushWatch final : public liftcore::sysio::Observer {
   public:
    int before(std::uint64_t, const liftcore::sysio::Call&) override { return 0; }
    void after(const liftcore::sysio::Call& call, long result) override {
      if (result < 0 || (call.op != Op::Create && call.op != Op::Flush)) return;
      const int fd = call.op == Op::Create ? static_cast<int>(result) : call.fd;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
      const std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
      if (call.op == Op::Create) {
        created[file] = std::string(call.path);
      } else if (const auto it = created.find(file); it != created.end()) {
        flushed.insert(it->second);
      }
    }
    std::map<std::pair<dev_t, ino_t>, std::string> created;
    std::set<std::string> flushed;
  };

  Sandbox s;
  FlushWatch watch;
  liftcore::sysio::set_observer(&watch);
  auto built = s.install();
  liftcore::sysio::set_observer(nullptr);
  ASSERT_TRUE(built) << built.error().text();
  // Per bank 3 voice files, a licence and the artwork; the property list and
  // the receipt (under their temporary names).
  std::vector<std::string> never_flushed;
  for (const auto& [file, name] : watch.created) {
    if (!watch.flushed.contains(name)) never_flushed.push_back(name);
  }
  EXPECT_EQ(watch.created.size(), 12u);
  EXPECT_EQ(never_flushed, std::vector<std::string>{});
}

// A root that appears between the last check and the rename, even an empty
// folder, is never replaced: it appears here at the very rename that makes
// the sandbox visible, after every check has passed.
TEST(SandboxInstall, TheFinalRenameNeverReplacesARootThatAppeared) {
  Sandbox s;
  const fs::path root = s.root;
  int renames_onto_root = 0;
  liftcore::sysio::set_fault_hook([&](std::uint64_t, liftcore::sysio::Op op, std::string_view path) {
    if (op == liftcore::sysio::Op::Rename && path == root.native() && renames_onto_root++ == 0) {
      EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
    }
    return 0;
  });
  auto result = s.install();
  liftcore::sysio::set_fault_hook({});
  EXPECT_EQ(renames_onto_root, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Target appeared during staging; abort");
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(fs::exists(sb::lock_path(root)));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(s.dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // the staging directory and the root that appeared
}

// ---- Inventory ---------------------------------------------------------------

TEST(SandboxInventory, EveryFileButTheTopReceiptInByteOrder) {
  TempDir dir;
  write_file(dir / "banklift-sandbox-receipt.json", "top");
  write_file(dir / "sub" / "banklift-sandbox-receipt.json", "inner");
  write_file(dir / "a" / "b", "1");
  write_file(dir / "a-c", "22");
  fs::create_directory(dir / "empty");
  auto listing = sb::inventory(dir.path());
  ASSERT_TRUE(listing) << listing.error().text();
  std::vector<std::string> keys;
  for (auto it = listing->begin(); it != listing->end(); ++it) keys.push_back(it.key());
  // "a-c" before "a/b": "-" sorts before "/" byte for byte.
  EXPECT_EQ(keys, (std::vector<std::string>{"a-c", "a/b", "sub/banklift-sandbox-receipt.json"}));
  EXPECT_EQ((*listing)["a-c"], Json({{"size", 2}, {"sha256", liftcore::util::sha256_hex("22")}}));
  auto walk = liftcore::util::walk_sorted(dir.path());
  ASSERT_TRUE(walk);
  EXPECT_EQ(sb::directory_list(*walk, dir.path()), (std::vector<std::string>{"a", "empty", "sub"}));
}

// ---- Uninstall ---------------------------------------------------------------

TEST(SandboxUninstall, MovesAnUnchangedSandboxAside) {
  Sandbox s;
  ASSERT_TRUE(s.install());
  const auto before = tree(s.root);
  const std::string receipt = read_file(s.root / sb::RECEIPT_NAME);
  // A relative root is made absolute first.
  const fs::path cwd = fs::current_path();
  fs::current_path(s.dir.path());
  auto result = sb::sandbox_uninstall("sandbox");
  fs::current_path(cwd);
  ASSERT_TRUE(result) << result.error().text();
  const std::string archive = (*result)["recovery_archive"];
  EXPECT_EQ(*result, Json({{"state", "isolated-uninstalled"}, {"root", s.root.string()},
                           {"recovery_archive", archive}, {"system_modified", false}}));
  EXPECT_TRUE(std::regex_match(fs::path(archive).filename().string(),
                               std::regex(R"(\.sandbox\.uninstall-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
      << archive;
  EXPECT_EQ(fs::path(archive).parent_path(), s.dir.path());
  EXPECT_FALSE(fs::exists(s.root));
  EXPECT_EQ(tree(archive), before);
  EXPECT_EQ(read_file(fs::path(archive) / sb::RECEIPT_NAME), receipt);
  EXPECT_FALSE(fs::exists(sb::lock_path(s.root)));

  auto again = sb::sandbox_uninstall(s.root.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Not an owned sandbox directory");
}

TEST(SandboxUninstall, HomeFolderRootIsExpanded) {
  Sandbox s;
  ASSERT_TRUE(s.install());
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", s.dir.path().c_str(), 1);
  auto result = sb::sandbox_uninstall("~/sandbox");
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ((*result)["root"], s.root.string());
}

TEST(SandboxUninstall, RefusesAChangedOrForeignSandbox) {
  const std::string rin = "BEMKBBT6KMZPYEB9";
  struct Case {
    const char* label;
    std::function<void(Sandbox&)> change;
    std::string error;
    std::string root_name = "sandbox";  // what is uninstalled, beside the sandbox
  };
  const std::vector<Case> cases = {
      {"one byte of a voice file",
       [&](Sandbox& s) {
         const fs::path file = s.root / "voices" / rin / "rin_act1.ddi";
         std::string bytes = read_file(file);
         bytes[0] ^= 1;
         write_file(file, bytes);
       },
       "Sandbox contents changed; refusing reuse/uninstall"},
      {"a file added", [](Sandbox& s) { write_file(s.root / "voices" / "extra.txt", "x"); },
       "Sandbox contents changed; refusing reuse/uninstall"},
      {"a file replaced by a link",
       [&](Sandbox& s) {
         const fs::path file = s.root / "licenses" / rin / "readme.txt";
         fs::remove(file);
         fs::create_symlink(s.staged.dir() / "licenses" / rin / "readme.txt", file);
       },
       "Symlinks are not allowed inside sandbox"},
      {"an empty folder added", [](Sandbox& s) { fs::create_directory(s.root / "voices" / "new"); },
       "Untracked directory in sandbox; refusing uninstall"},
      {"a FIFO added", [](Sandbox& s) { ::mkfifo((s.root / "voices" / "pipe").c_str(), 0600); },
       "Unsupported filesystem object"},
      {"receipt a link",
       [](Sandbox& s) {
         fs::rename(s.root / sb::RECEIPT_NAME, s.dir / "receipt.json");
         fs::create_symlink(s.dir / "receipt.json", s.root / sb::RECEIPT_NAME);
       },
       "Missing sandbox ownership receipt"},
      {"receipt naming another root",
       [](Sandbox& s) {
         Json receipt = Json::parse(read_file(s.root / sb::RECEIPT_NAME));
         receipt["root"] = (s.dir / "other").string();
         fs::remove(s.root / sb::RECEIPT_NAME);
         write_file(s.root / sb::RECEIPT_NAME, receipt.dump());
       },
       "Sandbox identity mismatch"},
      {"root reached through a link", [](Sandbox& s) { fs::create_directory_symlink(s.root, s.dir / "alias"); },
       "Not an owned sandbox directory", "alias"},
      {"stale lock", [](Sandbox& s) { fs::create_directory(sb::lock_path(s.root)); },
       "Sandbox locked; inspect stale lock before retrying"},
      {"parent missing", [](Sandbox&) {}, "Invalid sandbox parent", "absent/sandbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox s;
    ASSERT_TRUE(s.install());
    c.change(s);
    const bool had_lock = fs::exists(sb::lock_path(s.root));
    auto result = sb::sandbox_uninstall((s.dir / c.root_name).string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_TRUE(fs::exists(s.root / "voices"));
    EXPECT_EQ(fs::exists(sb::lock_path(s.root)), had_lock);
  }
}

// A file changed between the ownership check and the move: the tree goes back.
TEST(SandboxUninstall, ChangeDuringTheMoveIsRolledBack) {
  Sandbox s;
  ASSERT_TRUE(s.install());
  const fs::path file = s.root / "licenses" / "BEMKBBT6KMZPYEB9" / "readme.txt";
  bool changed = false;
  liftcore::sysio::set_fault_hook([&](std::uint64_t, liftcore::sysio::Op op, std::string_view) {
    if (op == liftcore::sysio::Op::Rename && !changed) {
      changed = true;
      write_file(file, "edited meanwhile\n");
    }
    return 0;
  });
  auto result = sb::sandbox_uninstall(s.root.string());
  liftcore::sysio::set_fault_hook({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Files changed during uninstall");
  EXPECT_EQ(read_file(file), "edited meanwhile\n");
  EXPECT_FALSE(fs::exists(sb::lock_path(s.root)));
}

// A run that holds the root's lock removes the build folders dead runs left
// beside that root, and nothing else: not a live run's (its folder locked),
// not a recovery archive, not another root's, not what only looks alike.
TEST(SandboxInstall, RemovesOnlyTheBuildFoldersDeadRunsLeftBesideItsRoot) {
  for (const bool uninstalling : {false, true}) {
    SCOPED_TRACE(uninstalling ? "uninstall" : "install");
    Sandbox s;
    if (uninstalling) {
      ASSERT_TRUE(s.install());
    }
    const fs::path beside = s.dir.path();
    const std::vector<fs::path> dead = {beside / ".sandbox.staging-AbC123", beside / ".sandbox.staging-000000"};
    for (const fs::path& folder : dead) write_file(folder / "voices" / "copy.ddb", "dead run's copy");
    const std::vector<fs::path> kept = {beside / ".sandbox.staging-Live01", beside / ".sandbox.staging-AbC12",
                                        beside / ".sandbox.uninstall-11111111-2222-4333-8444-555555555555",
                                        beside / ".other.staging-AbC123", beside / "sandbox.staging-AbC123"};
    for (const fs::path& folder : kept) write_file(folder / "kept.txt", "kept");
    write_file(beside / ".sandbox.staging-File01", "a file");
    fs::create_symlink(beside / ".other.staging-AbC123", beside / ".sandbox.staging-Link01");
    // A live run's build folder: its lock is held.
    liftcore::util::UniqueFd live(::open((beside / ".sandbox.staging-Live01").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);

    auto done = uninstalling ? sb::sandbox_uninstall(s.root.string()) : s.install();
    ASSERT_TRUE(done) << done.error().text();
    for (const fs::path& folder : dead) EXPECT_FALSE(fs::exists(folder)) << folder;
    for (const fs::path& folder : kept) EXPECT_EQ(read_file(folder / "kept.txt"), "kept") << folder;
    EXPECT_EQ(read_file(beside / ".sandbox.staging-File01"), "a file");
    EXPECT_TRUE(fs::is_symlink(beside / ".sandbox.staging-Link01"));
    EXPECT_FALSE(fs::exists(sb::lock_path(s.root)));
  }
}

// A command refused at its root sweeps nothing beside it, not even a folder
// named exactly as a build folder of that root; neither does an install
// that finds its sandbox already in place, which writes nothing.
TEST(SandboxInstall, ARefusedCommandSweepsNothing) {
  struct Row {
    const char* label;
    std::function<void(Sandbox&)> arrange;
    bool uninstalling;
    const char* refusal;  // nullptr: reused
  };
  const std::vector<Row> rows = {
      {"uninstall of a folder without a receipt", [](Sandbox& s) { write_file(s.root / "mine.txt", "mine"); }, true,
       "Missing sandbox ownership receipt"},
      {"uninstall of a file", [](Sandbox& s) { write_file(s.root, "a file"); }, true, "Not an owned sandbox directory"},
      {"install over a folder without a receipt", [](Sandbox& s) { write_file(s.root / "mine.txt", "mine"); }, false,
       "Missing sandbox ownership receipt"},
      {"install with other inputs",
       [](Sandbox& s) {
         ASSERT_TRUE(s.install());
         write_file(s.dir / "template.plist", "<?xml version=\"1.0\"?><plist><dict/></plist>");
         s.template_path = s.dir / "template.plist";
       },
       false, "Existing sandbox has different inputs; no overwrite"},
      {"install of the same inputs again", [](Sandbox& s) { ASSERT_TRUE(s.install()); }, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Sandbox s;
    ASSERT_NO_FATAL_FAILURE(row.arrange(s));
    const fs::path lookalike = s.dir / ".sandbox.staging-AbC123";
    write_file(lookalike / "voices" / "copy.ddb", "a user's folder of that name");
    auto done = row.uninstalling ? sb::sandbox_uninstall(s.root.string()) : s.install();
    if (row.refusal != nullptr) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), row.refusal);
    } else {
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ((*done)["state"], "already-installed");
    }
    EXPECT_EQ(read_file(lookalike / "voices" / "copy.ddb"), "a user's folder of that name");
    EXPECT_FALSE(fs::exists(sb::lock_path(s.root)));
  }
}

// A dead run's build folder with a folder of the same file system bound
// inside it, or bound at the build folder itself: the sweep of an uninstall
// that proved its root leaves both, and all they show.
TEST(SandboxInstall, TheSweepNeverEntersAMountInABuildFolder) {
  if (const auto why = banklift_test::no_bind_mount_identity()) GTEST_SKIP() << *why;
  if (!banklift_test::in_private_mounts()) return;
  Sandbox s;
  ASSERT_TRUE(s.install());
  banklift_test::PrivateMounts mounts;
  const fs::path inside = s.dir / ".sandbox.staging-DDDDDD";
  const fs::path at_folder = s.dir / ".sandbox.staging-EEEEEE";
  for (const fs::path& victim : {s.dir / "victim-in", s.dir / "victim-at"}) {
    write_file(victim / "a.txt", "victim a");
    write_file(victim / "sub" / "b.txt", "victim b");
  }
  fs::create_directories(inside / "m");
  mounts.bind(s.dir / "victim-in", inside / "m");
  fs::create_directories(at_folder);
  mounts.bind(s.dir / "victim-at", at_folder);
  auto done = sb::sandbox_uninstall(s.root.string());
  ASSERT_TRUE(done) << done.error().text();
  for (const fs::path& victim : {s.dir / "victim-in", s.dir / "victim-at"}) {
    EXPECT_EQ(read_file(victim / "a.txt"), "victim a") << victim;
    EXPECT_EQ(read_file(victim / "sub" / "b.txt"), "victim b") << victim;
  }
  EXPECT_TRUE(fs::is_directory(inside / "m" / "sub"));
  EXPECT_TRUE(fs::is_directory(at_folder / "sub"));
}

// The folder beside the root is exchanged, at the sweep's first unlink, with
// a link to a folder holding folders of the build folders' names: the sweep
// goes on through the descriptor it listed and checked, and what the link
// leads to stays whole.
TEST(SandboxInstall, TheSweepRemovesThroughTheParentItChecked) {
  TempDir dir;
  const fs::path parent = dir / "parent";
  const fs::path link = dir / "swap";
  const fs::path lookalikes = dir / "lookalikes";
  const std::vector<std::string> names = {".sb.staging-Race01", ".sb.staging-Race02", ".sb.staging-Race03"};
  for (const std::string& name : names) {
    write_file(parent / name / "voices" / "copy.ddb", "dead run's copy");
    write_file(lookalikes / name / "voices" / "theirs.ddb", "not a build folder");
  }
  fs::create_directory_symlink(lookalikes, link);
  bool exchanged = false;
  liftcore::sysio::set_fault_hook([&](std::uint64_t, liftcore::sysio::Op op, std::string_view) {
    if (op == liftcore::sysio::Op::Unlink && !exchanged) {
      exchanged = ::renameat2(AT_FDCWD, parent.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
    }
    return 0;
  });
  sb::remove_dead_builds(parent / "sb");
  liftcore::sysio::set_fault_hook({});
  ASSERT_TRUE(exchanged);
  for (const std::string& name : names) {
    EXPECT_EQ(read_file(lookalikes / name / "voices" / "theirs.ddb"), "not a build folder") << name;
    // The real build folders, now under the link's name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link / name))) << name;
  }
}

// A stale lock keeps every run out, and so keeps the sweep from running too.
TEST(SandboxInstall, AStaleLockIsNeverTakenOverNorItsBuildFolderSwept) {
  Sandbox s;
  ASSERT_EQ(::mkdir(sb::lock_path(s.root).c_str(), 0755), 0);
  write_file(s.dir / ".sandbox.staging-AbC123" / "copy.ddb", "dead run's copy");
  auto refused = s.install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Sandbox locked; inspect stale lock before retrying");
  EXPECT_TRUE(fs::exists(s.dir / ".sandbox.staging-AbC123" / "copy.ddb"));
  EXPECT_TRUE(fs::is_directory(sb::lock_path(s.root)));
}

}  // namespace
