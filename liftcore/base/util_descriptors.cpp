// Files and folders reached through their descriptors.
#include "liftcore/base/util_descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/crypto.hpp"
#include "liftcore/base/host_os.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftcore::util {

namespace {

Error walk_error(const fs::path& path, int os_error) {
  return Error::message("IO error for operation on " + path_string(path) + ": " +
                        Error::io(os_error).text());
}

// Paths in component order: a separator sorts below every byte of a name, so
// plain byte comparison with "/" mapped to the lowest value gives it.
bool path_order_less(const fs::path& a, const fs::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned cx = x[i] == '/' ? 0u : static_cast<unsigned char>(x[i]) + 1u;
    const unsigned cy = y[i] == '/' ? 0u : static_cast<unsigned char>(y[i]) + 1u;
    if (cx != cy) return cx < cy;
  }
  return x.size() < y.size();
}

}  // namespace

// ---- Descriptors -----------------------------------------------------------

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// ---- The same object, the same folder ----------------------------------------

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

UniqueFd open_folder(int at, const char* name, bool follow_link, const struct stat* expected) {
  UniqueFd folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  if (!folder.valid() || expected == nullptr) return folder;
  struct stat opened {};
  if (::fstat(folder.get(), &opened) != 0) {
    const int error = errno;
    folder.reset();
    errno = error;
    return folder;
  }
  if (!same_object(opened, *expected)) {
    folder.reset();
    errno = ESTALE;
  }
  return folder;
}

UniqueFd open_folder(const fs::path& path, bool follow_link, const struct stat* expected) {
  if (has_nul(path)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return open_folder(AT_FDCWD, path.empty() ? "." : path.c_str(), follow_link, expected);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dir_(std::exchange(other.dir_, nullptr)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

Result<std::vector<std::string>> OpenFolder::names() {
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

void OpenFolder::close() {
  if (dir_ != nullptr) {
    ::closedir(std::exchange(dir_, nullptr));
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

Result<std::vector<std::string>> folder_names(int folder_fd) {
  OpenFolder listing(open_folder(folder_fd, ".", true));
  if (!listing.valid()) return fail(Error::last_io());
  return listing.names();
}

Result<std::vector<fs::path>> walk_sorted(const fs::path& root) {
  if (has_nul(root)) return fail(walk_error(root, EINVAL));
  struct stat root_stat {};
  if (::stat(root.c_str(), &root_stat) != 0) return fail(walk_error(root, errno));
  std::vector<fs::path> out;
  if (!S_ISDIR(root_stat.st_mode)) return out;

  // Each folder is read whole and closed before descending, so only one
  // folder is open at any time.
  std::vector<fs::path> stack{root};
  bool at_root = true;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    const int fd = open_folder(dir, at_root).release();
    at_root = false;
    if (fd < 0) return fail(walk_error(dir, errno));
    DIR* handle = ::fdopendir(fd);
    if (handle == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(walk_error(dir, err));
    }
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory (not followed)
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(handle);
      if (entry == nullptr) {
        if (errno != 0) {
          const int err = errno;
          ::closedir(handle);
          return fail(walk_error(dir, err));
        }
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = false;
#ifdef DT_DIR
      if (entry->d_type == DT_DIR) {
        is_dir = true;
      } else if (entry->d_type == DT_UNKNOWN) {
#else
      {
#endif
        struct stat st {};
        if (::lstat((dir / name).c_str(), &st) != 0) {
          const int err = errno;
          ::closedir(handle);
          return fail(walk_error(dir / name, err));
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(name), is_dir);
    }
    ::closedir(handle);
    std::sort(entries.begin(), entries.end());
    // Children go on the stack in reverse so the smallest name is walked first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->second) stack.push_back(dir / it->first);
    }
    for (const auto& [name, is_dir] : entries) out.push_back(dir / name);
  }
  std::sort(out.begin(), out.end(), path_order_less);
  return out;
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

// ---- Writing and copying ----------------------------------------------------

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

}  // namespace liftcore::util
