/*
 * Checks how application bundles are recognized, signature-checked, ranked and reported. Small
 * builders write bundles into a temporary folder, and a Python fixture seals them where a
 * signature matters. The tests then call the inspection, signature or scan functions on those
 * folders. Where the signature is not the subject, a recording checker answers instead of the
 * codesign tool, and its call list shows which bundles got as far as a check. A bundle has to be
 * complete before it is sealed, because a later write breaks the seal. Tests that change HOME or
 * the current folder put the old value back before their assertions.
 */
#include "liftcore/components/authorizer.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/records/official.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace liftcore::authorizer {
namespace {

namespace fs = std::filesystem;
using banklift_test::run_tool;
using banklift_test::TempDir;
using banklift_test::write_file;
using ::testing::HasSubstr;

// The team real_check demands: a bundle sealed for it passes, one sealed for another team is
// refused.
constexpr std::string_view TEAM = "TESTTEAM42";
const fs::path CODESIGN{build_config::CODESIGN};

struct AppSpec {
  // The default makes the bundle an Authorizer, so a test sets this only to get a mismatch.
  std::string identifier{BUNDLE_IDENTIFIER};
  // Without a value the key is left out of Info.plist altogether, which is not the same as an
  // empty string.
  std::optional<std::string> version = std::nullopt;
  std::optional<std::string> build = std::nullopt;
};

// An application bundle with Contents/Info.plist and one program file.
fs::path make_app(const fs::path& app, const AppSpec& shape) {
  plist_util::Dictionary info;
  info.set("CFBundleIdentifier", shape.identifier);
  if (shape.version) info.set("CFBundleShortVersionString", *shape.version);
  if (shape.build) info.set("CFBundleVersion", *shape.build);
  write_file(app / "Contents" / "Info.plist", *plist_util::to_xml(plist_util::Value(std::move(info))));
  // Tests overwrite this file after sealing to get a modified bundle.
  write_file(app / "Contents" / "MacOS" / "VOCALOID Authorizer", "program bytes");
  return app;
}

// The build number is fixed because the tests using this helper vary only the version.
fs::path make_authorizer(const fs::path& app, std::string version) {
  return make_app(app, AppSpec{.version = std::move(version), .build = "100"});
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, not the
// calling test, which goes on with a bundle that may be unsealed.
void seal(const fs::path& app, std::string_view team, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {std::string(BANKLIFT_FIXTURE_DIR) + "/seal_bundle.py", app.string(), "--team",
                                   std::string(team)};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto run = run_tool(BANKLIFT_PYTHON, args);
  ASSERT_EQ(run.code, 0) << run.err;
}

// Has the shape of a SignatureChecker, so it can be handed to a scan directly as well as called on
// one bundle.
SignatureCheck real_check(const fs::path& app) { return signature_check_with(app, TEAM, CODESIGN); }

// A checker that accepts everything and remembers what it was asked.
struct RecordingChecker {
  // Copies of the checker share this list, so calls made through a copy still show in the test's
  // own object. The pointer also lets the const call operator append.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  bool valid = true;
  std::string detail;
  SignatureCheck operator()(const fs::path& app) const {
    calls->push_back(app.string());
    return SignatureCheck{valid, detail};
  }
};

// Keeps the order of the scan, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> paths_of(const AuthorizerScan& scan) {
  std::vector<std::string> paths;
  for (const auto& record : scan.authorizers) paths.push_back(record.path);
  return paths;
}

// Unwraps a scan that is expected to succeed. A function that returns a value cannot use ASSERT,
// so a failure is recorded here and the caller goes on with an empty scan. The error text is read
// only when the expectation fails.
AuthorizerScan scan_or_die(const std::vector<fs::path>& roots, const SignatureChecker& check, std::string_view mode) {
  std::vector<std::string> texts;
  for (const auto& root : roots) texts.push_back(root.string());
  auto scan = scan_authorizers(texts, check, mode);
  EXPECT_TRUE(scan.has_value()) << scan.error().text();
  return scan.value_or(AuthorizerScan{});
}

// ---- versions -------------------------------------------------------------------

TEST(AuthorizerVersion, TuplesAndTheLegacyWindow) {
  struct Case {
    std::optional<std::string> text;
    std::optional<VersionTuple> tuple;
    bool legacy_window;
  };
  // Two or three numeric parts are accepted and a missing third part becomes 0, so "05.03" gives
  // {5, 3, 0}. The legacy window includes 5.0.0 and excludes 5.4.0. A part has to fit in 32 bits:
  // 4294967295 passes, and one more gives no tuple instead of wrapping round. Text without a tuple
  // is never in the window.
  const std::vector<Case> cases = {
      {"5.3.1", VersionTuple{5, 3, 1}, true},
      {"6.0", VersionTuple{6, 0, 0}, false},
      {"5.0", VersionTuple{5, 0, 0}, true},
      {"5.3.9", VersionTuple{5, 3, 9}, true},
      {"05.03", VersionTuple{5, 3, 0}, true},
      {"5.4.0", VersionTuple{5, 4, 0}, false},
      {"4.9.9", VersionTuple{4, 9, 9}, false},
      {"6.0.0", VersionTuple{6, 0, 0}, false},
      {"4294967295.1", VersionTuple{4294967295u, 1, 0}, false},
      {"4294967296.0", std::nullopt, false},
      {"5", std::nullopt, false},
      {"5.3.1.2", std::nullopt, false},
      {" 5.3.1", std::nullopt, false},
      {"5.3.1\n", std::nullopt, false},
      {"5.3b1", std::nullopt, false},
      {"+5.3", std::nullopt, false},
      {"5..3", std::nullopt, false},
      {"\u0665.\u0663", std::nullopt, false},  // digits of another script
      {"", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(version_tuple(c.text), c.tuple);
    EXPECT_EQ(eligible_version(c.text), c.legacy_window);
  }
}

// ---- signature check through the codesign stand-in ------------------------------

TEST(AuthorizerSignature, RequirementNamesIdentifierAndTeam) {
  // The leading "=" tells codesign that the requirement itself follows, not the name of a file
  // holding it.
  const std::string argument = requirement_argument("ABCDE12345");
  EXPECT_EQ(argument,
            "=anchor apple generic and identifier \"com.yamaha.VOCALOID-Authorizer\" and certificate "
            "leaf[subject.OU] = \"ABCDE12345\"");
  // 105 characters of fixed text plus the ten-character team in its two quotes.
  EXPECT_EQ(argument.size(), 117u);
}

TEST(AuthorizerSignature, SealedBundleIsValidAndAnyChangeBreaksIt) {
  TempDir dir;
  const fs::path app = make_authorizer(dir / "VOCALOID Authorizer.app", "5.3.1");
  seal(app, TEAM);
  // A valid result carries an empty detail, so any text here would be a complaint from the tool.
  const SignatureCheck good = real_check(app);
  EXPECT_TRUE(good.valid) << good.detail;
  EXPECT_EQ(good.detail, "");

  write_file(app / "Contents" / "MacOS" / "VOCALOID Authorizer", "patched bytes");
  const SignatureCheck modified = real_check(app);
  EXPECT_FALSE(modified.valid);
  EXPECT_THAT(modified.detail, HasSubstr("a sealed resource is missing or invalid"));
  EXPECT_THAT(modified.detail, HasSubstr("file modified"));

  // Sealing again takes the patched program into the seal. Without this step the earlier
  // modification would still be there, and the check could fail for that instead of for the added
  // file.
  seal(app, TEAM);
  write_file(app / "Contents" / "Resources" / "added.dylib", "x");
  EXPECT_THAT(real_check(app).detail, HasSubstr("file added"));
}

// One bundle is taken through the refusals in turn. The unsigned case has to come first, as each
// later seal leaves the bundle signed.
TEST(AuthorizerSignature, UnsealedWrongTeamWrongIdentifierAndMissingTool) {
  TempDir dir;
  const fs::path app = make_authorizer(dir / "A.app", "6.0.0");
  const SignatureCheck unsigned_app = real_check(app);
  EXPECT_FALSE(unsigned_app.valid);
  EXPECT_EQ(unsigned_app.detail, app.string() + ": code object is not signed at all");

  seal(app, "OTHERTEAM1");
  const SignatureCheck other_team = real_check(app);
  EXPECT_FALSE(other_team.valid);
  EXPECT_THAT(other_team.detail, HasSubstr("does not satisfy"));

  // The team is right again here, so the identifier is what causes the refusal.
  seal(app, TEAM, {"--identifier", "com.example.Other"});
  EXPECT_FALSE(real_check(app).valid);

  // A tool that cannot be started gives an invalid result with the system's error text, so a
  // missing codesign never counts as a pass.
  const SignatureCheck no_tool = signature_check_with(app, TEAM, dir / "no-codesign");
  EXPECT_FALSE(no_tool.valid);
  EXPECT_EQ(no_tool.detail, "No such file or directory (os error 2)");
}

// signature_check takes neither a team nor a tool path. The test seals for the team in the
// official values and then for a different one to show which team it demands.
TEST(AuthorizerSignature, BuiltInCheckRequiresTheCompiledInTeam) {
  TempDir dir;
  const std::string& official_team = official::values().signing_team_id;
  const fs::path app = make_authorizer(dir / "A.app", "6.0.0");
  seal(app, official_team);
  EXPECT_TRUE(signature_check(app).valid);
  // Picks a team that differs from the compiled-in one whatever that is: if it were "AAAAAAAAAA",
  // the B string is used.
  seal(app, official_team == "AAAAAAAAAA" ? "BBBBBBBBBB" : "AAAAAAAAAA");
  EXPECT_FALSE(signature_check(app).valid);
}

TEST(AuthorizerSignature, PathStartingWithDashIsNotAnOption) {
  TempDir dir;
  make_authorizer(dir / "-R.app", "6.0.0");
  seal(dir / "-R.app", TEAM);
  const fs::path cwd = fs::current_path();
  // Only a relative path can begin with the dash, since an absolute one begins with a slash. That
  // is why the test moves into the folder and passes the bare name, which a command line could
  // take for the option -R.
  fs::current_path(dir.path());
  const SignatureCheck check = real_check("-R.app");
  // Restored before the expectation and before the temporary folder goes away, so later tests do
  // not run in a deleted folder.
  fs::current_path(cwd);
  EXPECT_TRUE(check.valid) << check.detail;
}

// ---- inspection -----------------------------------------------------------------

TEST(AuthorizerInspect, RecordFieldsFollowTheSignature) {
  TempDir dir;
  const fs::path app = make_app(dir / "A.app", AppSpec{.version = "6.1.0", .build = "6100"});
  RecordingChecker check{.detail = "noted"};
  auto record = inspect_authorizer(app, check);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->path, app.string());
  EXPECT_EQ(record->version, "6.1.0");
  EXPECT_EQ(record->build, "6100");
  EXPECT_TRUE(record->signature_valid);
  EXPECT_EQ(record->signature_error, "noted");  // kept even when valid
  // 6.1.0 qualifies for offline use but lies above the legacy window, so exactly one of the two
  // flags is set.
  EXPECT_TRUE(record->offline_eligible);
  EXPECT_FALSE(record->activation_eligible);

  // The bundle stays the same and only the checker's answer changes: an invalid signature removes
  // eligibility whatever the version. The record itself is still returned, and an empty detail
  // turns into no error text.
  check.valid = false;
  check.detail = "";
  record = inspect_authorizer(app, check);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->offline_eligible);
  EXPECT_FALSE(record->activation_eligible);
  EXPECT_EQ(record->signature_error, std::nullopt);
}

