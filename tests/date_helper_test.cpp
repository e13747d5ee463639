// The date helper's status, the need check, and its extraction from real
// flat packages (xar with a gzip'd cpio "Scripts"), ZIPs and squashfs disk
// images made here with bsdtar, Python's zipfile and mksquashfs, through the
// xar, tar and hdiutil stand-ins. The helpers are shell scripts printing a
// token; the tests accept them by injecting their digests.
#include "liftcore/components/date_helper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "support/fuse.hpp"
#include "support/media.hpp"
#include "support/proc_io.hpp"
#include "support/short_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::read_file;
using banklift_test::run_tool;
using banklift_test::TempDir;
using banklift_test::write_file;
using liftcore::error::Kind;
using namespace liftcore::date_helper;

const std::string INTEL = "#!/bin/sh\necho INTELBUILD000001\n";
const std::string NATIVE_A = "#!/bin/sh\necho NATIVEBUILD00001\n";
const std::string NATIVE_B = "#!/bin/sh\necho NATIVEBUILD00002\n";
const std::string UNKNOWN = "#!/bin/sh\necho UNKNOWNBUILD0001\n";
const std::string BAD_TOKEN = "#!/bin/sh\necho not-a-token\n";  // accepted, but fails its test run
const std::string PREVIOUS = "previously installed helper";

std::string digest_of(const std::string& bytes) { return liftcore::util::sha256_hex(bytes); }

HelperDigests test_digests() {
  return {{digest_of(INTEL), digest_of(NATIVE_A), digest_of(NATIVE_B), digest_of(BAD_TOKEN)},
          {digest_of(NATIVE_A), digest_of(NATIVE_B)}};
}

void run_ok(const std::string& program, const std::vector<std::string>& args) {
  const auto run = run_tool(program, args);
  ASSERT_EQ(run.code, 0) << program << ": " << run.err;
}

// Every temporary folder of the tests lands in a private folder, so a test
// can tell that an extraction left none of its own behind.
class HelperExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TMPDIR", "HOME"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"TMPDIR", "HOME"}) {
      if (saved_.contains(name)) {
        ::setenv(name, saved_[name].c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      ADD_FAILURE() << "left behind: " << entry.path();
      // Never leave an image mounted inside the folder the TempDir removes.
      if (liftcore::util::is_mount_point(entry.path() / "mount")) {
        run_tool("fusermount3", {"-u", "--", (entry.path() / "mount").string()});
      }
    }
  }

  // A gzip'd newc cpio of the named members.
  fs::path scripts_archive(const std::string& label, const std::map<std::string, std::string>& members) {
    const fs::path root = dir_ / ("scripts-" + label);
    std::vector<std::string> args = {"--format", "newc", "-czf", (dir_ / ("Scripts-" + label)).string(), "-C",
                                     root.string(), "--"};
    for (const auto& [name, bytes] : members) {
      write_file(root / name, bytes);
      args.push_back(name);
    }
    run_ok("bsdtar", args);
    return dir_ / ("Scripts-" + label);
  }

  // A flat package: a xar archive with one component package per archive.
  fs::path flat_package(const fs::path& out, const std::vector<fs::path>& scripts) {
    const fs::path root = dir_ / ("pkg-" + out.filename().string());
    write_file(root / "Distribution", "<installer-gui-script/>");
    std::vector<std::string> args = {"--format", "xar", "-cf", out.string(), "-C", root.string(), "--",
                                     "Distribution"};
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      const std::string component = "Component" + std::to_string(i) + ".pkg";
      fs::create_directories(root / component);
      fs::copy_file(scripts[i], root / component / "Scripts");
      write_file(root / component / "PackageInfo", "<pkg-info/>");
      args.push_back(component);
    }
    fs::create_directories(out.parent_path());
    run_ok("bsdtar", args);
    return out;
  }

  fs::path helper_package(const fs::path& out, const std::map<std::string, std::string>& members) {
    return flat_package(out, {scripts_archive(out.filename().string(), members)});
  }

  // A ZIP written by Python's zipfile: [name, content path or "", symlink,
  // optionally the stored name's bytes in hex, put in place of the name].
  fs::path zip(const fs::path& out, const nlohmann::json& entries) {
    const fs::path layout = dir_ / (out.filename().string() + ".json");
    write_file(layout, entries.dump());
    run_ok(BANKLIFT_PYTHON, {"-c",
                       "import json, sys, zipfile\n"
                       "raw = []\n"
                       "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
                       "    for name, path, link, *stored in json.load(open(sys.argv[1])):\n"
                       "        info = zipfile.ZipInfo(name)\n"
                       "        if link: info.external_attr = 0o120777 << 16\n"
                       "        z.writestr(info, open(path, 'rb').read() if path else b'')\n"
                       "        raw += [(name.encode(), bytes.fromhex(h)) for h in stored]\n"
                       "data = open(sys.argv[2], 'rb').read()\n"
                       "for name, stored in raw: data = data.replace(name, stored)\n"
                       "open(sys.argv[2], 'wb').write(data)\n",
                       layout.string(), out.string()});
    return out;
  }

  fs::path destination() const { return dir_ / "home" / "date2id"; }

  TempDir dir_;
  fs::path tmp_;
  std::map<std::string, std::string> saved_;
  const HelperDigests digests_ = test_digests();
};

