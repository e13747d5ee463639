// Install, uninstall and restore end to end on a private state root and
// registration, with staged packages built on disk by the manifest writer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/install/system_install.hpp"
#include "support/install_package.hpp"
#include "support/users.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_text.hpp"

namespace {

using namespace banklift_test;
namespace si = liftcore::system_install;
namespace plist = liftcore::plist_util;
using liftcore::json_util::Value;

std::string outcome(const liftcore::Result<Value>& result) {
  return result ? std::string("ok") : result.error().text();
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// A registration that VOCALOID5 already holds: another component and a
// top-level setting, mode 0600, owned by another user where the test may give
// it away (else by the test's own).
void write_registration(const InstallPackage& package) {
  write_file(package.registration(),
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "<key>Zeta</key><string>kept</string>\n"
             "<key>Voice</key><dict><key>Components</key><dict>\n"
             "<key>OTHERCOMPONENT01</key><dict><key>Name</key><string>other</string></dict>\n"
             "</dict></dict>\n</dict>\n</plist>\n");
  give_away_where_allowed(package.registration());
  ::chmod(package.registration().c_str(), 0600);
}

// The keys of the file's dictionary that follows "<key>id</key>", in file order.
std::vector<std::string> written_keys(const std::string& xml, const std::string& id, std::size_t count) {
  std::vector<std::string> keys;
  std::size_t at = xml.find("<key>" + id + "</key>");
  if (at == std::string::npos) return keys;
  at += id.size() + 11;
  while (keys.size() < count) {
    std::size_t open = xml.find("<key>", at);
    if (open == std::string::npos) break;
    std::size_t close = xml.find("</key>", open);
    keys.push_back(xml.substr(open + 5, close - open - 5));
    at = close;
  }
  return keys;
}

plist::Dictionary receipt_of(const InstallPackage& package) {
  auto receipt = si::receipt_from_bytes(read_file(package.root() / "owned.plist"));
  return receipt ? *receipt : plist::Dictionary();
}

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    package.banks = {BankSpec::make(RIN, "Rin"), BankSpec::make(ANN, "sweet_ann")};
    package.banks[0].extras = {{"setup.bmp", bmp_bytes(26)}, {"LICENSE_EN.TXT", "terms"}, {"license.rtf", "{\\rtf}"}};
    ASSERT_NO_FATAL_FAILURE(write_registration(package));
    const struct stat registration = status_of(package.registration());
    owner_user = registration.st_uid;
    owner_group = registration.st_gid;
    package.write();
  }
  InstallPackage package;
  // The registration's owner, which every operation keeps: another user's
  // where the test may give it away.
  uid_t owner_user = 0;
  gid_t owner_group = 0;
};

