// The package check from end to end with the real `unshield` on generated
// media: installer folders, a setup program beside its volumes, ISO images
// through the hdiutil stand-in, nested installers and the refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/media/package_check.hpp"
#include "support/exchange_at_open.hpp"
#include "support/fuse.hpp"
#include "support/media.hpp"
#include "support/proc_io.hpp"
#include "support/short_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::make_media;
using banklift_test::read_file;
using banklift_test::TempDir;
using nlohmann::json;
namespace pc = liftcore::package_check;

const std::string ANN_ID = "BDEN8AP2FLTKTDBA";

bool have_unshield() { return liftcore::util::which("unshield").has_value(); }

json vvd_file(const std::string& path, const std::string& id, const std::string& name) {
  return {{"path", path}, {"vvd", {{"id", id}, {"name", name}}}};
}

json script_group(const json& banks) {
  return {{"name", "Script"}, {"files", json::array({{{"path", "setup.inx"}, {"inx", {{"banks", banks}}}}})}};
}

// An installer with a licence group, a program group, a text-only group, the
// registration script and one voice bank (some files stored, some compressed).
json standard_installer() {
  json groups = json::array();
  groups.push_back({{"name", "Docs"}, {"files", json::array({{{"path", "Docs\\readme.txt"}, {"text", "read me"}}})}});
  groups.push_back({{"name", "Licence"}, {"files", json::array({{{"path", "License.txt"}, {"text", "licence text"}}})}});
  groups.push_back({{"name", "Program Files"},
                    {"files", json::array({{{"path", "App [x86]\\tool.exe"}, {"text", "MZtool"}, {"compressed", false}}})}});
  groups.push_back(script_group(json::array({{{"id", ANN_ID}, {"name", "Sweet_Ann"}}})));
  groups.push_back({{"name", "Voice"},
                    {"files", json::array({{{"path", "Ann\\ann.ddb"}, {"random", 70000}},
                                           {{"path", "Ann\\ann.ddi"}, {"random", 3000}, {"compressed", false}},
                                           vvd_file("Ann\\ann.vvd", ANN_ID, "Sweet_Ann")})}});
  return {{"kind", "installer"}, {"setup_bmp", true}, {"cabinets", {{"groups", groups}}}};
}

// The media summary's member by name.
json member(const json& summary, const std::string& name) {
  for (const json& m : summary["listing"]) {
    if (m["name"] == name) return m;
  }
  ADD_FAILURE() << "no member " << name;
  return json::object();
}

struct Recorder {
  std::vector<std::string> phases;
  pc::Progress callback() {
    return [this](std::string_view phase) { phases.emplace_back(phase); };
  }
};

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The "banklift-check-" folders in a temporary folder.
std::vector<std::string> check_folders(const fs::path& temp) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("banklift-check-")) names.push_back(name);
  }
  return names;
}

class PackageCheckE2E : public ::testing::Test {
 protected:
  // Each test gets a temporary folder of its own, so that work folders of
  // checks running in parallel are not mistaken for leftovers.
  void SetUp() override {
    if (!have_unshield()) GTEST_SKIP() << "unshield is not installed";
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (!IsSkipped()) {
      EXPECT_TRUE(check_folders(temp_.path()).empty()) << "a work folder was left behind";
    }
  }

  liftcore::Result<pc::PackageReport> check(const fs::path& source, const std::optional<fs::path>& stage,
                                            std::optional<liftcore::catalog::Catalog> catalog = std::nullopt) {
    if (catalog) {
      return pc::check_package_with(source.string(), recorder.callback(), logs.path(), stage,
                                    liftcore::exec::SYSTEM, std::nullopt, std::move(*catalog));
    }
    return pc::check_package_with(source.string(), recorder.callback(), logs.path(), stage, liftcore::exec::SYSTEM,
                                  std::nullopt);
  }

  TempDir temp_;
  TempDir media;
  TempDir logs;
  TempDir stage;
  Recorder recorder;

 private:
  std::optional<std::string> old_tmpdir_;
};

fs::path only_log_folder(const fs::path& log_root) {
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(log_root)) folders.push_back(entry.path());
  EXPECT_EQ(folders.size(), 1u);
  return folders.empty() ? fs::path() : folders.front();
}