TEST(AuthorizerInspect, NonStringVersionsAreAbsent) {
  TempDir dir;
  plist_util::Dictionary info;
  info.set("CFBundleIdentifier", std::string(BUNDLE_IDENTIFIER));
  // A number or boolean is not converted to text: 5 does not become "5". The record still exists
  // because the identifier is a proper string, but without a version it cannot qualify for
  // activation.
  info.set("CFBundleShortVersionString", 5);
  info.set("CFBundleVersion", true);
  write_file(dir / "A.app" / "Contents" / "Info.plist", *plist_util::to_xml(plist_util::Value(std::move(info))));
  const auto record = inspect_authorizer(dir / "A.app", RecordingChecker{});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, std::nullopt);
  EXPECT_EQ(record->build, std::nullopt);
  EXPECT_FALSE(record->activation_eligible);
}

TEST(AuthorizerInspect, OtherFoldersAreNoAuthorizerAndAreNotChecked) {
  TempDir dir;
  // Differs from the real identifier only in letter case, so the comparison has to be exact.
  make_app(dir / "other.app", AppSpec{.identifier = "com.yamaha.vocaloid-authorizer", .version = "5.3.1"});
  write_file(dir / "malformed.app" / "Contents" / "Info.plist", "<plist><dict><key>x");
  write_file(dir / "array.app" / "Contents" / "Info.plist", *plist_util::to_xml(plist_util::Value(plist_util::Array{})));
  fs::create_directories(dir / "empty.app");
  fs::create_directories(dir / "fifo.app" / "Contents");
  // Opening a FIFO for reading normally blocks until something writes to it. Inspection has to
  // turn it down without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo.app" / "Contents" / "Info.plist").c_str(), 0600), 0);
  make_app(dir / "real.app", AppSpec{.version = "5.3.1"});
  fs::create_directories(dir / "linked.app" / "Contents");
  // The link leads to an Info.plist that would be accepted in its own bundle, so the link is the
  // reason for the refusal. real.app exists only as its target and is not inspected itself.
  fs::create_symlink(dir / "real.app" / "Contents" / "Info.plist", dir / "linked.app" / "Contents" / "Info.plist");

  RecordingChecker check;
  for (const char* name : {"other.app", "malformed.app", "array.app", "empty.app", "fifo.app", "linked.app"}) {
    EXPECT_EQ(inspect_authorizer(dir / name, check), std::nullopt) << name;
  }
  // The identity is settled before the signature, so none of these folders costs a run of the
  // checker.
  EXPECT_TRUE(check.calls->empty());
}

