// The removal of files and whole trees, the heart of every sweep: it never
// follows a symbolic link, never enters a mount of any kind, and reaches
// each entry through the open folder holding it, checked to be the one
// examined, so a tree renamed or replaced meanwhile leads nowhere else. It
// holds two descriptors of its own at most and costs time linear in the
// entries removed, whatever the depth; only a run left with a single
// descriptor reaches each folder by its path instead, at the cost of the
// depth at each step. Every removal passes the fault seam (liftcore::sysio).
// Callable from any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "liftcore/base/error.hpp"

namespace liftcore::util {

namespace fs = std::filesystem;

// Called with a file system mounted inside a tree that is being removed, as
// the removal found it: the open folder that holds the mount point and the
// mount point's name in it (both only for the call). It detaches that mount
// and no other, finding it through the descriptor; the removal then looks
// at that entry again.
using DetachMount = std::function<void(int folder_fd, const std::string& name)>;
// Removes a file or a whole tree without following any symbolic link (a
// link is removed, never what it points to) and without entering a mount
// of any kind (host_os::is_mount_root); every removal passes the fault seam
// and reaches each entry through the open folder holding it. A mount inside
// the tree (or one whose file-system server is gone) is handed to `detach`
// first; when it stays mounted, or without `detach`, the removal fails with
// EBUSY, leaving it and the folders above it. A mount at the path itself is
// never detached or entered: EBUSY. Stops at the first failure. The work is
// linear in the entries removed, whatever the depth.
Status remove_tree_nofollow(const fs::path& path, const DetachMount& detach = {});
// The same for the entry `name` of the open folder `folder_fd`, which must
// still be the object `expected` that the caller examined (same device and
// inode; else ESTALE; an entry already gone, ENOENT): nothing is looked up
// by path again. It holds two descriptors of its own at most; when they
// run short it stops with EMFILE (or ENFILE), what it removed gone, for the
// caller to give up its folder's descriptor and go on with
// remove_entry_by_path.
Status remove_entry(int folder_fd, const std::string& name, const struct stat& expected,
                    const DetachMount& detach = {});
// remove_entry for a caller too short of descriptors to keep the folder's
// open: the folder (seen as `folder_identity`) is reached again by its path,
// once, checked to be the one seen, and the entry, a folder, through it;
// the removal comes back to the folder through "..", checked, and holds two
// descriptors at most. With a single descriptor to spare it reaches each
// folder by its path from `folder` instead, each checked to be the one
// seen, which fails past the system's longest path. No detach: a mount is
// refused.
Status remove_entry_by_path(const fs::path& folder, const struct stat& folder_identity, const std::string& name,
                           const struct stat& expected);
// remove_tree_nofollow without `detach` that tries everything, gives the
// first failure, and takes a path already gone (or an entry that goes
// meanwhile) as no failure.
Status remove_tree(const fs::path& path);

}  // namespace liftcore::util
