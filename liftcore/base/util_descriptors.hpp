// Files and folders reached through their descriptors: the owned
// descriptor, one way to tell that two objects are the same and to open a
// folder checked to be the one examined, folder listings and the sorted
// walk, reading and creating regular files, writing whole buffers and
// copying between descriptors. The layer below durable: nothing here makes a
// file to keep. Callable from any thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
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

// ---- The same object, the same folder ----------------------------------------

// Whether two looks saw the same object: the same device and inode.
bool same_object(const struct stat& a, const struct stat& b);

// Opens the folder `name` of the open folder `at` (AT_FDCWD: a path from
// the current folder) for reading. A symbolic link as the last name is
// followed only when `follow_link` (a parent the user named, such as the
// folder for temporary files, is followed; an entry a removal or a sweep
// examined never is), and the open never waits. With `expected`, the folder
// opened must be that object (same_object), else the descriptor is closed
// and errno is ESTALE: a name renamed or replaced since it was examined
// leads nowhere else. On failure the result holds no descriptor and errno
// tells why. Allocates nothing.
UniqueFd open_folder(int at, const char* name, bool follow_link, const struct stat* expected = nullptr);
// The same by path; a path holding a NUL fails with EINVAL, "" is the
// current folder.
UniqueFd open_folder(const fs::path& path, bool follow_link, const struct stat* expected = nullptr);

// An open folder: the descriptor every call below it goes through, and,
// once its names are asked for, the listing that reads them. A folder only
// passed through is never listed, and costs no listing.
class OpenFolder {
 public:
  OpenFolder() = default;
  // Takes over `fd`, a folder opened for reading (or none).
  explicit OpenFolder(UniqueFd fd) : fd_(fd.release()) {}
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The names in the folder, "." and ".." left out. The listing takes over
  // the descriptor (no second one is opened for it).
  Result<std::vector<std::string>> names();
  void close();

 private:
  int fd_ = -1;
  DIR* dir_ = nullptr;
};

// The names in the open folder, "." and ".." left out.
Result<std::vector<std::string>> folder_names(int folder_fd);
// Every entry below root in path order (component-wise bytes); links not
// followed below the root. Each folder is read whole and closed before the
// next is opened, so one folder is open at a time.
Result<std::vector<fs::path>> walk_sorted(const fs::path& root);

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

// ---- Writing and copying ----------------------------------------------------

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

}  // namespace liftcore::util