// ---- scans ----------------------------------------------------------------------

TEST(AuthorizerScanning, UnknownModeFailsBeforeAnything) {
  TempDir dir;
  // A bundle that would qualify is present, so the empty call list at the end shows that the mode
  // is rejected before any signature check.
  make_authorizer(dir / "A.app", "6.0.0");
  RecordingChecker check;
  // The mode has to match exactly: neither other letter case nor a part of "legacy-online" is
  // accepted.
  for (const char* mode : {"Offline", "", "legacy", "online"}) {
    const auto scan = scan_authorizers(std::vector<std::string>{dir.path().string()}, check, mode);
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error().text(), "Unknown activation mode");
  }
  EXPECT_TRUE(check.calls->empty());
}

TEST(AuthorizerScanning, NoCandidateStatesByModeAndError) {
  TempDir dir;
  // No roots at all, a root that does not exist and an empty root end in the same state. An empty
  // list is not the same as passing no list, which selects the default roots.
  const std::vector<std::vector<fs::path>> empty_cases = {{}, {dir / "missing"}, {dir.path()}};
  for (const auto& roots : empty_cases) {
    EXPECT_EQ(scan_or_die(roots, RecordingChecker{}, "offline").state, "needs-official-authorizer");
    EXPECT_EQ(scan_or_die(roots, RecordingChecker{}, "legacy-online").state, "needs-5.3.1-package");
  }
  // A root that cannot be listed is reported and makes the scan incomplete.
  write_file(dir / "file-root", "");
  const AuthorizerScan scan = scan_or_die({dir / "file-root"}, RecordingChecker{}, "legacy-online");
  EXPECT_EQ(scan.state, "scan-incomplete");
  EXPECT_EQ(scan.selected, std::nullopt);
  EXPECT_EQ(scan.scan_errors, std::vector<std::string>{(dir / "file-root").string() + ": Not a directory (os error 20)"});
}

