#include "desktop/liftdesk/batch_folders.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace liftdesk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MANIFEST_NAME = "manifest.json";
constexpr std::string_view FOLDER_PREFIX = "batch-";

fs::path folder_of(std::string_view manifest) { return fs::path(manifest).lexically_normal().parent_path(); }

}  // namespace

BatchFolders::Use::Use(Use&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), folder_(std::move(other.folder_)) {}

BatchFolders::Use::~Use() {
  if (owner_ != nullptr) owner_->release(folder_);
}

void BatchFolders::record(std::string_view manifest, const fs::path& cache_root) {
  const fs::path path = fs::path(manifest).lexically_normal();
  const fs::path folder = path.parent_path();
  if (path.filename() != MANIFEST_NAME || !folder.filename().string().starts_with(FOLDER_PREFIX) ||
      folder.parent_path() != cache_root.lexically_normal()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.folder == folder; });
  if (!known) entries_.push_back(Entry{folder, 0});
}

BatchFolders::Use BatchFolders::use(std::string_view manifest) {
  const fs::path folder = folder_of(manifest);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.folder == folder) {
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
    if (entry.folder == folder && entry.users > 0) {
      --entry.users;
      return;
    }
  }
}

void BatchFolders::remove_unused() {
  std::vector<fs::path> unused;
  {
    // Taken out of the record first: a Use asked for meanwhile finds nothing
    // to hold rather than a folder that is going away.
    std::lock_guard<std::mutex> lock(mutex_);
    auto kept = std::stable_partition(entries_.begin(), entries_.end(), [](const Entry& e) { return e.users > 0; });
    for (auto it = kept; it != entries_.end(); ++it) unused.push_back(std::move(it->folder));
    entries_.erase(kept, entries_.end());
  }
  std::vector<fs::path> left;
  for (const fs::path& folder : unused) {
    // remove_all removes a link itself, never what it points to.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) continue;
    std::error_code probe;
    if (fs::symlink_status(folder, probe).type() != fs::file_type::not_found) left.push_back(folder);
  }
  if (left.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (fs::path& folder : left) entries_.push_back(Entry{std::move(folder), 0});
}

std::vector<fs::path> BatchFolders::recorded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<fs::path> folders;
  for (const Entry& entry : entries_) folders.push_back(entry.folder);
  return folders;
}

}  // namespace liftdesk
