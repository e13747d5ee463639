#include "liftcore/base/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/crypto.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/base/util_paths.hpp"

namespace liftcore::durable {
namespace {

constexpr int NAME_ATTEMPTS = 32;

enum class Placing { New, Replacing };

std::unexpected<Error> last_io() { return fail(Error::last_io()); }

// Random bytes from the system's source; the standard library's where the
// cryptographic library cannot be loaded.
void random_bytes(unsigned char* out, std::size_t count) {
  if (crypto::random_bytes(out, count)) return;
  std::random_device device;
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(device());
}

// The hidden temporary file beside the target, open for writing.
struct Temporary {
  fs::path path;
  util::UniqueFd fd;
};

// Removes the temporary file on every road but its rename: a failed call, a
// filler's failure or exception, and an end of the whole run in the middle of
// the write (memory that runs out in a copying filler), which unwinds
// nothing and leaves the file to the abnormal end's clean-up. That clean-up
// only unlinks: the end has closed the descriptor already, and its number
// may name another file by then.
class TemporaryRemoval {
 public:
  explicit TemporaryRemoval(Temporary& temporary)
      : temporary_(temporary), on_abnormal_end_([this](std::string_view) { unlink(); }) {}
  ~TemporaryRemoval() {
    if (placed_) return;
    temporary_.fd.reset();
    unlink();
  }
  TemporaryRemoval(const TemporaryRemoval&) = delete;
  TemporaryRemoval& operator=(const TemporaryRemoval&) = delete;
  // The file was renamed to its target: nothing is left to remove.
  void placed() noexcept {
    placed_ = true;
    on_abnormal_end_.dismiss();
  }

 private:
  void unlink() noexcept { (void)sysio::unlink(temporary_.path.c_str()); }
  Temporary& temporary_;
  bool placed_ = false;
  abnormal_end::Cleanup on_abnormal_end_;
};

Result<Temporary> create_temporary(const fs::path& folder, const std::string& name, FileMode mode) {
  // Exact bits are set through the descriptor; until then only the owner
  // may read what is being written.
  const mode_t created_mode = mode.exact ? 0600 : mode.bits;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    // The one form temporary_target recognises.
    fs::path candidate = folder / ("." + name + "-" + random_suffix());
    const int fd =
        sysio::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created_mode);
    if (fd >= 0) return Temporary{std::move(candidate), util::UniqueFd(fd)};
    if (errno != EEXIST) return last_io();
  }
  return fail(Error::io(EEXIST));
}

// The temporary file filled, flushed and moved to the target; the flush of
// the folder is the caller's.
Status fill_and_place(Temporary& temporary, const fs::path& path, FileMode mode, const std::optional<Owner>& owner,
                      const Filler& fill, Placing placing) {
  if (mode.exact) {
    while (sysio::fchmod(temporary.fd.get(), mode.bits) != 0) {
      if (errno != EINTR) return last_io();
    }
  }
  if (owner && sysio::fchown(temporary.fd.get(), owner->user, owner->group) != 0) return last_io();
  if (auto filled = fill(temporary.fd.get()); !filled) return filled;
  if (auto flushed = full_sync(temporary.fd.get()); !flushed) return flushed;
  if (::close(temporary.fd.release()) != 0) return last_io();
  const int renamed = placing == Placing::New ? sysio::rename_exclusive(temporary.path.c_str(), path.c_str())
                                              : sysio::rename(temporary.path.c_str(), path.c_str());
  if (renamed != 0) return last_io();
  return {};
}

Status place(const fs::path& path, FileMode mode, const std::optional<Owner>& owner, const Filler& fill,
             Placing placing) {
  const std::string name = util::file_name(path);
  if (name.empty() || util::has_nul(path)) return fail_message("Invalid write path");
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Refused before anything is written; for a new file the exclusive
    // rename decides. A named pipe, a device or a folder in a report's place
    // is never replaced (think of /dev/null named as the report by root).
    if (placing == Placing::New) return fail(Error::io(EEXIST));
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return fail(util::wrong_kind(path, st.st_mode, "a regular file"));
    }
  }
  auto temporary = create_temporary(folder, name, mode);
  if (!temporary) return fail(temporary.error());
  TemporaryRemoval removal(*temporary);
  if (auto placed = fill_and_place(*temporary, path, mode, owner, fill, placing); !placed) return placed;
  removal.placed();
  auto flushed = sync_dir(folder);
  if (!flushed && placing == Placing::New) {
    // Nothing was replaced, so the failure can leave nothing behind either.
    sysio::unlink(path.c_str());
  }
  return flushed;
}

Filler bytes_filler(std::string_view bytes) {
  return [bytes](int fd) { return util::write_all(fd, bytes); };
}

}  // namespace

Status create_file(const fs::path& path, std::string_view bytes, FileMode mode) {
  return place(path, mode, std::nullopt, bytes_filler(bytes), Placing::New);
}

Status create_file_from(const fs::path& path, FileMode mode, const Filler& fill) {
  return place(path, mode, std::nullopt, fill, Placing::New);
}

Status replace_file(const fs::path& path, std::string_view bytes, FileMode mode, std::optional<Owner> owner) {
  return place(path, mode, owner, bytes_filler(bytes), Placing::Replacing);
}

Status full_sync(int fd) {
  while (sysio::full_sync(fd) != 0) {
    if (errno != EINTR) return last_io();
  }
  return {};
}

Status sync_dir(const fs::path& folder) {
  const util::UniqueFd fd = util::open_folder(folder, true);
  if (!fd.valid()) return last_io();
  return full_sync(fd.get());
}

Status make_folder(const fs::path& path) {
  if (util::has_nul(path)) return fail(Error::io(EINVAL));
  if (sysio::mkdir(path.c_str(), 0777) != 0) return last_io();
  return sync_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

Status make_folders(const fs::path& path) {
  if (util::has_nul(path)) return fail(Error::io(EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::io(ENOTDIR));
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = make_folders(parent); !made) return made;
  }
  if (auto made = make_folder(path); !made) {
    // Made by someone else meanwhile: as good as made here.
    if (made.error().os_error() == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return made;
  }
  return {};
}

bool is_random_suffix(std::string_view text) {
  return text.size() == 6 && std::ranges::all_of(text, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

std::optional<std::string_view> temporary_target(std::string_view name) {
  // "." + target + "-" + six: at least one character of target.
  constexpr std::size_t SUFFIX = 7;  // "-" and six
  if (name.size() < 2 + SUFFIX || name.front() != '.') return std::nullopt;
  const std::string_view suffix = name.substr(name.size() - SUFFIX);
  if (suffix.front() != '-' || !is_random_suffix(suffix.substr(1))) return std::nullopt;
  return name.substr(1, name.size() - 1 - SUFFIX);
}

std::string random_suffix() {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    unsigned char byte = 0;
    random_bytes(&byte, 1);
    // 248 = 4 * 62: bytes above it would favour the first letters.
    if (byte < 248) out.push_back(ALPHABET[byte % 62]);
  }
  return out;
}

std::string random_uuid_hex() {
  std::array<unsigned char, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  // The version (4, random) and the variant (RFC 9562) in their places.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return util::hex_lower(bytes.data(), bytes.size());
}

std::string random_uuid() {
  const std::string hex = random_uuid_hex();
  std::string out;
  std::size_t from = 0;
  for (const std::size_t length : {8u, 4u, 4u, 4u, 12u}) {
    if (from != 0) out.push_back('-');
    out.append(hex, from, length);
    from += length;
  }
  return out;
}

}  // namespace liftcore::durable