// Runs `body` where folder permissions apply: as the user "nobody" in a
// child process when the test runs as root, which reads every folder.
template <class Body>
void with_permissions_enforced(const TempDir& dir, Body body) {
  // An ordinary user is already bound by folder permissions, so the body can run in this process.
  if (::geteuid() != 0) {
    body();
    return;
  }
  // The child runs as another user and has to be able to list and enter the temporary folder to
  // reach what the test placed inside.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::optional<int> status = banklift_test::run_in_child([&] {
    // Groups go first and the user last: once the process has given up root it may no longer
    // change its groups. Exit code 3 tells a failed switch from failed expectations, which give 1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    // Failures recorded in the child do not reach the parent's test result. The child therefore
    // compares the number of recorded parts before and after the body and passes the outcome on as
    // its exit code.
    const int parts_before = result->total_part_count();
    body();
    return result->total_part_count() == parts_before ? 0 : 1;
  });
  ASSERT_TRUE(status) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "child status " << *status;
}

TEST(AuthorizerScanning, UnreadableFolderBelowARoot) {
  TempDir dir;
  const fs::path apps = dir / "apps";
  fs::create_directories(apps / "locked");
  fs::permissions(apps / "locked", fs::perms::none);
  const std::string error = (apps / "locked").string() + ": Permission denied (os error 13)";
  with_permissions_enforced(dir, [&] {
    // Alone it makes the scan incomplete; walked through two roots it is reported twice.
    const AuthorizerScan twice = scan_or_die({apps, apps}, RecordingChecker{}, "offline");
    EXPECT_EQ(twice.state, "scan-incomplete");
    EXPECT_EQ(twice.selected, std::nullopt);
    // Errors are not merged across roots, unlike applications, which are listed once.
    EXPECT_EQ(twice.scan_errors, (std::vector<std::string>{error, error}));
  });
  make_authorizer(apps / "z" / "A.app", "6.0.0");
  with_permissions_enforced(dir, [&] {
    // The walk goes on after the error, and a candidate outranks it.
    const AuthorizerScan scan = scan_or_die({apps}, RecordingChecker{}, "offline");
    EXPECT_EQ(scan.scan_errors, std::vector<std::string>{error});
    EXPECT_EQ(scan.state, "offline-candidate-found");
    EXPECT_EQ(scan.authorizers.size(), 1u);
  });
}