TEST_F(PackageCheckE2E, InstallerFolderIsCheckedAndStaged) {
  const fs::path folder = media / "installer";
  const json summary = make_media(standard_installer(), folder);
  banklift_test::write_file(folder / "License.txt", "not in a cabinet: never staged");

  auto report = check(folder, stage.path());
  ASSERT_TRUE(report.has_value()) << report.error().text();

  const fs::path log_dir = only_log_folder(logs.path());
  EXPECT_TRUE(log_dir.filename().string().starts_with("check-"));
  // Groups in byte order; "Docs" holds no relevant file and is never extracted.
  EXPECT_EQ(files_in(log_dir), (std::vector<std::string>{"001-list.txt", "002-integrity.txt", "003-extract-group.txt",
                                                         "004-extract-group.txt", "005-extract-group.txt",
                                                         "006-extract-group.txt"}));
  EXPECT_EQ(recorder.phases, (std::vector<std::string>{"reading_package", "checking_cab", "identifying_voice",
                                                       "identifying_voice", "identifying_voice", "identifying_voice"}));

  const json ddb = member(summary, "Voice\\Ann\\ann.ddb");
  const json ddi = member(summary, "Voice\\Ann\\ann.ddi");
  const json vvd = member(summary, "Voice\\Ann\\ann.vvd");
  const json tool = member(summary, "Program Files\\App [x86]\\tool.exe");
  const json inx = member(summary, "Script\\setup.inx");
  const json licence = member(summary, "Licence\\License.txt");
  const std::string bmp_digest = *liftcore::util::digest(folder / "setup.bmp");
  const std::string exe_digest = *liftcore::util::digest(folder / "setup.exe");

  const json expected_bank = {
      {"name", "Sweet_Ann"},
      {"component_id", ANN_ID},
      {"files", json::array({{{"name", "ann.ddb"}, {"size", ddb["size"]}, {"sha256", ddb["sha256"]}},
                             {{"name", "ann.ddi"}, {"size", ddi["size"]}, {"sha256", ddi["sha256"]}},
                             {{"name", "ann.vvd"}, {"size", vvd["size"]}, {"sha256", vvd["sha256"]}}})},
      {"status", "unverified-version"},
      {"extras", json::array({{{"name", "setup.bmp"}, {"size", fs::file_size(folder / "setup.bmp")}, {"sha256", bmp_digest}},
                              {{"name", "license-0-License.txt"}, {"size", licence["size"]}, {"sha256", licence["sha256"]}}})},
      {"registration_script", {{"size", inx["size"]}, {"sha256", inx["sha256"]}}},
      {"date_evidence", "installscript-static-write-sequence"}};
  const json expected = {
      {"integrity", "passed"},
      {"banks", json::array({expected_bank})},
      {"installer_files",
       {{"media/setup.exe", {{"size", fs::file_size(folder / "setup.exe")}, {"sha256", exe_digest}}},
        {"cab/Program_Files/App__x86_/tool.exe", {{"size", tool["size"]}, {"sha256", tool["sha256"]}}}}},
      {"cabinets", 1},
      {"tested_files", 7},
      {"logs", log_dir.string()},
      {"source_status", "source-unverified"},
      {"manifest", (stage / "manifest.json").string()}};
  EXPECT_EQ(json::parse(liftcore::json_util::to_pretty(report->to_value())), expected);

  // The manifest is the report without "manifest", pretty, no final newline.
  json manifest_expected = expected;
  manifest_expected.erase("manifest");
  const std::string manifest_text = read_file(stage / "manifest.json");
  EXPECT_EQ(json::parse(manifest_text), manifest_expected);
  EXPECT_NE(manifest_text.back(), '\n');
  EXPECT_TRUE(manifest_text.starts_with("{\n  \"integrity\": \"passed\",\n  \"banks\": ["));

  EXPECT_EQ(files_in(stage.path()), (std::vector<std::string>{ANN_ID, "manifest.json"}));
  EXPECT_EQ(files_in(stage / ANN_ID), (std::vector<std::string>{"ann.ddb", "ann.ddi", "ann.vvd", "license-0-License.txt",
                                                                 "registration.inx", "setup.bmp"}));
  EXPECT_EQ(*liftcore::util::digest(stage / ANN_ID / "ann.ddb"), ddb["sha256"]);
  EXPECT_EQ(*liftcore::util::digest(stage / ANN_ID / "registration.inx"), inx["sha256"]);
  EXPECT_EQ(read_file(stage / ANN_ID / "license-0-License.txt"), "licence text");
}


// A voice group and its script for one bank.
json bank_groups(const std::string& group, const std::string& id, const std::string& name,
                 const std::string& script_name = "") {
  json voice = {{"name", group},
                {"files", json::array({{{"path", "v\\b.ddb"}, {"random", 4000}, {"seed", id}},
                                       {{"path", "v\\b.ddi"}, {"text", "ddi of " + id}},
                                       vvd_file("v\\b.vvd", id, name)})}};
  json script = {{"name", group + "Script"},
                 {"files", json::array({{{"path", "setup.inx"},
                                         {"inx", {{"banks", json::array({{{"id", id},
                                                                          {"name", script_name.empty() ? name : script_name}}})}}}}})}};
  return json::array({voice, script});
}

json installer_of(const json& groups) {
  return {{"kind", "installer"}, {"cabinets", {{"groups", groups}}}};
}

TEST_F(PackageCheckE2E, SetupProgramBesideVolumesOnDiscs) {
  json description = standard_installer();
  description["disks"] = true;
  description["setup_exe"] = false;
  description["cabinets"]["volume_size"] = 30000;  // the voice files span volumes
  description["files"] = {{"Disk1/setup.exe", {{"text", "MZ disc one"}}}};
  const fs::path folder = media / "discs";
  make_media(description, folder);
  ASSERT_TRUE(fs::exists(folder / "Disk3" / "data3.cab"));
  // Any letter case on the media; the copies are lower-cased.
  fs::rename(folder / "Disk1" / "data1.hdr", folder / "Disk1" / "Data1.HDR");
  fs::rename(folder / "Disk2" / "data2.cab", folder / "Disk2" / "DATA2.CAB");

  auto report = check(folder / "Disk1" / "setup.exe", std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(report->cabinets, 1u);
  EXPECT_EQ(report->tested_files, 7u);
  ASSERT_EQ(report->banks.size(), 1u);
  EXPECT_FALSE(report->banks[0].extras.has_value());  // not staged
  EXPECT_FALSE(report->manifest.has_value());
  EXPECT_FALSE(report->to_value().contains("manifest"));
  ASSERT_EQ(report->installer_files.size(), 2u);
  EXPECT_EQ(report->installer_files[0].first, "media/Disk1/setup.exe");
  EXPECT_TRUE(fs::is_empty(stage.path()));
}

TEST_F(PackageCheckE2E, IsoImageIsMountedReadOnlyAndDetached) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  json description = standard_installer();
  description["disks"] = true;
  description["iso"] = "voice.iso";
  const fs::path folder = media / "image-root";
  make_media(description, folder);
  const fs::path iso = media / "voice.iso";
  ASSERT_TRUE(fs::exists(iso));

  auto report = check(iso, stage.path());
  ASSERT_TRUE(report.has_value()) << report.error().text();
  const fs::path log_dir = only_log_folder(logs.path());
  const std::vector<std::string> logs_written = files_in(log_dir);
  ASSERT_EQ(logs_written.size(), 8u);
  EXPECT_EQ(logs_written.front(), "001-mount.txt");
  EXPECT_EQ(logs_written[1], "002-list.txt");
  EXPECT_EQ(logs_written.back(), "008-unmount.txt");
  ASSERT_EQ(report->banks.size(), 1u);
  EXPECT_EQ(report->banks[0].extras->front().name, "setup.bmp");
  EXPECT_EQ(report->installer_files[0].first, "media/setup.exe");
  EXPECT_TRUE(fs::exists(stage / "manifest.json"));
}

