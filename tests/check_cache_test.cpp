// The check cache with the real package check on generated installers:
// reuse, staleness of the installer and of the cached folder, failures,
// close; and its snapshot and tree copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "liftcore/base/exec.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/media/check_cache.hpp"
#include "liftcore/media/package_check.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = liftcore::check_cache;
namespace pc = liftcore::package_check;
using banklift_test::make_media;
using banklift_test::TempDir;
using nlohmann::json;

json installer(const std::string& id, const std::string& name) {
  json groups = json::array();
  groups.push_back({{"name", "Licence"}, {"files", json::array({{{"path", "License.txt"}, {"text", "licence"}}})}});
  groups.push_back({{"name", "Script"},
                    {"files", json::array({{{"path", "setup.inx"},
                                            {"inx", {{"banks", json::array({{{"id", id}, {"name", name}}})}}}}})}});
  groups.push_back({{"name", "Voice"},
                    {"files", json::array({{{"path", name + "\\v.ddb"}, {"random", 5000}},
                                           {{"path", name + "\\v.ddi"}, {"random", 300}},
                                           {{"path", name + "\\v.vvd"}, {"vvd", {{"id", id}, {"name", name}}}}})}});
  return {{"kind", "installer"}, {"cabinets", {{"groups", groups}}}};
}

std::vector<fs::path> reuse_folders(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("reuse-")) found.push_back(entry.path());
  }
  return found;
}

class CheckCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
    make_media(installer("BDEN8AP2FLTKTDBA", "Sweet_Ann"), source);
  }

  cc::Checker checker() {
    return [this](std::string_view path, const fs::path& stage, const pc::Progress& progress) {
      ++checks;
      return pc::check_package_with(path, progress, logs.path(), stage, liftcore::exec::SYSTEM, std::nullopt);
    };
  }
  liftcore::Result<cc::CachedCheck> inspect() { return cache.inspect(source.string(), root.path(), checker(), {}); }

  TempDir media, root, logs;
  fs::path source = media / "installer";
  cc::CheckCache cache;
  int checks = 0;
};

TEST_F(CheckCacheTest, SecondInspectReusesUntilInstallerOrFolderChanges) {
  auto first = inspect();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_FALSE(first->reused);
  EXPECT_TRUE(fs::exists(first->folder / "BDEN8AP2FLTKTDBA" / "v.ddb"));
  auto second = inspect();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->folder, first->folder);
  EXPECT_EQ(second->report.to_value(), first->report.to_value());
  EXPECT_EQ(checks, 1);

  // Touching a file of the installer folder: a new check in a new folder.
  const fs::path header = source / "data1.hdr";
  fs::last_write_time(header, fs::last_write_time(header) + std::chrono::seconds(5));
  auto third = inspect();
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_FALSE(third->reused);
  EXPECT_NE(third->folder, first->folder);
  EXPECT_FALSE(fs::exists(first->folder));
  EXPECT_EQ(checks, 2);

  // Editing or deleting a file of the cached folder: a new check too.
  banklift_test::write_file(third->folder / "BDEN8AP2FLTKTDBA" / "v.ddi", "changed");
  auto fourth = inspect();
  ASSERT_TRUE(fourth.has_value());
  EXPECT_FALSE(fourth->reused);
  fs::remove(fourth->folder / "BDEN8AP2FLTKTDBA" / "v.ddb");
  auto fifth = inspect();
  ASSERT_TRUE(fifth.has_value());
  EXPECT_FALSE(fifth->reused);
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(reuse_folders(root.path()).size(), 1u);

  cache.close();
  EXPECT_TRUE(reuse_folders(root.path()).empty());
  EXPECT_EQ(cache.size(), 0u);
  auto after_close = inspect();
  ASSERT_TRUE(after_close.has_value());
  EXPECT_FALSE(after_close->reused);
}

