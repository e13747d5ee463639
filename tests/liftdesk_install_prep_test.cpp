// prepare_install, helper_state and owned_entries on registrations, receipts
// and helper scripts written by the tests; the helpers' digests are injected.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/types.hpp"
#include "desktop/liftdesk/install_prep.hpp"
#include "support/desk_reply.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

namespace fs = std::filesystem;
namespace plist = liftcore::plist_util;
using banklift_test::shown;
using banklift_test::TempDir;
using banklift_test::read_file;
using banklift_test::write_file;
using banklift_test::write_sparse;
using liftcore::dates::HelperDigests;
using liftcore::json_util::Value;

// Drives the install preparation, the helper state and the list of owned entries on files each
// test writes into its own temporary folder. The fixture fixes where the registration and the
// helper lie but creates neither, so a test starts with both missing and adds just what its case
// needs. Small shell scripts act as date helpers, accepted or refused by the digests from
// test_digests(). Most results are compared as the text shown() gives, which covers replies and
// rejections alike. Several tests rewrite the same files step by step, so the order of their
// statements matters.
const std::string ANN = "BDEN8AP2FLTKTDBA";
const std::string LILY = "BCBG89Y4FKYMTCBK";
const std::string INTEL = "#!/bin/sh\necho INTELBUILD000001\n";
const std::string NATIVE = "#!/bin/sh\necho NATIVEBUILD00001\n";
// Its digest is among the accepted ones, so the trial run alone can turn it down.
const std::string BAD_TOKEN = "#!/bin/sh\necho not-a-token\n";
// Prints a token of the same 16-character form as the accepted builds, so only its missing digest
// can turn it down.
const std::string UNKNOWN = "#!/bin/sh\necho UNKNOWNBUILD0001\n";

// The first list holds the builds accepted in general, the second those still accepted where a
// native build is required. INTEL is in the first alone, which is why it passes on macOS 14.0 and
// fails on 28.0.
HelperDigests test_digests() {
  const auto d = [](const std::string& s) { return liftcore::util::sha256_hex(s); };
  return {{d(INTEL), d(NATIVE), d(BAD_TOKEN)}, {d(NATIVE)}};
}

// Takes the pairs by value so that each nested value can be moved into the dictionary instead of
// copied again.
plist::Value dict(std::vector<std::pair<std::string, plist::Value>> members) {
  plist::Dictionary d;
  for (auto& [key, value] : members) d.set(key, std::move(value));
  return plist::Value(std::move(d));
}

void write_plist(const fs::path& path, const plist::Value& value) { write_file(path, *plist::to_xml(value)); }

// A registration holding these component records under Voice/Components.
void write_registration(const fs::path& path, std::vector<std::pair<std::string, plist::Value>> records) {
  write_plist(path, dict({{"Voice", dict({{"Components", dict(std::move(records))}})}}));
}

// GoogleTest builds a new fixture for each test, so no registration, helper or manifest carries
// over from one test to the next.
class DeskInstallPrep : public ::testing::Test {
 protected:
  // Every call writes the same manifest.json, so a later call replaces what an earlier returned
  // path refers to.
  fs::path manifest(const Value& value) {
    const fs::path path = dir_ / "manifest.json";
    write_file(path, liftcore::json_util::to_pretty(value));
    return path;
  }
  // Replaces any helper already at the path. The owner's execute permission is needed because an
  // accepted script is also run on trial.
  fs::path helper(const std::string& script) {
    write_file(helper_, script);
    fs::permissions(helper_, fs::perms::owner_all);
    return helper_;
  }
  // The default version lies below 28, where the tests expect Intel builds to be refused, so a
  // test that gives no version accepts both builds.
  Reply prepare(const fs::path& manifest_path, std::string_view macos = "14.0") {
    return prepare_install_with(manifest_path.string(), registration_, helper_, macos, test_digests());
  }
  // The reply names the helper path even when no file exists there.
  Value ready() const { return Value{{"ok", true}, {"helper", helper_.string()}}; }
  Value needs() const { return Value{{"ok", false}, {"reason", "need_date_helper"}, {"helper", helper_.string()}}; }