TEST(AuthorizerScanning, OfflineRanksByVersionAndKeepsWalkOrderForTies) {
  TempDir dir;
  make_authorizer(dir / "first" / "A.app", "6.0.0");
  make_authorizer(dir / "second" / "A.app", "6.0.0");
  // Listed like the others, but 5.3.1 does not qualify for offline use and so does not compete for
  // the selection.
  make_authorizer(dir / "second" / "Legacy.app", "5.3.1");
  // Walk order, not path order, breaks the tie: "second" is the first root.
  AuthorizerScan scan = scan_or_die({dir / "second", dir / "first"}, RecordingChecker{}, "offline");
  EXPECT_EQ(scan.state, "offline-candidate-found");
  EXPECT_EQ(scan.selected, (dir / "second" / "A.app").string());
  // The list is sorted by path whatever the order of the roots, so first/A.app leads here although
  // second/A.app was selected.
  EXPECT_EQ(paths_of(scan), (std::vector<std::string>{(dir / "first" / "A.app").string(),
                                                       (dir / "second" / "A.app").string(),
                                                       (dir / "second" / "Legacy.app").string()}));

  // A higher version wins even from the root that is walked last: 7.0 beats both copies of 6.0.0.
  make_authorizer(dir / "first" / "B.app", "7.0");
  scan = scan_or_die({dir / "second", dir / "first"}, RecordingChecker{}, "offline");
  EXPECT_EQ(scan.selected, (dir / "first" / "B.app").string());
}