TEST_F(Operations, InstallWritesRecordsReceiptVoiceFilesAndJournal) {
  const si::Installer installer = package.installer();
  auto installed = package.install(installer);
  ASSERT_TRUE(installed) << installed.error().text();
  ASSERT_EQ(package.transactions().size(), 1u);
  const fs::path transaction = package.transactions()[0];
  EXPECT_EQ(installed->dump(), Value({{"state", "installed"},
                                      {"banks", {RIN, ANN}},
                                      {"backup", transaction.string()}})
                                   .dump());

  // The records, exactly; written with their keys sorted.
  const std::string xml = read_file(package.registration());
  for (const BankSpec& bank : package.banks) {
    plist::Dictionary version;
    version.set("Major", 5);
    version.set("Minor", 0);
    version.set("Revision", 0);
    plist::Dictionary expected;
    expected.set("Date", FIXED_TOKEN);
    expected.set("Version", version);
    expected.set("BankName", bank.name);
    expected.set("Name", "VOCALOID2 Voice DB (" + bank.name + ")");
    expected.set("DRP", "050013");
    expected.set("Key", SCRIPT_KEY);
    expected.set("Path", (package.root() / "Voice").string());
    EXPECT_TRUE(plist::deep_equal(read_record(package.registration(), bank.id), plist::Value(expected)))
        << bank.id << "\n" << xml;
    EXPECT_EQ(written_keys(xml, bank.id, 10),
              (std::vector<std::string>{"BankName", "DRP", "Date", "Key", "Name", "Path", "Version", "Major",
                                        "Minor", "Revision"}));
  }
  EXPECT_NE(xml.find("<key>OTHERCOMPONENT01</key>"), std::string::npos);
  EXPECT_LT(xml.find("<key>Voice</key>"), xml.find("<key>Zeta</key>"));
  struct stat registration = status_of(package.registration());
  EXPECT_EQ(registration.st_mode & 07777, 0600u);
  EXPECT_EQ(registration.st_uid, owner_user);
  EXPECT_EQ(registration.st_gid, owner_group);

  // Voice files: verified copies, 0644, in folders named by the identifiers.
  for (const BankSpec& bank : package.banks) {
    const fs::path folder = package.root() / "Voice" / bank.id;
    EXPECT_EQ(status_of(folder).st_mode & 07777, 0755u);
    auto files = bank.files;
    files.insert(files.end(), bank.extras.begin(), bank.extras.end());
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(read_file(folder / name), bytes) << name;
      EXPECT_EQ(status_of(folder / name).st_mode & 07777, 0644u) << name;
    }
    EXPECT_FALSE(fs::exists(folder / "registration.inx"));
  }

  // The receipt: one entry per bank, in manifest order, with the record.
  const plist::Dictionary receipt = receipt_of(package);
  EXPECT_EQ(status_of(package.root() / "owned.plist").st_mode & 07777, 0644u);
  ASSERT_EQ(receipt.size(), 2u);
  for (const BankSpec& bank : package.banks) {
    const plist::Dictionary* entry = receipt.find(bank.id)->dict();
    ASSERT_NE(entry, nullptr);
    std::vector<std::string> keys;
    for (const auto& member : *entry) keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"files", "name", "registration", "transaction"}));  // read back sorted
    EXPECT_EQ(*entry->find("name")->string(), bank.name);
    EXPECT_EQ(*entry->find("transaction")->string(), transaction.filename().string());
    EXPECT_TRUE(plist::deep_equal(*entry->find("registration"), read_record(package.registration(), bank.id)));
    auto files = si::inventory(package.root() / "Voice" / bank.id);
    ASSERT_TRUE(files);
    EXPECT_TRUE(plist::deep_equal(*entry->find("files"), plist::Value(*files)));
  }

  // The backup: committed, the journal with the registration's mode and owner.
  EXPECT_EQ(read_file(transaction / "state"), "committed\n");
  auto journal = liftcore::json_util::parse(read_file(transaction / "journal.json"),
                                            liftcore::json_util::Duplicates::KeepFirstPlace);
  ASSERT_TRUE(journal);
  EXPECT_EQ((*journal)["plist_existed"], true);
  EXPECT_EQ((*journal)["owned_existed"], false);
  EXPECT_EQ((*journal)["plist_mode"], 0600);
  EXPECT_EQ((*journal)["owned_mode"], 0644);
  EXPECT_EQ((*journal)["plist_owner"], Value({owner_user, owner_group}));
  EXPECT_EQ((*journal)["moves"].size(), 2u);
  EXPECT_EQ((*journal)["moves"][0][0], "transactions/" + transaction.filename().string() + "/" + RIN);
  EXPECT_EQ((*journal)["moves"][0][1], std::string("Voice/") + RIN);
  EXPECT_FALSE(fs::exists(transaction / (std::string(RIN) + ".inx")));
  EXPECT_FALSE(fs::exists(transaction / "date2id"));
}

TEST_F(Operations, InstallWithoutRegistrationCreatesIt0644) {
  fs::remove(package.registration());
  auto installed = package.install(package.installer());
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(status_of(package.registration()).st_mode & 07777, 0644u);
  auto journal = liftcore::json_util::parse(read_file(package.transactions()[0] / "journal.json"),
                                            liftcore::json_util::Duplicates::KeepFirstPlace);
  ASSERT_TRUE(journal);
  EXPECT_EQ((*journal)["plist_existed"], false);
  EXPECT_EQ((*journal)["plist_mode"], 420);
  EXPECT_TRUE((*journal)["plist_owner"].is_null());
}

