// A generated VOCALOID5 5.3.1 Mac updater for tests: a ZIP holding a disk
// image (squashfs, mounted through the hdiutil stand-in), holding flat
// packages (xar) whose editor component carries a sealed Authorizer in its
// cpio payload and a date helper script among its scripts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "liftcore/components/authorizer.hpp"
#include "liftcore/components/legacy_extract.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace banklift_test {

namespace fs = std::filesystem;

inline constexpr const char* TEAM = "TESTTEAM42";
inline const std::string HELPER = "#!/bin/sh\necho ABCDEFGHIJKLMNOP\n";

inline std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.yamaha.VOCALOID-Authorizer</string>"
         "<key>CFBundleShortVersionString</key><string>" +
         version + "</string><key>CFBundleVersion</key><string>" + version +
         ".0</string></dict></plist>\n";
}

inline void must_run(const std::string& program, const std::vector<std::string>& args) {
  const auto run = run_tool(program, args);
  ASSERT_EQ(run.code, 0) << program << ": " << run.err;
}

// A sealed Authorizer application of the given version at `app`.
inline void make_app(const fs::path& app, const std::string& version) {
  write_file(app / "Contents/Info.plist", info_plist(version));
  write_file(app / "Contents/MacOS/VOCALOID Authorizer", "binary " + version);
  must_run(BANKLIFT_PYTHON, {std::string(BANKLIFT_FIXTURE_DIR) + "/seal_bundle.py", app.string(), "--team", TEAM});
}

struct UpdaterShape {
  int packages = 1;
  std::string app_version = "5.3.1";
  std::string helper = HELPER;
};

// Builds the updater ZIP in `work` and gives its path.
inline fs::path make_updater(const fs::path& work, const UpdaterShape& shape) {
  const fs::path root = work / "payload-root";
  make_app(root / "Applications/VOCALOID5/VOCALOID Authorizer.app", shape.app_version);
  write_file(root / "Applications/VOCALOID5/VOCALOID5 Editor.app/Contents/Info.plist", "editor");
  const fs::path component = work / "flat/Editor.pkg";
  fs::create_directories(component);
  must_run("bsdtar", {"--format", "newc", "-czf", (component / "Payload").string(), "-C", root.string(),
                      "./Applications"});
  write_file(work / "scripts/date2id", shape.helper);
  write_file(work / "scripts/postinstall", "#!/bin/sh\nexit 0\n");
  must_run("bsdtar", {"--format", "newc", "-czf", (component / "Scripts").string(), "-C",
                      (work / "scripts").string(), "./date2id", "./postinstall"});
  write_file(component / "PackageInfo", "<pkg-info/>");
  write_file(work / "flat/Distribution", "<installer-gui-script/>");
  const fs::path volume = work / "volume";
  fs::create_directories(volume);
  for (int i = 0; i < shape.packages; ++i) {
    must_run("bsdtar", {"--format", "xar", "-cf", (volume / ("VOCALOID5 Update " + std::to_string(i) + ".pkg")).string(),
                        "-C", (work / "flat").string(), "Distribution", "Editor.pkg"});
  }
  const fs::path zip_root = work / "zip-root/VOCALOID5_Update_5.3.1_Mac";
  fs::create_directories(zip_root);
  must_run("mksquashfs", {volume.string(), (zip_root / "VOCALOID5_Editor_Update_5.3.1.dmg").string(), "-quiet",
                          "-noappend"});
  const fs::path zip = work / "VOCALOID5_Update_5.3.1_Mac.zip";
  must_run("bsdtar", {"--format", "zip", "-cf", zip.string(), "-C", (work / "zip-root").string(),
                      "VOCALOID5_Update_5.3.1_Mac"});
  return zip;
}

// Verification of the extracted application against the test team's seal in
// place of the vendor's.
inline liftcore::legacy_extract::LegacyHooks sealed_hooks() {
  liftcore::legacy_extract::LegacyHooks hooks;
  hooks.verify = [](const fs::path& app) -> liftcore::Status {
    auto record = liftcore::legacy_extract::verify_app_with(app, [](const fs::path& path) {
      return liftcore::authorizer::inspect_authorizer(path, [](const fs::path& p) {
        return liftcore::authorizer::signature_check_with(p, TEAM, std::string(liftcore::build_config::CODESIGN));
      });
    });
    if (!record) return liftcore::fail(record.error());
    return {};
  };
  return hooks;
}


}  // namespace banklift_test