TEST_F(PackageCheckE2E, ImageAlreadyMountedReadOnlyIsReusedAndLeftMounted) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  json description = standard_installer();
  description["iso"] = "mine.iso";
  make_media(description, media / "root");
  const fs::path iso = media / "mine.iso";
  const fs::path mine = media / "mounted";
  fs::create_directory(mine);
  const std::string hdiutil(liftcore::build_config::HDIUTIL);
  const auto attach = banklift_test::run_tool(hdiutil, {"attach", "-readonly", "-nobrowse", "-mountpoint", mine.string(), iso.string()});
  ASSERT_EQ(attach.code, 0) << attach.err;

  auto report = check(iso, std::nullopt);
  EXPECT_TRUE(report.has_value()) << report.error().text();
  const std::vector<std::string> logs_written = files_in(only_log_folder(logs.path()));
  EXPECT_EQ(logs_written.front(), "001-list.txt");
  EXPECT_TRUE(liftcore::util::is_mount_point(mine));
  EXPECT_EQ(banklift_test::run_tool(hdiutil, {"detach", mine.string()}).code, 0);
}

// Runs the real commands, the attach through the test copy of the hdiutil
// stand-in, which stops once its server has mounted the image and names
// itself in `marker`.
class StoppingAttachRunner final : public liftcore::exec::CommandRunner {
 public:
  explicit StoppingAttachRunner(fs::path marker) : marker_(std::move(marker)) {}
  liftcore::Result<liftcore::exec::CommandOutput> run(const std::vector<std::string>& argv,
                                                      std::chrono::seconds timeout) const override {
    if (argv.size() < 2 || argv[0] != liftcore::build_config::HDIUTIL || argv[1] != "attach") {
      return liftcore::exec::SYSTEM.run(argv, timeout);
    }
    liftcore::util::Command command = liftcore::util::command_for(argv);
    command.program = banklift_test::STOPPABLE_HDIUTIL;
    command.env = {std::string(banklift_test::HDIUTIL_STOP_VARIABLE) + "=" + marker_.string()};
    auto outcome = liftcore::util::run_with_timeout(command, timeout);
    if (!outcome) return liftcore::fail(outcome.error());
    liftcore::exec::CommandOutput output;
    const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
    output.timed_out = finished == nullptr;
    output.code = finished == nullptr ? -1 : liftcore::util::exit_code(finished->wait_status);
    return output;
  }

 private:
  fs::path marker_;
};

// An attach killed with its server while the server's auto_unmount helper
// is held stopped leaves a mount that answers nothing: the check detaches it
// itself, so neither the mount nor the work folder stays.
TEST_F(PackageCheckE2E, AMountLeftByAKilledAttachIsDetachedByTheCheck) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  json description = standard_installer();
  description["iso"] = "voice.iso";
  make_media(description, media / "image-root");
  const fs::path marker = media / "stopped";
  const fs::path work_folders = fs::canonical(temp_.path());
  std::vector<pid_t> held;
  // Whatever the outcome, the helper ends and nothing stays mounted in the
  // folder that the TempDir removes.
  struct Release {
    const std::vector<pid_t>& held;
    fs::path folder;
    ~Release() {
      for (const pid_t helper : held) ::kill(helper, SIGKILL);
      for (const pid_t helper : held) banklift_test::wait_until_ended(helper);
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (banklift_test::mounted_at_or_below(entry.path() / "iso")) {
          banklift_test::run_tool("fusermount3", {"-u", "-z", "--", (entry.path() / "iso").string()});
        }
      }
    }
  } release{held, work_folders};

  std::thread killer([&] {
    if (!banklift_test::wait_until([&] { return fs::exists(marker); })) return;
    const pid_t stand_in = std::stoi(read_file(marker));
    for (const pid_t pid : banklift_test::processes_naming(work_folders.string())) {
      if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("fusermount") && ::kill(pid, SIGSTOP) == 0) {
        held.push_back(pid);
      }
    }
    ::kill(-stand_in, SIGKILL);
  });
  StoppingAttachRunner runner(marker);
  auto report =
      pc::check_package_with((media / "voice.iso").string(), {}, logs.path(), std::nullopt, runner, std::nullopt);
  killer.join();
  ASSERT_TRUE(fs::exists(marker)) << "the attach ended before its server mounted the image";
  ASSERT_FALSE(held.empty()) << "the server had no auto_unmount helper to hold";
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(report.error().text().starts_with("mount: package check failed. Log: ")) << report.error().text();
  EXPECT_FALSE(banklift_test::mounted_at_or_below(work_folders)) << "the killed attach's mount stayed";
}