TEST(AuthorizerScanning, LegacyPrefersExactly531ThenHigherThenGreaterPath) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> apps;  // relative path, version
    std::string selected;
  };
  // 5.3.1 comes ahead of the higher 5.3.2. Without it the highest version in the window wins, and
  // 6.0.0 loses to 5.0 because it lies outside. Two copies of 5.3.1 are decided by the greater
  // path, so Y/A.app beats X/A.app, unlike the offline tie, which follows the walk. "5.3.01" reads
  // as {5, 3, 1} and outranks 5.2.
  const std::vector<Case> cases = {
      {{{"a.app", "5.3.1"}, {"b.app", "5.3.2"}, {"c.app", "5.0.0"}}, "a.app"},
      {{{"b.app", "5.3.2"}, {"c.app", "5.0.0"}}, "b.app"},
      {{{"X/A.app", "5.3.1"}, {"Y/A.app", "5.3.1"}}, "Y/A.app"},
      {{{"a.app", "5.3.01"}, {"b.app", "5.3.1"}, {"c.app", "5.3.2"}}, "b.app"},
      {{{"a.app", "5.3.01"}, {"b.app", "5.2"}}, "a.app"},
      {{{"a.app", "6.0.0"}, {"b.app", "5.0"}}, "b.app"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps the bundles of one case from competing in the next.
    TempDir dir;
    for (const auto& [relative, version] : c.apps) make_authorizer(dir / relative, version);
    const AuthorizerScan scan = scan_or_die({dir.path()}, RecordingChecker{}, "legacy-online");
    EXPECT_EQ(scan.state, "ready");
    EXPECT_EQ(scan.selected, (dir / c.selected).string()) << c.selected;
  }
}

TEST(AuthorizerScanning, WalkSkipsLinksFindsAnyCaseSuffixAndNeverEntersApplications) {
  TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  // Both bundles lie outside the scanned root and can be reached only through the links made
  // below, so finding either would mean that a link was followed.
  make_authorizer(elsewhere / "Linked.app", "6.0.0");
  make_authorizer(elsewhere / "folder" / "Deep.app", "6.0.0");
  const fs::path root = dir / "Applications";
  fs::create_directories(root);
  fs::create_directory_symlink(elsewhere / "Linked.app", root / "Linked.app");
  fs::create_directory_symlink(elsewhere / "folder", root / "folder");
  make_authorizer(root / "Upper.APP", "6.0.0");
  // A name that is nothing but the suffix still counts as an application.
  make_authorizer(root / ".app", "6.0.0");
  make_authorizer(root / "Host.app", "6.0.0");
  // Would show up in the list if the walk went into Host.app.
  make_authorizer(root / "Host.app" / "Contents" / "Nested.app", "7.0.0");
  make_authorizer(root / "Sub" / "Inner" / "Found.app", "6.0.0");
  write_file(root / "Plain.app", "a file, not a folder");

  RecordingChecker check;
  const AuthorizerScan scan = scan_or_die({root}, check, "offline");
  EXPECT_EQ(paths_of(scan), (std::vector<std::string>{(root / ".app").string(), (root / "Host.app").string(),
                                                       (root / "Sub" / "Inner" / "Found.app").string(),
                                                       (root / "Upper.APP").string()}));
  // One check for each listed application and none for the linked, nested or plain-file entries.
  EXPECT_EQ(check.calls->size(), 4u);
}

TEST(AuthorizerScanning, EachApplicationOnceAcrossRoots) {
  TempDir dir;
  const fs::path root = dir / "Applications";
  make_authorizer(root / "A.app", "6.0.0");
  fs::create_directory_symlink(root, dir / "alias");  // a root itself may be a link
  RecordingChecker check;
  // The three roots are the same folder, named twice directly and once through the link. Its
  // application is recorded and checked once, under the path of the real folder.
  const AuthorizerScan scan = scan_or_die({root, dir / "alias", root}, check, "offline");
  EXPECT_EQ(paths_of(scan), std::vector<std::string>{(root / "A.app").string()});
  EXPECT_EQ(*check.calls, std::vector<std::string>{(root / "A.app").string()});
}

