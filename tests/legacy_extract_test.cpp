// Authorizer 5.3.1 extraction from a generated Mac updater: a ZIP holding a
// disk image (squashfs, mounted through the hdiutil stand-in), holding a flat
// package (xar) whose editor component carries the application in its cpio
// payload and the date helper among its scripts. The application is sealed
// for the codesign stand-in and checked by it.
#include "liftcore/components/legacy_extract.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/components/authorizer.hpp"
#include "liftcore/records/dates.hpp"
#include "support/fuse.hpp"
#include "support/mac_updater.hpp"
#include "support/media.hpp"
#include "support/proc_io.hpp"
#include "support/short_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace le = liftcore::legacy_extract;
using banklift_test::HELPER;
using banklift_test::TEAM;
using banklift_test::make_app;
using banklift_test::make_updater;
using banklift_test::must_run;
using banklift_test::read_file;
using banklift_test::sealed_hooks;
using banklift_test::run_tool;
using banklift_test::TempDir;
using banklift_test::write_file;

// Runs each test in its own home and temporary folder, so the helper path and
// what the extraction leaves behind can be seen.
class LegacyExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
    base_ = fs::canonical(dir_.path());
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "tmp");
    old_home_ = save("HOME");
    old_tmp_ = save("TMPDIR");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (base_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", old_home_);
    restore("TMPDIR", old_tmp_);
  }
  static std::optional<std::string> save(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  le::ExpectedDigests digests_of(const fs::path& zip, const std::string& helper = HELPER) const {
    return {*liftcore::util::digest(zip), liftcore::util::sha256_hex(helper)};
  }
  bool temp_is_empty() const { return fs::is_empty(base_ / "tmp"); }
  fs::path helper_path() const { return base_ / "home/Library/Application Support/Banklift/date2id"; }

  TempDir dir_;
  fs::path base_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_tmp_;
};