TEST_F(PackageCheckE2E, NestedInstallersAreExaminedToTwoLevels) {
  // The top cabinet holds an installer that holds another one.
  json inner = {{"groups", bank_groups("Inner", "BDHG8XT4FLWMTDDA", "Miku_solid")}};
  inner["groups"].push_back({{"name", "Prog"}, {"files", json::array({{{"path", "inner.dll"}, {"text", "dll"}}})}});
  json middle = {{"groups", bank_groups("Middle", "BDHEBXD2KLWKYDC5", "Len_cold")}};
  middle["groups"].push_back({{"name", "Sub"}, {"files", json::array({{{"path", "Deep"}, {"cabinet", inner}}})}});
  json top = bank_groups("Top", ANN_ID, "Sweet_Ann");
  top.push_back({{"name", "Nest"}, {"files", json::array({{{"path", "Setup"}, {"cabinet", middle}}})}});
  make_media(installer_of(top), media / "nested");

  auto report = check(media / "nested", std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(report->cabinets, 3u);
  std::vector<std::string> ids;
  for (const auto& bank : report->banks) ids.push_back(bank.component_id);
  // Groups in byte order: the middle bank comes before its nested installer.
  EXPECT_EQ(ids, (std::vector<std::string>{"BDHEBXD2KLWKYDC5", "BDHG8XT4FLWMTDDA", ANN_ID}));
  ASSERT_EQ(report->installer_files.size(), 2u);
  EXPECT_EQ(report->installer_files[1].first, "cab/Nest/Setup/data1.cab/Sub/Deep/data1.cab/Prog/inner.dll");

  // One level more is refused.
  json deepest = {{"groups", json::array({{{"name", "Again"}, {"files", json::array({{{"path", "X"}, {"cabinet", inner}}})}}})}};
  json three = {{"groups", json::array({{{"name", "L2"}, {"files", json::array({{{"path", "Y"}, {"cabinet", deepest}}})}}})}};
  json groups = bank_groups("Top", ANN_ID, "Sweet_Ann");
  groups.push_back({{"name", "Nest"}, {"files", json::array({{{"path", "Z"}, {"cabinet", three}}})}});
  make_media(installer_of(groups), media / "too-deep");
  auto refused = check(media / "too-deep", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Too many nested installer levels");
}

TEST_F(PackageCheckE2E, GroupNamedInAnotherEncodingIsExtracted) {
  // "ボイス" in Shift-JIS: not UTF-8, handed to the extractor byte for byte.
  json groups = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  groups[0].erase("name");
  groups[0]["name_hex"] = "837b83438358";
  groups.push_back({{"name", "Licence"}, {"files", json::array({{{"path", "license.txt"}, {"text", "x"}}})}});
  make_media(installer_of(groups), media / "sjis");
  auto report = check(media / "sjis", stage.path());
  ASSERT_TRUE(report.has_value()) << report.error().text();
  ASSERT_EQ(report->banks.size(), 1u);
  EXPECT_EQ(report->banks[0].files[2].name, "b.vvd");
  EXPECT_TRUE(fs::exists(stage / ANN_ID / "b.ddb"));
}

// Refusals on generated media: each case one installer and the message.
TEST_F(PackageCheckE2E, RefusalsOnGeneratedMedia) {
  struct Case {
    const char* label;
    json groups;
    bool stage;
    std::string message;  // the error text, or its start when it ends in "Log: "
  };
  json traversal = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  traversal[0]["files"].push_back({{"path", "..\\..\\evil.txt"}, {"text", "x"}});
  json corrupt = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  corrupt[0]["files"][0]["corrupt"] = "md5";
  json no_bank = json::array({{{"name", "Prog"}, {"files", json::array({{{"path", "a.exe"}, {"text", "MZ"}}})}}});
  json two_scripts = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  two_scripts.push_back(bank_groups("Other", ANN_ID, "Sweet_Ann")[1]);
  json no_script = json::array({bank_groups("Voice", ANN_ID, "Sweet_Ann")[0]});
  json conflict = bank_groups("Voice", ANN_ID, "Sweet_ANN");
  json duplicate = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  duplicate.push_back(bank_groups("Again", ANN_ID, "Sweet_Ann")[0]);
  json collide = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  collide[0]["files"].push_back({{"path", "v x\\a.txt"}, {"text", "1"}});
  collide[0]["files"].push_back({{"path", "v_x\\a.txt"}, {"text", "2"}});
  json same_case = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  same_case[0]["files"].push_back({{"path", "V\\B.DDB"}, {"text", "1"}});
  json missing_ddi = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  missing_ddi[0]["files"][1]["path"] = "v\\c.ddi";
  json wrong_key = bank_groups("Voice", ANN_ID, "Sweet_Ann", "Someone");

  const std::vector<Case> cases{
      {"path traversal", traversal, false, "Unsafe archive path: 'Voice\\\\..\\\\..\\\\evil.txt'"},
      {"corrupted cabinet", corrupt, false, "integrity: package check failed. Log: "},
      {"no bank", no_bank, false, "No supported V2 voice metadata found"},
      {"two scripts", two_scripts, false, "Missing or ambiguous component registration script"},
      {"no script", no_script, false, "Missing or ambiguous component registration script"},
      {"name conflict", conflict, false, "Voice name and component ID conflict"},
      {"duplicate bank", duplicate, false, "Duplicate voice component"},
      {"names collide", collide, false, "Archive paths collide after filename conversion"},
      {"duplicate paths", same_case, false, "Duplicate archive paths"},
      {"voice files", missing_ddi, false, "Voice database files are missing or empty"},
      {"registration key", wrong_key, false, "Missing or ambiguous component registration key"},
      {"no licence", bank_groups("Voice", ANN_ID, "Sweet_Ann"), true, "Original license texts not found"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = media / ("case" + std::to_string(n++));
    make_media(installer_of(c.groups), folder);
    TempDir case_stage;
    TempDir case_logs;
    auto report = pc::check_package_with(folder.string(), {}, case_logs.path(),
                                         c.stage ? std::optional<fs::path>(case_stage.path()) : std::nullopt,
                                         liftcore::exec::SYSTEM, std::nullopt);
    ASSERT_FALSE(report.has_value());
    if (c.message.ends_with("Log: ")) {
      const fs::path log = only_log_folder(case_logs.path()) / "002-integrity.txt";
      EXPECT_EQ(report.error().text(), c.message + log.string());
      EXPECT_TRUE(fs::exists(log));
    } else {
      EXPECT_EQ(report.error().text(), c.message);
    }
    EXPECT_FALSE(fs::exists(case_stage / "manifest.json"));
  }
}

// The listing of the most files a cabinet may hold, each named with a whole
// Windows path, stays far below the bound of a listing: 20,000 are listed
// and counted, and one more is the count's refusal, as the checks' order has
// it.
TEST_F(PackageCheckE2E, TheMostFilesACabinetMayHoldAreListedWithinTheBound) {
  const std::vector<std::pair<int, std::string>> cases = {{20000, "No supported V2 voice metadata found"},
                                                          {20001, "Too many files in cabinet"}};
  for (const auto& [count, message] : cases) {
    SCOPED_TRACE(count);
    const fs::path folder = media / std::to_string(count);
    const json files = json::array({{{"path", std::string(240, 'd') + "\\f"}, {"count", count}, {"text", ""}}});
    make_media({{"kind", "installer"},
                {"cabinets", {{"listing", false}, {"groups", json::array({{{"name", "Many"}, {"files", files}}})}}}},
               folder);
    auto report = check(folder, std::nullopt);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().text(), message);
  }
}

TEST_F(PackageCheckE2E, StagingFolderMustBeEmpty) {
  make_media(standard_installer(), media / "i");
  banklift_test::write_file(stage / ".hidden", "");
  auto report = check(media / "i", stage.path());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().text(), "Staging directory must be empty");
  fs::remove(stage / ".hidden");
  fs::create_directory_symlink(stage.path(), media / "link");
  report = check(media / "i", media / "link");
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().text(), "Staging directory must be empty");
}

liftcore::catalog::Catalog catalog_with(const std::string& id, const json& payload_files) {
  json catalog = json::parse(liftcore::catalog::builtin_catalog_text());
  catalog["components"][id]["verification"] = "installer-payload-verified";
  catalog["components"][id]["accepted_payloads"] = json::array({{{"profile", "test"}, {"files", payload_files}}});
  auto loaded = liftcore::catalog::load_catalog_with(catalog.dump());
  EXPECT_TRUE(loaded.has_value()) << loaded.error().text();
  return *loaded;
}