TEST_F(CheckCacheTest, FailedOrDisturbedCheckLeavesNoEntry) {
  ASSERT_TRUE(inspect().has_value());
  fs::last_write_time(source / "data1.hdr", fs::last_write_time(source / "data1.hdr") + std::chrono::seconds(5));
  // The stale entry goes before the re-check runs, so a failing re-check leaves nothing.
  auto failed = cache.inspect(source.string(), root.path(),
                              [](std::string_view, const fs::path&, const pc::Progress&)
                                  -> liftcore::Result<pc::PackageReport> { return liftcore::fail_message("no"); },
                              {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(reuse_folders(root.path()).empty());

  auto inner = checker();
  auto disturbed = cache.inspect(
      source.string(), root.path(),
      [&](std::string_view path, const fs::path& stage, const pc::Progress& progress) {
        auto report = inner(path, stage, progress);
        banklift_test::write_file(source / "extra.txt", "added during the check");
        return report;
      },
      {});
  ASSERT_FALSE(disturbed.has_value());
  EXPECT_EQ(disturbed.error().text(), "Installer changed during inspection; select it again");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(reuse_folders(root.path()).empty());
}

TEST_F(CheckCacheTest, LinkInsideInstallerIsRefused) {
  fs::create_symlink("data1.hdr", source / "link.hdr");
  auto result = inspect();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Unsupported cache filesystem object");
  EXPECT_EQ(checks, 0);
}

TEST(SnapshotTest, RecordsRootThenSortedEntries) {
  TempDir dir;
  banklift_test::write_file(dir / "b/x", "1");
  banklift_test::write_file(dir / "a", "22");
  auto snap = cc::snapshot(dir.path());
  ASSERT_TRUE(snap.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *snap) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "b", "b/x"}));
  EXPECT_EQ((*snap)[1].size, 2u);
  EXPECT_TRUE(S_ISDIR((*snap)[0].mode));

  auto file = cc::snapshot(dir / "a");
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->size(), 1u);
  EXPECT_EQ(file->front().name, "");
  EXPECT_FALSE(cc::snapshot(dir / "missing").has_value());
}

TEST(CopyTreeTest, CopiesNestedFoldersAndRefusesLinksAndSpecialFiles) {
  TempDir dir;
  banklift_test::write_file(dir / "src/top.bin", std::string(100000, 'x'));
  banklift_test::write_file(dir / "src/sub/deep/inner.txt", "inner");
  fs::permissions(dir / "src/top.bin", fs::perms(0640));
  ASSERT_TRUE(cc::copy_tree(dir / "src", dir / "out/nested").has_value());
  EXPECT_EQ(banklift_test::read_file(dir / "out/nested/top.bin"), std::string(100000, 'x'));
  EXPECT_EQ(banklift_test::read_file(dir / "out/nested/sub/deep/inner.txt"), "inner");
  EXPECT_EQ(fs::status(dir / "out/nested/top.bin").permissions(), fs::perms(0640));

  // A payload copy replaces an existing destination.
  banklift_test::write_file(dir / "other", "short");
  ASSERT_TRUE(cc::copy_payload(dir / "other", dir / "out/nested/top.bin").has_value());
  EXPECT_EQ(banklift_test::read_file(dir / "out/nested/top.bin"), "short");
  // A link at the destination is replaced, never written through.
  banklift_test::write_file(dir / "outside", "keep");
  fs::create_symlink(dir / "outside", dir / "out/nested/linked.bin");
  ASSERT_TRUE(cc::copy_payload(dir / "other", dir / "out/nested/linked.bin").has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "out/nested/linked.bin"));
  EXPECT_EQ(banklift_test::read_file(dir / "out/nested/linked.bin"), "short");
  EXPECT_EQ(banklift_test::read_file(dir / "outside"), "keep");

  // Batch folders are read by the privileged install: no link is carried over,
  // not even a dangling one, and a FIFO is refused without blocking.
  fs::create_directories(dir / "linked");
  fs::create_symlink("missing", dir / "linked/dangling");
  auto linked = cc::copy_tree(dir / "linked", dir / "out2");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(), "Unsupported cache filesystem object");
  EXPECT_FALSE(fs::is_symlink(dir / "out2/dangling"));
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), 0);
  auto fifo = cc::copy_tree(dir / "fifo", dir / "out3");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().text(), "Unsupported cache filesystem object");

  EXPECT_FALSE(cc::copy_tree(dir / "absent", dir / "out4").has_value());
}

}  // namespace