TEST(HelperVersionTest, NativeBuildRequiredAboveMacos27) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"27.0", false}, {"27", false}, {"28.0.1", true}, {"28", true}, {"+28.1", true}, {"100.0", true},
      {"15.4", false}, {"", false}, {"abc", false}, {"28abc", false}, {"-28", false}, {" 28", false},
      {".28", false}, {"4294967295", true}, {"4294967296", false}, {"+", false}};
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(requires_native_helper(version), expected) << '"' << version << '"';
  }
}

TEST_F(HelperExtractTest, StatusOfTheInstalledHelper) {
  write_file(dir_ / "intel", INTEL);
  write_file(dir_ / "native", NATIVE_A);
  write_file(dir_ / "unknown", UNKNOWN);
  write_file(dir_ / "large", std::string(2 << 20, 'x'));
  fs::create_symlink(dir_ / "native", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    std::string name;
    std::optional<std::string_view> version;
    std::string_view status;
  };
  const std::vector<Case> cases = {
      {"missing", "15.0", COMPONENT_MISSING},  {"dangling", "15.0", COMPONENT_MISSING},
      {"link", "15.0", COMPONENT_UPDATE},      {"unknown", "15.0", COMPONENT_UPDATE},
      {"large", "15.0", COMPONENT_UPDATE},     {"intel", "15.0", COMPONENT_INTEL},
      {"intel", std::nullopt, COMPONENT_INTEL}, {"intel", "28.0", COMPONENT_UPDATE},
      {"native", "15.0", COMPONENT_NATIVE},    {"native", "28.0", COMPONENT_NATIVE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper_status_with(dir_ / c.name, c.version, digests_), c.status)
        << c.name << " on " << c.version.value_or("(none)");
  }
  // The compiled-in digests accept none of these test scripts.
  EXPECT_EQ(helper_status(dir_ / "native", "15.0"), COMPONENT_UPDATE);
}