// An Info.plist is read up to 1 MiB: one a byte larger is no readable
// Info.plist, so its bundle is no Authorizer (no record, no error, no
// signature check), even with the Authorizer's identifier inside.
TEST(AuthorizerScanning, InfoPlistOverOneMebibyteGivesNoRecord) {
  constexpr std::size_t LIMIT = std::size_t{1} << 20;
  TempDir dir;
  const fs::path root = dir / "Applications";
  for (const auto& [name, size] : {std::pair{"Exact.app", LIMIT}, std::pair{"Over.app", LIMIT + 1}}) {
    plist_util::Dictionary info;
    info.set("CFBundleIdentifier", std::string(BUNDLE_IDENTIFIER));
    info.set("CFBundleShortVersionString", std::string("6.0.0"));
    info.set("Padding", std::string());
    // Measures the XML with empty padding first. Each "x" then adds one byte because it needs no
    // escaping, so padding with size - bare characters reaches the target exactly. The dictionary
    // is copied here because it is still needed for the second pass.
    const std::size_t bare = plist_util::to_xml(plist_util::Value(info))->size();
    info.set("Padding", std::string(size - bare, 'x'));
    const std::string xml = *plist_util::to_xml(plist_util::Value(std::move(info)));
    // Guards the boundary: if the padding missed its target by a byte, the two files would no
    // longer sit on either side of the limit.
    ASSERT_EQ(xml.size(), size);
    write_file(root / name / "Contents" / "Info.plist", xml);
  }
  RecordingChecker check;
  const AuthorizerScan scan = scan_or_die({root}, check, "offline");
  EXPECT_EQ(paths_of(scan), std::vector<std::string>{(root / "Exact.app").string()});
  EXPECT_EQ(*check.calls, std::vector<std::string>{(root / "Exact.app").string()});
  EXPECT_TRUE(scan.scan_errors.empty());
  EXPECT_EQ(scan.state, "offline-candidate-found");
}

TEST(AuthorizerScanning, DefaultRootsAndTildeUseTheHomeFolder) {
  TempDir dir;
  make_authorizer(dir / "Applications" / "A.app", "5.3.1");
  make_authorizer(dir / "Other" / "B.app", "6.0.0");
  const char* old_home = std::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", dir.path().c_str(), 1);
  // Passing no roots selects the defaults, which include the Applications folder under HOME.
  auto defaults = scan_authorizers(std::nullopt, RecordingChecker{}, "legacy-online");
  auto tilde = scan_authorizers(std::vector<std::string>{"~/Other"}, RecordingChecker{}, "offline");
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would keep
  // HOME pointing at the temporary folder. A variable that was not set before is removed again.
  if (saved) ::setenv("HOME", saved->c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->selected, (dir / "Applications" / "A.app").string());
  ASSERT_TRUE(tilde.has_value());
  EXPECT_EQ(tilde->selected, (dir / "Other" / "B.app").string());
}