  // Must stay declared before the two paths below: members are initialised in declaration order
  // and both initialisers read it.
  TempDir dir_;
  fs::path registration_ = dir_ / "Preferences" / "com.yamaha.VOCALOID5.plist";
  fs::path helper_ = dir_ / "home" / "date2id";
};

Value banks(std::vector<Value> list) { return Value{{"integrity", "passed"}, {"banks", list}}; }

// No helper is ever written here, so a ready reply in each row shows that its absence did not
// matter.
TEST_F(DeskInstallPrep, NoDateNeededIsReadyWithoutLookingAtTheHelper) {
  write_registration(registration_, {{LILY, dict({{"Date", std::string("LILYDATE00000001")}})}});
  // Malformed shapes count as asking for no date instead of as errors: a component_id that is
  // missing or is the number 7 is passed over. The last row names Lily twice, and the one date
  // registered above covers both.
  const std::vector<std::pair<const char*, Value>> table = {
      {"empty banks", banks({})},
      {"banks missing", Value{{"integrity", "passed"}}},
      {"banks not a list", Value{{"banks", "x"}}},
      {"not an object", Value::array({1, 2})},
      {"bank without component_id", banks({Value{{"name", "Ann"}}, Value{{"component_id", 7}}})},
      {"every bank already dated", banks({Value{{"component_id", LILY}}, Value{{"component_id", LILY}}})},
  };
  for (const auto& [name, value] : table) EXPECT_EQ(shown(prepare(manifest(value))), shown(ready())) << name;
}

// Walks one manifest through a missing helper, five different helpers and finally a registration
// that makes the helper unnecessary.
TEST_F(DeskInstallPrep, ADateNeededAsksForAUsableHelper) {
  // No registration at all: every bank needs a date.
  const fs::path m = manifest(banks({Value{{"component_id", ANN}}}));
  EXPECT_EQ(shown(prepare(m)), shown(needs())) << "no helper";
  struct Case {
    const char* name;
    const std::string* script;
    const char* macos;
    bool ready;
  };
  // Neighbouring rows differ in one condition: INTEL passes on 14.0 and fails on 28.0 by version
  // alone, UNKNOWN fails by digest, and BAD_TOKEN passes the digest but fails when run.
  const std::vector<Case> table = {
      {"accepted Intel build", &INTEL, "14.0", true},
      {"accepted native build on 28", &NATIVE, "28.1", true},
      {"Intel build where native is required", &INTEL, "28.0", false},
      {"unknown build", &UNKNOWN, "14.0", false},
      {"accepted build whose trial run gives no token", &BAD_TOKEN, "14.0", false},
  };
  for (const Case& c : table) {
    helper(*c.script);
    EXPECT_EQ(shown(prepare(m, c.macos)), shown(c.ready ? ready() : needs())) << c.name;
  }
  // A date-only record left by an earlier uninstall needs no new date.
  write_registration(registration_, {{ANN, dict({{"Date", std::string("ANNDATE000000001")}})}});
  // With the helper gone, the ready reply can come only from the date just registered.
  fs::remove(helper_);
  EXPECT_EQ(shown(prepare(m)), shown(ready()));
}

// Covers a file that is missing, malformed or wrongly encoded, for the manifest first and then for
// the registration.
TEST_F(DeskInstallPrep, UnreadableInputsRejectTheCall) {
  EXPECT_EQ(shown(prepare(dir_ / "absent.json")), "rejected: No such file or directory (os error 2)");
  write_file(dir_ / "bad.json", "{\"banks\": [\n  1,\n}");
  const Reply bad_json = prepare(dir_ / "bad.json");
  ASSERT_FALSE(bad_json.has_value());
  // Only the position is compared, which leaves the parser free in its wording.
  EXPECT_TRUE(bad_json.error().ends_with(" at line 3 column 1")) << bad_json.error();
  // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text cannot
  // be decoded.
  write_file(dir_ / "latin1.json", "{\"name\": \"caf\xe9\"}");
  EXPECT_EQ(shown(prepare(dir_ / "latin1.json")), "rejected: stream did not contain valid UTF-8");

  const fs::path m = manifest(banks({Value{{"component_id", ANN}}}));
  // A date that is present but malformed stops the call; it is not treated as a missing date that
  // a helper could supply.
  write_registration(registration_, {{ANN, dict({{"Date", std::string("bad date")}})}});
  EXPECT_EQ(shown(prepare(m)), "rejected: registration: malformed Date; manual review required");
  write_file(registration_, "not a property list");
  const Reply unreadable = prepare(m);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_FALSE(unreadable.error().empty());
  // An existing registration is read even when no bank asks for a date.
  EXPECT_FALSE(prepare(manifest(banks({}))).has_value());
}