TEST_F(HelperExtractTest, NeedForAHelperFollowsTheRegistration) {
  const auto plist = [](const std::string& components) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Voice</key><dict>"
           "<key>Components</key><dict>" +
           components + "</dict></dict></dict></plist>";
  };
  const std::string dated = "<key>AAAAAAAAAAAAAAA1</key><dict><key>Date</key><string>TOKEN00000000001</string></dict>";
  write_file(dir_ / "dated.plist", plist(dated));
  write_file(dir_ / "empty-date.plist",
             plist(dated + "<key>AAAAAAAAAAAAAAA2</key><dict><key>Date</key><string></string></dict>"));
  write_file(dir_ / "number.plist",
             plist("<key>AAAAAAAAAAAAAAA1</key><dict><key>Date</key><integer>5</integer></dict>"));
  write_file(dir_ / "voice-string.plist", "<plist version=\"1.0\"><dict><key>Voice</key><string/></dict></plist>");
  write_file(dir_ / "broken.plist", "<plist><dict>");
  const std::vector<std::string> one = {"AAAAAAAAAAAAAAA1"};
  const std::vector<std::string> two = {"AAAAAAAAAAAAAAA1", "AAAAAAAAAAAAAAA2"};

  EXPECT_EQ(needs_date_helper(one, dir_ / "missing.plist"), true);
  EXPECT_EQ(needs_date_helper({}, dir_ / "missing.plist"), false);
  EXPECT_EQ(needs_date_helper(one, dir_ / "dated.plist"), false);
  EXPECT_EQ(needs_date_helper(two, dir_ / "dated.plist"), true);       // no record for the second
  EXPECT_EQ(needs_date_helper(two, dir_ / "empty-date.plist"), true);  // an empty Date is no token

  const auto number = needs_date_helper(one, dir_ / "number.plist");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().text(), "registration: malformed Date; manual review required");
  const auto voice = needs_date_helper(one, dir_ / "voice-string.plist");
  ASSERT_FALSE(voice.has_value());
  EXPECT_EQ(voice.error().text(), "Voice must be a dictionary");
  const auto broken = needs_date_helper(one, dir_ / "broken.plist");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), Kind::Plist);
  const auto folder = needs_date_helper(one, dir_.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), Kind::Io);
}

TEST_F(HelperExtractTest, InstallingReplacesTheHelperThroughARename) {
  const fs::path target = dir_ / "a" / "b" / "date2id";
  ASSERT_TRUE(install_helper_file(target, "first").has_value());
  ASSERT_TRUE(install_helper_file(target, NATIVE_A).has_value());
  EXPECT_EQ(read_file(target), NATIVE_A);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  const auto root = install_helper_file("/", NATIVE_A);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().text(), "Invalid helper destination");
  write_file(dir_ / "file", "x");
  const auto under_file = install_helper_file(dir_ / "file" / "date2id", NATIVE_A);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind(), Kind::Io);
}

TEST(HelperToolTest, OutputLinesAndToolRuns) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(output_lines(""), Lines{});
  EXPECT_EQ(output_lines("\n"), Lines{""});
  EXPECT_EQ(output_lines("a\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(output_lines("a\n\nb\r"), (Lines{"a", "", "b\r"}));
  EXPECT_EQ(output_lines("a\rb\n"), Lines{"a\rb"});
  EXPECT_EQ(output_lines("x\xff\n"), Lines{"x\xef\xbf\xbd"});

  EXPECT_EQ(liftcore::date_helper::run_tool({"/bin/sh", "-c", "printf 'a\\nb'"}), "a\nb");
  const auto said = liftcore::date_helper::run_tool({"/bin/sh", "-c", "echo '  cannot read it  ' >&2; exit 3"});
  ASSERT_FALSE(said.has_value());
  EXPECT_EQ(said.error().text(), "cannot read it");
  EXPECT_EQ(said.error().kind(), Kind::Message);
  const auto silent = liftcore::date_helper::run_tool({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().text(), "Date helper extraction failed");
  const auto missing = liftcore::date_helper::run_tool({"/nonexistent/tool", "-tf"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::Io);
}

TEST_F(HelperExtractTest, ArchiveStandInsTakeOnlyTheFormsUsed) {
  const fs::path package = helper_package(dir_ / "Forms.pkg", {{"date2id", INTEL}});
  const std::string xar(liftcore::build_config::XAR);
  const std::string tar(liftcore::build_config::TAR);
  const std::string pkg = package.string();
  const std::string out = dir_.path().string();
  const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
      {xar, {"-xf", pkg, "-C", out, "Component0.pkg/Scripts"}},
      {xar, {"-xf", pkg, "-C", out, "--", "-Component0.pkg"}},
      {xar, {"-cf", pkg, out}},
      {xar, {"-tf", (dir_ / "Scripts-Forms.pkg").string()}},  // a cpio archive is no xar archive
      {tar, {"-xf", pkg, "-C", out}},
      {tar, {"-xOf", pkg, "-date2id"}},
      {tar, {"-xOf", pkg, "--", "-date2id"}},
  };
  for (const auto& [program, args] : refused) {
    const auto run = run_tool(program, args);
    EXPECT_NE(run.code, 0) << program << " " << args[0] << " " << args.back();
  }
  // xar matches names exactly, wildcards included.
  EXPECT_NE(run_tool(xar, {"-xf", pkg, "-C", out, "--", "Component0.pkg/Script*"}).code, 0);
  EXPECT_FALSE(fs::exists(dir_ / "Component0.pkg"));
  EXPECT_EQ(run_tool(xar, {"-xf", pkg, "-C", out, "--", "Component0.pkg/Scripts"}).code, 0);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "Component0.pkg" / "Scripts"));
}

