// The record of this process's batch folders: what it accepts as one of its
// own, what an install keeps, and what a removal leaves alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/liftdesk/batch_folders.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

namespace fs = std::filesystem;
using banklift_test::TempDir;
using banklift_test::write_file;

class Folders : public ::testing::Test {
 protected:
  // A batch folder as the core leaves it: staged banks and the manifest.
  std::string batch(const std::string& name) {
    write_file(root_ / name / "BDEN8AP2FLTKTDBA" / "v.ddb", "voice");
    write_file(root_ / name / "manifest.json", "{}");
    return (root_ / name / "manifest.json").string();
  }
  TempDir dir_;
  fs::path root_ = dir_ / "Library" / "Caches" / "Banklift";
  BatchFolders folders_;
};

TEST_F(Folders, RecordsOnlyTheManifestFolderOfABatchInTheCacheFolder) {
  const std::string kept = batch("batch-Ab12Cd");
  struct Case {
    std::string manifest;
    bool recorded;
  };
  const Case cases[] = {
      {kept, true},
      {kept, true},  // once only
      {(root_ / "batch-Ab12Cd" / "x" / ".." / "manifest.json").string(), true},
      {(root_ / "batch-Ab12Cd" / "install-plan.json").string(), false},
      {(root_ / "reuse-Ab12Cd" / "manifest.json").string(), false},
      {(root_ / "batch-Ab12Cd" / "BDEN8AP2FLTKTDBA" / "manifest.json").string(), false},
      {(dir_ / "batch-Ab12Cd" / "manifest.json").string(), false},
      {(root_ / ".." / "Banklift" / "batch-Ef34Gh" / "manifest.json").string(), true},
      {"manifest.json", false},
      {"", false},
  };
  for (const Case& c : cases) folders_.record(c.manifest, root_);
  EXPECT_EQ(folders_.recorded(), (std::vector<fs::path>{root_ / "batch-Ab12Cd", root_ / "batch-Ef34Gh"}));
}

TEST_F(Folders, RemovesUnusedRecordedFoldersOnlyAndKeepsWhatAnInstallUses) {
  const std::string first = batch("batch-first1");
  const std::string second = batch("batch-secnd2");
  const std::string third = batch("batch-third3");
  // Another copy of the program's folder: same kind of name, not recorded.
  batch("batch-other4");
  for (const auto& manifest : {first, second, third}) folders_.record(manifest, root_);

  {
    const BatchFolders::Use preparing = folders_.use(first);
    BatchFolders::Use installing = folders_.use_for_operation("install", {second, "/helper/date2id"});
    const BatchFolders::Use moved = std::move(installing);
    EXPECT_TRUE(preparing.holds());
    EXPECT_TRUE(moved.holds());
    EXPECT_FALSE(installing.holds());  // NOLINT(bugprone-use-after-move): a moved-from Use holds nothing
    EXPECT_FALSE(folders_.use_for_operation("uninstall", {third}).holds());
    EXPECT_FALSE(folders_.use_for_operation("install", {}).holds());
    EXPECT_FALSE(folders_.use((root_ / "batch-other4" / "manifest.json").string()).holds());

    folders_.remove_unused();
    EXPECT_TRUE(fs::exists(root_ / "batch-first1" / "BDEN8AP2FLTKTDBA" / "v.ddb"));
    EXPECT_TRUE(fs::exists(root_ / "batch-secnd2" / "manifest.json"));
    EXPECT_FALSE(fs::exists(root_ / "batch-third3"));
    EXPECT_EQ(folders_.recorded(), (std::vector<fs::path>{root_ / "batch-first1", root_ / "batch-secnd2"}));
  }
  // Both uses ended: the next removal takes the rest.
  folders_.remove_unused();
  EXPECT_FALSE(fs::exists(root_ / "batch-first1"));
  EXPECT_FALSE(fs::exists(root_ / "batch-secnd2"));
  EXPECT_TRUE(folders_.recorded().empty());
  EXPECT_TRUE(fs::exists(root_ / "batch-other4" / "manifest.json"));
  // A removed folder is no longer recorded: a later use holds nothing.
  EXPECT_FALSE(folders_.use(first).holds());
}

TEST_F(Folders, AFolderReplacedByALinkLosesTheLinkNotItsTarget) {
  const std::string manifest = batch("batch-linked");
  folders_.record(manifest, root_);
  fs::remove_all(root_ / "batch-linked");
  write_file(dir_ / "elsewhere" / "keep.txt", "not ours");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "batch-linked");
  folders_.remove_unused();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "batch-linked")));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(folders_.recorded().empty());
}

}  // namespace
}  // namespace liftdesk
