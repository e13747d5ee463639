#include "liftcore/base/owned_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/image_listing.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_removal.hpp"

namespace liftcore::owned_folder {

namespace {

constexpr std::string_view PROOF_SUFFIX = ".lock";
constexpr int ATTEMPTS = 65536;

std::string proof_name(std::string_view folder_name) {
  return "." + std::string(folder_name) + std::string(PROOF_SUFFIX);
}

// True while the open proof is the one file linked under `name` in the
// folder: a proof taken away (by a sweep) or replaced proves nothing.
bool still_linked(int parent_fd, const std::string& name, int proof_fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(proof_fd, &held) == 0 && held.st_nlink == 1 &&
         ::fstatat(parent_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && util::same_object(held, named);
}

enum class Lock { Taken, Busy, Unsupported };

Lock take_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Lock::Busy;
    // A file system without locks (some network volumes): no run there
    // can prove anything, so no sweep takes anything there either.
    if (errno != EINTR) return Lock::Unsupported;
  }
  return Lock::Taken;
}

Error at_path(int error, const fs::path& path) {
  return Error::io_text(Error::io(error).text() + " at path " + json_util::debug_quoted(util::path_string(path)));
}

// One proof `name` in the open folder `parent_fd` (at `parent`): when it is
// this user's, unlocked and still the file under its name, its folder goes
// (mounts detached), then the proof. The lock is held throughout, so no
// other sweep works on the same folder meanwhile.
bool sweep_proof(int parent_fd, const std::string& name, std::string_view folder_name,
                 const util::DetachMount& detach) {
  util::UniqueFd proof(::openat(parent_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!proof.valid()) return false;
  struct stat st {};
  // One link: a hard link to some other file of this user proves nothing.
  if (::fstat(proof.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return false;
  }
  if (take_lock(proof.get()) != Lock::Taken || !still_linked(parent_fd, name, proof.get())) return false;

  const std::string folder(folder_name);
  struct stat found {};
  if (::fstatat(parent_fd, folder.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    // A run that died before making its folder, or whose removal ended
    // between the folder and the proof.
    if (errno != ENOENT) return false;
    return ::unlinkat(parent_fd, name.c_str(), 0) == 0;
  }
  if (!S_ISDIR(found.st_mode) || found.st_uid != ::geteuid()) return false;
  if (!util::remove_entry(parent_fd, folder, found, detach)) return false;
  (void)::unlinkat(parent_fd, name.c_str(), 0);
  return true;
}

// The device entry of the one volume of an attached image that the listing
// shows mounted at the entry `name` of the open folder seen as `folder`:
// the listed mount point's parent is that folder and its last name is
// `name`, and the mount there is the one examined, whose root was seen as
// `root`; a mount whose server is gone has no root to see, and the listed
// one must answer no look either. Nothing when no volume, or more than one,
// is found so: what cannot be told apart is not detached.
std::optional<std::string> examined_volume(const std::vector<image_listing::Image>& images, const struct stat& folder,
                                           const std::string& name, const std::optional<struct stat>& root) {
  std::optional<std::string> dev_entry;
  int found = 0;
  for (const image_listing::Image& image : images) {
    for (const image_listing::Volume& volume : image.volumes) {
      if (!volume.mount_point || volume.mount_point->filename().native() != name) continue;
      const fs::path& listed = *volume.mount_point;
      struct stat parent {};
      if (util::has_nul(listed) || ::stat(listed.parent_path().c_str(), &parent) != 0 || !util::same_object(parent, folder)) {
        continue;
      }
      struct stat seen {};
      const bool answers = ::stat(listed.c_str(), &seen) == 0;
      if (root ? !answers || !util::same_object(seen, *root) : answers) continue;
      ++found;
      dev_entry = volume.dev_entry;
    }
  }
  if (found != 1) return std::nullopt;
  return dev_entry;
}

// The folder `name` of a proof name ".<name>.lock", when it is one of `prefix`.
std::optional<std::string_view> folder_of_proof(std::string_view name, std::string_view prefix) {
  if (!name.starts_with('.') || !name.ends_with(PROOF_SUFFIX)) return std::nullopt;
  const std::string_view folder = name.substr(1, name.size() - 1 - PROOF_SUFFIX.size());
  if (!is_owned_name(folder, prefix)) return std::nullopt;
  return folder;
}

}  // namespace

bool is_owned_name(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && durable::is_random_suffix(name.substr(prefix.size()));
}

// ---- The owner ---------------------------------------------------------------------

Result<OwnedFolder> OwnedFolder::create(const fs::path& parent, std::string_view prefix) {
  auto base = util::make_absolute(parent);
  if (!base) return fail(base.error());
  const util::UniqueFd parent_fd = util::open_folder(*base, true);
  if (!parent_fd.valid()) return fail(at_path(errno, *base));
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const std::string folder = std::string(prefix) + durable::random_suffix();
    const std::string proof = proof_name(folder);
    // Both paths exist before anything is made: from the proof's making to
    // the owner's return nothing allocates, so a run that memory ends there
    // leaves nothing its clean-up cannot name.
    fs::path folder_path = *base / folder;
    fs::path proof_path = *base / proof;
    util::UniqueFd lock(
        sysio::openat(parent_fd.get(), proof.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) {
      if (errno == EEXIST) continue;
      return fail(at_path(errno, proof_path));
    }
    // Taken by a sweep before our lock: the sweep removes it; try another name.
    if (take_lock(lock.get()) == Lock::Busy || !still_linked(parent_fd.get(), proof, lock.get())) continue;
    if (sysio::mkdirat(parent_fd.get(), folder.c_str(), 0777) == 0) {
      struct stat made {};
      if (::fstatat(parent_fd.get(), folder.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) {
        return OwnedFolder(std::move(folder_path), std::move(proof_path), std::move(lock), made.st_dev, made.st_ino);
      }
      const int error = errno;
      (void)sysio::unlinkat(parent_fd.get(), folder.c_str(), AT_REMOVEDIR);
      (void)sysio::unlinkat(parent_fd.get(), proof.c_str(), 0);
      return fail(at_path(error, folder_path));
    }
    const int error = errno;
    (void)sysio::unlinkat(parent_fd.get(), proof.c_str(), 0);
    if (error != EEXIST) return fail(at_path(error, *base / folder));
  }
  return fail(Error::io_text("too many temporary files exist at path " +
                             json_util::debug_quoted(util::path_string(*base))));
}

OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept
    : folder_(std::exchange(other.folder_, fs::path())),
      proof_(std::exchange(other.proof_, fs::path())),
      lock_(std::move(other.lock_)),
      device_(other.device_),
      inode_(other.inode_) {}

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  if (this != &other) {
    (void)remove();
    folder_ = std::exchange(other.folder_, fs::path());
    proof_ = std::exchange(other.proof_, fs::path());
    lock_ = std::move(other.lock_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

OwnedFolder::~OwnedFolder() { (void)remove(); }

Status OwnedFolder::remove() {
  if (!lock_.valid()) return {};
  const fs::path folder = std::exchange(folder_, fs::path());
  const fs::path proof = std::exchange(proof_, fs::path());
  // The proof goes last, while the lock is still held: a folder that is
  // only partly removed keeps it for the next sweep.
  Status removed = [&]() -> Status {
    util::UniqueFd parent_fd = util::open_folder(folder.parent_path(), true);
    if (!parent_fd.valid()) return fail(Error::last_io());
    struct stat made {};
    made.st_dev = device_;
    made.st_ino = inode_;
    made.st_mode = S_IFDIR;
    const std::string name = folder.filename().native();
    Status done = util::remove_entry(parent_fd.get(), name, made);
    // A link put in the folder's place goes, never followed; a folder put
    // there is not this owner's, and stays.
    struct stat found {};
    if (!done && done.error().os_error() == ESTALE &&
        ::fstatat(parent_fd.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(found.st_mode)) {
      return ::unlinkat(parent_fd.get(), name.c_str(), 0) == 0 ? Status{} : fail(Error::last_io());
    }
    if (done || (done.error().os_error() != EMFILE && done.error().os_error() != ENFILE)) return done;
    // A run ending for want of descriptors still removes its folder, with
    // the lock and one descriptor more.
    struct stat parent {};
    if (::fstat(parent_fd.get(), &parent) != 0) return done;
    parent_fd.reset();
    return util::remove_entry_by_path(folder.parent_path(), parent, name, made);
  }();
  if (!removed && removed.error().os_error() == ENOENT && !util::exists_nofollow(folder)) removed = {};
  if (removed) (void)::unlink(proof.c_str());
  lock_.reset();
  return removed;
}

void OwnedFolder::abandon() {
  folder_.clear();
  proof_.clear();
  lock_.reset();
}

// ---- Sweeps ------------------------------------------------------------------------

std::vector<fs::path> sweep(const fs::path& parent, const std::vector<std::string_view>& prefixes,
                            const util::DetachMount& detach) {
  std::vector<fs::path> removed;
  const util::UniqueFd parent_fd = util::open_folder(parent, true);
  if (!parent_fd.valid()) return removed;
  const auto names = util::folder_names(parent_fd.get());
  if (!names) return removed;
  for (const std::string& name : *names) {
    for (const std::string_view prefix : prefixes) {
      const std::optional<std::string_view> folder = folder_of_proof(name, prefix);
      if (!folder) continue;
      if (sweep_proof(parent_fd.get(), name, *folder, detach)) removed.push_back(parent / *folder);
      break;
    }
  }
  return removed;
}

bool sweep_one(const fs::path& folder, std::string_view prefix, const util::DetachMount& detach) {
  const std::string name = util::file_name(folder);
  if (!is_owned_name(name, prefix)) return false;
  const util::UniqueFd parent_fd = util::open_folder(folder.parent_path(), true);
  if (!parent_fd.valid()) return false;
  return sweep_proof(parent_fd.get(), proof_name(name), name, detach);
}

util::DetachMount detach_attached_images(const exec::CommandRunner& runner) {
  return [&runner](int folder_fd, const std::string& name) {
    // Clean-up of what a dead run left: it runs after a cancellation too.
    const cancel::Shield shield;
    // The mount as the removal examined it, through its folder's descriptor.
    struct stat folder {};
    if (::fstat(folder_fd, &folder) != 0) return;
    struct stat root {};
    std::optional<struct stat> examined;
    if (::fstatat(folder_fd, name.c_str(), &root, AT_SYMLINK_NOFOLLOW) == 0) examined = root;
    const std::string hdiutil(build_config::HDIUTIL);
    auto info = runner.run({hdiutil, "info", "-plist"}, IMAGE_LIST_TIMEOUT);
    if (!info || info->timed_out || info->code != 0) return;
    auto listing = plist_util::from_bytes(info->stdout_bytes);
    if (!listing) return;
    const std::optional<std::string> dev_entry =
        examined_volume(image_listing::attached_images(*listing), folder, name, examined);
    // A device entry is a path under /dev, never read as an option.
    if (!dev_entry || !dev_entry->starts_with("/dev/")) return;
    (void)runner.run({hdiutil, "detach", *dev_entry}, SWEEP_DETACH_TIMEOUT);
  };
}

}  // namespace liftcore::owned_folder