TEST_F(Operations, UninstallKeepsTheDateAndReinstallNeedsNoHelper) {
  const si::Installer installer = package.installer();
  ASSERT_TRUE(package.install(installer));
  const plist::Value before_rin = read_record(package.registration(), RIN);

  auto removed = installer.uninstall(RIN);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->dump(), Value({{"state", "uninstalled"}, {"banks", {RIN}}}).dump());
  EXPECT_FALSE(fs::exists(package.root() / "Voice" / RIN));
  EXPECT_TRUE(fs::exists(package.root() / "Voice" / ANN));
  plist::Dictionary date_only;
  date_only.set("Date", FIXED_TOKEN);
  EXPECT_TRUE(plist::deep_equal(read_record(package.registration(), RIN), plist::Value(date_only)));
  EXPECT_FALSE(receipt_of(package).contains(RIN));
  EXPECT_TRUE(receipt_of(package).contains(ANN));
  EXPECT_EQ(package.transactions().size(), 1u);  // the uninstall's folder is gone
  EXPECT_EQ(status_of(package.registration()).st_uid, owner_user);

  // Installed again: the old date, without any encoder or helper.
  package.banks.pop_back();
  package.write();
  auto again = installer.install_with(package.manifest(), fs::path("/nonexistent/date2id"), false,
                                      std::nullopt, package.catalog(), {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(plist::deep_equal(read_record(package.registration(), RIN), before_rin));

  // Both uninstalled in one transaction.
  auto both = installer.uninstall_many({ANN, RIN});
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_TRUE(receipt_of(package).empty());
  EXPECT_TRUE(fs::is_empty(package.root() / "Voice"));
}

TEST_F(Operations, ChangedRecordIsRefusedByUninstallAndTakenBackByRestore) {
  const si::Installer installer = package.installer();
  ASSERT_TRUE(package.install(installer));
  const std::string installed = read_file(package.registration());
  const plist::Value recorded = read_record(package.registration(), RIN);

  auto edit = [&](const std::function<void(plist::Dictionary& components)>& change) {
    auto root = plist::from_bytes(installed);
    ASSERT_TRUE(root);
    change(*root->dict()->find("Voice")->dict()->find("Components")->dict());
    write_file(package.registration(), *plist::to_xml(*root));
  };

  // VOCALOID5 rewrote the record: uninstall refuses, restore takes it back.
  edit([](plist::Dictionary& components) { components.find(RIN)->dict()->set("Extra", 1); });
  EXPECT_EQ(outcome(installer.uninstall(RIN)), "Registration was changed or is not managed by this app");
  auto restored = installer.restore({RIN, ANN});
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ((*restored)["changed"], true);
  EXPECT_EQ(package.transactions().size(), 2u);
  const fs::path backup = (*restored)["backup"].get<std::string>();
  EXPECT_EQ(read_file(backup / "state"), "committed\n");
  EXPECT_EQ(read_file(backup / "plist.after"), read_file(package.registration()));
  EXPECT_TRUE(plist::deep_equal(read_record(package.registration(), RIN), recorded));
  EXPECT_EQ(status_of(package.registration()).st_mode & 07777, 0600u);
  EXPECT_EQ(status_of(package.registration()).st_uid, owner_user);

  // Nothing to do: no transaction folder.
  auto unchanged = installer.restore({RIN});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->dump(), Value({{"state", "restored"}, {"banks", {RIN}}, {"changed", false}}).dump());
  EXPECT_EQ(package.transactions().size(), 2u);

  // Deleted: appended at the end; reduced to its date: replaced in place.
  edit([](plist::Dictionary& components) { components.remove(RIN); });
  ASSERT_TRUE(installer.restore({RIN}));
  EXPECT_EQ(written_keys(read_file(package.registration()), "Components", 1), std::vector<std::string>{ANN});
  EXPECT_TRUE(plist::deep_equal(read_record(package.registration(), RIN), recorded));
  edit([](plist::Dictionary& components) {
    plist::Dictionary date_only;
    date_only.set("Date", FIXED_TOKEN);
    components.set(RIN, date_only);
  });
  ASSERT_TRUE(installer.restore({RIN}));
  EXPECT_TRUE(plist::deep_equal(read_record(package.registration(), RIN), recorded));

  // Another bank's record, or changed voice files: manual review.
  edit([](plist::Dictionary& components) { components.find(RIN)->dict()->set("BankName", "Len"); });
  EXPECT_EQ(outcome(installer.restore({RIN})), "A different registration exists; manual review required");
  edit([](plist::Dictionary& components) { components.find(RIN)->dict()->set("Key", "other"); });
  ASSERT_TRUE(installer.restore({RIN}));  // same bank name: replaced
  write_file(package.root() / "Voice" / RIN / "added.txt", "x");
  EXPECT_EQ(outcome(installer.restore({RIN})), "Voice files changed; restore cancelled");
  EXPECT_EQ(outcome(installer.uninstall(RIN)), "Voice files changed; uninstall cancelled");
  fs::remove(package.root() / "Voice" / RIN / "added.txt");

  ASSERT_TRUE(installer.uninstall(RIN));
  EXPECT_EQ(outcome(installer.restore({RIN})), "Registration is not managed by this app");
}