TEST_F(LegacyExtractTest, ExtractsTheSignedApplicationAndCleansUp) {
  const fs::path zip = make_updater(base_ / "work", {});
  const fs::path apps = base_ / "Applications";
  std::vector<std::string> phases;
  auto result = le::extract_legacy_with(zip.string(), apps.string(),
                                        [&](std::string_view phase) { phases.emplace_back(phase); }, false,
                                        sealed_hooks(), digests_of(zip));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->state, "extracted");
  EXPECT_EQ(result->path, (apps / "VOCALOID Authorizer 5.3.1.app").string());
  EXPECT_EQ(phases, (std::vector<std::string>{"verifying", "extracting"}));
  EXPECT_EQ(read_file(apps / "VOCALOID Authorizer 5.3.1.app/Contents/MacOS/VOCALOID Authorizer"), "binary 5.3.1");
  EXPECT_TRUE(temp_is_empty());
  EXPECT_FALSE(fs::exists(helper_path()));
  EXPECT_EQ(liftcore::json_util::to_compact(result->to_value()),
            R"({"path":")" + result->path + R"(","state":"extracted"})");

  // Now present and genuine: answered at once, without reading the ZIP.
  phases.clear();
  auto again = le::extract_legacy_with((base_ / "no such.zip").string(), apps.string(),
                                       [&](std::string_view phase) { phases.emplace_back(phase); }, false,
                                       sealed_hooks(), digests_of(zip));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->state, "already-present");
  EXPECT_TRUE(phases.empty());
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(LegacyExtractTest, WithTheHelperAndAPresentApplicationInstallsOnlyTheHelper) {
  const fs::path zip = make_updater(base_ / "work", {});
  const fs::path apps = base_ / "Applications";
  const fs::path present = apps / "VOCALOID Authorizer 5.3.1.app";
  make_app(present, "5.3.1");
  write_file(present / "Contents/Resources/mine.txt", "kept");
  make_app(present, "5.3.1");  // sealed again with the extra file

  auto result = le::extract_legacy_with(zip.string(), apps.string(), {}, true, sealed_hooks(), digests_of(zip));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->state, "already-present");
  EXPECT_EQ(read_file(present / "Contents/Resources/mine.txt"), "kept");
  EXPECT_EQ(read_file(present / "Contents/MacOS/VOCALOID Authorizer"), "binary 5.3.1");
  ASSERT_TRUE(fs::exists(helper_path()));
  EXPECT_EQ(read_file(helper_path()), HELPER);
  EXPECT_EQ(fs::status(helper_path()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(LegacyExtractTest, RefusalsLeaveNothingBehind) {
  const fs::path apps = base_ / "Applications";
  const fs::path destination = apps / "VOCALOID Authorizer 5.3.1.app";
  const fs::path zip = make_updater(base_ / "work", {});

  // A link at the destination is refused, even to a genuine application.
  make_app(base_ / "elsewhere/genuine.app", "5.3.1");
  fs::create_directories(apps);
  fs::create_directory_symlink(base_ / "elsewhere/genuine.app", destination);
  auto linked = le::extract_legacy_with(zip.string(), apps.string(), {}, false, sealed_hooks(), digests_of(zip));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(), "Refusing a linked destination app");
  EXPECT_EQ(linked.error().kind(), liftcore::error::Kind::Rejected);
  fs::remove(destination);

  // Another version there is refused and left as it is.
  make_app(destination, "5.3.2");
  auto other = le::extract_legacy_with(zip.string(), apps.string(), {}, false, sealed_hooks(), digests_of(zip));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "Expected original Yamaha-signed Authorizer 5.3.1");
  EXPECT_EQ(read_file(destination / "Contents/MacOS/VOCALOID Authorizer"), "binary 5.3.2");
  fs::remove_all(destination);

  // A ZIP that is not the official one fails before anything is extracted.
  le::ExpectedDigests wrong = digests_of(zip);
  wrong.zip_sha256[0] = wrong.zip_sha256[0] == '0' ? '1' : '0';
  std::vector<std::string> phases;
  auto mismatch = le::extract_legacy_with(zip.string(), apps.string(),
                                          [&](std::string_view phase) { phases.emplace_back(phase); }, false,
                                          sealed_hooks(), wrong);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().text(), "ZIP checksum mismatch: use the supported official 5.3.1 Mac updater");
  EXPECT_EQ(phases, std::vector<std::string>{"verifying"});
  EXPECT_TRUE(temp_is_empty());
  EXPECT_FALSE(fs::exists(destination));

  // A helper that is not the expected one is not installed.
  le::ExpectedDigests other_helper = digests_of(zip, "another helper");
  auto helper = le::extract_legacy_with(zip.string(), apps.string(), {}, true, sealed_hooks(), other_helper);
  ASSERT_FALSE(helper.has_value());
  EXPECT_EQ(helper.error().text(), "Unexpected date2id helper");
  EXPECT_FALSE(fs::exists(helper_path()));
  EXPECT_TRUE(temp_is_empty());
  EXPECT_FALSE(fs::exists(destination));

  // Nor one larger than any helper can be, even when it is the one expected:
  // it is refused by its size, not read whole.
  const std::string oversized(static_cast<std::size_t>(liftcore::dates::MAX_HELPER_BYTES) + 1, '#');
  const fs::path big_zip = make_updater(base_ / "big", {.helper = oversized});
  auto big = le::extract_legacy_with(big_zip.string(), apps.string(), {}, true, sealed_hooks(),
                                     digests_of(big_zip, oversized));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), liftcore::dates::INVALID_HELPER);
  EXPECT_FALSE(fs::exists(helper_path()));
  EXPECT_TRUE(temp_is_empty());
  EXPECT_FALSE(fs::exists(destination));

  // The copy is removed again when the copied application fails its check.
  le::LegacyHooks reject_copy = sealed_hooks();
  const auto genuine = reject_copy.verify;
  reject_copy.verify = [&](const fs::path& app) -> liftcore::Status {
    if (app == destination) return liftcore::fail(liftcore::Error::rejected("copy refused"));
    return genuine(app);
  };
  auto copy = le::extract_legacy_with(zip.string(), apps.string(), {}, false, reject_copy, digests_of(zip));
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().text(), "copy refused");
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(LegacyExtractTest, ImageShapesAndTheApplicationInside) {
  const fs::path apps = base_ / "Applications";
  const fs::path two = make_updater(base_ / "two", {.packages = 2});
  auto many = le::extract_legacy_with(two.string(), apps.string(), {}, false, sealed_hooks(), digests_of(two));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().text(), "Expected exactly one editor updater package");
  EXPECT_TRUE(temp_is_empty());  // detached, then removed

  const fs::path newer = make_updater(base_ / "newer", {.app_version = "5.3.2"});
  auto wrong = le::extract_legacy_with(newer.string(), apps.string(), {}, false, sealed_hooks(), digests_of(newer));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "Expected original Yamaha-signed Authorizer 5.3.1");
  EXPECT_FALSE(fs::exists(apps / "VOCALOID Authorizer 5.3.1.app"));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(LegacyExtractTest, AnImageThatCannotBeDetachedKeepsItsFolderAndSaysSo) {
  const fs::path zip = make_updater(base_ / "work", {});
  // Hold a file of the mounted image open while the extraction fails, so
  // that detaching it is refused as busy.
  int held = -1;
  fs::path volume;
  le::LegacyHooks hooks;
  hooks.verify = [&](const fs::path& app) -> liftcore::Status {
    volume = app.parent_path().parent_path().parent_path().parent_path() / "volume";
    for (const auto& entry : fs::directory_iterator(volume)) {
      held = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      break;
    }
    return liftcore::fail(liftcore::Error::rejected("not this one"));
  };
  auto result = le::extract_legacy_with(zip.string(), (base_ / "Applications").string(), {}, false, hooks,
                                        digests_of(zip));
  ASSERT_GE(held, 0);
  const fs::path temp = volume.parent_path();
  ::close(held);
  const bool still_mounted = liftcore::util::is_mount_point(volume);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(still_mounted);
  EXPECT_EQ(result.error().text(), "Could not detach temporary image; preserved " + temp.string());
  EXPECT_TRUE(fs::exists(temp / "editor.dmg"));

  // The next extraction's sweep detaches the image and removes the folder
  // (this one stops at the ZIP's digest, after its sweep).
  le::ExpectedDigests wrong = digests_of(zip);
  wrong.zip_sha256[0] = wrong.zip_sha256[0] == '0' ? '1' : '0';
  auto next = le::extract_legacy_with(zip.string(), (base_ / "Applications").string(), {}, false, sealed_hooks(), wrong);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "ZIP checksum mismatch: use the supported official 5.3.1 Mac updater");
  if (liftcore::util::is_mount_point(volume)) run_tool(std::string(liftcore::build_config::HDIUTIL), {"detach", volume.string()});
  EXPECT_TRUE(temp_is_empty());
}