TEST_F(PackageCheckE2E, ClassificationAgainstTheCatalog) {
  const json summary = make_media(installer_of(bank_groups("Voice", ANN_ID, "Sweet_Ann")), media / "ann");
  json files = json::object();
  for (const char* name : {"b.ddb", "b.ddi", "b.vvd"}) {
    const json m = member(summary, std::string("Voice\\v\\") + name);
    files[name] = {{"size", m["size"]}, {"sha256", m["sha256"]}};
  }
  auto verified = check(media / "ann", std::nullopt, catalog_with(ANN_ID, files));
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_EQ(verified->banks[0].status, "verified-version");

  files["b.ddi"]["sha256"] = std::string(64, '0');
  auto unverified = check(media / "ann", std::nullopt, catalog_with(ANN_ID, files));
  ASSERT_TRUE(unverified.has_value());
  EXPECT_EQ(unverified->banks[0].status, "unverified-version");

  // "BigAL" is the one accepted spelling of "Big AL".
  make_media(installer_of(bank_groups("Voice", "BEGP8BT3FMXLTEBD", "BigAL")), media / "al");
  auto al = check(media / "al", std::nullopt);
  ASSERT_TRUE(al.has_value()) << al.error().text();
  EXPECT_EQ(al->banks[0].name, "BigAL");
  EXPECT_EQ(al->banks[0].status, "unverified-version");

  make_media(installer_of(bank_groups("Voice", "ZZZZZZZZZZZZZZZ9", "Nobody")), media / "unknown");
  auto unknown = check(media / "unknown", std::nullopt);
  ASSERT_TRUE(unknown.has_value()) << unknown.error().text();
  EXPECT_EQ(unknown->banks[0].status, "unknown-identity");
}

// Runs the real commands, then plants a link among the extracted files of
// the first group, as no generated cabinet can.
class LinkPlantingRunner final : public liftcore::exec::CommandRunner {
 public:
  liftcore::Result<liftcore::exec::CommandOutput> run(const std::vector<std::string>& argv,
                                                      std::chrono::seconds timeout) const override {
    auto out = liftcore::exec::SYSTEM.run(argv, timeout);
    if (out && argv.size() > 3 && argv[1] == "-R" && !planted) {
      fs::create_symlink("/etc/hostname", fs::path(argv[3]) / "planted.txt");
      planted = true;
    }
    return out;
  }
  mutable bool planted = false;
};

TEST_F(PackageCheckE2E, LinksAmongExtractedFilesAreRefused) {
  make_media(installer_of(bank_groups("Voice", ANN_ID, "Sweet_Ann")), media / "i");
  LinkPlantingRunner runner;
  auto report = pc::check_package_with((media / "i").string(), {}, logs.path(), std::nullopt, runner, std::nullopt);
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(runner.planted);
  EXPECT_EQ(report.error().text(), "Extracted files do not match the cabinet listing");
}

// The voice files reach the stage with the listed sizes and digests
// whether the stage lies on the work folder's file system (where they are
// moved) or on another one (where they are copied).
TEST_F(PackageCheckE2E, StagedVoiceFilesAreTheListedOnesOnEitherFileSystem) {
  const json summary = make_media(standard_installer(), media / "i");
  std::vector<fs::path> stages{stage.path()};
  // A memory file system beside the disk, where the machine has one.
  struct Elsewhere {
    fs::path path;
    ~Elsewhere() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } elsewhere;
  struct stat work_fs {};
  struct stat shm_fs {};
  if (::stat(temp_.path().c_str(), &work_fs) == 0 && ::stat("/dev/shm", &shm_fs) == 0 &&
      shm_fs.st_dev != work_fs.st_dev && ::access("/dev/shm", W_OK) == 0) {
    std::string pattern = "/dev/shm/banklift-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    elsewhere.path = pattern;
    stages.push_back(elsewhere.path);
  }
  for (const fs::path& target : stages) {
    SCOPED_TRACE(target.string());
    auto report = check(media / "i", target);
    ASSERT_TRUE(report.has_value()) << report.error().text();
    for (const char* name : {"ann.ddb", "ann.ddi", "ann.vvd"}) {
      const json listed = member(summary, std::string("Voice\\Ann\\") + name);
      EXPECT_EQ(fs::file_size(target / ANN_ID / name), listed["size"].get<std::uint64_t>()) << name;
      EXPECT_EQ(*liftcore::util::digest(target / ANN_ID / name), listed["sha256"]) << name;
    }
    const json reported = json::parse(liftcore::json_util::to_pretty(report->to_value()));
    EXPECT_EQ(reported["banks"][0]["files"][0]["sha256"], member(summary, "Voice\\Ann\\ann.ddb")["sha256"]);
  }
}

// Runs the real commands and asks for cancellation once the voice group is
// extracted: the staging copy is the next long step.
class CancellingRunner final : public liftcore::exec::CommandRunner {
 public:
  liftcore::Result<liftcore::exec::CommandOutput> run(const std::vector<std::string>& argv,
                                                      std::chrono::seconds timeout) const override {
    auto out = liftcore::exec::SYSTEM.run(argv, timeout);
    if (argv.size() > 5 && argv[4] == "-g" && argv[5] == "Voice") liftcore::cancel::request();
    return out;
  }
};

TEST_F(PackageCheckE2E, CancellationStopsTheStagingCopy) {
  make_media(installer_of(bank_groups("Voice", ANN_ID, "Sweet_Ann")), media / "i");
  CancellingRunner runner;
  auto report = pc::check_package_with((media / "i").string(), {}, logs.path(), stage.path(), runner, std::nullopt);
  const bool was_requested = liftcore::cancel::requested();
  liftcore::cancel::reset();
  ASSERT_TRUE(was_requested);
  ASSERT_FALSE(report.has_value());
  EXPECT_TRUE(liftcore::cancel::is_cancelled(report.error())) << report.error().text();
  // The stopped check took back what it had staged.
  EXPECT_TRUE(fs::is_empty(stage.path()));
}

// ---- memory short during the release ------------------------------------------

// How memory runs short right after the mount: the run's next tool fails as
// one that could not get memory (the error road, which releases the mount
// on its way back), or an allocation fails (the end, which gives back its
// reserve before its steps: memory is kept short for them too).
enum class Shortage { ErrorReturn, FailedAllocation };