TEST_F(Operations, UninstallAndRestoreRefusals) {
  const si::Installer installer = package.installer();
  ASSERT_TRUE(package.install(installer));
  const std::string before = package.capture();
  std::vector<std::string> many;
  for (int i = 0; i < 36; ++i) many.push_back("A" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "BCDEFGHIJKLM");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Invalid component IDs"},
      {many, "Invalid component IDs"},
      {{RIN, RIN}, "Invalid component IDs"},
      {{"bemkbbt6kmzpyeb9"}, "Invalid component IDs"},
      {{"BEMKBBT6KMZPYEB"}, "Invalid component IDs"},
      {{RIN, "UNKNOWNCOMPONENT"}, "Registration was changed or is not managed by this app"},
  };
  for (const auto& [ids, message] : cases) {
    EXPECT_EQ(outcome(installer.uninstall_many(ids)), message) << ids.size();
  }
  EXPECT_EQ(outcome(installer.restore({})), "Invalid component IDs");
  EXPECT_EQ(outcome(installer.restore({RIN, "UNKNOWNCOMPONENT"})), "Registration is not managed by this app");
  EXPECT_EQ(package.capture(), before);

  // A record deleted: with a recorded registration, "changed".
  auto root = plist::from_bytes(read_file(package.registration()));
  root->dict()->find("Voice")->dict()->find("Components")->dict()->remove(ANN);
  write_file(package.registration(), *plist::to_xml(*root));
  EXPECT_EQ(outcome(installer.uninstall_many({RIN, ANN})),
            "Registration was changed or is not managed by this app");
  EXPECT_TRUE(fs::exists(package.root() / "Voice" / RIN));

  // A receipt entry without a registration, and no record: no date.
  auto receipt = receipt_of(package);
  receipt.find(ANN)->dict()->remove("registration");
  write_file(package.root() / "owned.plist", *plist::to_xml(plist::Value(receipt)));
  EXPECT_EQ(outcome(installer.uninstall(ANN)), "Missing installation date; uninstall cancelled");
  EXPECT_EQ(outcome(installer.restore({ANN})), "No recorded registration to restore");

  fs::remove_all(package.root() / "Voice" / RIN);
  EXPECT_NE(outcome(installer.uninstall(RIN)).find("No such file or directory"), std::string::npos);
}

// A refusal of the install: what the test changes, what the install says.
struct Refusal {
  std::string name;
  std::function<void(InstallPackage&)> edit;            // before the package is written
  std::function<void(InstallPackage&)> after = nullptr;  // after it is written
  std::string message;
  bool confirm = false;
  bool transaction_left = false;
};

// The install refuses with the message and leaves the registration, the
// receipt and the voice folder as they were.
void expect_refused(const Refusal& c) {
  SCOPED_TRACE(c.name);
  InstallPackage package;
  package.banks = {BankSpec::make(RIN, "Rin")};
  package.banks[0].extras = {{"setup.bmp", bmp_bytes(26)}};
  c.edit(package);
  package.write();
  const si::Installer installer = package.installer();
  ASSERT_TRUE(installer.prepare());
  if (c.after) c.after(package);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string before = package.capture();
  EXPECT_EQ(outcome(package.install(installer, c.confirm)), c.message);
  EXPECT_EQ(package.capture(), before);
  // A refusal in the second pass leaves its transaction folder, never pending.
  const auto transactions = package.transactions();
  EXPECT_EQ(transactions.size(), c.transaction_left ? 1u : 0u);
  for (const fs::path& t : transactions) EXPECT_FALSE(fs::exists(t / "state"));
  EXPECT_TRUE(installer.no_pending());
}