// An extraction ended with its image attached, by a kill (nothing of its
// own runs) or by running out of memory (its registered clean-up runs):
// either way nothing stays for good. The clean-up detaches and removes at
// once; what a kill leaves, the next extraction's sweep takes.
TEST_F(LegacyExtractTest, AnExtractionEndedOutrightLeavesNothingForGood) {
  const fs::path zip = make_updater(base_ / "work", {});
  const fs::path apps = base_ / "Applications";
  struct Row {
    const char* label;
    void (*end)();
    int signal_number;  // 0: exits
  };
  for (const Row& row : {Row{"killed", [] { ::raise(SIGKILL); }, SIGKILL},
                         Row{"out of memory", [] { liftcore::abnormal_end::end_run(liftcore::abnormal_end::OUT_OF_MEMORY); }, 0}}) {
    SCOPED_TRACE(row.label);
    const fs::path volume_record = base_ / "volume";
    const auto status = banklift_test::run_in_child([&] {
      le::LegacyHooks hooks = sealed_hooks();
      hooks.verify = [&](const fs::path& app) -> liftcore::Status {
        write_file(volume_record, (app.parent_path().parent_path().parent_path().parent_path() / "volume").string());
        row.end();
        return {};
      };
      (void)le::extract_legacy_with(zip.string(), apps.string(), {}, false, hooks, digests_of(zip));
      return 3;
    });
    ASSERT_TRUE(status.has_value());
    const fs::path volume = read_file(volume_record);
    if (row.signal_number != 0) {
      ASSERT_TRUE(WIFSIGNALED(*status));
      ASSERT_TRUE(liftcore::util::is_mount_point(volume)) << "the kill left the image attached";
      auto next = le::extract_legacy_with(zip.string(), apps.string(), {}, false, sealed_hooks(), digests_of(zip));
      ASSERT_TRUE(next.has_value()) << next.error().text();
      fs::remove_all(apps);
    } else {
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_NE(WEXITSTATUS(*status), 3);
    }
    const bool mounted = liftcore::util::is_mount_point(volume);
    if (mounted) run_tool(std::string(liftcore::build_config::HDIUTIL), {"detach", volume.string()});
    EXPECT_FALSE(mounted);
    EXPECT_TRUE(temp_is_empty());
    EXPECT_FALSE(fs::exists(apps));
  }
}

