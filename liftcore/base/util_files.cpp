// Files as wholes: the owned descriptor, reading and creating regular
// files, report files and copies, temporary folders, removing trees and free
// space.
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/crypto.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/host_os.hpp"
#include "liftcore/base/sysio.hpp"

namespace liftcore::util {

namespace {

// Debug-style double-quoted form of a path, as used in temporary-folder errors.
std::string quoted_path(const fs::path& path) { return json_util::debug_quoted(path_string(path)); }

}  // namespace

// ---- Descriptors -----------------------------------------------------------

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// ---- Whole files -------------------------------------------------------------

Error wrong_kind(const fs::path& path, mode_t mode, std::string_view expected) {
  std::string_view found = "neither a regular file nor a folder";
  if (S_ISDIR(mode)) found = "a folder";
  if (S_ISREG(mode)) found = "a regular file";
  if (S_ISFIFO(mode)) found = "a named pipe (FIFO)";
  if (S_ISCHR(mode)) found = "a character device";
  if (S_ISBLK(mode)) found = "a block device";
  if (S_ISSOCK(mode)) found = "a socket";
  return Error::io_text("Expected " + std::string(expected) + ": " + py_repr(path_string(path)) + " is " +
                            std::string(found),
                        EINVAL);
}

Result<UniqueFd> open_regular(const fs::path& path, bool follow_links) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!follow_links) flags |= O_NOFOLLOW;
  UniqueFd file(::open(path.c_str(), flags));
  if (!file.valid()) return fail(Error::last_io());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::last_io());
  if (!S_ISREG(st.st_mode)) return fail(wrong_kind(path, st.st_mode, "a regular file"));
  return file;
}