// The refusals of the install in the order the operation checks them.
TEST(InstallRefusals, InOrder) {
  using P = InstallPackage;
  const std::vector<Refusal> cases = {
      {"manifest one byte too large", [](P&) {},
       [](P& p) {
         std::string text = read_file(p.manifest());
         text.resize(1048577, ' ');
         write_file(p.manifest(), text);
       },
       "Manifest too large"},
      {"manifest is a FIFO", [](P&) {},
       [](P& p) {
         fs::remove(p.manifest());
         ::mkfifo(p.manifest().c_str(), 0644);
       },
       "Expected a regular file"},
      {"integrity not passed", [](P& p) { p.integrity = "failed"; }, nullptr, "Check the installation package first"},
      {"no bank", [](P& p) { p.banks.clear(); }, nullptr, "Check the installation package first"},
      {"36 banks",
       [](P& p) {
         p.edit_manifest = [](nlohmann::ordered_json& m) {
           while (m["banks"].size() < 36) m["banks"].push_back(m["banks"][0]);
         };
       },
       nullptr, "Check the installation package first"},
      {"sizes add up beyond 64 bits",
       [](P& p) {
         p.edit_manifest = [](nlohmann::ordered_json& m) {
           m["banks"][0]["files"][0]["size"] = UINT64_MAX;
           m["banks"][0]["files"][1]["size"] = UINT64_MAX;
         };
       },
       nullptr, "Batch exceeds 64 GiB limit"},
      {"64 GiB and one byte",
       [](P& p) {
         p.edit_manifest = [](nlohmann::ordered_json& m) {
           std::uint64_t rest = 68719476737ull;
           for (auto& f : m["banks"][0]["files"]) rest -= f["size"].get<std::uint64_t>();
           m["banks"][0]["files"][0]["size"] = m["banks"][0]["files"][0]["size"].get<std::uint64_t>() + rest;
         };
       },
       nullptr, "Batch exceeds 64 GiB limit"},
      {"identifier in lower case", [](P& p) {
         p.banks[0].id = "bemkbbt6kmzpyeb9";
         p.banks[0].in_catalog = false;
       }, nullptr,
       "Invalid/duplicate component"},
      {"same bank twice", [](P& p) { p.banks.push_back(p.banks[0]); }, nullptr, "Invalid/duplicate component"},
      {"not in the catalog", [](P& p) { p.banks[0].in_catalog = false; }, nullptr, "Unrecognized voice identity"},
      {"name differs from the catalog",
       [](P& p) { p.edit_manifest = [](nlohmann::ordered_json& m) { m["banks"][0]["name"] = "rin"; }; }, nullptr,
       "Unrecognized voice identity"},
      {"registered by someone else", [](P&) {},
       [](P& p) {
         write_file(p.registration(),
                    "<plist><dict><key>Voice</key><dict><key>Components</key><dict><key>BEMKBBT6KMZPYEB9</key>"
                    "<dict><key>Date</key><string>FIXEDT0KEN000001</string><key>Name</key><string>x</string>"
                    "</dict></dict></dict></dict></plist>");
       },
       "Voice already registered or destination exists: Rin"},
      {"listed in the receipt", [](P&) {},
       [](P& p) {
         write_file(p.root() / "owned.plist",
                    "<plist><dict><key>BEMKBBT6KMZPYEB9</key><dict/></dict></plist>");
       },
       "Voice already registered or destination exists: Rin"},
      {"dangling link at the voice folder", [](P&) {},
       [](P& p) {
         fs::create_directories(p.root() / "Voice");
         fs::create_symlink(p.base() / "nowhere", p.root() / "Voice" / RIN);
       },
       "Voice already registered or destination exists: Rin"},
      {"two voice files", [](P& p) { p.banks[0].files.pop_back(); }, nullptr, "Missing voice files", false, true},
      {"voice files differing in case",
       [](P& p) { p.banks[0].files[1] = {"Rin.DDB", "x"}; }, nullptr, "Missing voice files", false, true},
      {"41 entries",
       [](P& p) {
         for (int i = 0; i < 38; ++i) p.banks[0].extras.push_back({"license" + std::to_string(i) + ".txt", "t"});
       },
       nullptr, "Too many auxiliary files", false, true},
      {"licence names equal ignoring case",
       [](P& p) { p.banks[0].extras = {{"license.txt", "a"}, {"LICENSE.TXT", "b"}}; }, nullptr,
       "Unsafe/duplicate staged filename", false, true},
      {"backslash in a name", [](P& p) { p.banks[0].extras = {{"license\\x.txt", "a"}}; }, nullptr,
       "Unsafe/duplicate staged filename", false, true},
      {"Setup.bmp", [](P& p) { p.banks[0].extras = {{"Setup.bmp", bmp_bytes()}}; }, nullptr,
       "Unsupported auxiliary file", false, true},
      {"readme.txt", [](P& p) { p.banks[0].extras = {{"readme.txt", "a"}}; }, nullptr, "Unsupported auxiliary file",
       false, true},
      {"license without suffix", [](P& p) { p.banks[0].extras = {{"license", "a"}}; }, nullptr,
       "Unsupported auxiliary file", false, true},
      {"linked staging folder", [](P&) {},
       [](P& p) {
         fs::rename(p.batch() / RIN, p.base() / "elsewhere");
         fs::create_symlink(p.base() / "elsewhere", p.batch() / RIN);
       },
       "Linked staging directory", false, true},
      {"descriptor too large", [](P& p) { p.banks[0].files[2].second.resize(65537, '\x1a'); }, nullptr,
       "VVD metadata too large", false, true},
      {"artwork of 25 bytes", [](P& p) { p.banks[0].extras = {{"setup.bmp", bmp_bytes(25)}}; }, nullptr,
       "Invalid artwork size", false, true},
      {"artwork beginning bm", [](P& p) { p.banks[0].extras = {{"setup.bmp", "bm" + bmp_bytes().substr(2)}}; },
       nullptr, "Invalid artwork", false, true},
      {"descriptor of another bank",
       [](P& p) { p.banks[0].files[2].second = vvd_bytes(ANN, "sweet_ann"); }, nullptr,
       "Voice identity conflict", false, true},
      {"no registration script", [](P& p) { p.banks[0].with_script = false; }, nullptr,
       "Check the package registration script before installing", false, true},
      {"unlisted version", [](P& p) { p.banks[0].verified = false; }, nullptr,
       "Confirm the unlisted version before importing", false, true},
  };
  for (const Refusal& c : cases) expect_refused(c);
}