TEST_F(HelperExtractTest, PackageInstallsTheNativeBuildWithTheSmallestDigest) {
  // Two identical copies of one build make one candidate; the Intel build
  // comes first in the archive, yet a native build wins even when none is required.
  const fs::path package = flat_package(
      dir_ / "in" / "Update.pkg",
      {scripts_archive("first", {{"date2id", INTEL}, {"tools/date2id", INTEL}}),
       scripts_archive("second", {{"a/date2id", NATIVE_A}, {"b/date2id", NATIVE_B}, {"c/date2id", NATIVE_A},
                                  {"date2id.txt", UNKNOWN}})});
  write_file(destination(), PREVIOUS);
  const auto result = extract_date_helper_with(package, destination(), false, digests_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const std::string smallest = std::min(digest_of(NATIVE_A), digest_of(NATIVE_B));
  EXPECT_EQ(digest_of(read_file(destination())), smallest);
  EXPECT_TRUE(result->native);
  EXPECT_EQ(result->path, destination().string());
  EXPECT_EQ(to_json(*result).dump(), "{\"path\":\"" + destination().string() + "\",\"native\":true}");
  EXPECT_EQ(fs::status(destination()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(HelperExtractTest, IntelBuildOnlyWhereAllowed) {
  const fs::path package = helper_package(dir_ / "Intel.PKG", {{"date2id", INTEL}});
  write_file(destination(), PREVIOUS);
  const auto refused = extract_date_helper_with(package, destination(), true, digests_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Select a package containing the ARM-native date component");
  EXPECT_EQ(read_file(destination()), PREVIOUS);

  const auto result = extract_date_helper_with(package, destination(), false, digests_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_FALSE(result->native);
  EXPECT_EQ(read_file(destination()), INTEL);
}

TEST_F(HelperExtractTest, ThePackageRoadOfTheProgramsHoldsTheBuiltInDigests) {
  // The generated helper is taken with its digest injected; the road the
  // programs call binds the built-in digests, which no generated file matches.
  const fs::path package = helper_package(dir_ / "in" / "Editor.pkg", {{"date2id", NATIVE_A}});
  write_file(destination(), PREVIOUS);
  const auto road = [&](const std::string& label, const std::optional<HelperDigests>& digests) {
    const fs::path work = dir_ / ("work-" + label);
    fs::create_directories(work);
    return digests ? extract_from_package_with(package, destination(), true, work, work / "mount", ".pkg", *digests)
                   : extract_from_package(package, destination(), true, work, work / "mount", ".pkg");
  };
  for (const auto& [label, digests] : std::vector<std::pair<std::string, std::optional<HelperDigests>>>{
           {"built-in", std::nullopt}, {"official", liftcore::dates::official_helper_digests()}}) {
    const auto refused = road(label, digests);
    ASSERT_FALSE(refused.has_value()) << label;
    EXPECT_EQ(refused.error().text(), "No supported official date helper found in this package") << label;
    EXPECT_EQ(read_file(destination()), PREVIOUS) << label;
  }
  const auto taken = road("own", digests_);
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_EQ(read_file(destination()), NATIVE_A);
}

TEST_F(HelperExtractTest, RefusedPackagesLeaveTheInstalledHelper) {
  write_file(destination(), PREVIOUS);
  struct Case {
    std::string name;
    std::map<std::string, std::string> members;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown.pkg", {{"date2id", UNKNOWN}, {"helper", INTEL}}, "No supported official date helper found in this package"},
      {"large.pkg", {{"date2id", std::string((1 << 20) + 1, 'x')}}, "No supported official date helper found in this package"},
      {"bad-token.pkg", {{"date2id", BAD_TOKEN}}, "date2id failed or returned invalid date token"},
      {"dashed.pkg", {{"-date2id", INTEL}, {"-/date2id", INTEL}}, "Unsafe archive path: '-/date2id'"},
  };
  for (const Case& c : cases) {
    const auto result = extract_date_helper_with(helper_package(dir_ / c.name, c.members), destination(), false,
                                                 digests_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    EXPECT_EQ(read_file(destination()), PREVIOUS) << c.name;
  }
}

TEST_F(HelperExtractTest, ScriptsArchiveSizeAndLinks) {
  // An uncompressed cpio padded at its end: tar stops reading at the trailer.
  const fs::path root = dir_ / "plain";
  write_file(root / "date2id", INTEL);
  run_ok("bsdtar", {"--format", "newc", "-cf", (dir_ / "Scripts").string(), "-C", root.string(), "--", "date2id"});
  fs::resize_file(dir_ / "Scripts", MAX_SCRIPTS_ARCHIVE_BYTES);
  const auto exact = extract_date_helper_with(flat_package(dir_ / "exact.pkg", {dir_ / "Scripts"}), destination(),
                                              false, digests_);
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  fs::resize_file(dir_ / "Scripts", MAX_SCRIPTS_ARCHIVE_BYTES + 1);
  const auto over = extract_date_helper_with(flat_package(dir_ / "over.pkg", {dir_ / "Scripts"}), destination(),
                                             false, digests_);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "Unsafe installer scripts archive");

  const std::vector<fs::path> many(65, scripts_archive("few", {{"date2id", INTEL}}));
  const auto crowded = extract_date_helper_with(flat_package(dir_ / "many.pkg", many), destination(), false, digests_);
  ASSERT_FALSE(crowded.has_value());
  EXPECT_EQ(crowded.error().text(), "Too many installer scripts");

  // A "Scripts" that is a symbolic link is refused, even to a good archive.
  const fs::path layout = dir_ / "linked";
  fs::create_directories(layout / "Component.pkg");
  fs::create_symlink(scripts_archive("target", {{"date2id", INTEL}}), layout / "Component.pkg" / "Scripts");
  run_ok("bsdtar", {"--format", "xar", "-cf", (dir_ / "linked.pkg").string(), "-C", layout.string(), "--",
                    "Component.pkg"});
  const auto linked = extract_date_helper_with(dir_ / "linked.pkg", destination(), false, digests_);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(), "Unsafe installer scripts archive");
}

TEST_F(HelperExtractTest, SourcesThatAreNoPackage) {
  write_file(dir_ / "notes.txt", "x");
  fs::create_directories(dir_ / "Bundle.pkg");
  write_file(dir_ / "Empty.ZIP", "");
  zip(dir_ / "Nothing.ZIP", nlohmann::json::array({{"readme.txt", "", false}}));
  for (const char* name : {"notes.txt", "Bundle.pkg"}) {
    const auto result = extract_date_helper_with(dir_ / name, destination(), false, digests_);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().text(), "Select an official ZIP, PKG or DMG containing date2id") << name;
  }
  // A ZIP in capitals takes the ZIP road.
  const auto nothing = extract_date_helper_with(dir_ / "Nothing.ZIP", destination(), false, digests_);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().text(), "Missing or excessive installer files in ZIP");
  const auto empty = extract_date_helper_with(dir_ / "Empty.ZIP", destination(), false, digests_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), Kind::Zip);
  const auto missing = extract_date_helper_with(dir_ / "missing.pkg", destination(), false, digests_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::Io);
  EXPECT_FALSE(fs::exists(destination()));

  // The source's "~" is the home folder; the destination is taken as it is.
  ::setenv("HOME", dir_.path().c_str(), 1);
  helper_package(dir_ / "Home.pkg", {{"date2id", INTEL}});
  const auto home = extract_date_helper_with("~/Home.pkg", std::nullopt, false, digests_);
  ASSERT_TRUE(home.has_value()) << home.error().text();
  EXPECT_EQ(home->path, (dir_ / "Library/Application Support/Banklift/date2id").string());
  EXPECT_EQ(read_file(date_helper_path().value()), INTEL);
}

TEST_F(HelperExtractTest, ZipTriesEditorPackagesFirstAndInstallsTheFirstThatPasses) {
  write_file(dir_ / "not-an-image", "plain bytes");
  helper_package(dir_ / "intel.pkg", {{"date2id", INTEL}});
  helper_package(dir_ / "native.pkg", {{"date2id", NATIVE_B}});
  write_file(destination(), PREVIOUS);

  // Both refused: the editor package's reason first, then the image's.
  const fs::path refused = zip(dir_ / "refused.zip", nlohmann::json::array({
                                                         {"Voices.dmg", (dir_ / "not-an-image").string(), false},
                                                         {"__MACOSX/._x.pkg", "", false},
                                                         {"docs/", "", false},
                                                         {"VOCALOID5 EDITOR Update.pkg", (dir_ / "intel.pkg").string(), false},
                                                     }));
  const auto none = extract_date_helper_with(refused, destination(), true, digests_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "No compatible date component found in updater ZIP: Select a package containing the ARM-native date "
            "component; hdiutil: attach failed - image not recognized");
  EXPECT_EQ(read_file(destination()), PREVIOUS);

  const fs::path good = zip(dir_ / "good.zip", nlohmann::json::array({
                                                   {"b/Other.pkg", (dir_ / "native.pkg").string(), false},
                                                   {"a/Editor.pkg", (dir_ / "intel.pkg").string(), false},
                                               }));
  const auto result = extract_date_helper_with(good, destination(), true, digests_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->path, destination().string());
  EXPECT_TRUE(result->native);
  EXPECT_EQ(read_file(destination()), NATIVE_B);
}

// What the package road put at the candidate's place is read back no
// further than a helper can be: one byte more is no helper it installed.
TEST_F(HelperExtractTest, ZipRoadReadsBackNoMoreThanAHelper) {
  write_file(dir_ / "package", "never opened");
  const fs::path one = zip(dir_ / "one.zip", nlohmann::json::array({{"Editor.pkg", (dir_ / "package").string(), false}}));
  for (const std::uintmax_t size : {liftcore::dates::MAX_HELPER_BYTES, liftcore::dates::MAX_HELPER_BYTES + 1}) {
    SCOPED_TRACE(size);
    fs::remove(destination());
    const auto result = extract_zip_helper(one, destination(), false,
                                           [&](const fs::path&, const std::optional<fs::path>& into, bool) {
                                             write_file(*into, std::string(size, 'x'));
                                             return liftcore::Result<DateHelperResult>(DateHelperResult{});
                                           });
    if (size == liftcore::dates::MAX_HELPER_BYTES) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(fs::file_size(destination()), size);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), "Invalid official date helper");
      EXPECT_FALSE(fs::exists(destination()));
    }
  }
}