// Real bundles, sealed and checked by the codesign stand-in, through a scan.
TEST(AuthorizerScanning, SealedBundlesThroughTheRealCheck) {
  TempDir dir;
  const fs::path root = dir / "Applications";
  seal(make_authorizer(root / "Good 5.3.1.app", "5.3.1"), TEAM);
  const fs::path tampered = make_authorizer(root / "Tampered 5.3.2.app", "5.3.2");
  seal(tampered, TEAM);
  // Written after sealing. The version 5.3.2 lies inside the legacy window, so only the broken
  // seal keeps this bundle from qualifying.
  write_file(tampered / "Contents" / "MacOS" / "VOCALOID Authorizer", "patched");
  seal(make_authorizer(root / "Foreign 6.0.app", "6.0"), "OTHERTEAM1");
  make_authorizer(root / "Unsigned 7.0.app", "7.0");

  const AuthorizerScan legacy = scan_or_die({root}, real_check, "legacy-online");
  EXPECT_EQ(legacy.state, "ready");
  EXPECT_EQ(legacy.selected, (root / "Good 5.3.1.app").string());
  std::map<std::string, AuthorizerRecord> by_name;
  for (const auto& record : legacy.authorizers) by_name[fs::path(record.path).filename().string()] = record;
  // Checked before the lookups below, because operator[] on the map would quietly add an empty
  // record for a missing name.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_TRUE(by_name["Good 5.3.1.app"].signature_valid);
  EXPECT_TRUE(by_name["Good 5.3.1.app"].activation_eligible);
  EXPECT_FALSE(by_name["Tampered 5.3.2.app"].activation_eligible);
  EXPECT_THAT(by_name["Tampered 5.3.2.app"].signature_error.value_or(""), HasSubstr("file modified"));
  EXPECT_FALSE(by_name["Foreign 6.0.app"].signature_valid);
  EXPECT_THAT(by_name["Unsigned 7.0.app"].signature_error.value_or(""), HasSubstr("not signed at all"));

  // Nothing is left for offline use: the 6.0 bundle has the wrong team, the 7.0 bundle is
  // unsigned, and the one valid bundle is a 5.3.1.
  const AuthorizerScan offline = scan_or_die({root}, real_check, "offline");
  EXPECT_EQ(offline.state, "needs-official-authorizer");
  EXPECT_EQ(offline.selected, std::nullopt);
}

// ---- JSON form ------------------------------------------------------------------

TEST(AuthorizerJson, KeysInOrderAndOptionalValuesAsNull) {
  TempDir dir;
  // Made before A.app although the JSON lists it second, which shows the sorting by path. It has
  // no build, so that key appears as null instead of being dropped.
  make_app(dir / "B.app", AppSpec{.version = "6.0.0"});
  make_app(dir / "A.app", AppSpec{.version = "5.3.1", .build = "531"});
  const AuthorizerScan scan = scan_or_die({dir.path()}, RecordingChecker{}, "offline");
  const std::string a = (dir / "A.app").string();
  const std::string b = (dir / "B.app").string();
  // The paths are pasted into the JSON text as they are, so the temporary folder's path must not
  // contain quotes or backslashes.
  const json_util::Value expected = json_util::Value::parse(R"({
    "state": "offline-candidate-found",
    "mode": "offline",
    "selected": ")" + b + R"(",
    "authorizers": [
      {"path": ")" + a + R"(", "version": "5.3.1", "build": "531", "signature_valid": true,
       "signature_error": null, "activation_eligible": true, "offline_eligible": false},
      {"path": ")" + b + R"(", "version": "6.0.0", "build": null, "signature_valid": true,
       "signature_error": null, "activation_eligible": false, "offline_eligible": true}
    ],
    "scan_errors": [],
    "policy": "Offline preferred; V6/V7 candidates are not blanket V2 compatibility guarantees. Legacy online: 5.0.0 <= version < 5.4.0.",
    "offline_evidence": "User reports Prima offline activation successful with local V6 on 2026-10-09; other banks unverified",
    "system_modified": false
  })");
  // ordered_json compares key order too.
  EXPECT_EQ(json_util::to_pretty(to_json(scan)), json_util::to_pretty(expected));

  // An empty list of roots gives a scan without a selection, the case in which "selected" has to
  // be null.
  const AuthorizerScan empty = scan_or_die({}, RecordingChecker{}, "legacy-online");
  EXPECT_TRUE(to_json(empty)["selected"].is_null());
  // The lengths pin the two fixed texts a second time, so a rewording that changes a length has to
  // be made here as well as in the JSON above.
  EXPECT_EQ(POLICY.size(), 121u);
  EXPECT_EQ(OFFLINE_EVIDENCE.size(), 100u);
}

}  // namespace
}  // namespace liftcore::authorizer