Result<std::string> read_rest(int fd, std::size_t most) {
  std::string bytes;
  std::array<char, 65536> block{};
  while (bytes.size() < most) {
    const ssize_t got = ::read(fd, block.data(), std::min(block.size(), most - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::last_io());
    if (got == 0) break;
    bytes.append(block.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

Result<std::string> read_regular(const fs::path& path, bool follow_links, std::size_t limit,
                                 std::string_view too_large) {
  auto file = open_regular(path, follow_links);
  if (!file) return fail(file.error());
  // The size refuses a large (or sparse) file before a byte is read; the
  // read itself stops one byte past the limit, for a file that grows.
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return fail(Error::last_io());
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail_message(std::string(too_large));
  auto bytes = read_rest(file->get(), limit + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > limit) return fail_message(std::string(too_large));
  return bytes;
}

Result<UniqueFd> create_new(const fs::path& path, mode_t mode) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  UniqueFd file(sysio::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file.valid()) return fail(Error::last_io());
  return file;
}

// ---- Report files ------------------------------------------------------------

Status write_all(int fd, std::string_view bytes) {
  // Some systems refuse a single write of 2 GiB or more.
  constexpr std::size_t LARGEST_WRITE = 2147483647;
  while (!bytes.empty()) {
    ssize_t written = sysio::write(fd, bytes.data(), std::min(bytes.size(), LARGEST_WRITE));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_io());
    }
    if (written == 0) return fail(Error::io_text("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

namespace {

// What the kernel moves between two cancellation checks.
constexpr std::size_t KERNEL_CHUNK = std::size_t{8} << 20;

// A refusal of the kernel copy that means "read and write instead".
bool copy_unsupported(int err) { return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL; }

}  // namespace

Status copy_bytes(int in, int out) {
  host_os::advise_sequential(in);
  for (;;) {
    if (auto go_on = cancel::check(); !go_on) return go_on;
    const ssize_t moved = host_os::copy_range(in, out, KERNEL_CHUNK);
    if (moved > 0) continue;
    if (moved == 0) return {};
    if (errno == EINTR) continue;
    if (!copy_unsupported(errno)) return fail(Error::last_io());
    break;
  }
  auto block = std::make_unique_for_overwrite<char[]>(COPY_BLOCK);
  for (;;) {
    if (auto go_on = cancel::check(); !go_on) return go_on;
    const ssize_t got = ::read(in, block.get(), COPY_BLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::last_io());
    if (got == 0) return {};
    if (auto put = write_all(out, std::string_view(block.get(), static_cast<std::size_t>(got))); !put) return put;
  }
}

Result<FileFingerprint> copy_hashing(int in, int out, bool write_back_early) {
  const off_t start = ::lseek(out, 0, SEEK_CUR);
  if (start < 0) return fail(Error::last_io());
  host_os::advise_sequential(in);
  auto block = std::make_unique_for_overwrite<char[]>(COPY_BLOCK);
  crypto::Sha256 ctx;
  std::uint64_t total = 0;
  std::uint64_t handed_over = 0;  // bytes whose writeback has been started
  const auto write_back = [&] {
    if (!write_back_early || total - handed_over < KERNEL_CHUNK) return;
    host_os::start_writeback(out, start + static_cast<off_t>(handed_over), static_cast<off_t>(total - handed_over));
    handed_over = total;
  };
  // The kernel's copy, each chunk read back from the copy while its pages
  // are fresh in the page cache.
  for (;;) {
    if (auto go_on = cancel::check(); !go_on) return fail(go_on.error());
    const ssize_t moved = host_os::copy_range(in, out, KERNEL_CHUNK);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && copy_unsupported(errno)) break;
    if (moved < 0) return fail(Error::last_io());
    if (moved == 0) return FileFingerprint{total, ctx.finish()};
    for (std::uint64_t done = 0; done < static_cast<std::uint64_t>(moved);) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BLOCK, static_cast<std::uint64_t>(moved) - done));
      const ssize_t got = ::pread(out, block.get(), want, start + static_cast<off_t>(total + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(Error::last_io());
      // The copy is shorter than the kernel said: a file changed under us.
      if (got == 0) return fail(Error::io(EIO));
      ctx.update(block.get(), static_cast<std::size_t>(got));
      done += static_cast<std::uint64_t>(got);
    }
    total += static_cast<std::uint64_t>(moved);
    write_back();
  }
  // Through this process: each block hashed as it is written.
  for (;;) {
    if (auto go_on = cancel::check(); !go_on) return fail(go_on.error());
    const ssize_t got = ::read(in, block.get(), COPY_BLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::last_io());
    if (got == 0) return FileFingerprint{total, ctx.finish()};
    const std::string_view bytes(block.get(), static_cast<std::size_t>(got));
    if (auto put = write_all(out, bytes); !put) return fail(put.error());
    ctx.update(bytes.data(), bytes.size());
    total += bytes.size();
    write_back();
  }
}

Status copy_new(const fs::path& from, const fs::path& to, bool follow_links, CopyFor use) {
  auto in = open_regular(from, follow_links);
  if (!in) return fail(in.error());
  if (use == CopyFor::Keeping) {
    return durable::create_file_from(to, durable::FileMode::less_umask(0644),
                                     [&in](int out) { return copy_bytes(in->get(), out); });
  }
  auto out = create_new(to, 0644);
  if (!out) return fail(out.error());
  if (auto copied = copy_bytes(in->get(), out->get()); !copied) return copied;
  if (::close(out->release()) != 0) return fail(Error::last_io());
  return {};
}

Status write_report_file(const fs::path& path, std::string_view text) {
  return durable::replace_file(path, text, durable::FileMode::less_umask(0666));
}

Status save_json(const fs::path& path, const json_util::Value& value) {
  return write_report_file(path, json_util::to_pretty(value) + "\n");
}

// ---- Folders and space -----------------------------------------------------

Status create_new_folder(const fs::path& path, std::string_view exists) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  if (path.has_parent_path()) {
    if (auto made = durable::make_folders(path.parent_path()); !made) return made;
  }
  if (auto made = durable::make_folder(path); !made) {
    if (made.error().os_error() == EEXIST) return fail_message(std::string(exists));
    return made;
  }
  return {};
}

namespace {

// An open folder: the descriptor every call below it goes through, and,
// once its names are asked for, the listing that reads them. A folder only
// passed through (the way back up) is never listed, and costs no listing.
class OpenFolder {
 public:
  OpenFolder() = default;
  // Takes over `fd`, a folder opened for reading.
  explicit OpenFolder(int fd) : fd_(fd) {}
  OpenFolder(OpenFolder&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), dir_(std::exchange(other.dir_, nullptr)) {}
  OpenFolder& operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { close(); }

  int fd() const { return fd_; }
  // The names in the folder, "." and ".." left out. The listing takes over
  // the descriptor (no second one is opened for it).
  Result<std::vector<std::string>> names() {
    if (dir_ == nullptr) {
      dir_ = ::fdopendir(fd_);
      if (dir_ == nullptr) return fail(Error::last_io());
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir_)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    if (errno != 0) return fail(Error::last_io());
    return names;
  }
  void close() {
    if (dir_ != nullptr) {
      ::closedir(std::exchange(dir_, nullptr));
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  DIR* dir_ = nullptr;
};

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A mount whose FUSE server has gone answers nothing but these.
bool server_gone(int error) { return error == ENOTCONN || error == ECONNABORTED; }

bool short_of_descriptors(const Error& error) { return error.os_error() == EMFILE || error.os_error() == ENFILE; }

// The removal of one entry of an open folder with everything below it. It
// never follows a link, never enters a mount of any kind (the system seam
// tells a mount by its own identity, a bind mount of the same file system
// included), and reaches every entry through the descriptor of the folder
// that holds it, each folder checked on opening to be the one examined: a
// path renamed or replaced meanwhile leads nowhere else. The walk holds one
// folder open, and a second only while it steps from it to a subfolder or
// back up through "..", checked to be the folder left; so its cost is
// linear in the entries removed, and no depth keeps a tree in place while
// two descriptors are to be had. Nothing is named by a path: what the
// removal keeps of each level is its name in its parent, its identity and
// the names in it still to remove.
//
// A run with a single descriptor to spare cannot step from one folder to
// another through descriptors: there, and only for a caller that gave up
// its own folder's descriptor (remove_by_path), each step reaches the next
// folder by its path from the caller's folder, checked like every other
// opening; that costs the depth at each step and fails past the system's
// longest path.
class Removal {
 public:
  // `keep_going`: try everything and give the first failure, an entry
  // already gone being none; otherwise stop at the first failure.
  Removal(const DetachMount& detach, bool keep_going) : detach_(detach), keep_going_(keep_going) {}

  // The entry `name` of the caller's open folder, which must still be the
  // object `expected`. Short of descriptors, it stops with EMFILE (what was
  // removed is gone), for the caller to give up its folder's descriptor
  // and go on with remove_by_path.
  Status remove(int folder_fd, const std::string& name, const struct stat& expected) {
    // The entry itself is never detached: only what is mounted inside it
    // was mounted by its run.
    auto top = examine(folder_fd, name, false);
    if (!top) return gone(top.error()) ? Status{} : fail(top.error());
    if (!same_object(*top, expected)) return fail(Error::io(ESTALE));
    if (!S_ISDIR(top->st_mode)) {
      if (auto removed = unlink_at(folder_fd, name, 0); !removed && !gone(removed.error())) return removed;
      return {};
    }
    auto opened = open_checked(folder_fd, name.c_str(), *top);
    if (!opened) return fail(opened.error());
    if (auto emptied = walk(*opened, name, *top); !emptied) return emptied;
    opened->close();
    if (auto removed = unlink_at(folder_fd, name, AT_REMOVEDIR); !removed) note(removed.error());
    return first_;
  }

  // The same for a caller so short of descriptors that it gave up the
  // folder's own: the folder `folder` (whose identity the caller saw as
  // `folder_identity`) is reached again by its path, once, and the entry
  // through it; the walk then holds its one or two descriptors and comes
  // back to the folder through "..". The entry must be a folder.
  Status remove_by_path(const fs::path& folder, const struct stat& folder_identity, const std::string& name,
                        const struct stat& expected) {
    base_ = &folder;
    auto parent = reopen(folder, folder_identity, true);
    if (!parent) return fail(parent.error());
    auto top = examine(parent->fd(), name, false);
    if (!top) return gone(top.error()) ? Status{} : fail(top.error());
    if (!same_object(*top, expected) || !S_ISDIR(top->st_mode)) return fail(Error::io(ESTALE));
    auto opened = open_checked(parent->fd(), name.c_str(), *top);
    if (!opened && short_of_descriptors(opened.error())) {
      parent->close();
      opened = reopen(folder / name, *top);
    }
    if (!opened) return fail(opened.error());
    parent->close();
    if (auto emptied = walk(*opened, name, *top); !emptied) return emptied;
    // Back to the folder, to remove the entry: reached by its path as at
    // first (following, as the caller did) when there is no second
    // descriptor.
    auto back = open_checked(opened->fd(), "..", folder_identity);
    if (!back && short_of_descriptors(back.error())) {
      opened->close();
      back = reopen(folder, folder_identity, true);
    }
    if (!back) return fail(back.error());
    if (auto removed = unlink_at(back->fd(), name, AT_REMOVEDIR); !removed) note(removed.error());
    return first_;
  }

 private:
  // A folder entered: its identity, its name in its parent and the names
  // in it still to remove (the next one last).
  struct Level {
    struct stat identity;
    std::string name;
    std::vector<std::string> left;
  };

  bool gone(const Error& error) const { return keep_going_ && error.os_error() == ENOENT; }

  // Keeps the first failure; true when the removal may go on.
  bool note(const Error& error) {
    if (gone(error)) return true;
    if (first_) first_ = fail(error);
    return keep_going_;
  }

  Status unlink_at(int folder_fd, const std::string& name, int flags) {
    if (sysio::unlinkat(folder_fd, name.c_str(), flags) == 0) return {};
    return fail(Error::last_io());
  }

  // The entry, not followed; a mount inside the tree is handed to the
  // detach (when `may_detach`) and looked at again, and one that stays is
  // refused with EBUSY.
  Result<struct stat> examine(int folder_fd, const std::string& name, bool may_detach) {
    for (bool detached = false;; detached = true) {
      struct stat st {};
      int mounted = 0;
      if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!server_gone(errno)) return fail(Error::last_io());
        mounted = 1;
      } else if (S_ISDIR(st.st_mode)) {
        mounted = host_os::is_mount_root(folder_fd, name.c_str());
        if (mounted < 0 && !server_gone(errno)) return fail(Error::last_io());
      }
      if (mounted == 0) return st;
      if (!may_detach || !detach_ || detached) return fail(Error::io(EBUSY));
      detach_(folder_fd, name);
    }
  }

  // A subfolder opened for the walk: the one examined, or nothing.
  static Result<OpenFolder> open_checked(int folder_fd, const char* name, const struct stat& expected,
                                         bool follow = false) {
    OpenFolder folder(::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (folder.fd() < 0) return fail(Error::last_io());
    struct stat opened {};
    if (::fstat(folder.fd(), &opened) != 0) return fail(Error::last_io());
    if (!same_object(opened, expected)) return fail(Error::io(ESTALE));
    return folder;
  }

  // A folder reached again by its path, for a removal with a single
  // descriptor to spare: the one examined, or nothing (ESTALE). A link as
  // the last name is refused outright, unless `follow` (the caller's own
  // folder, which it reached by following); any other link leads to
  // another folder, which the check refuses.
  static Result<OpenFolder> reopen(const fs::path& path, const struct stat& expected, bool follow = false) {
    if (has_nul(path)) return fail(Error::io(EINVAL));
    return open_checked(AT_FDCWD, path.empty() ? "." : path.c_str(), expected, follow);
  }

  // The path of the folder the first `count` levels lead to from the
  // caller's folder: made only for a step by path.
  fs::path path_of(const std::vector<Level>& levels, std::size_t count) const {
    fs::path path = *base_;
    for (std::size_t i = 0; i < count; ++i) path /= levels[i].name;
    return path;
  }

  // The folder `name` (a subfolder, or "..") of `current`, checked to be
  // `expected`, opened beside `current`. Short of descriptors, a removal
  // through the caller's folder stops there (`out_of_descriptors_`); one
  // that the caller left to its path closes `current` and reaches the
  // folder by its path, `path()`, made only then.
  template <typename PathOf>
  Result<OpenFolder> step(OpenFolder& current, const char* name, const struct stat& expected, const PathOf& path) {
    auto next = open_checked(current.fd(), name, expected);
    if (next || !short_of_descriptors(next.error())) return next;
    if (base_ == nullptr) {
      out_of_descriptors_ = true;
      return next;
    }
    current.close();
    return reopen(path(), expected);
  }

  // Removes everything inside `current`, the folder examined as `identity`
  // under `name`; `current` is that folder again when it returns.
  Status walk(OpenFolder& current, const std::string& name, const struct stat& identity) {
    std::vector<Level> levels;
    if (!enter(levels, current, identity, name)) return first_;
    for (;;) {
      Level& level = levels.back();
      if (!level.left.empty()) {
        const std::string child = std::move(level.left.back());
        level.left.pop_back();
        auto st = examine(current.fd(), child, true);
        if (!st) {
          if (!note(st.error())) return first_;
          continue;
        }
        if (!S_ISDIR(st->st_mode)) {
          if (auto removed = unlink_at(current.fd(), child, 0); !removed && !note(removed.error())) return first_;
          continue;
        }
        auto opened = step(current, child.c_str(), *st, [&] { return path_of(levels, levels.size()) / child; });
        if (!opened) {
          if (out_of_descriptors_) return fail(opened.error());
          // Given up for a step by path that failed: reached again the
          // same way, or the removal cannot go on.
          if (current.fd() < 0) {
            auto back = reopen(path_of(levels, levels.size()), level.identity);
            if (!back) {
              note(opened.error());
              return first_ ? fail(back.error()) : first_;
            }
            current = std::move(*back);
          }
          if (!note(opened.error())) return first_;
          continue;
        }
        current = std::move(*opened);
        if (!enter(levels, current, *st, child)) return first_;
        continue;
      }
      if (levels.size() == 1) return first_;
      // Every name of this folder tried: back to its parent, to remove it.
      const std::string done = std::move(level.name);
      levels.pop_back();
      auto up = step(current, "..", levels.back().identity, [&] { return path_of(levels, levels.size()); });
      // Not the folder left: the tree was moved meanwhile, and nothing
      // tells where its parent went.
      if (!up) return first_ || out_of_descriptors_ ? fail(up.error()) : first_;
      current = std::move(*up);
      if (auto removed = unlink_at(current.fd(), done, AT_REMOVEDIR); !removed && !note(removed.error())) {
        return first_;
      }
    }
  }

  // Lists the folder just opened as the next level; false when the
  // removal ends there.
  bool enter(std::vector<Level>& levels, OpenFolder& folder, const struct stat& identity, const std::string& name) {
    auto names = folder.names();
    if (!names) {
      note(names.error());
      // A folder that cannot be listed is not emptied; its parent stays.
      if (!keep_going_) return false;
      names.emplace();
    }
    std::reverse(names->begin(), names->end());
    levels.push_back(Level{identity, name, std::move(*names)});
    return true;
  }

  const DetachMount& detach_;
  const bool keep_going_;
  // The caller's folder, for a removal that the caller left to its path.
  const fs::path* base_ = nullptr;
  // Set when a removal through the caller's folder ran short of descriptors.
  bool out_of_descriptors_ = false;
  Status first_;
};

// The parent of `path` opened, its path and the name of `path` in it; a
// path without a name of its own ("/", "x/..") is refused.
struct Parent {
  UniqueFd fd;
  fs::path path;
  std::string name;
};
Result<Parent> open_parent(const fs::path& path) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  fs::path named = path;
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  std::string name = named.filename().native();
  if (name.empty() || name == "." || name == "..") return fail(Error::io(EINVAL));
  fs::path parent = named.parent_path();
  UniqueFd fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::last_io());
  return Parent{std::move(fd), std::move(parent), std::move(name)};
}

Status remove_path(const fs::path& path, const DetachMount& detach, bool keep_going) {
  auto parent = open_parent(path);
  if (!parent) return fail(parent.error());
  struct stat st {};
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (keep_going && errno == ENOENT) return {};
    // A mount whose server is gone is examined (and refused) as one.
    if (!server_gone(errno)) return fail(Error::last_io());
  }
  Status removed = Removal(detach, keep_going).remove(parent->fd.get(), parent->name, st);
  if (removed || !short_of_descriptors(removed.error()) || !S_ISDIR(st.st_mode)) return removed;
  // Short of descriptors: the parent's is given up, and the rest of the
  // folder removed with the removal's own one or two.
  struct stat parent_identity {};
  if (::fstat(parent->fd.get(), &parent_identity) != 0) return removed;
  parent->fd.reset();
  return Removal(detach, keep_going).remove_by_path(parent->path, parent_identity, parent->name, st);
}

}  // namespace