TEST_F(HelperExtractTest, ZipEntriesRefusedBeforeAnyExtraction) {
  helper_package(dir_ / "native.pkg", {{"date2id", NATIVE_A}});
  const std::string package = (dir_ / "native.pkg").string();
  // More entries than the ZIP reader takes: refused as the central directory
  // is read, before any entry's name is judged.
  nlohmann::json too_many = nlohmann::json::array({{"Editor.pkg", package, false}});
  for (int i = 0; i < 4096; ++i) too_many.push_back({"notes" + std::to_string(i), "", false});
  too_many.push_back({"../evil.pkg", package, false});
  struct Case {
    std::string name;
    nlohmann::json entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"many.zip", too_many, "Too many entries in updater ZIP (more than 4096)"},
      {"macosx.zip", {{"__MACOSX/Editor.pkg", package, false}}, "Missing or excessive installer files in ZIP"},
      {"link.zip", {{"Editor.pkg", package, false}, {"notes", "", true}}, "Symbolic links are not supported in updater ZIPs"},
      {"parent.zip", {{"Editor.pkg", package, false}, {"../evil.pkg", package, false}}, "Unsafe archive path: '../evil.pkg'"},
      // A stored name that is not UTF-8 reads as code page 437.
      {"cp437.zip", {{"../X.pkg", package, false, "2e2e2f812e706b67"}}, "Unsafe archive path: '../\u00fc.pkg'"},
  };
  for (const Case& c : cases) {
    const auto result = extract_date_helper_with(zip(dir_ / c.name, c.entries), destination(), false, digests_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(destination())) << c.name;
  }
}