// Stopped while the image is attached, by an interrupt or by an end that
// memory or a library forces (with a folder of the image held open by the
// step that ends): the image is detached and the temporary folder removed
// either way.
TEST_F(LegacyExtractTest, AnInterruptOrAForcedEndWhileAttachedDetachesAndRemoves) {
  const fs::path zip = make_updater(base_ / "work", {});
  const fs::path apps = base_ / "Applications";
  // The check of the unpacked application runs while the image is attached;
  // `then` gets the temporary folder.
  const auto while_attached = [](std::function<liftcore::Status(const fs::path&)> then) {
    le::LegacyHooks hooks = sealed_hooks();
    hooks.verify = [then, verify = hooks.verify](const fs::path& app) -> liftcore::Status {
      if (app.string().find("/payload/") == std::string::npos) return verify(app);
      return then(app.parent_path().parent_path().parent_path().parent_path());
    };
    return hooks;
  };
  const auto nothing_mounted = [&] {
    for (const auto& entry : fs::directory_iterator(base_ / "tmp")) {
      if (liftcore::util::is_mount_point(entry.path() / "volume")) {
        run_tool(std::string(liftcore::build_config::HDIUTIL), {"detach", "-force", (entry.path() / "volume").string()});
        return false;
      }
    }
    return true;
  };

  const auto interrupted = le::extract_legacy_with(zip.string(), apps.string(), {}, false,
                                                   while_attached([](const fs::path&) -> liftcore::Status {
                                                     liftcore::cancel::request();
                                                     return liftcore::fail(liftcore::cancel::cancelled());
                                                   }),
                                                   digests_of(zip));
  liftcore::cancel::reset();
  EXPECT_TRUE(nothing_mounted());
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error().text(), liftcore::cancel::cancelled().text());
  EXPECT_TRUE(temp_is_empty());

  const fs::path err = base_ / "stderr";
  const std::optional<int> ended = banklift_test::run_in_child([&] {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) return 125;
    return liftcore::abnormal_end::run_guarded("ERROR: ", 2, [&] {
      (void)le::extract_legacy_with(zip.string(), apps.string(), {}, false,
                                    while_attached([](const fs::path& temp) -> liftcore::Status {
                                      (void)::open((temp / "volume").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                                      liftcore::abnormal_end::end_run("libx cannot be loaded");
                                    }),
                                    digests_of(zip));
      return 3;
    });
  });
  EXPECT_TRUE(nothing_mounted());
  ASSERT_TRUE(ended && WIFEXITED(*ended));
  EXPECT_EQ(WEXITSTATUS(*ended), 2);
  EXPECT_EQ(read_file(err), "ERROR: libx cannot be loaded\n");
  EXPECT_TRUE(temp_is_empty());