class ShortAfterMountRunner final : public liftcore::exec::CommandRunner {
 public:
  explicit ShortAfterMountRunner(Shortage shortage) : shortage_(shortage) {}
  liftcore::Result<liftcore::exec::CommandOutput> run(const std::vector<std::string>& argv,
                                                      std::chrono::seconds timeout) const override {
    return liftcore::exec::SYSTEM.run(argv, timeout);
  }
  liftcore::Result<liftcore::exec::CommandOutput> run_clean_up(const std::vector<std::string>& argv,
                                                               std::chrono::seconds timeout) const override {
    return liftcore::exec::SYSTEM.run_clean_up(argv, timeout);
  }
  // The extractor's first run comes right after the mount.
  liftcore::Result<liftcore::exec::CommandOutput> run_media_tool(const std::vector<std::string>&,
                                                                 std::chrono::seconds) const override {
    banklift_test::keep_memory_short();
    if (shortage_ == Shortage::ErrorReturn) return liftcore::fail(liftcore::Error::io(ENOMEM));
    // Registered last, so its step runs first.
    const liftcore::abnormal_end::Cleanup still_short([](std::string_view) { banklift_test::keep_memory_short(); });
    volatile std::size_t impossible = std::size_t{1} << 62;
    (void)::operator new(impossible);
    std::abort();
  }

 private:
  Shortage shortage_;
};

// Memory runs short after the mount and stays short during the release, on
// either road: the image is detached, its server gone and the work folder
// removed before the run ends with its one line.
TEST_F(PackageCheckE2E, TheReleaseDetachesAndRemovesWithWhateverMemoryIsLeft) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here leaves";
#else
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  json description = standard_installer();
  description["iso"] = "voice.iso";
  make_media(description, media / "image-root");
  const fs::path work_folders = fs::canonical(temp_.path());
  const std::vector<std::pair<Shortage, std::string>> roads = {
      {Shortage::ErrorReturn, "ERROR: Cannot allocate memory (os error 12)\n"},
      {Shortage::FailedAllocation, "ERROR: " + std::string(liftcore::abnormal_end::OUT_OF_MEMORY) + "\n"}};
  for (const auto& [shortage, line] : roads) {
    SCOPED_TRACE(line);
    const fs::path err = logs / "stderr";
    const fs::path check_logs = logs / "checks";
    fs::remove_all(check_logs);
    const std::optional<int> status = banklift_test::run_in_child([&] {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) return 125;
      return liftcore::abnormal_end::run_guarded("ERROR: ", 2, [&] {
        const ShortAfterMountRunner runner(shortage);
        auto report = pc::check_package_with((media / "voice.iso").string(), {}, check_logs, std::nullopt, runner,
                                             std::nullopt);
        if (report) return 0;
        liftcore::abnormal_end::print_failure(report.error().text());
        return 2;
      });
    });
    const bool mounted = banklift_test::mounted_at_or_below(work_folders);
    const bool served = !banklift_test::wait_until(
        [&] { return banklift_test::processes_naming(work_folders.string()).empty(); });
    for (const auto& entry : fs::directory_iterator(work_folders)) {
      if (banklift_test::mounted_at_or_below(entry.path() / "iso")) {
        banklift_test::run_tool("fusermount3", {"-u", "-z", "--", (entry.path() / "iso").string()});
      }
    }
    ASSERT_TRUE(status && WIFEXITED(*status)) << (status ? *status : -1);
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_EQ(read_file(err), line);
    EXPECT_FALSE(mounted) << "the image stayed mounted";
    EXPECT_FALSE(served) << "the mount's server outlived the run";
    EXPECT_TRUE(fs::is_empty(work_folders)) << "the work folder or its proof stayed";
    // It was mounted, and the release detached it.
    const std::vector<std::string> steps = files_in(only_log_folder(check_logs));
    EXPECT_EQ(steps.front(), "001-mount.txt");
    EXPECT_TRUE(steps.back().ends_with("-unmount.txt")) << steps.back();
    // Nothing one road left is taken for the next one's.
    for (const auto& entry : fs::directory_iterator(work_folders)) fs::remove_all(entry.path());
  }
#endif
}

TEST(UnshieldPathTest, SearchOrder) {
  TempDir program;
  fs::create_directories(program / "MacOS" / "tools");
  fs::create_directories(program / "Resources" / "tools");
  const fs::path dir = program / "MacOS";
  banklift_test::write_file(dir / "tools" / "unshield", "");
  EXPECT_EQ(*pc::unshield_path_with(dir, "/env/unshield"), (dir / "tools" / "unshield").string());
  banklift_test::write_file(program / "Resources" / "tools" / "unshield", "");
  EXPECT_EQ(*pc::unshield_path_with(dir, "/env/unshield"), (program / "Resources" / "tools" / "unshield").string());
  banklift_test::write_file(dir / "unshield", "");
  EXPECT_EQ(*pc::unshield_path_with(dir, "/env/unshield"), (dir / "unshield").string());

  TempDir empty;
  EXPECT_EQ(*pc::unshield_path_with(empty.path(), "/env/unshield"), "/env/unshield");
  const auto on_path = liftcore::util::which("unshield");
  const auto searched = pc::unshield_path_with(empty.path(), "");
  if (on_path) {
    EXPECT_EQ(*searched, on_path->string());
  } else {
    EXPECT_EQ(searched.error().text(), "unshield is not available");
  }
}


// A detach that keeps failing while the image stays mounted: only a
// scripted runner can hold a mount that will not let go.
class StuckMountRunner final : public liftcore::exec::CommandRunner {
 public:
  liftcore::Result<liftcore::exec::CommandOutput> run(const std::vector<std::string>& argv,
                                                      std::chrono::seconds) const override {
    calls.push_back(argv);
    liftcore::exec::CommandOutput out;
    out.stderr_bytes = "hdiutil: detach failed - Resource busy";
    out.code = 16;
    return out;
  }
  bool is_mount_point(const fs::path&) const override { return true; }
  mutable std::vector<std::vector<std::string>> calls;
};