// The owner comes from the opened manifest: every staged file must have it.
TEST(InstallRefusals, ManifestOfAnotherUser) {
  if (!may_give_files_away()) GTEST_SKIP() << GIVING_FILES_AWAY_NEEDS_ROOT;
  expect_refused({"manifest of another user", [](InstallPackage&) {},
                  [](InstallPackage& p) { give_away(p.manifest()); }, "Staged file owner mismatch", false, true});
}

TEST(InstallRefusals, UnlistedVersionIsInstalledWhenConfirmed) {
  InstallPackage package;
  package.banks = {BankSpec::make(RIN, "Rin")};
  package.banks[0].verified = false;
  package.write();
  EXPECT_EQ(outcome(package.install(package.installer(), true)), "ok");
}

// A staged file changed between the check and the install: the second pass
// stops at that file; the copies of the earlier bank stay in the unfinished
// transaction folder, which blocks nothing.
void expect_refused_after_the_check(const std::function<void(const fs::path& file)>& change,
                                    const std::string& message) {
  InstallPackage package;
  package.banks = {BankSpec::make(RIN, "Rin"), BankSpec::make(ANN, "sweet_ann")};
  package.write();
  change(package.batch() / ANN / "sweet_ann.ddb");
  const si::Installer installer = package.installer();
  ASSERT_TRUE(installer.prepare());
  if (::testing::Test::HasFatalFailure()) return;
  const std::string before = package.capture();
  EXPECT_EQ(outcome(package.install(installer)), message);
  EXPECT_EQ(package.capture(), before);
  ASSERT_EQ(package.transactions().size(), 1u);
  const fs::path left = package.transactions()[0];
  EXPECT_FALSE(fs::exists(left / "state"));
  EXPECT_EQ(read_file(left / RIN / "Rin.ddb"), package.banks[0].files[0].second);

  // The user checks again; the next install runs.
  package.write();
  ::chown((package.batch() / ANN / "sweet_ann.ddb").c_str(), ::geteuid(), ::getegid());
  fs::remove(package.batch() / ANN / "sweet_ann.ddb");
  package.write();
  EXPECT_EQ(outcome(package.install(installer)), "ok");
}