#if !defined(__SANITIZE_ADDRESS__)
  // Memory runs out while attached, and stays short for the end's steps.
  const std::optional<int> starved = banklift_test::run_in_child([&] {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) return 125;
    return liftcore::abnormal_end::run_guarded("ERROR: ", 2, [&] {
      (void)le::extract_legacy_with(zip.string(), apps.string(), {}, false,
                                    while_attached([](const fs::path&) -> liftcore::Status {
                                      banklift_test::keep_memory_short();
                                      // Registered last, so its step runs first.
                                      const liftcore::abnormal_end::Cleanup still_short(
                                          [](std::string_view) { banklift_test::keep_memory_short(); });
                                      volatile std::size_t impossible = std::size_t{1} << 62;
                                      (void)::operator new(impossible);
                                      std::abort();
                                    }),
                                    digests_of(zip));
      return 3;
    });
  });
  EXPECT_TRUE(nothing_mounted());
  ASSERT_TRUE(starved && WIFEXITED(*starved));
  EXPECT_EQ(WEXITSTATUS(*starved), 2);
  EXPECT_EQ(read_file(err), "ERROR: " + std::string(liftcore::abnormal_end::OUT_OF_MEMORY) + "\n");
  EXPECT_TRUE(temp_is_empty());
#endif
}