TEST(MountedSourceTest, DetachIsTriedSixTimes) {
  TempDir logs;
  StuckMountRunner runner;
  pc::Runs runs{logs.path(), runner};
  pc::MountedSource source{"/nowhere/root", fs::path("/nowhere/iso"), false};
  const auto released = source.release(runs);
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().text(), "unmount: package check failed. Log: " + (logs / "006-unmount.txt").string());
  EXPECT_EQ(runner.calls.size(), 6u);
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{std::string(liftcore::build_config::HDIUTIL), "detach", "/nowhere/iso"}));
  EXPECT_EQ(files_in(logs.path()).size(), 6u);
  EXPECT_FALSE(source.mount_point.has_value());
  EXPECT_TRUE(source.release(runs).has_value());  // nothing left to release
  EXPECT_EQ(runner.calls.size(), 6u);
}

TEST(MountedSourceTest, FolderEntriesRunNothing) {
  TempDir folder;
  fs::create_directory(folder / "image.ISO");
  StuckMountRunner runner;
  pc::Runs runs{folder.path(), runner};
  auto source = pc::MountedSource::open(folder / "image.ISO", folder.path(), runs);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->root, folder / "image.ISO");
  EXPECT_TRUE(source->reused);
  EXPECT_TRUE(source->release(runs).has_value());
  EXPECT_TRUE(runner.calls.empty());
}

liftcore::plist_util::Value image_listing(const std::vector<std::tuple<std::string, bool, std::vector<std::string>>>& images) {
  liftcore::plist_util::Array list;
  for (const auto& [path, writeable, mounts] : images) {
    liftcore::plist_util::Array entities;
    for (const std::string& mount : mounts) {
      liftcore::plist_util::Dictionary entity;
      entity.set("mount-point", liftcore::plist_util::Value(mount));
      entities.emplace_back(std::move(entity));
    }
    liftcore::plist_util::Dictionary image;
    image.set("image-path", liftcore::plist_util::Value(path));
    image.set("writeable", liftcore::plist_util::Value(writeable));
    image.set("system-entities", liftcore::plist_util::Value(std::move(entities)));
    list.emplace_back(std::move(image));
  }
  liftcore::plist_util::Dictionary top;
  top.set("images", liftcore::plist_util::Value(std::move(list)));
  return liftcore::plist_util::Value(std::move(top));
}

TEST(MountedSourceTest, ExistingReadOnlyMount) {
  const auto mounted = [](const fs::path& p) { return p.string() != "/not-mounted"; };
  using Images = std::vector<std::tuple<std::string, bool, std::vector<std::string>>>;
  struct Case {
    const char* label;
    Images images;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases{
      {"read-only", {{"/m/a.iso", false, {"/ro"}}}, fs::path("/ro")},
      {"writable", {{"/m/a.iso", true, {"/rw"}}}, std::nullopt},
      {"other image", {{"/m/b.iso", false, {"/ro"}}}, std::nullopt},
      {"mounted twice", {{"/m/a.iso", false, {"/one"}}, {"/m/a.iso", false, {"/two"}}}, std::nullopt},
      {"two volumes", {{"/m/a.iso", false, {"/one", "/two"}}}, std::nullopt},
      {"one of two mounted", {{"/m/a.iso", false, {"/not-mounted", "/two"}}}, fs::path("/two")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pc::existing_readonly_mount("/m/a.iso", image_listing(c.images), mounted), c.expected);
  }
  EXPECT_EQ(pc::existing_readonly_mount("/m/a.iso", liftcore::plist_util::Value("text"), mounted), std::nullopt);
}

TEST(InstallerWalkTest, SortedDepthLimitedAndLinksToFoldersIgnored) {
  TempDir root;
  fs::create_directories(root / "Disk1" / "a" / "b" / "c" / "d" / "e");
  banklift_test::write_file(root / "Setup.exe", "MZ");
  banklift_test::write_file(root / "data1.cab", "x");
  banklift_test::write_file(root / "Disk1" / "Patch.dll", "MZ");
  banklift_test::write_file(root / "Disk1" / "a" / "b" / "c" / "deep.msi", "x");  // four levels down
  banklift_test::write_file(root / "Disk1" / "a" / "b" / "c" / "d" / "deeper.exe", "x");
  fs::create_directory_symlink(root / "Disk1", root / "linked");
  fs::create_symlink(root / "Setup.exe", root / "linked.exe");

  std::vector<std::string> seen;
  auto walked = pc::walk_limited(root.path(), [&](const fs::path& folder, const std::vector<std::string>& subfolders,
                                                 const std::vector<std::string>& files,
                                                 const std::vector<std::string>& raw_files) -> liftcore::Status {
    EXPECT_EQ(files, raw_files);  // every name here is valid UTF-8
    std::string line = liftcore::util::relative_string(folder, root.path()) + ":";
    for (const auto& s : subfolders) line += " " + s + "/";
    for (const auto& f : files) line += " " + f;
    seen.push_back(line);
    return {};
  });
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(seen.front(), ": Disk1/ Setup.exe data1.cab linked.exe");  // bytes: "S" before "d"
  EXPECT_EQ(seen.back(), "Disk1/a/b/c: d/ deep.msi");  // "d" reported, not entered

  pc::KeepInstallerExecutables keep{root.path(), {}};
  ASSERT_TRUE(pc::walk_limited(root.path(), pc::keep_installer_executables(keep)).has_value());
  std::vector<std::string> names;
  for (const auto& [path, name] : keep.found) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"media/Setup.exe", "media/linked.exe", "media/Disk1/Patch.dll",
                                             "media/Disk1/a/b/c/deep.msi"}));
}

TEST(InstallerWalkTest, ProgramNamesThatAreNotUtf8AreReachedByTheirStoredName) {
  TempDir root;
  const std::string stored = "Setup\xff\xfe.exe";
  banklift_test::write_file(root / stored, "MZ");
  fs::create_directory(root / "Disk\xff");
  banklift_test::write_file(root / "Disk\xff" / "Patch.dll", "MZ");

  pc::KeepInstallerExecutables keep{root.path(), {}};
  ASSERT_TRUE(pc::walk_limited(root.path(), pc::keep_installer_executables(keep)).has_value());
  ASSERT_EQ(keep.found.size(), 2u);
  EXPECT_EQ(keep.found[0].second, "media/Setup\uFFFD\uFFFD.exe");
  EXPECT_EQ(keep.found[0].first, root / stored);
  EXPECT_EQ(keep.found[1].second, "media/Disk\uFFFD/Patch.dll");
  EXPECT_EQ(keep.found[1].first, root / "Disk\xff" / "Patch.dll");
}

