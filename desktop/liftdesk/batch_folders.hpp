// The batch folders that this process's checks made. Every successful batch
// check leaves a new "batch-" folder in the user's cache folder holding a
// copy of each accepted bank (hundreds of megabytes for one bank), and the
// page only ever installs from the latest one. So the earlier folders go when
// a new check starts, and the rest when the program ends, except a folder
// that an install is preparing from or running on: the privileged process
// reads the staged banks from it.
//
// Each folder comes with the core's hold on it (its proof of use), so no
// sweep of another copy of the program takes it while it is recorded here;
// what a forced end leaves, the next start's sweep removes.
//
// Threads: any thread may call any member. The record has a mutex of its own,
// held only while the record changes (never while a folder is removed or
// while another lock is taken), so it nests inside the check cache's lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/owned_folder.hpp"

namespace liftdesk {

class BatchFolders {
 public:
  BatchFolders() = default;
  BatchFolders(const BatchFolders&) = delete;
  BatchFolders& operator=(const BatchFolders&) = delete;

  // Keeps one recorded folder from removal while it lives; holds nothing when
  // the manifest's folder is not recorded.
  class Use {
   public:
    Use() = default;
    Use(Use&& other) noexcept;
    Use& operator=(Use&&) = delete;
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();
    bool holds() const { return owner_ != nullptr; }

   private:
    friend class BatchFolders;
    Use(BatchFolders* owner, std::filesystem::path folder) : owner_(owner), folder_(std::move(folder)) {}
    BatchFolders* owner_ = nullptr;
    std::filesystem::path folder_;
  };

  // Records the batch folder of a report (none when the batch kept none).
  void record(std::shared_ptr<liftcore::owned_folder::OwnedFolder> folder);

  // The folder of `manifest` (the path the page sends back from the batch
  // report) stays while the returned Use lives.
  Use use(std::string_view manifest);
  // The same for a privileged operation: "install" runs on the folder of its
  // first argument, the manifest; other operations use no batch folder.
  Use use_for_operation(std::string_view operation, const std::vector<std::string>& arguments);

  // Removes every recorded folder that no Use holds. A folder that cannot be
  // removed whole keeps its proof for the next sweep of the cache folder.
  void remove_unused();

  // The recorded folders, in the order they were recorded.
  std::vector<std::filesystem::path> recorded() const;

 private:
  struct Entry {
    std::shared_ptr<liftcore::owned_folder::OwnedFolder> folder;
    int users = 0;
  };
  void release(const std::filesystem::path& folder);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace liftdesk