// The packages and disk images of an updater are compressed: one that
// expands beyond what the ZIP's size allows is too large. 2 GiB of zeros in
// a 2 MB ZIP is refused by the size it declares, before it is written.
TEST_F(HelperExtractTest, CandidateExpandingBeyondTheZipsBoundIsTooLarge) {
  const fs::path bomb = banklift_test::updater_layer(
      "zip", {{"entries", {{{"name", "Editor.pkg"}, {"expand", {{"zeros", std::uint64_t{2} << 30}}}}}}},
      dir_ / "bomb.zip");
  const std::uint64_t before = banklift_test::bytes_written();
  const auto result = extract_date_helper_with(bomb, destination(), false, digests_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Installer file in ZIP is too large");
  EXPECT_LT(banklift_test::bytes_written() - before, std::uint64_t{1} << 20);
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(HelperExtractTest, DiskImageIsMountedSearchedAndDetached) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  const fs::path volume = dir_ / "volume";
  helper_package(volume / "Packages" / "Editor.pkg", {{"date2id", NATIVE_A}});
  helper_package(volume / "Another.pkg", {{"date2id", INTEL}});
  fs::create_symlink(volume / "Packages" / "Editor.pkg", volume / "Link.pkg");
  run_ok("mksquashfs", {volume.string(), (dir_ / "Update.dmg").string(), "-quiet", "-noappend"});
  const auto result = extract_date_helper_with(dir_ / "Update.dmg", destination(), false, digests_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(result->native);
  EXPECT_EQ(read_file(destination()), NATIVE_A);

  // 33 flat packages are too many; the image is detached all the same
  // (TearDown finds no work folder, which a mount would have kept).
  const fs::path crowded = dir_ / "crowded";
  for (int i = 0; i < 33; ++i) write_file(crowded / std::string("p").append(std::to_string(i)).append(".pkg"), "x");
  run_ok("mksquashfs", {crowded.string(), (dir_ / "Crowded.dmg").string(), "-quiet", "-noappend"});
  const auto many = extract_date_helper_with(dir_ / "Crowded.dmg", destination(), false, digests_);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().text(), "Missing or excessive installer packages");
}

// Interrupted while the image is attached (during the test run of the
// helper found on it): the image is detached all the same, and the work
// folder removed (TearDown finds none).
TEST_F(HelperExtractTest, AnInterruptWhileTheImageIsAttachedDetachesIt) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  const fs::path started = dir_ / "started";
  const std::string blocking = "#!/bin/sh\n: > '" + started.string() + "'\nsleep 30\necho NATIVEBUILD00001\n";
  const fs::path volume = dir_ / "volume";
  helper_package(volume / "Editor.pkg", {{"date2id", blocking}});
  run_ok("mksquashfs", {volume.string(), (dir_ / "Update.dmg").string(), "-quiet", "-noappend"});
  const HelperDigests digests{{digest_of(blocking)}, {digest_of(blocking)}};
  std::thread interrupter([&] {
    if (banklift_test::wait_until([&] { return fs::exists(started); })) liftcore::cancel::request();
  });
  const auto result = extract_date_helper_with(dir_ / "Update.dmg", destination(), false, digests);
  interrupter.join();
  liftcore::cancel::reset();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), liftcore::cancel::cancelled().text());
  EXPECT_FALSE(fs::exists(destination()));
}