TEST_F(PackageCheckE2E, InstallerProgramWhoseNameIsNotUtf8IsRecordedUnderItsText) {
  json description = standard_installer();
  const fs::path folder = media / "latin1";
  make_media(description, folder);
  banklift_test::write_file(folder / "Installer f\xfcr Windows.exe", "MZ latin-1");

  auto report = check(folder, std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  bool recorded = false;
  for (const auto& [name, fingerprint] : report->installer_files) {
    if (name != "media/Installer f\uFFFDr Windows.exe") continue;
    recorded = true;
    EXPECT_EQ(fingerprint.size, 10u);
  }
  EXPECT_TRUE(recorded);
}

TEST(CabinetNamesTest, ExtractedNamesAndGroups) {
  EXPECT_EQ(*pc::extracted_name("Program Files\\a <b>\\c [d].txt"), "Program_Files/a__b_/c [d].txt");
  EXPECT_EQ(*pc::extracted_name("Voice\\\xE3\x83\x9F\xE3\x82\xAF \\x.ddb"), "Voice/\xE3\x83\x9F\xE3\x82\xAF_/x.ddb");
  EXPECT_FALSE(pc::extracted_name("..\\x").has_value());
  EXPECT_EQ(pc::listed_groups({"B/x.VVD", "A/readme.txt", "C/LICENSE-ja.RTF", "D/sub/Data1.cab", "E/setup.inx",
                               "F/a.dll", "G/licence.txt", "B/y.exe"}),
            (std::vector<std::string>{"B", "C", "D", "E", "F"}));
}

TEST_F(PackageCheckE2E, ArtworkAndSizeLimits) {
  const std::string bmp26 = "BM" + std::string(24, 'x');
  struct Case {
    const char* label;
    std::string root_bmp;   // "" = none in the root
    std::string disk1_bmp;  // "" = none in Disk1
    std::string message;    // "" = accepted
  };
  const std::vector<Case> cases{
      {"25 bytes", "BM" + std::string(23, 'x'), "", "Invalid setup image"},
      {"26 bytes", bmp26, "", ""},
      {"not a bitmap", "PK" + std::string(30, 'x'), "", "Invalid setup bitmap"},
      {"in Disk1", "", bmp26, ""},
      {"root wins", bmp26, "xx", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = media / ("art" + std::to_string(n++));
    make_media(installer_of(bank_groups("Voice", ANN_ID, "Sweet_Ann")), folder);
    if (!c.root_bmp.empty()) banklift_test::write_file(folder / "SETUP.BMP", c.root_bmp);
    if (!c.disk1_bmp.empty()) {
      fs::create_directory(folder / "Disk1");
      banklift_test::write_file(folder / "Disk1" / "setup.bmp", c.disk1_bmp);
    }
    auto report = check(folder, std::nullopt);
    if (c.message.empty()) {
      EXPECT_TRUE(report.has_value()) << report.error().text();
    } else {
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().text(), c.message);
    }
  }

  // A registration script one byte over 4 MiB, and a descriptor over 64 KiB.
  json big_script = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  big_script[1]["files"][0]["inx"]["size"] = 4194305;
  make_media(installer_of(big_script), media / "big-script");
  auto refused = check(media / "big-script", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Registration script too large");

  json big_vvd = bank_groups("Voice", ANN_ID, "Sweet_Ann");
  big_vvd[0]["files"][2]["vvd"]["extra"] = json::array({json::array({"PAD", std::string(65536, 'p')})});
  make_media(installer_of(big_vvd), media / "big-vvd");
  refused = check(media / "big-vvd", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "VVD metadata too large");
}

// The extracted registration script and descriptor exchanged, after their
// sizes were checked against the listing and just before they are read, for
// a large sparse file: each read is bounded on the descriptor it reads, so
// the file is refused as too large, unread.
TEST_F(PackageCheckE2E, FilesExchangedAfterTheirChecksAreRefusedUnread) {
  make_media(installer_of(bank_groups("Voice", ANN_ID, "Sweet_Ann")), media / "package");
  constexpr std::uintmax_t SPARSE_BYTES = std::uintmax_t{1} << 30;
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (const auto& [file, refusal] : {std::pair{"/setup.inx", "Registration script too large"},
                                      std::pair{"/v/b.vvd", "VVD metadata too large"}}) {
    SCOPED_TRACE(file);
    // Beside the check's work folder, on its file system.
    const fs::path sparse = temp_ / "sparse";
    banklift_test::write_file(sparse, "");
    fs::resize_file(sparse, SPARSE_BYTES);
    const std::string work = temp_.path().string() + "/";
    const banklift_test::ExchangedRun run = banklift_test::run_exchanging_at_open(
        [&](const std::string& path) { return path.starts_with(work) && path.ends_with(file); }, sparse,
        [&] {
          const int failures_before = result->total_part_count();
          const std::uint64_t read_before = banklift_test::io_count("rchar:");
          auto refused = check(media / "package", std::nullopt);
          // The rest of what the check reads is the small package; the
          // sparse file would be a GiB.
          EXPECT_LT(banklift_test::io_count("rchar:") - read_before, SPARSE_BYTES / 2);
          EXPECT_FALSE(refused.has_value());
          if (!refused) {
            EXPECT_EQ(refused.error().text(), refusal);
          }
          return result->total_part_count() == failures_before ? 0 : 1;
        });
    if (run.unavailable) GTEST_SKIP() << *run.unavailable;
    EXPECT_TRUE(run.exchanged.ends_with(file)) << run.exchanged;
    EXPECT_TRUE(run.looked_before);
    ASSERT_TRUE(run.status) << "the check did not end";
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << "child status " << *run.status;
    fs::remove(sparse);
  }
}

TEST_F(PackageCheckE2E, CabinetsOverEightGiBAreNotCopied) {
  const fs::path folder = media / "huge";
  make_media(installer_of(bank_groups("Voice", ANN_ID, "Sweet_Ann")), folder);
  const std::uint64_t others = fs::file_size(folder / "data1.cab") + fs::file_size(folder / "data1.hdr");
  // A sparse volume: the limit is judged from the sizes before any copy.
  banklift_test::write_file(folder / "data2.cab", "x");
  fs::resize_file(folder / "data2.cab", (std::uint64_t{8} << 30) - others + 1);
  auto report = check(folder, std::nullopt);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().text(), "Package exceeds 8 GiB limit");
  EXPECT_TRUE(files_in(only_log_folder(logs.path())).empty());
}
}  // namespace