TEST(InstallRefusals, StagedFileChangedAfterTheCheck) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"same size, other bytes",
       [](const fs::path& f) {
         std::string bytes = read_file(f);
         bytes[0] = static_cast<char>(bytes[0] ^ 1);
         write_file(f, bytes);
       },
       "Staged file changed; check the package again"},
      {"replaced by a link",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".real");
         fs::create_symlink(f.string() + ".real", f);
       },
       "Too many levels of symbolic links (os error 40)"},
      {"one byte longer", [](const fs::path& f) { write_file(f, read_file(f) + "x"); }, "Invalid staged file size/type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_after_the_check(c.change, c.message);
  }
}

TEST(InstallRefusals, StagedFileOfAnotherUserAfterTheCheck) {
  if (!may_give_files_away()) GTEST_SKIP() << GIVING_FILES_AWAY_NEEDS_ROOT;
  expect_refused_after_the_check([](const fs::path& f) { give_away(f); }, "Staged file owner mismatch");
}

// A fixture helper: a script printing one token, accepted through the seam.
struct Helper {
  fs::path path;
  liftcore::dates::HelperDigests digests;
};

Helper make_helper(const fs::path& path, const std::string& token) {
  const std::string script = "#!/bin/sh\necho " + token + " >> \"$(dirname \"$0\")/../runs\" 2>/dev/null; echo " +
                             token + "\n";
  write_file(path, script);
  ::chmod(path.c_str(), 0755);
  return {path, {{std::string(63, '0') + "1", liftcore::util::sha256_hex(script)},
                 {liftcore::util::sha256_hex(script)}}};
}

TEST(InstallDates, TheVerifiedHelperCopyEncodesOneDateForAllBanks) {
  InstallPackage package;
  package.banks = {BankSpec::make(RIN, "Rin"), BankSpec::make(ANN, "sweet_ann")};
  package.write();
  const Helper helper = make_helper(package.batch() / "date2id", "HELPERT0KEN00042");
  const si::Installer installer = package.installer();

  EXPECT_EQ(outcome(package.install(installer, false, std::nullopt)), "Missing date helper");
  EXPECT_EQ(outcome(package.install(installer, false, std::nullopt, helper.path, {})),
            "Unsupported official date helper");

  auto installed = package.install(installer, false, std::nullopt, helper.path, helper.digests);
  ASSERT_TRUE(installed) << installed.error().text();
  const fs::path backup = (*installed)["backup"].get<std::string>();
  EXPECT_EQ(read_file(backup / "date2id"), read_file(helper.path));
  EXPECT_EQ(status_of(backup / "date2id").st_mode & 07777, 0700u);
  for (const char* id : {RIN, ANN}) {
    EXPECT_EQ(*read_record(package.registration(), id).dict()->find("Date")->string(), "HELPERT0KEN00042");
  }

  // The helper is not looked at when every bank keeps its date.
  ASSERT_TRUE(installer.uninstall_many({RIN, ANN}));
  auto again = package.install(installer, false, std::nullopt, package.base() / "missing", {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(fs::exists(fs::path((*again)["backup"].get<std::string>()) / "date2id"));
}

TEST(InstallDates, TheHelperRunsFromTheRootOnlyTransactionFolder) {
  // A temporary folder the requesting user owns could have the copy's folder
  // renamed away and replaced between the check and the run.
  InstallPackage package;
  package.banks = {BankSpec::make(RIN, "Rin")};
  package.write();
  const fs::path users_temporary = package.base() / "user-tmp";
  fs::create_directory(users_temporary);
  const fs::path record = package.base() / "ran-from";
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0\" > '" + record.string() + "'\necho HELPERT0KEN00042\n";
  const fs::path helper = package.batch() / "date2id";
  write_file(helper, script);
  ::chmod(helper.c_str(), 0755);
  const liftcore::dates::HelperDigests digests{{liftcore::util::sha256_hex(script)}, {}};

  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", users_temporary.c_str(), 1);
  auto installed = package.install(package.installer(), false, std::nullopt, helper, digests);
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1); else ::unsetenv("TMPDIR");
  ASSERT_TRUE(installed) << installed.error().text();

  const fs::path transaction = (*installed)["backup"].get<std::string>();
  const fs::path ran_from = liftcore::util::py_strip(read_file(record));
  EXPECT_EQ(ran_from.parent_path().parent_path(), transaction) << ran_from;
  EXPECT_EQ(status_of(transaction).st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(ran_from.parent_path()));
  EXPECT_TRUE(fs::is_empty(users_temporary));
}

TEST(InstallDates, ThePrivilegedEntryDropsTheCallersTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the privileged entry needs root";
  TempDir dir;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::setenv(name, dir.path().c_str(), 1);
  }
  auto answer = si::privileged_main_with({"recover"}, dir / "state", dir / "registration.plist");
  std::vector<std::string> left;
  for (const auto& [name, value] : saved) {
    if (std::getenv(name) != nullptr) left.emplace_back(name);
  }
  const fs::path temporary = fs::temp_directory_path();
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(temporary, fs::path("/tmp"));
}