// An extraction ended at its first write (the ZIP road's copy of a package,
// the image road's trial helper, with the image attached), by a kill or by
// running out of memory: nothing stays for good. The clean-up of an end for
// want of memory detaches and removes at once, with memory and thread starts
// kept short for it too; what a kill leaves, the next extraction's sweep
// takes, whichever road it goes (TearDown finds nothing).
TEST_F(HelperExtractTest, AnExtractionEndedOutrightLeavesNothingForGood) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  helper_package(dir_ / "image" / "Editor.pkg", {{"date2id", NATIVE_A}});
  run_ok("mksquashfs", {(dir_ / "image").string(), (dir_ / "Update.dmg").string(), "-quiet", "-noappend"});
  helper_package(dir_ / "native.pkg", {{"date2id", NATIVE_A}});
  const fs::path updater = zip(dir_ / "Update.zip", nlohmann::json::array({{"Editor.pkg", (dir_ / "native.pkg").string(), false}}));
  struct Row {
    const char* label;
    fs::path source;
    bool killed;
    bool kept_short = false;
  };
  for (const Row& row : {Row{"image, killed", dir_ / "Update.dmg", true}, Row{"image, out of memory", dir_ / "Update.dmg", false},
                         Row{"image, out of memory, kept short", dir_ / "Update.dmg", false, true},
                         Row{"ZIP, killed", updater, true}, Row{"ZIP, out of memory", updater, false}}) {
    SCOPED_TRACE(row.label);
#if defined(__SANITIZE_ADDRESS__)
    if (row.kept_short) continue;  // the address sanitizer needs far more address space than it leaves
#endif
    const auto status = banklift_test::run_in_child([&] {
      liftcore::sysio::set_fault_hook([&](std::uint64_t, liftcore::sysio::Op op, std::string_view) {
        if (op == liftcore::sysio::Op::Write) {
          if (row.killed) ::raise(SIGKILL);
          if (row.kept_short) banklift_test::keep_memory_short();
          // Registered last, so its step runs first.
          const liftcore::abnormal_end::Cleanup still_short([&](std::string_view) {
            if (row.kept_short) banklift_test::keep_memory_short();
          });
          liftcore::abnormal_end::end_run(liftcore::abnormal_end::OUT_OF_MEMORY);
        }
        return 0;
      });
      (void)extract_date_helper_with(row.source, destination(), false, digests_);
      return 3;
    });
    ASSERT_TRUE(status.has_value());
    if (row.killed) {
      ASSERT_TRUE(WIFSIGNALED(*status));
      EXPECT_FALSE(fs::is_empty(tmp_)) << "the kill left its folder";
      const auto next = extract_date_helper_with(dir_ / "native.pkg", destination(), false, digests_);
      ASSERT_TRUE(next.has_value()) << next.error().text();
    } else {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_NE(WEXITSTATUS(*status), 3);
    }
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(tmp_.string()), std::string::npos);
  }
}

}  // namespace
