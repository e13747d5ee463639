// The removal of files and whole trees through the descriptors of the
// folders that hold them.
#include "liftcore/base/util_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "liftcore/base/host_os.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"

namespace liftcore::util {

namespace {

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
    OpenFolder folder(open_folder(folder_fd, name, follow, &expected));
    if (!folder.valid()) return fail(Error::last_io());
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
  // under `name`. When that succeeds, `current` is that folder again; after
  // a failure it may hold a folder further down, or nothing (a step by path
  // that failed), and the caller must not use it.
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
  UniqueFd fd = open_folder(parent, true);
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

}  // namespace liftcore::util
