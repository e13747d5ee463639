/*
 * Hands out an earlier check of an installer again while file metadata shows no change, and copies
 * staged files into other folders. An entry holds two snapshots, one of the installer and one of
 * the staged folder, and inspect needs both to match before it reuses the report. On a miss it
 * takes a snapshot of the installer before and after the checker runs, and stores the result only
 * if the two agree. The copy functions share no state with the cache; copy_tree walks the folders
 * and leaves the files to copy_payload.
 */
#include "liftcore/media/check_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "liftcore/base/host_os.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/media/entry.hpp"

namespace liftcore::check_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view UNSUPPORTED = "Unsupported cache filesystem object";

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

// A missing root counts as no folder and then fails at lstat. Since lstat does not follow links, a
// root that is itself a link is refused, even though the walk goes through it.
Result<Snapshot> snapshot(const fs::path& root) {
  std::vector<fs::path> objects{root};
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    auto below = util::walk_sorted(root);
    if (!below) return fail(below.error());
    objects.insert(objects.end(), below->begin(), below->end());
  }
  Snapshot result;
  result.reserve(objects.size());
  for (const fs::path& object : objects) {
    struct stat info {};
    if (util::has_nul(object)) return fail(Error::io(EINVAL));
    if (::lstat(object.c_str(), &info) != 0) return fail(Error::last_io());
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return fail_message(std::string(UNSUPPORTED));
    // The change time also moves when a file is rewritten and its modification time set back, so
    // such an edit still shows.
    result.push_back(SnapshotEntry{
        .name = object == root ? std::string() : util::relative_string(object, root),
        .device = static_cast<std::uint64_t>(info.st_dev),
        .inode = static_cast<std::uint64_t>(info.st_ino),
        .size = static_cast<std::uint64_t>(info.st_size),
        .modified = nanoseconds(host_os::modified_time(info)),
        .mode = static_cast<std::uint32_t>(info.st_mode & 0xFFFF),
        .changed = nanoseconds(host_os::changed_time(info)),
    });
  }
  return result;
}

// ---- The cache -------------------------------------------------------------------

CheckCache::CheckCache() : entries_(0, KeyHash{std::random_device{}()}) {}

std::size_t CheckCache::KeyHash::operator()(const std::string& key) const {
  // FNV-1a over the bytes, started from the process's seed.
  std::uint64_t hash = 14695981039346656037ull ^ seed;
  for (const unsigned char byte : key) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  // Multiplication carries differences only towards the higher bits; the shift folds those back
  // into the low ones.
  return static_cast<std::size_t>(hash ^ (hash >> 29));
}

Result<CachedCheck> CheckCache::inspect(std::string_view installer, const fs::path& root, const Checker& checker,
                                        const package_check::Progress& progress) {
  // Paths that differ only in invalid bytes can share a key. An entry found this way is still
  // reused only if its source snapshot, device and inode included, matches.
  const std::string key = util::lossy_utf8(installer);
  auto resolved = entry::resolve_entry(installer);
  if (!resolved) return fail(resolved.error());
  auto source = snapshot(*resolved);
  if (!source) return fail(source.error());

  if (auto found = entries_.find(key); found != entries_.end()) {
    const CacheEntry& cached = found->second;
    if (cached.source == *source) {
      // A snapshot that fails, for example because the folder is gone, counts as a change and
      // leads to a new check, not to an error.
      auto copy = snapshot(cached.folder.path());
      if (copy && *copy == cached.copy) return CachedCheck{cached.report, cached.folder.path(), true};
    }
    // Removed before the new check, so a failing re-check leaves no entry.
    entries_.erase(found);
  }

  auto made = owned_folder::OwnedFolder::create(root, REUSE_PREFIX);
  if (!made) return fail(made.error());
  // Owns the new folder until the entry takes it over.
  CacheEntry fresh{{}, {}, {}, std::move(*made)};

  auto report = checker(installer, fresh.folder.path(), progress);
  if (!report) return fail(report.error());
  // Resolved anew, because the path may by now lead elsewhere. A return before the entry is stored
  // destroys fresh and the new folder with it.
  auto again = entry::resolve_entry(installer);
  if (!again) return fail(again.error());
  auto after = snapshot(*again);
  if (!after) return fail(after.error());
  if (*after != *source) return fail_message("Installer changed during inspection; select it again");
  auto copy = snapshot(fresh.folder.path());
  if (!copy) return fail(copy.error());

  fresh.source = std::move(*source);
  fresh.copy = std::move(*copy);
  fresh.report = std::move(*report);
  // Built before the move below empties fresh. It carries only the folder's path; the folder
  // itself lasts as long as the entry.
  CachedCheck answer{fresh.report, fresh.folder.path(), false};
  entries_.erase(key);
  entries_.emplace(key, std::move(fresh));
  return answer;
}

void CheckCache::close() { entries_.clear(); }

// ---- Copies ------------------------------------------------------------------------

Status copy_payload(const fs::path& source, const fs::path& destination) {
  if (util::has_nul(source) || util::has_nul(destination)) return fail(Error::io(EINVAL));
  // Non-blocking and without following links, so a FIFO or a link planted
  // in a staging folder is refused rather than opened.
  util::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.valid()) {
    if (errno == ELOOP) return fail_message(std::string(UNSUPPORTED));
    return fail(Error::last_io());
  }
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return fail(Error::last_io());
  if (!S_ISREG(info.st_mode)) return fail_message(std::string(UNSUPPORTED));

  // A destination already there is replaced by a new file rather than
  // truncated: ext4 flushes a file rewritten after truncation when it is
  // closed, which would make every copy wait for the disk.
  bool cloned = false;
  util::UniqueFd out(host_os::create_clone(in.get(), destination.c_str(), 0600, cloned));
  if (!out.valid() && errno == EEXIST) {
    if (::unlink(destination.c_str()) != 0) return fail(Error::last_io());
    out.reset(host_os::create_clone(in.get(), destination.c_str(), 0600, cloned));
  }
  if (!out.valid()) return fail(Error::last_io());
  if (!cloned) {
    if (auto copied = util::copy_bytes(in.get(), out.get()); !copied) return copied;
  }
  // The file is created for its owner alone and gets the source's permissions once its contents
  // are in place. The mask drops the file type: 0100755 becomes 0755.
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) return fail(Error::last_io());
  // Closed by hand because some file systems report a failed write only here; release keeps the
  // destructor from closing it again.
  if (::close(out.release()) != 0) return fail(Error::last_io());
  return {};
}

// An existing destination is merged into: files of the same name are replaced, others stay. File
// permissions are carried over, folder permissions are not.
Status copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(Error::io(ec.value()));
  fs::directory_iterator listing(source, ec);
  if (ec) return fail(Error::io(ec.value()));
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    const fs::directory_entry& item = *listing;
    const fs::path target = destination / item.path().filename();
    const fs::file_status status = item.symlink_status(ec);
    if (ec) return fail(Error::io(ec.value()));
    if (fs::is_symlink(status)) return fail_message(std::string(UNSUPPORTED));
    // Special files take the other branch, where copy_payload refuses them.
    if (fs::is_directory(status)) {
      if (auto copied = copy_tree(item.path(), target); !copied) return copied;
    } else if (auto copied = copy_payload(item.path(), target); !copied) {
      return copied;
    }
  }
  // A failed increment turns the iterator into the end, so only ec tells a broken walk from a
  // complete one.
  if (ec) return fail(Error::io(ec.value()));
  return {};
}

}  // namespace liftcore::check_cache