TEST(InstallDates, TheHelperMustBelongToTheManifestOwner) {
  if (!may_give_files_away()) GTEST_SKIP() << GIVING_FILES_AWAY_NEEDS_ROOT;
  InstallPackage package;
  package.banks = {BankSpec::make(RIN, "Rin")};
  package.write();
  const Helper helper = make_helper(package.base() / "date2id", "HELPERT0KEN00042");
  ASSERT_NO_FATAL_FAILURE(give_away(helper.path));
  EXPECT_EQ(outcome(package.install(package.installer(), false, std::nullopt, helper.path, helper.digests)),
            "Staged file owner mismatch");
  EXPECT_FALSE(fs::exists(package.registration()));
}

TEST(InstallHelpers, SizesSuffixesAndEncoders) {
  using liftcore::types::CheckedBank;
  CheckedBank a;
  a.files = {{"a.DDB", 1, ""}, {"a.ddi", 2, ""}, {"a.Vvd", 3, ""}};
  a.extras = std::vector<liftcore::types::CheckedFile>{{"setup.bmp", 4, ""}};
  EXPECT_EQ(si::staged_bytes({a, a}), 20u);
  EXPECT_EQ(si::lower_suffix_set(a.files), si::voice_file_suffixes());
  CheckedBank huge = a;
  huge.files[0].size = UINT64_MAX - 1;
  EXPECT_EQ(si::staged_bytes({huge}), UINT64_MAX);
  auto refused = si::no_encoder()(std::chrono::year_month_day{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Date encoder required unexpectedly");
}

TEST(InstallHelpers, TheHelperEncoderHoldsTheBuiltInDigests) {
  // The generated helper is accepted through the seam; the encoder of the
  // programs binds the built-in digests, which no generated file matches.
  TempDir dir;
  fs::create_directory(dir / "transaction");
  const Helper helper = make_helper(dir / "transaction" / "date2id", "HELPERT0KEN00042");
  const std::chrono::year_month_day date{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{15}};
  auto own = si::helper_encoder_with(helper.path, helper.digests)(date);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, "HELPERT0KEN00042");
  for (const auto& encoder : {si::helper_encoder(helper.path),
                              si::helper_encoder_with(helper.path, liftcore::dates::official_helper_digests())}) {
    auto built_in = encoder(date);
    ASSERT_FALSE(built_in);
    EXPECT_EQ(built_in.error().text(), "Unsupported official date helper");
  }
}

}  // namespace