// The text padded with line feeds to exactly `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // Line feeds after the end of a JSON or XML document are plain white space, so the padding
  // changes the size and not the content. The text must not be longer than the size, or resize
  // would cut it.
  text.resize(size, '\n');
  return text;
}

// The manifest and the registration at their bounds are read and used; one
// byte more is refused unread, with the text of the other readers of the
// same file (a sparse file shows that it is never parsed).
TEST_F(DeskInstallPrep, PreparationReadsItsFilesWithinTheirBounds) {
  const fs::path m = dir_ / "manifest.json";
  write_sparse(m, liftcore::types::MAX_CHECK_MANIFEST_BYTES + 1);
  EXPECT_EQ(shown(prepare(m)), "rejected: Manifest too large");
  write_file(m, padded(liftcore::json_util::to_pretty(banks({Value{{"component_id", ANN}}})),
                       liftcore::types::MAX_CHECK_MANIFEST_BYTES));
  // Ann dated already: no helper needed once the registration is read.
  write_registration(registration_, {{ANN, dict({{"Date", std::string("ANNDATE000000001")}})}});
  write_file(registration_, padded(read_file(registration_), liftcore::dates::MAX_REGISTRATION_BYTES));
  EXPECT_EQ(shown(prepare(m)), shown(ready()));

  // The manifest is still valid at its own bound, so this refusal comes from the registration.
  write_sparse(registration_, liftcore::dates::MAX_REGISTRATION_BYTES + 1);
  EXPECT_EQ(shown(prepare(m)), "rejected: Property list too large");
}

// A receipt past its bound rejects the call; a registration past its bound
// is one that cannot be used, so nothing counts as registered.
TEST_F(DeskInstallPrep, OwnedEntriesReadTheirFilesWithinTheirBounds) {
  const fs::path root = dir_ / "state";
  write_sparse(root / "owned.plist", liftcore::dates::MAX_OWNED_RECEIPT_BYTES + 1);
  EXPECT_EQ(shown(owned_entries_with(root, registration_)), "rejected: Property list too large");

  // The same record goes into the receipt and the registration, so Ann counts as registered as
  // long as both files are read.
  const plist::Value written = dict({{"Date", std::string("ANNDATE000000001")}});
  write_plist(root / "owned.plist", dict({{ANN, dict({{"name", std::string("Ann")}, {"registration", written}})}}));
  write_file(root / "owned.plist",
             padded(read_file(root / "owned.plist"), liftcore::dates::MAX_OWNED_RECEIPT_BYTES));
  write_registration(registration_, {{ANN, written}});
  const std::string registration = padded(read_file(registration_), liftcore::dates::MAX_REGISTRATION_BYTES);
  write_file(registration_, registration);
  EXPECT_EQ(shown(owned_entries_with(root, registration_)),
            shown(Value{{ANN, {{"name", "Ann"}, {"registered", true}}}}));
  // One more line feed leaves the content equal and passes the bound, so the change from true to
  // false is due to size alone.
  write_file(registration_, registration + "\n");
  EXPECT_EQ(shown(owned_entries_with(root, registration_)),
            shown(Value{{ANN, {{"name", "Ann"}, {"registered", false}}}}));
}

