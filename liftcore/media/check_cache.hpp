// The check cache: for each installer path, the report of its last check and
// the staging folder that check produced, handed out again while neither the
// installer nor that folder has changed. Change is judged by comparing
// snapshots of file-system metadata (device, inode, size, times, mode),
// never by reading contents, so reuse costs two metadata walks.
//
// A `CheckCache` takes no lock; its owner serialises access (the desktop
// program holds it behind a mutex for a whole batch). Staging folders belong
// to the cache: callers read or copy them and must not change them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/media/package_check.hpp"

namespace liftcore::check_cache {

struct SnapshotEntry {
  std::string name;  // relative to the snapshot's root, "" for the root
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::uint32_t mode = 0;     // type and permission bits
  std::int64_t changed = 0;   // nanoseconds
  bool operator==(const SnapshotEntry&) const = default;
};
using Snapshot = std::vector<SnapshotEntry>;

// The root and, when it is a folder (links followed), everything below it in
// sorted-walk order. Anything but folders and regular files, links included,
// fails with "Unsupported cache filesystem object".
Result<Snapshot> snapshot(const std::filesystem::path& root);

// Checks the installer at the given path and stages its banks into the given
// new, empty folder, reporting phases to the sink.
using Checker = std::function<Result<package_check::PackageReport>(
    std::string_view installer, const std::filesystem::path& stage, const package_check::Progress& progress)>;

// The staging folders of the cache: this prefix and six letters or digits,
// each with its proof of use beside it (owned_folder).
inline constexpr std::string_view REUSE_PREFIX = "reuse-";

// One cached check. Owns its staging folder, held in use while the entry
// lives: it is deleted, with everything in it, when the entry is dropped.
struct CacheEntry {
  Snapshot source;
  Snapshot copy;
  package_check::PackageReport report;
  owned_folder::OwnedFolder folder;
};

struct CachedCheck {
  package_check::PackageReport report;
  std::filesystem::path folder;
  bool reused = false;
};

class CheckCache {
 public:
  CheckCache();
  ~CheckCache() { close(); }
  CheckCache(const CheckCache&) = delete;
  CheckCache& operator=(const CheckCache&) = delete;

  // The cached check of the installer when neither it nor the cached
  // folder changed; else a new check staged into a new "reuse-" folder in
  // `root`.
  Result<CachedCheck> inspect(std::string_view installer, const std::filesystem::path& root,
                              const Checker& checker, const package_check::Progress& progress);
  // Drops every entry, deleting every staging folder; the cache stays usable.
  void close();
  std::size_t size() const { return entries_.size(); }

 private:
  // Hashing seeded once per process, so keys from media cannot be chosen to collide.
  struct KeyHash {
    std::size_t seed;
    std::size_t operator()(const std::string& key) const;
  };
  std::unordered_map<std::string, CacheEntry, KeyHash> entries_;
};

// Copies one file: a copy-on-write clone when the file system offers one,
// else an ordinary copy that creates or replaces the destination. Only
// regular files are copied.
Status copy_payload(const std::filesystem::path& source, const std::filesystem::path& destination);
// Copies a folder tree into `destination` (created with missing parents).
// Symbolic links and special files are refused, not recreated: batch folders
// are later read by the privileged install. The first failure ends the copy.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace liftcore::check_cache
