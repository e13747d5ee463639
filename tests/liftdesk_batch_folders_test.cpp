// The record of this process's batch folders: what it accepts as one of its
// own, what an install keeps, and what a removal leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "liftcore/base/owned_folder.hpp"
#include "desktop/liftdesk/batch_folders.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

namespace fs = std::filesystem;
using banklift_test::TempDir;
using banklift_test::write_file;

class Folders : public ::testing::Test {
 protected:
  // A batch folder as the core leaves it, held: staged banks and the
  // manifest. Gives the manifest's path.
  std::string batch() {
    auto made = liftcore::owned_folder::OwnedFolder::create(root_, "batch-");
    EXPECT_TRUE(made.has_value());
    const fs::path folder = made->path();
    write_file(folder / "BDEN8AP2FLTKTDBA" / "v.ddb", "voice");
    write_file(folder / "manifest.json", "{}");
    held_.push_back(std::make_shared<liftcore::owned_folder::OwnedFolder>(std::move(*made)));
    return (folder / "manifest.json").string();
  }
  static fs::path folder(const std::string& manifest) { return fs::path(manifest).parent_path(); }
  TempDir dir_;
  fs::path root_ = [this] {
    fs::create_directories(dir_ / "Library" / "Caches" / "Banklift");
    return dir_ / "Library" / "Caches" / "Banklift";
  }();
  std::vector<std::shared_ptr<liftcore::owned_folder::OwnedFolder>> held_;
  BatchFolders folders_;
};

TEST_F(Folders, RecordsTheFoldersThatChecksHoldAndFindsThemByTheirManifest) {
  const std::string first = batch();
  const std::string second = batch();
  folders_.record(held_[0]);
  folders_.record(held_[1]);
  folders_.record(nullptr);
  folders_.record(std::make_shared<liftcore::owned_folder::OwnedFolder>());
  EXPECT_EQ(folders_.recorded(), (std::vector<fs::path>{folder(first), folder(second)}));

  const fs::path spelled = folder(first) / "x" / ".." / "manifest.json";
  EXPECT_TRUE(folders_.use(spelled.string()).holds());
  EXPECT_FALSE(folders_.use((folder(first) / "BDEN8AP2FLTKTDBA" / "manifest.json").string()).holds());
  EXPECT_FALSE(folders_.use("manifest.json").holds());
  EXPECT_FALSE(folders_.use("").holds());
}

TEST_F(Folders, RemovesUnusedRecordedFoldersOnlyAndKeepsWhatAnInstallUses) {
  const std::string first = batch();
  const std::string second = batch();
  const std::string third = batch();
  // Another copy of the program's folder: held there, not recorded here.
  const std::string other = batch();
  for (std::size_t i = 0; i < 3; ++i) folders_.record(held_[i]);
  const auto other_copy = std::move(held_[3]);
  held_.resize(3);

  {
    const BatchFolders::Use preparing = folders_.use(first);
    BatchFolders::Use installing = folders_.use_for_operation("install", {second, "/helper/date2id"});
    const BatchFolders::Use moved = std::move(installing);
    EXPECT_TRUE(preparing.holds());
    EXPECT_TRUE(moved.holds());
    EXPECT_FALSE(installing.holds());  // NOLINT(bugprone-use-after-move): a moved-from Use holds nothing
    EXPECT_FALSE(folders_.use_for_operation("uninstall", {third}).holds());
    EXPECT_FALSE(folders_.use_for_operation("install", {}).holds());
    EXPECT_FALSE(folders_.use(other).holds());

    held_.clear();  // the record alone keeps them now
    folders_.remove_unused();
    EXPECT_TRUE(fs::exists(folder(first) / "BDEN8AP2FLTKTDBA" / "v.ddb"));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_FALSE(fs::exists(folder(third)));
    EXPECT_EQ(folders_.recorded(), (std::vector<fs::path>{folder(first), folder(second)}));
  }
  // Both uses ended: the next removal takes the rest, proofs included.
  folders_.remove_unused();
  EXPECT_FALSE(fs::exists(folder(first)));
  EXPECT_FALSE(fs::exists(folder(second)));
  EXPECT_TRUE(folders_.recorded().empty());
  EXPECT_TRUE(fs::exists(other));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"." + folder(other).filename().string() + ".lock",
                                            folder(other).filename().string()}));
  // A removed folder is no longer recorded: a later use holds nothing.
  EXPECT_FALSE(folders_.use(first).holds());
}

TEST_F(Folders, AFolderReplacedByALinkLosesTheLinkNotItsTarget) {
  const std::string manifest = batch();
  folders_.record(held_.front());
  held_.clear();
  fs::remove_all(folder(manifest));
  write_file(dir_ / "elsewhere" / "keep.txt", "not ours");
  fs::create_directory_symlink(dir_ / "elsewhere", folder(manifest));
  folders_.remove_unused();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder(manifest))));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(folders_.recorded().empty());
}

}  // namespace
}  // namespace liftdesk