// Each row checks the state, whether a native build is required, and the version handed back as it
// was given.
TEST_F(DeskInstallPrep, HelperStateForEachHelper) {
  struct Case {
    const char* name;
    const std::string* script;  // nullptr: no helper
    const char* macos;
    const char* state;
    bool native_required;
  };
  // From 28 on an Intel build is reported as needing an update instead of as Intel. The
  // requirement follows the version and not the helper, and an empty version does not raise it.
  const std::vector<Case> table = {
      {"missing", nullptr, "14.0", "component_missing", false},
      {"unknown build", &UNKNOWN, "14.0", "component_update", false},
      {"Intel build", &INTEL, "14.0", "component_intel", false},
      {"Intel build on 28", &INTEL, "28.0", "component_update", true},
      {"native build", &NATIVE, "14.0", "component_native", false},
      {"native build on 28", &NATIVE, "28.0", "component_native", true},
      {"unreadable version", &INTEL, "", "component_intel", false},
  };
  for (const Case& c : table) {
    // Clears the previous row's helper, which the row without a script relies on. Removing a file
    // that does not exist is no error.
    fs::remove(helper_);
    if (c.script != nullptr) helper(*c.script);
    EXPECT_EQ(helper_state_with(helper_, c.macos, test_digests()),
              (Value{{"state", c.state}, {"native_required", c.native_required}, {"macos_version", c.macos}}))
        << c.name;
  }
}

// Follows the receipt from missing to unreadable, and in between compares its records with the
// registration.
TEST_F(DeskInstallPrep, OwnedEntriesCompareTheRecordsInDepth) {
  const fs::path root = dir_ / "state";
  EXPECT_EQ(shown(owned_entries_with(root, registration_)), shown(Value::object())) << "no receipt";
  fs::create_directories(root / "owned.plist");
  EXPECT_EQ(shown(owned_entries_with(root, registration_)), shown(Value::object())) << "receipt is a folder";
  // The folder has to go before a receipt file can be written at the same path.
  fs::remove(root / "owned.plist");

  const plist::Value written = dict({{"BankName", std::string("Ann")},
                                     {"Version", dict({{"Major", 5}, {"Minor", 0}})},
                                     {"Date", std::string("ANNDATE000000001")}});
  // The last two entries lack a usable name, one being a plain string and the other having no name
  // key; both are listed under their own identifier.
  write_plist(root / "owned.plist", dict({{ANN, dict({{"name", std::string("Sweet Ann")}, {"registration", written}})},
                                          {LILY, dict({{"name", std::string("Lily")}, {"registration", written}})},
                                          {"ODDENTRY00000001", plist::Value(std::string("not a dictionary"))},
                                          {"NONAME0000000001", dict({{"registration", written}})}}));
  // The receipt's own order: the property-list writer sorts the keys.
  const Value none_registered = Value{{LILY, {{"name", "Lily"}, {"registered", false}}},
                                      {ANN, {{"name", "Sweet Ann"}, {"registered", false}}},
                                      {"NONAME0000000001", {{"name", "NONAME0000000001"}, {"registered", false}}},
                                      {"ODDENTRY00000001", {{"name", "ODDENTRY00000001"}, {"registered", false}}}};
  EXPECT_EQ(shown(owned_entries_with(root, registration_)), shown(none_registered)) << "registration missing";

  // Ann as written (keys in another order); Lily reduced to its date.
  // Written by hand: the property-list writer would sort the keys again.
  write_file(registration_,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Voice</key><dict>"
             "<key>Components</key><dict>"
             "<key>" +
                 ANN +
                 "</key><dict><key>Version</key><dict><key>Minor</key><integer>0</integer>"
                 "<key>Major</key><integer>5</integer></dict><key>Date</key><string>ANNDATE000000001</string>"
                 "<key>BankName</key><string>Ann</string></dict>"
                 "<key>" +
                 LILY +
                 "</key><dict><key>Date</key><string>ANNDATE000000001</string></dict>"
                 "</dict></dict></dict></plist>\n");
  // Only Ann changes: her keys are reordered, also inside Version, but the values are equal.
  // Lily's remaining date matches, yet the rest of her record is gone, so she stays unregistered.
  Value expected = none_registered;
  expected[ANN]["registered"] = true;
  EXPECT_EQ(shown(owned_entries_with(root, registration_)), shown(expected));

  // A receipt that exists but cannot be parsed rejects the call, unlike a missing one, which gives
  // an empty list.
  write_file(root / "owned.plist", "garbage");
  EXPECT_FALSE(owned_entries_with(root, registration_).has_value());
}

}  // namespace
}  // namespace liftdesk
