// The package check from end to end with the real `unshield` on generated
// media: installer folders, a setup program beside its volumes, ISO images
// through the hdiutil stand-in, nested installers and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "liftcore/catalog.hpp"
#include "liftcore/json_util.hpp"
#include "liftcore/package_check.hpp"
#include "liftcore/util.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::make_media;
using banklift_test::read_file;
using banklift_test::TempDir;
using nlohmann::json;
namespace pc = liftcore::package_check;

const std::string kAnnId = "BDEN8AP2FLTKTDBA";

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
  groups.push_back(script_group(json::array({{{"id", kAnnId}, {"name", "Sweet_Ann"}}})));
  groups.push_back({{"name", "Voice"},
                    {"files", json::array({{{"path", "Ann\\ann.ddb"}, {"random", 70000}},
                                           {{"path", "Ann\\ann.ddi"}, {"random", 3000}, {"compressed", false}},
                                           vvd_file("Ann\\ann.vvd", kAnnId, "Sweet_Ann")})}});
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

// No "banklift-check-" folder of this test may be left in the temporary folder.
std::vector<std::string> check_folders() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("banklift-check-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PackageCheckE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_unshield()) GTEST_SKIP() << "unshield is not installed";
    before_ = check_folders();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(check_folders(), before_) << "a work folder was left behind";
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

  TempDir media;
  TempDir logs;
  TempDir stage;
  Recorder recorder;

 private:
  std::vector<std::string> before_;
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
      {"component_id", kAnnId},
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

  EXPECT_EQ(files_in(stage.path()), (std::vector<std::string>{kAnnId, "manifest.json"}));
  EXPECT_EQ(files_in(stage / kAnnId), (std::vector<std::string>{"ann.ddb", "ann.ddi", "ann.vvd", "license-0-License.txt",
                                                                 "registration.inx", "setup.bmp"}));
  EXPECT_EQ(*liftcore::util::digest(stage / kAnnId / "ann.ddb"), ddb["sha256"]);
  EXPECT_EQ(*liftcore::util::digest(stage / kAnnId / "registration.inx"), inx["sha256"]);
  EXPECT_EQ(read_file(stage / kAnnId / "license-0-License.txt"), "licence text");
}

}  // namespace
