// Files as wholes: the owned descriptor, reading and creating regular
// files, report files and copies, temporary folders, removing trees and free
// space.
#include "liftcore/base/util.hpp"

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
#include <random>
#include <system_error>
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

Result<std::string> read_rest(int fd) { return read_rest(fd, std::numeric_limits<std::size_t>::max()); }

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

Result<std::string> read_regular(const fs::path& path, bool follow_links) {
  auto file = open_regular(path, follow_links);
  if (!file) return fail(file.error());
  return read_rest(file->get());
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

namespace {

// remove_tree below `device`: a folder on another device is a mount, never
// entered (its files are not ours to remove).
Status remove_tree_on(const fs::path& path, const dev_t* device) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : fail(Error::last_io());
  if (device != nullptr && S_ISDIR(st.st_mode) && st.st_dev != *device) return fail(Error::io(EBUSY));
  if (!S_ISDIR(st.st_mode)) {
    if (sysio::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_io());
    return {};
  }
  std::vector<std::string> names;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::last_io());
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(Error::io(err));
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(Error::io(err));
  }
  Status first;
  for (const std::string& name : names) {
    if (Status removed = remove_tree_on(path / name, &st.st_dev); !removed && first) first = removed;
  }
  if (sysio::rmdir(path.c_str()) != 0 && errno != ENOENT && first) first = fail(Error::last_io());
  return first;
}

}  // namespace

Status remove_tree(const fs::path& path) { return remove_tree_on(path, nullptr); }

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

// The names in the open folder, "." and ".." left out.
Result<std::vector<std::string>> folder_names(int dir_fd) {
  const int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return fail(Error::last_io());
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(list_fd);
    return fail(Error::io(error));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return fail(Error::io(read_error));
  return names;
}

// The entry `name` of the open folder, not followed. A folder on another
// device than the tree's, or one that answers ENOTCONN or ECONNABORTED (a
// FUSE mount whose server died answers nothing else), is a mount: detached
// first, then looked at again.
Result<struct stat> examine_entry(int dir_fd, const std::string& name, const fs::path& path, dev_t device,
                                  const DetachMount& detach) {
  struct stat st {};
  const auto look = [&] { return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; };
  const bool seen = look();
  const bool mounted = seen ? S_ISDIR(st.st_mode) && st.st_dev != device : errno == ENOTCONN || errno == ECONNABORTED;
  if (!seen && !mounted) return fail(Error::last_io());
  if (!mounted) return st;
  if (!detach) return fail(Error::io(EBUSY));
  detach(path);
  if (!look()) return fail(errno == ENOTCONN || errno == ECONNABORTED ? Error::io(EBUSY) : Error::last_io());
  if (S_ISDIR(st.st_mode) && st.st_dev != device) return fail(Error::io(EBUSY));
  return st;
}

// Empties the open folder (at `path`, on `device`) without following any
// link below it.
Status clear_folder(int dir_fd, const fs::path& path, dev_t device, const DetachMount& detach) {
  auto names = folder_names(dir_fd);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    auto st = examine_entry(dir_fd, name, path / name, device, detach);
    if (!st) return fail(st.error());
    if (S_ISDIR(st->st_mode)) {
      UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return fail(Error::last_io());
      if (auto cleared = clear_folder(child.get(), path / name, device, detach); !cleared) return cleared;
      child.reset();
      if (sysio::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(Error::last_io());
    } else if (sysio::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return fail(Error::last_io());
    }
  }
  return {};
}

}  // namespace

Status remove_tree_nofollow(const fs::path& path, const DetachMount& detach) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_io());
  if (!S_ISDIR(st.st_mode)) {
    if (sysio::unlink(path.c_str()) != 0) return fail(Error::last_io());
    return {};
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(Error::last_io());
  if (auto cleared = clear_folder(dir.get(), path, st.st_dev, detach); !cleared) return cleared;
  dir.reset();
  if (sysio::rmdir(path.c_str()) != 0) return fail(Error::last_io());
  return {};
}

Result<fs::path> mkdtemp(std::string_view prefix, const fs::path& parent) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);

  fs::path base = parent;
  if (parent.empty() || parent.native().front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(Error::io(ec.value()));
    base = cwd / parent;
  }
  constexpr int attempts = 65536;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += alphabet[pick(generator)];
    const fs::path candidate = base / name;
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
