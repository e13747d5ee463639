// Files as wholes: the owned descriptor, reading and creating regular files,
// report files and copies, temporary folders, removing trees and free
// space. Callable from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/util_hash.hpp"

namespace liftcore::util {

namespace fs = std::filesystem;

// An owned file descriptor, closed when the object goes; movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- Whole files ------------------------------------------------------------

// The refusal of an object of the wrong kind, naming it and what was
// expected: "Expected <expected>: '<path>' is a folder" (a named pipe, a
// character device, ...), an Io error carrying EINVAL.
Error wrong_kind(const fs::path& path, mode_t mode, std::string_view expected);

// Opens a file that must be regular for reading; a link is followed only when
// `follow_links`, and the open never waits on a FIFO or device. A path
// holding a NUL fails as Io EINVAL; anything but a regular file as
// `wrong_kind` (expected "a regular file").
Result<UniqueFd> open_regular(const fs::path& path, bool follow_links);
// What is left to read on the descriptor, in 64 KiB reads, but never more
// than `most` bytes: a caller that allows N bytes asks for N + 1 and refuses
// what reaches that. Not closed here. There is deliberately no form without
// a bound: every reader names what it allows.
Result<std::string> read_rest(int fd, std::size_t most);
// The whole of a file opened as open_regular opens it, which may hold at
// most `limit` bytes (limit + 1 must not overflow): a larger one fails with
// the message `too_large`, refused by the size of the descriptor that is
// read before anything is read, and never read past limit + 1 bytes should
// it grow meanwhile; a size checked earlier by path proves nothing about the
// file opened here. Only the errors of opening and reading come before that
// refusal.
Result<std::string> read_regular(const fs::path& path, bool follow_links, std::size_t limit,
                                 std::string_view too_large);
// Creates a new work file for writing and reading back (never an existing
// one, never through a link) with the given mode before the umask; a path
// holding a NUL fails as Io EINVAL. Nothing is flushed: a file to keep is made
// with durable::create_file instead.
Result<UniqueFd> create_new(const fs::path& path, mode_t mode);

// ---- Report files and copies ------------------------------------------------

// Writes every byte to the descriptor (through the fault seam, in pieces
// below 2 GiB), repeating writes that a signal interrupted; a write that
// takes nothing fails ("failed to write whole buffer").
Status write_all(int fd, std::string_view bytes);

// The block of every copy that passes through this process. Writes of a
// whole MiB make file systems with large page-cache folios (ext4 on current
// kernels) allocate, and under memory pressure compact, a high-order page
// for each block; 128 KiB blocks (cp's) measured cheapest per byte.
inline constexpr std::size_t COPY_BLOCK = std::size_t{128} << 10;

// Copies the rest of `in` to `out` from their current offsets, letting the
// kernel move the bytes where the file systems allow it and reading and
// writing where they do not. A cancellation stops it between blocks.
Status copy_bytes(int in, int out);

// The same copy, giving the size and SHA-256 of what `out` received: where
// the kernel moves the bytes, each chunk is read back from `out` (which must
// be open for reading too) while it is in the page cache; elsewhere each
// block is hashed as it is written. Bounded chunks, a cancellation check
// between them. For a caller that flushes the copy afterwards,
// `write_back_early` has the system start writing each chunk to the disk
// while the next one is copied and hashed.
Result<FileFingerprint> copy_hashing(int in, int out, bool write_back_early = false);

// Puts the text at the path with the default permissions (0666 less the
// umask), replacing the file there (a link is replaced, not followed),
// through durable::replace_file: a reader sees the old file or the whole new
// one, and the new one is on the disk when this returns. Nothing at the path
// is ever opened; a named pipe, device or folder there is refused.
Status write_report_file(const fs::path& path, std::string_view text);

// What a copy is for: a work file (removed with its work folder) is only
// written; a file to keep is made through durable::create_file_from, so that
// it appears whole and flushed to the disk or not at all.
enum class CopyFor { Work, Keeping };

// Copies a regular file (a link followed only when `follow_links`) into a
// new file of mode 0644 less the umask, never replacing or writing through
// anything at `to`.
Status copy_new(const fs::path& from, const fs::path& to, bool follow_links, CopyFor use);

// Writes the value pretty-printed with one final line feed, as
// write_report_file writes a text.
Status save_json(const fs::path& path, const json_util::Value& value);

// ---- Folders and space ------------------------------------------------------

// Makes `path` a new folder: its missing parents first, then the folder
// itself by one mkdir, so that one that exists or appears meanwhile is
// refused with the message `exists`, never reused. Each folder made is
// flushed into its parent (durable::make_folder).
Status create_new_folder(const fs::path& path, std::string_view exists);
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
// The names in the open folder, "." and ".." left out.
Result<std::vector<std::string>> folder_names(int folder_fd);
// Creates parent/prefixXXXXXX (durable::random_suffix, mode 0777 & ~umask) and keeps it.
Result<fs::path> mkdtemp(std::string_view prefix, const fs::path& parent);
// Bytes available to unprivileged users on the volume holding the path.
Result<std::uint64_t> disk_free(const fs::path& path);

}  // namespace liftcore::util
