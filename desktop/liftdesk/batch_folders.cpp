/*
 * Counts, under one mutex, how many operations use each recorded batch folder, so that removal
 * takes only those with a count of zero. A Use stands for one count: use() raises it, the
 * destructor lowers it through release(), and a move hands that duty on. Folders are matched by
 * their normalized path text. The record must outlive each Use, which keeps a bare pointer to it.
 */
#include "desktop/liftdesk/batch_folders.hpp"

#include <algorithm>
#include <utility>

namespace liftdesk {

namespace fs = std::filesystem;

namespace {

// Works on the text alone, without touching the disk: "/c/batch-1/x/../m.json" gives "/c/batch-1".
fs::path folder_of(std::string_view manifest) { return fs::path(manifest).lexically_normal().parent_path(); }

}  // namespace

// The source loses its owner, so its destructor releases nothing and the count drops only once.
BatchFolders::Use::Use(Use&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), folder_(std::move(other.folder_)) {}

BatchFolders::Use::~Use() {
  if (owner_ != nullptr) owner_->release(folder_);
}

void BatchFolders::record(std::shared_ptr<liftcore::owned_folder::OwnedFolder> folder) {
  if (!folder || !folder->holds()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(Entry{std::move(folder), 0});
}

BatchFolders::Use BatchFolders::use(std::string_view manifest) {
  const fs::path folder = folder_of(manifest);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.folder->path().lexically_normal() == folder) {
      ++entry.users;
      return Use(this, folder);
    }
  }
  return Use();
}

BatchFolders::Use BatchFolders::use_for_operation(std::string_view operation,
                                                  const std::vector<std::string>& arguments) {
  if (operation != "install" || arguments.empty()) return Use();
  return use(arguments.front());
}

void BatchFolders::release(const fs::path& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.folder->path().lexically_normal() == folder && entry.users > 0) {
      --entry.users;
      return;
    }
  }
}

void BatchFolders::remove_unused() {
  std::vector<std::shared_ptr<liftcore::owned_folder::OwnedFolder>> unused;
  {
    // Taken out of the record first: a Use asked for meanwhile finds nothing
    // to hold rather than a folder that is going away.
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries in use move to the front in their recorded order, which recorded() reports. Those
    // from kept onward have no user and give up their folder before they are erased.
    auto kept = std::stable_partition(entries_.begin(), entries_.end(), [](const Entry& e) { return e.users > 0; });
    for (auto it = kept; it != entries_.end(); ++it) unused.push_back(std::move(it->folder));
    entries_.erase(kept, entries_.end());
  }
  // A link put in a folder's place is removed, never followed.
  for (const auto& folder : unused) (void)folder->remove();
}

std::vector<fs::path> BatchFolders::recorded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<fs::path> folders;
  for (const Entry& entry : entries_) folders.push_back(entry.folder->path());
  return folders;
}

}  // namespace liftdesk