Result<std::vector<std::string>> folder_names(int folder_fd) {
  OpenFolder listing(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.fd() < 0) return fail(Error::last_io());
  return listing.names();
}

Status remove_entry(int folder_fd, const std::string& name, const struct stat& expected, const DetachMount& detach) {
  return Removal(detach, false).remove(folder_fd, name, expected);
}

Status remove_entry_by_path(const fs::path& folder, const struct stat& folder_identity, const std::string& name,
                           const struct stat& expected) {
  if (!S_ISDIR(expected.st_mode)) return fail(Error::io(ENOTDIR));
  return Removal({}, false).remove_by_path(folder, folder_identity, name, expected);
}

Status remove_tree_nofollow(const fs::path& path, const DetachMount& detach) {
  return remove_path(path, detach, false);
}

Status remove_tree(const fs::path& path) { return remove_path(path, {}, true); }

Result<fs::path> mkdtemp(std::string_view prefix, const fs::path& parent) {
  fs::path base = parent;
  if (parent.empty() || parent.native().front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(Error::io(ec.value()));
    base = cwd / parent;
  }
  constexpr int ATTEMPTS = 65536;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const fs::path candidate = base / (std::string(prefix) + durable::random_suffix());
    if (has_nul(candidate)) {
      return fail(Error::io_text(Error::io(EINVAL).text() + " at path " + quoted_path(candidate)));
    }
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    const int err = errno;
    if (err == EEXIST) continue;
    return fail(Error::io_text(Error::io(err).text() + " at path " + quoted_path(candidate)));
  }
  return fail(Error::io_text("too many temporary files exist at path " + quoted_path(base)));
}

Result<std::uint64_t> disk_free(const fs::path& path) {
  if (has_nul(path)) return fail_message("Invalid path");
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(Error::last_io());
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace liftcore::util
