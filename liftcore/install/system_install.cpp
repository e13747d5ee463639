// The durable file primitives every writer of the installer goes through
// (atomic replacement, create-new, the checked copy of a staged file,
// inventories), and the few low-level helpers the module's other sources
// share.
#include "liftcore/install/system_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/crypto.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/records/dates.hpp"

namespace liftcore::system_install {

namespace detail {

std::unexpected<Error> last_io() { return fail(Error::last_io()); }

Result<std::string> read_own_file(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return last_io();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_io();
  if (!S_ISREG(st.st_mode)) return fail_message(std::string(EXPECTED_REGULAR_FILE));
  return util::read_rest(fd.get(), std::numeric_limits<std::size_t>::max());
}

}  // namespace detail

namespace {

using detail::last_io;
using detail::read_own_file;

constexpr std::size_t COPY_BLOCK = 1u << 20;
constexpr std::uint64_t MAX_STAGED_FILE = 8ull << 30;

}  // namespace

Result<fs::path> plain_path(const fs::path& path) {
  if (util::has_nul(path)) return fail_message("Invalid path");
  auto made = util::make_absolute(path);
  if (!made) return fail(made.error());
  const fs::path absolute = std::move(*made);
  fs::path current = absolute;
  while (true) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail_message("Linked system path refused");
    }
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = parent;
  }
  return absolute;
}

Status atomic_write(const fs::path& path, std::string_view bytes, mode_t mode,
                    std::optional<Owner> owner) {
  return durable::replace_file(path, bytes, durable::FileMode::exactly(mode), owner);
}

Result<std::optional<std::string>> snapshot(const fs::path& path) {
  auto plain = plain_path(path);
  if (!plain) return fail(plain.error());
  struct stat st {};
  if (::stat(plain->c_str(), &st) != 0) return std::optional<std::string>();
  if (!S_ISREG(st.st_mode)) return fail_message(std::string(EXPECTED_REGULAR_FILE));
  auto bytes = read_own_file(*plain);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Result<plist_util::Value> read_document(const std::optional<std::string>& bytes) {
  if (!bytes) return plist_util::Value(plist_util::Dictionary());
  auto root = plist_util::from_bytes(*bytes);
  if (!root) return fail(root.error());
  if (auto checked = dates::components(*root); !checked) return fail(checked.error());
  return std::move(*root);
}

Result<Inventory> inventory(const fs::path& folder) {
  auto base = plain_path(folder);
  if (!base) return fail(base.error());
  auto entries = util::walk_sorted(*base);
  if (!entries) return fail(entries.error());
  Inventory listing;
  for (const fs::path& entry : *entries) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return last_io();
    std::string relative = util::relative_string(entry, *base);
    if (S_ISDIR(st.st_mode)) {
      plist_util::Dictionary folder_entry;
      folder_entry.set("directory", true);
      listing.set(relative + "/", std::move(folder_entry));
    } else if (S_ISREG(st.st_mode)) {
      util::UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd.valid()) return last_io();
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0) return last_io();
      if (!S_ISREG(opened.st_mode)) return fail_message("Unexpected installed filesystem object");
      auto digest = util::sha256_reader(fd.get());
      if (!digest) return fail(digest.error());
      plist_util::Dictionary file_entry;
      file_entry.set("size", static_cast<std::uint64_t>(st.st_size));
      file_entry.set("sha256", *digest);
      listing.set(relative, std::move(file_entry));
    } else {
      return fail_message("Unexpected installed filesystem object");
    }
  }
  return listing;
}

Status safe_copy(const fs::path& source, const fs::path& destination,
                 std::uint64_t expected_size, std::string_view expected_sha256,
                 bool check_owner, uid_t user) {
  // Not blocking: a FIFO planted in place of a staged file must not hang the
  // privileged process while it holds the lock.
  util::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return last_io();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_io();
  if (check_owner && st.st_uid != user) return fail_message("Staged file owner mismatch");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size != expected_size || size == 0 || size > MAX_STAGED_FILE) {
    return fail_message("Invalid staged file size/type");
  }

  // Hashed as it is copied, in bounded blocks with a look at cancellation
  // between them; a copy that turns out different never appears.
  auto copy = [&](int out) -> Status {
    crypto::Sha256 hash;
    std::vector<char> buffer(COPY_BLOCK);
    std::uint64_t copied = 0;
    while (true) {
      if (auto go_on = cancel::check(); !go_on) return go_on;
      ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return last_io();
      }
      if (got == 0) break;
      copied += static_cast<std::uint64_t>(got);
      // A file that grows while it is copied has changed; stop before it can
      // fill the system volume.
      if (copied > expected_size) return fail_message("Staged file changed; check the package again");
      hash.update(buffer.data(), static_cast<std::size_t>(got));
      if (auto written = util::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          !written) {
        return written;
      }
    }
    if (hash.finish() != expected_sha256) return fail_message("Staged file changed; check the package again");
    return {};
  };
  return durable::create_file_from(destination, durable::FileMode::exactly(0644), copy);
}

}  // namespace liftcore::system_install