TEST(LegacyExtractPieces, ToolsZipEntriesAndPaths) {
  // A failing tool is named with its trimmed complaint, else its output.
  auto failed = le::run_tool({"/bin/sh", "-c", "echo '  bad thing  ' >&2; exit 3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "sh: bad thing");
  auto quiet = le::run_tool({"/bin/sh", "-c", "echo ' out '; exit 1"});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().text(), "sh: out");
  auto fine = le::run_tool({"/bin/sh", "-c", "printf ' kept \\n'"});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, " kept \n");
  auto missing = le::run_tool({"/nonexistent/tool"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), liftcore::error::Kind::Io);

  // A ZIP without the editor image, and a file that is not a ZIP.
  TempDir dir;
  write_file(dir / "root/VOCALOID5_Update_5.3.1_Mac/Other.dmg", "x");
  const fs::path zip = dir / "u.zip";
  must_run("bsdtar", {"--format", "zip", "-cf", zip.string(), "-C", (dir / "root").string(), "VOCALOID5_Update_5.3.1_Mac"});
  auto none = le::extract_editor_image_with(zip, dir / "out.dmg", *liftcore::util::digest(zip));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Expected exactly one editor DMG");
  write_file(dir / "not.zip", "plain text");
  auto not_zip = le::extract_editor_image_with(dir / "not.zip", dir / "out.dmg", *liftcore::util::digest(dir / "not.zip"));
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_EQ(not_zip.error().kind(), liftcore::error::Kind::Zip);
  EXPECT_FALSE(fs::exists(dir / "out.dmg"));
  // The editor image among more entries than the ZIP reader takes (4,096):
  // 4,097 entries, refused by the count the end record gives, and 65,535,
  // which the record writes as 0xFFFF, a count that cannot be trusted, so
  // the entries are counted as they are read.
  for (const int notes : {4096, 65'534}) {
    SCOPED_TRACE(notes);
    write_file(dir / "many.json",
               nlohmann::json{{"entries", {{{"name", "VOCALOID5_Update_5.3.1_Mac/note"}, {"repeat", notes}, {"text", ""}},
                                           {{"name", std::string(le::EDITOR_IMAGE_ENTRY)}, {"text", "image"}}}}}
                   .dump());
    must_run(BANKLIFT_PYTHON, {std::string(BANKLIFT_FIXTURE_DIR) + "/updater_fixtures.py", "zip",
                               (dir / "many.json").string(), (dir / "many.zip").string()});
    auto many =
        le::extract_editor_image_with(dir / "many.zip", dir / "out.dmg", *liftcore::util::digest(dir / "many.zip"));
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().kind(), liftcore::error::Kind::Zip);
    EXPECT_EQ(many.error().text(), "The updater ZIP holds more than 4096 entries");
    EXPECT_FALSE(fs::exists(dir / "out.dmg"));
  }

  // The ZIP of the programs is judged by the built-in digest, which no
  // generated file has: refused before anything is written.
  write_file(dir / "root" / le::EDITOR_IMAGE_ENTRY, "image bytes");
  const fs::path updater = dir / "updater.zip";
  must_run("bsdtar", {"--format", "zip", "-cf", updater.string(), "-C", (dir / "root").string(),
                      std::string(le::EDITOR_IMAGE_ENTRY)});
  ASSERT_TRUE(le::extract_editor_image_with(updater, dir / "own.dmg", *liftcore::util::digest(updater)));
  EXPECT_EQ(read_file(dir / "own.dmg"), "image bytes");
  for (const fs::path& out : {dir / "built-in.dmg", dir / "official.dmg"}) {
    auto built_in = out == dir / "built-in.dmg"
                        ? le::extract_editor_image(updater, out)
                        : le::extract_editor_image_with(updater, out, le::official_digests().zip_sha256);
    ASSERT_FALSE(built_in.has_value());
    EXPECT_EQ(built_in.error().text(), "ZIP checksum mismatch: use the supported official 5.3.1 Mac updater");
    EXPECT_FALSE(fs::exists(out));
  }

  // An image of several copy blocks comes out whole; the same entry stored
  // with one byte changed, which only its checksum tells, is an input-output
  // failure.
  std::string image;
  for (int i = 0; image.size() < 300'000; ++i) image += std::to_string(i) + ",";
  write_file(dir / "large" / le::EDITOR_IMAGE_ENTRY, image);
  const fs::path stored = dir / "stored.zip";
  must_run("bsdtar", {"--format", "zip", "--options", "zip:compression=store", "-cf", stored.string(), "-C",
                      (dir / "large").string(), std::string(le::EDITOR_IMAGE_ENTRY)});
  ASSERT_TRUE(le::extract_editor_image_with(stored, dir / "large.dmg", *liftcore::util::digest(stored)));
  EXPECT_TRUE(read_file(dir / "large.dmg") == image);
  std::string damaged = read_file(stored);
  const std::size_t at = damaged.find(image.substr(image.size() - 1000, 64));
  ASSERT_NE(at, std::string::npos);
  damaged[at] = static_cast<char>(damaged[at] ^ 0x55);
  write_file(dir / "damaged.zip", damaged);
  auto broken = le::extract_editor_image_with(dir / "damaged.zip", dir / "damaged.dmg",
                                              *liftcore::util::digest(dir / "damaged.zip"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), liftcore::error::Kind::Io) << broken.error().text();

  // An editor image that expands beyond what the ZIP's size allows (an
  // image is compressed already): 2 GiB of zeros in a 2 MB ZIP, refused by
  // the size it declares before it is written, as a write past a file-size
  // limit fails.
  write_file(dir / "bomb.json",
             nlohmann::json{{"entries", {{{"name", std::string(le::EDITOR_IMAGE_ENTRY)},
                                          {"expand", {{"zeros", std::uint64_t{2} << 30}}}}}}}
                 .dump());
  must_run(BANKLIFT_PYTHON, {std::string(BANKLIFT_FIXTURE_DIR) + "/updater_fixtures.py", "zip",
                             (dir / "bomb.json").string(), (dir / "bomb.zip").string()});
  const std::uint64_t before = banklift_test::bytes_written();
  auto bomb = le::extract_editor_image_with(dir / "bomb.zip", dir / "bomb.dmg", *liftcore::util::digest(dir / "bomb.zip"));
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().kind(), liftcore::error::Kind::Io);
  EXPECT_EQ(bomb.error().text(), liftcore::Error::io(EFBIG).text());
  EXPECT_LT(banklift_test::bytes_written() - before, std::uint64_t{1} << 20);

  const char* home = ::getenv("HOME");
  const std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("HOME", "/Users/u", 1);
  EXPECT_EQ(le::date_helper_path().value(), fs::path("/Users/u/Library/Application Support/Banklift/date2id"));
  if (saved) ::setenv("HOME", saved->c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
