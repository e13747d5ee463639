#include "liftcore/install/system_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>

#include "build_config.hpp"
#include "liftcore/base/catalog.hpp"
#include "liftcore/base/dates.hpp"
#include "liftcore/media/package_check.hpp"
#include "liftcore/media/package_registration.hpp"
#include "liftcore/install/registration.hpp"
#include "liftcore/install/sysio.hpp"
#include "liftcore/base/vvd.hpp"
#include "liftcore/base/util.hpp"

namespace liftcore::system_install {
namespace {

constexpr std::size_t kCopyBlock = 1u << 20;
constexpr std::uint64_t kMaxStagedFile = 8ull << 30;
constexpr std::size_t kMaxWritePiece = 2147483647;
constexpr mode_t kStateFileMode = 0600;
constexpr mode_t kReceiptMode = 0644;

constexpr std::string_view kStatePending = "pending\n";
constexpr std::string_view kStateCommitted = "committed\n";
constexpr std::string_view kStateRolledBack = "rolled-back\n";

std::unexpected<Error> last_io() { return fail(Error::last_io()); }

bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Fills the buffer with random bytes from the system's source.
void random_bytes(unsigned char* out, std::size_t count) {
  if (RAND_bytes(out, static_cast<int>(count)) == 1) return;
  std::random_device device;
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(device());
}

Status full_sync_fd(int fd) {
  while (sysio::full_sync(fd) != 0) {
    if (errno != EINTR) return last_io();
  }
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t piece = std::min(bytes.size(), kMaxWritePiece);
    ssize_t written = sysio::write(fd, bytes.data(), piece);
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_io();
    }
    if (written == 0) return fail(Error::io_text("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Reads a file that must be regular: no link followed, no blocking on a FIFO.
Result<std::string> read_regular(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return last_io();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_io();
  if (!S_ISREG(st.st_mode)) return fail_message("Expected a regular file");
  return util::read_rest(fd.get());
}

bool valid_utf8(std::string_view text) { return util::lossy_utf8(text) == text; }

// Empties the open folder without following any link below it.
Status clear_folder(int dir_fd) {
  int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return last_io();
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(list_fd);
    return fail(Error::io(error));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return fail(Error::io(read_error));

  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_io();
    if (S_ISDIR(st.st_mode)) {
      util::UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return last_io();
      if (auto cleared = clear_folder(child.get()); !cleared) return cleared;
      child.reset();
      if (sysio::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return last_io();
    } else if (sysio::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return last_io();
    }
  }
  return {};
}

bool has_dotdot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string move_path(const json_util::Value& move, std::size_t index) {
  if (move.is_array() && move.size() > index && move[index].is_string()) {
    return move[index].get<std::string>();
  }
  return {};
}

bool journal_flag(const json_util::Value& journal, std::string_view key) {
  const json_util::Value* value = json_util::find_member(journal, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

mode_t journal_mode(const json_util::Value& journal, std::string_view key) {
  const json_util::Value* value = json_util::find_member(journal, key);
  if (value != nullptr && value->is_number_unsigned()) {
    return static_cast<mode_t>(value->get<std::uint64_t>() & 07777);
  }
  if (value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<mode_t>(value->get<std::int64_t>() & 07777);
  }
  return 0644;
}

std::optional<Owner> journal_owner(const json_util::Value& journal, std::string_view key) {
  const json_util::Value* value = json_util::find_member(journal, key);
  if (value == nullptr || !value->is_array() || value->size() < 2) return std::nullopt;
  const auto& user = (*value)[0];
  const auto& group = (*value)[1];
  auto id = [](const json_util::Value& v) -> std::optional<std::uint32_t> {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) {
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    return std::nullopt;
  };
  auto u = id(user);
  auto g = id(group);
  if (!u || !g) return std::nullopt;
  return Owner{*u, *g};
}

const json_util::Value& journal_moves(const json_util::Value& journal) {
  static const json_util::Value kNoMoves = json_util::Value::array();
  const json_util::Value* moves = json_util::find_member(journal, "moves");
  return moves != nullptr && moves->is_array() ? *moves : kNoMoves;
}

Status check_recovery_journal(const json_util::Value& journal) {
  for (const json_util::Value& move : journal_moves(journal)) {
    for (std::size_t index : {0u, 1u}) {
      std::string path = move_path(move, index);
      if ((!path.empty() && path.front() == '/') || has_dotdot_component(path)) {
        return fail_message("Unsafe recovery journal");
      }
    }
  }
  return {};
}

namespace {

bool same_inventory(const Inventory& a, const plist_util::Value& b) {
  return plist_util::deep_equal(plist_util::Value(a), b);
}

}  // namespace

// ---- Durable file primitives ---------------------------------------------
std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    unsigned char byte = 0;
    random_bytes(&byte, 1);
    if (byte < 248) out.push_back(kAlphabet[byte % 62]);
  }
  return out;
}

Status create_folders(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::io(EEXIST));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = create_folders(parent); !made) return made;
  }
  if (sysio::mkdir(path.c_str(), 0777) != 0) {
    int error = errno;
    if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::io(error));
  }
  return {};
}

Status write_new_synced(const fs::path& path, std::string_view bytes, mode_t mode) {
  util::UniqueFd fd(sysio::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return last_io();
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return full_sync_fd(fd.get());
}

Status remove_tree_nofollow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_io();
  if (!S_ISDIR(st.st_mode)) {
    if (sysio::unlink(path.c_str()) != 0) return last_io();
    return {};
  }
  util::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return last_io();
  if (auto cleared = clear_folder(dir.get()); !cleared) return cleared;
  dir.reset();
  if (sysio::rmdir(path.c_str()) != 0) return last_io();
  return {};
}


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
  std::string name = util::file_name(path);
  if (name.empty() || util::has_nul(path)) return fail_message("Invalid write path");
  fs::path folder = path.parent_path();

  fs::path temporary;
  int created = -1;
  for (int attempt = 0; attempt < 32 && created < 0; ++attempt) {
    temporary = folder / ("." + name + "-" + random_suffix());
    created = sysio::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (created < 0 && errno != EEXIST) return last_io();
  }
  if (created < 0) return last_io();
  util::UniqueFd fd(created);

  auto fill = [&]() -> Status {
    while (sysio::fchmod(fd.get(), mode) != 0) {
      if (errno != EINTR) return last_io();
    }
    if (owner && sysio::fchown(fd.get(), owner->user, owner->group) != 0) return last_io();
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    if (auto flushed = full_sync_fd(fd.get()); !flushed) return flushed;
    if (sysio::rename(temporary.c_str(), path.c_str()) != 0) return last_io();
    return {};
  };
  if (auto filled = fill(); !filled) {
    fd.reset();
    sysio::unlink(temporary.c_str());
    return filled;
  }
  fd.reset();
  return sync_dir(folder.empty() ? fs::path(".") : folder);
}

Result<std::optional<std::string>> snapshot(const fs::path& path) {
  auto plain = plain_path(path);
  if (!plain) return fail(plain.error());
  struct stat st {};
  if (::stat(plain->c_str(), &st) != 0) return std::optional<std::string>();
  if (!S_ISREG(st.st_mode)) return fail_message("Expected a regular file");
  auto bytes = read_regular(*plain);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Status sync_dir(const fs::path& folder) {
  util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return last_io();
  return full_sync_fd(fd.get());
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
  if (!S_ISREG(st.st_mode) || size != expected_size || size == 0 || size > kMaxStagedFile) {
    return fail_message("Invalid staged file size/type");
  }

  util::UniqueFd out(sysio::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666));
  if (!out.valid()) return last_io();

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
    return fail(Error::io_text("SHA-256 unavailable"));
  }
  std::vector<char> buffer(kCopyBlock);
  std::uint64_t copied = 0;
  while (true) {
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
    EVP_DigestUpdate(hash.get(), buffer.data(), static_cast<std::size_t>(got));
    if (auto written = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
  }
  if (auto flushed = full_sync_fd(out.get()); !flushed) return flushed;
  if (sysio::fchmod(out.get(), 0644) != 0) return last_io();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &digest_size);
  if (util::hex_lower(digest, digest_size) != expected_sha256) return fail_message("Staged file changed; check the package again");
  return {};
}

// ---- State root, lock and receipt ----------------------------------------

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OwnedReceipt> receipt_from_bytes(const std::optional<std::string>& bytes) {
  if (!bytes) return OwnedReceipt();
  auto root = plist_util::from_bytes(*bytes);
  if (!root) return fail(root.error());
  if (const plist_util::Dictionary* dict = root->dict()) return *dict;
  return OwnedReceipt();
}

Result<std::vector<fs::path>> list_pending(const fs::path& transactions) {
  std::vector<fs::path> pending;
  struct stat st {};
  if (::stat(transactions.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return pending;

  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(transactions.c_str()));
  if (!dir) return last_io();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return last_io();
  dir.reset();

  for (const std::string& name : names) {
    fs::path state = transactions / name / "state";
    // A state file that cannot be opened as a regular file (absent, a link, a
    // FIFO) marks nothing.
    util::UniqueFd fd(::open(state.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    fd.reset();
    auto text = read_regular(state);
    if (!text) return fail(text.error());
    if (!valid_utf8(*text)) return fail(Error::io_text("stream did not contain valid UTF-8"));
    if (util::py_strip(*text) == "pending") pending.push_back(state);
  }
  std::sort(pending.begin(), pending.end());
  return pending;
}

Result<Installer> Installer::create(const fs::path& root, const fs::path& registration) {
  auto plain_root = plain_path(root);
  if (!plain_root) return fail(plain_root.error());
  auto plain_registration = plain_path(registration);
  if (!plain_registration) return fail(plain_registration.error());
  Installer installer;
  installer.root = *plain_root;
  installer.registration = *plain_registration;
  installer.voice = installer.root / "Voice";
  installer.owned = installer.root / "owned.plist";
  installer.transactions = installer.root / "transactions";
  return installer;
}

Result<Lock> Installer::prepare() const {
  const uid_t effective_user = ::geteuid();
  for (const fs::path* folder : {&root, &voice, &transactions}) {
    auto plain = plain_path(*folder);
    if (!plain) return fail(plain.error());
    if (auto made = create_folders(*plain); !made) return fail(made.error());
    struct stat st {};
    if (::stat(plain->c_str(), &st) != 0) return last_io();
    if (st.st_uid != effective_user || (st.st_mode & 0022) != 0) {
      return fail_message("Installer storage ownership/permissions are unsafe");
    }
    if (folder == &transactions && sysio::chmod(plain->c_str(), 0700) != 0) return last_io();
  }

  auto plain_owned = plain_path(owned);
  if (!plain_owned) return fail(plain_owned.error());
  auto plain_registration = plain_path(registration);
  if (!plain_registration) return fail(plain_registration.error());

  struct stat st {};
  if (::lstat(plain_owned->c_str(), &st) == 0) {
    if ((st.st_mode & 0022) != 0 || st.st_uid != effective_user || !S_ISREG(st.st_mode)) {
      return fail_message("Installer receipt permissions are unsafe");
    }
  } else if (errno != ENOENT) {
    return last_io();
  }
  if (::stat(plain_registration->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail_message("System registration must be a regular file");
  }
  if (::stat(plain_registration->parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail_message("Preferences directory missing");
  }

  auto lock_path = plain_path(root / ".lock");
  if (!lock_path) return fail(lock_path.error());
  util::UniqueFd fd(sysio::open(lock_path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600));
  if (!fd.valid()) return last_io();
  if (::fstat(fd.get(), &st) != 0) return last_io();
  if (!S_ISREG(st.st_mode)) return fail_message("Expected a regular file");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail_message("Another install is running");
  return Lock(fd.release());
}

Status Installer::no_pending() const {
  auto pending = list_pending(transactions);
  if (!pending) return fail(pending.error());
  if (!pending->empty()) {
    return fail_message("Interrupted transaction: " + util::path_string(pending->front().parent_path()));
  }
  return {};
}

Status Installer::write_file(const fs::path& path, std::string_view bytes, mode_t mode,
                             std::optional<Owner> owner) const {
  if (write_hook) {
    if (auto allowed = write_hook(path); !allowed) return allowed;
  }
  return atomic_write(path, bytes, mode, owner);
}

Status Installer::remove_tree(const fs::path& path) const {
  if (remove_hook) {
    if (auto allowed = remove_hook(path); !allowed) return allowed;
  }
  return remove_tree_nofollow(path);
}

std::string new_transaction_name() {
  std::array<unsigned char, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return util::hex_lower(bytes.data(), bytes.size());
}

Result<fs::path> Installer::create_transaction() const {
  fs::path folder = transactions / new_transaction_name();
  if (sysio::mkdir(folder.c_str(), 0700) != 0) return last_io();
  if (sysio::chmod(folder.c_str(), 0700) != 0) return last_io();
  if (auto flushed = sync_dir(transactions); !flushed) return fail(flushed.error());
  return folder;
}

// ---- Transactions ---------------------------------------------------------

std::string TransactionJournal::text() const {
  json_util::Value journal = json_util::Value::object();
  json_util::append_member(journal, "plist_existed", plist_existed);
  json_util::append_member(journal, "owned_existed", owned_existed);
  json_util::append_member(journal, "plist_mode", plist_mode);
  json_util::append_member(journal, "owned_mode", owned_mode);
  json_util::Value list = json_util::Value::array();
  for (const Move& move : moves) {
    json_util::Value entry = json_util::Value::array();
    entry.push_back(move.source);
    entry.push_back(move.destination);
    entry.push_back(plist_util::plist_to_json(plist_util::Value(move.inventory)));
    list.push_back(std::move(entry));
  }
  json_util::append_member(journal, "moves", std::move(list));
  if (plist_owner) {
    json_util::Value owner = json_util::Value::array();
    owner.push_back(static_cast<std::uint64_t>(plist_owner->user));
    owner.push_back(static_cast<std::uint64_t>(plist_owner->group));
    json_util::append_member(journal, "plist_owner", std::move(owner));
  } else {
    json_util::append_member(journal, "plist_owner", nullptr);
  }
  return json_util::to_compact(journal);
}

Status Installer::commit(const fs::path& transaction,
                         const std::optional<std::string>& registration_before,
                         std::string_view registration_after,
                         const std::optional<std::string>& receipt_before,
                         std::string_view receipt_after, const std::vector<Move>& moves) const {
  std::optional<Owner> plist_owner;
  std::uint32_t plist_mode = 0644;
  if (registration_before) {
    struct stat st {};
    if (::stat(registration.c_str(), &st) != 0) return last_io();
    plist_owner = Owner{st.st_uid, st.st_gid};
    plist_mode = st.st_mode & 07777;
  }
  const std::string journal_bytes =
      TransactionJournal{registration_before.has_value(), receipt_before.has_value(), plist_mode,
                         0644, moves, plist_owner}
          .text();

  auto keep = [&](std::string_view name, std::string_view bytes) {
    return atomic_write(transaction / name, bytes, kStateFileMode, std::nullopt);
  };
  if (registration_before) {
    if (auto kept = keep("plist.before", *registration_before); !kept) return kept;
  }
  if (auto kept = keep("plist.after", registration_after); !kept) return kept;
  if (receipt_before) {
    if (auto kept = keep("owned.before", *receipt_before); !kept) return kept;
  }
  if (auto kept = keep("owned.after", receipt_after); !kept) return kept;
  if (auto kept = keep("journal.json", journal_bytes); !kept) return kept;
  if (auto kept = keep("state", kStatePending); !kept) return kept;

  // From here on the transaction is pending: every failure rolls back.
  bool writing_final_state = false;
  auto apply = [&]() -> Status {
    auto registration_now = snapshot(registration);
    if (!registration_now) return fail(registration_now.error());
    if (*registration_now != registration_before) {
      return fail_message("Registration changed during preparation");
    }
    auto receipt_now = snapshot(owned);
    if (!receipt_now) return fail(receipt_now.error());
    if (*receipt_now != receipt_before) return fail_message("Registration changed during preparation");

    for (const Move& move : moves) {
      auto source = plain_path(root / move.source);
      if (!source) return fail(source.error());
      auto destination = plain_path(root / move.destination);
      if (!destination) return fail(destination.error());
      if (exists_nofollow(*destination)) return fail_message("Voice destination changed");
      auto found = inventory(*source);
      if (!found) return fail(found.error());
      if (!plist_util::deep_equal(plist_util::Value(*found), plist_util::Value(move.inventory))) {
        return fail_message("Voice destination changed");
      }
      if (auto flushed = sync_dir(*source); !flushed) return flushed;
      if (sysio::rename(source->c_str(), destination->c_str()) != 0) return last_io();
      if (auto flushed = sync_dir(source->parent_path()); !flushed) return flushed;
      if (auto flushed = sync_dir(destination->parent_path()); !flushed) return flushed;
    }

    registration_now = snapshot(registration);
    if (!registration_now) return fail(registration_now.error());
    if (*registration_now != registration_before) {
      return fail_message("Registration changed during copying");
    }
    if (auto written = write_file(registration, registration_after, plist_mode, plist_owner); !written) {
      return written;
    }
    if (auto written = write_file(owned, receipt_after, kReceiptMode, std::nullopt); !written) {
      return written;
    }
    writing_final_state = true;
    return write_file(transaction / "state", kStateCommitted, kStateFileMode, std::nullopt);
  };

  Status applied = apply();
  if (applied) return {};

  // The final state write may have renamed "committed" into place before it
  // failed. Mark the transaction pending again before undoing anything, so
  // that a crash during the rollback can never leave a half-undone
  // transaction that reads as committed.
  if (writing_final_state) {
    if (auto repended = atomic_write(transaction / "state", kStatePending, kStateFileMode,
                                     std::nullopt);
        !repended) {
      return repended;
    }
  }
  auto journal = json_util::parse(journal_bytes, json_util::Duplicates::KeepFirstPlace);
  if (!journal) return fail(journal.error());
  if (auto rolled_back = rollback(transaction, *journal); !rolled_back) return rolled_back;
  return applied;
}

Status Installer::rollback(const fs::path& transaction, const json_util::Value& journal) const {
  struct Document {
    std::string_view name;
    const fs::path& path;
    mode_t mode;
    std::optional<Owner> owner;
    bool existed;
  };
  const std::array<Document, 2> documents{{
      {"plist", registration, journal_mode(journal, "plist_mode"),
       journal_owner(journal, "plist_owner"), journal_flag(journal, "plist_existed")},
      {"owned", owned, journal_mode(journal, "owned_mode"), journal_owner(journal, "owned_owner"),
       journal_flag(journal, "owned_existed")},
  }};

  // Nothing is changed unless each document is still one of its two copies.
  for (const Document& doc : documents) {
    std::optional<std::string> before;
    if (doc.existed) {
      auto read = read_regular(transaction / (std::string(doc.name) + ".before"));
      if (!read) return fail(read.error());
      before = std::move(*read);
    }
    auto after = read_regular(transaction / (std::string(doc.name) + ".after"));
    if (!after) return fail(after.error());
    auto now = snapshot(doc.path);
    if (!now) return fail(now.error());
    bool acceptable = now->has_value() ? ((doc.existed && **now == *before) || **now == *after)
                                       : !doc.existed;
    if (!acceptable) {
      return fail_message("Rollback conflict: " + util::path_string(doc.path) +
                          "; backup retained in " + util::path_string(transaction));
    }
  }

  const json_util::Value& moves = journal_moves(journal);
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    // The journal is outside input to this step: a path through a link could
    // carry a move out of the state root.
    auto source = plain_path(root / move_path(*it, 0));
    if (!source) return fail(source.error());
    auto destination = plain_path(root / move_path(*it, 1));
    if (!destination) return fail(destination.error());
    if (!exists_nofollow(*destination)) {
      // Never moved, or already moved back by a recovery that was killed
      // before its folder flushes: repeat those so the undo is durable.
      if (exists_nofollow(*source)) {
        if (auto flushed = sync_dir(source->parent_path()); !flushed) return flushed;
        if (exists_nofollow(destination->parent_path())) {
          if (auto flushed = sync_dir(destination->parent_path()); !flushed) return flushed;
        }
      }
      continue;
    }
    if (exists_nofollow(*source)) return fail_message("Rollback voice-file conflict");
    auto found = inventory(*destination);
    if (!found) return fail(found.error());
    const json_util::Value recorded_json =
        it->is_array() && it->size() > 2 ? (*it)[2] : json_util::Value();
    if (!same_inventory(*found, plist_util::json_to_plist(recorded_json))) {
      return fail_message("Rollback voice-file conflict");
    }
    if (sysio::rename(destination->c_str(), source->c_str()) != 0) return last_io();
    if (auto flushed = sync_dir(source->parent_path()); !flushed) return flushed;
    if (auto flushed = sync_dir(destination->parent_path()); !flushed) return flushed;
  }

  for (const Document& doc : documents) {
    if (doc.existed) {
      auto before = read_regular(transaction / (std::string(doc.name) + ".before"));
      if (!before) return fail(before.error());
      if (auto restored = atomic_write(doc.path, *before, doc.mode, doc.owner); !restored) {
        return restored;
      }
    } else {
      if (exists_nofollow(doc.path) && sysio::unlink(doc.path.c_str()) != 0) return last_io();
      // Flushed also when an earlier, killed recovery did the removal.
      if (auto flushed = sync_dir(doc.path.parent_path()); !flushed) return flushed;
    }
  }
  return atomic_write(transaction / "state", kStateRolledBack, kStateFileMode, std::nullopt);
}

Result<json_util::Value> Installer::recover() const {
  auto lock = prepare();
  if (!lock) return fail(lock.error());
  auto pending = list_pending(transactions);
  if (!pending) return fail(pending.error());

  json_util::Value names = json_util::Value::array();
  for (const fs::path& state : *pending) {
    fs::path transaction = state.parent_path();
    auto text = read_regular(transaction / "journal.json");
    if (!text) return fail(text.error());
    auto journal = json_util::parse(*text, json_util::Duplicates::KeepFirstPlace);
    if (!journal) return fail(journal.error());
    if (auto safe = check_recovery_journal(*journal); !safe) return fail(safe.error());
    if (auto rolled_back = rollback(transaction, *journal); !rolled_back) {
      return fail(rolled_back.error());
    }
    names.push_back(util::file_name(transaction));
  }
  json_util::Value result = json_util::Value::object();
  json_util::append_member(result, "state", "recovered");
  json_util::append_member(result, "transactions", std::move(names));
  return result;
}

// ---- Privileged entry ----------------------------------------------------

namespace {

using OperationRun = Result<json_util::Value> (*)(const Installer&, const std::vector<std::string>&);

struct Operation {
  std::string_view name;
  std::size_t min_words;  // the operation itself included
  std::size_t max_words;
  OperationRun run;
};

constexpr std::size_t ANY_COUNT = std::numeric_limits<std::size_t>::max();

// The variables that name a temporary folder to the standard library.
constexpr std::array<const char*, 4> TEMPORARY_FOLDER_VARIABLES = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};

Result<json_util::Value> run_install(const Installer& installer, const std::vector<std::string>& words) {
  // The user confirmed unlisted versions before asking for administrator
  // rights; the dates come from the verified helper, never from the caller.
  return installer.install(fs::path(words[1]), fs::path(words[2]), true, std::nullopt);
}

Result<json_util::Value> run_uninstall(const Installer& installer, const std::vector<std::string>& words) {
  return installer.uninstall(words[1]);
}

Result<json_util::Value> run_uninstall_many(const Installer& installer,
                                            const std::vector<std::string>& words) {
  return installer.uninstall_many(std::vector<std::string>(words.begin() + 1, words.end()));
}

Result<json_util::Value> run_restore(const Installer& installer, const std::vector<std::string>& words) {
  return installer.restore(std::vector<std::string>(words.begin() + 1, words.end()));
}

Result<json_util::Value> run_recover(const Installer& installer, const std::vector<std::string>&) {
  return installer.recover();
}

constexpr std::array<Operation, 5> OPERATIONS = {{
    {"install", 3, 3, run_install},
    {"uninstall", 2, 2, run_uninstall},
    {"uninstall-many", 2, ANY_COUNT, run_uninstall_many},
    {"restore", 2, ANY_COUNT, run_restore},
    {"recover", 1, 1, run_recover},
}};

}  // namespace

Result<json_util::Value> privileged_main_with(const std::vector<std::string>& words,
                                              const fs::path& root, const fs::path& registration) {
  if (::geteuid() != 0) return fail_message("Administrator authorization required");
  // Everything the installer creates gets its mode from the installer, not
  // from whatever mask the requesting user's session handed down.
  ::umask(022);
  // Nor does any temporary folder of that session: every temporary file
  // goes to the system's own, where no user can rename another's folder.
  for (const char* name : TEMPORARY_FOLDER_VARIABLES) ::unsetenv(name);
  auto installer = Installer::create(root, registration);
  if (!installer) return fail(installer.error());
  if (!words.empty()) {
    for (const Operation& operation : OPERATIONS) {
      if (words.front() != operation.name || words.size() < operation.min_words ||
          words.size() > operation.max_words) {
        continue;
      }
      return operation.run(*installer, words);
    }
  }
  return fail_message("Invalid installer operation");
}

Result<json_util::Value> privileged_main(const std::vector<std::string>& words) {
  return privileged_main_with(words, fs::path(build_config::kStateRoot),
                              fs::path(build_config::kSystemRegistration));
}

int print_entry_answer(const Result<json_util::Value>& answer) {
  if (!answer) {
    const std::string line = answer.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  const std::string line = json_util::to_compact(*answer) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace liftcore::system_install

// ---- Install, uninstall and restore ----------------------------------------

namespace liftcore::system_install {
namespace {

constexpr std::uint64_t kMaxManifestBytes = 1048576;
constexpr std::size_t kMaxBanks = 35;
constexpr std::uint64_t kMaxBatchBytes = 68719476736ull;  // 64 GiB
constexpr std::uint64_t kSpaceReserve = 134217728;        // 128 MiB
constexpr std::size_t kMaxBankEntries = 40;
constexpr std::uint64_t kMaxArtworkBytes = 16777216;
constexpr std::uint64_t kMinArtworkBytes = 26;
constexpr std::uint64_t kMaxScriptBytes = 4194304;

using plist_util::Dictionary;

json_util::Value id_array(const std::vector<std::string>& ids) {
  json_util::Value list = json_util::Value::array();
  for (const std::string& id : ids) list.push_back(id);
  return list;
}

// Unicode lower-casing, as every case-insensitive name comparison here uses.
std::string lower_name(std::string_view text) { return util::unicode_lower(text); }

// The registration and receipt as an operation reads them at its start.
struct Documents {
  std::optional<std::string> registration_bytes;
  plist_util::Value registration_root;
  std::optional<std::string> receipt_bytes;
  OwnedReceipt receipt;
};

Result<Documents> read_documents(const Installer& installer) {
  Documents documents;
  auto registration_bytes = snapshot(installer.registration);
  if (!registration_bytes) return fail(registration_bytes.error());
  auto root = read_document(*registration_bytes);
  if (!root) return fail(root.error());
  auto receipt_bytes = snapshot(installer.owned);
  if (!receipt_bytes) return fail(receipt_bytes.error());
  auto receipt = receipt_from_bytes(*receipt_bytes);
  if (!receipt) return fail(receipt.error());
  documents.registration_bytes = std::move(*registration_bytes);
  documents.registration_root = std::move(*root);
  documents.receipt_bytes = std::move(*receipt_bytes);
  documents.receipt = std::move(*receipt);
  return documents;
}

// What an operation holds from its start to its end: the installer's lock,
// and the documents as read under it once no transaction is pending.
struct Opened {
  Lock lock;
  Documents documents;
};

Result<Opened> open_operation(const Installer& installer) {
  auto lock = installer.prepare();
  if (!lock) return fail(lock.error());
  if (auto free = installer.no_pending(); !free) return fail(free.error());
  auto documents = read_documents(installer);
  if (!documents) return fail(documents.error());
  return Opened{std::move(*lock), std::move(*documents)};
}

// Commits a changed registration and receipt, with the moves, against the
// documents as the operation read them.
Status commit_changes(const Installer& installer, const fs::path& transaction, const Documents& documents,
                      const plist_util::Value& registration_root, const OwnedReceipt& receipt,
                      const std::vector<Move>& moves) {
  auto registration_after = plist_util::to_xml(registration_root);
  if (!registration_after) return fail(registration_after.error());
  auto receipt_after = plist_util::to_xml(plist_util::Value(receipt));
  if (!receipt_after) return fail(receipt_after.error());
  return installer.commit(transaction, documents.registration_bytes, *registration_after,
                          documents.receipt_bytes, *receipt_after, moves);
}

// "Voice"/"Components" of the document, created empty where missing.
Result<Dictionary*> components_for_writing(plist_util::Value& root) {
  Dictionary* top = root.dict();
  if (top == nullptr) return fail_message("plist root must be a dictionary");
  auto voice = plist_util::setdefault_dict(*top, "Voice");
  if (!voice) return fail(voice.error());
  return plist_util::setdefault_dict(**voice, "Components");
}

// Reads the manifest under its size cap: the owner of the file, the folder
// that holds it and its banks.
struct ManifestInput {
  uid_t owner = 0;
  fs::path package;
  types::Manifest manifest;
};

Result<ManifestInput> read_manifest_file(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(Error::io(ec.value()));
  // Opened without blocking, so that a FIFO planted as the manifest cannot
  // hang the privileged process; the owner and the bytes both come from this
  // one descriptor, so the file cannot be swapped for another user's between
  // the two.
  util::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return last_io();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return last_io();
  ManifestInput input;
  input.owner = opened.st_uid;
  input.package = canonical.parent_path();
  if (!S_ISREG(opened.st_mode)) return fail_message("Expected a regular file");
  std::string bytes;
  std::array<char, 65536> buffer{};
  while (bytes.size() <= kMaxManifestBytes) {
    std::size_t want = std::min<std::size_t>(buffer.size(), kMaxManifestBytes + 1 - bytes.size());
    ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_io();
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > kMaxManifestBytes) return fail_message("Manifest too large");
  auto manifest = types::read_manifest(bytes);
  if (!manifest) return fail(manifest.error());
  input.manifest = std::move(*manifest);
  return input;
}


// First pass: the identity and conflicts of every bank, before anything is
// written.
Status check_identities(const Installer& installer, const std::vector<types::CheckedBank>& banks,
                        const catalog::Catalog& catalog, const Dictionary& components,
                        const OwnedReceipt& receipt) {
  std::vector<std::string> seen;
  for (const types::CheckedBank& bank : banks) {
    const std::string& id = bank.component_id;
    if (!dates::TOKEN.matches(id)) return fail_message("Invalid/duplicate component");
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
      return fail_message("Invalid/duplicate component");
    }
    seen.push_back(id);
    const catalog::Component* component = catalog.get(id);
    if (component == nullptr || !catalog::voice_name_matches(id, bank.name, *component)) {
      return fail_message("Unrecognized voice identity");
    }
    const std::string taken = "Voice already registered or destination exists: " + bank.name;
    if (const plist_util::Value* record = components.find(id);
        record != nullptr && !dates::date_only_record(*record)) {
      return fail_message(taken);
    }
    if (receipt.contains(id)) return fail_message(taken);
    if (exists_nofollow(installer.voice / id)) return fail_message(taken);
  }
  return {};
}

bool allowed_extra(const std::string& name) {
  if (name == "setup.bmp") return true;
  const std::string lowered = lower_name(name);
  const std::string suffix = util::suffix_lower(name);
  return lowered.starts_with("license") && (suffix == ".txt" || suffix == ".rtf");
}

bool bare_file_name(const std::string& name) {
  return name == util::file_name(name) && name != "." && name != ".." &&
         name.find('\\') == std::string::npos && name.find('/') == std::string::npos;
}

// Copies the bank's voice files and extras into its copy folder, with every
// name, owner, size and digest checked.
Status copy_bank_files(const types::CheckedBank& bank, const fs::path& source_folder,
                       const fs::path& copy_folder, uid_t owner) {
  if (bank.files.size() != 3 || lower_suffix_set(bank.files) != voice_file_suffixes()) {
    return fail_message("Missing voice files");
  }
  std::vector<std::pair<const types::CheckedFile*, bool>> entries;  // file, is an extra
  for (const types::CheckedFile& file : bank.files) entries.emplace_back(&file, false);
  if (bank.extras) {
    for (const types::CheckedFile& file : *bank.extras) entries.emplace_back(&file, true);
  }
  if (entries.size() > kMaxBankEntries) return fail_message("Too many auxiliary files");

  std::vector<std::string> lowered_names;
  for (const auto& [file, extra] : entries) {
    const std::string lowered = lower_name(file->name);
    if (!bare_file_name(file->name) ||
        std::find(lowered_names.begin(), lowered_names.end(), lowered) != lowered_names.end()) {
      return fail_message("Unsafe/duplicate staged filename");
    }
    if (extra && !allowed_extra(file->name)) return fail_message("Unsupported auxiliary file");
    lowered_names.push_back(lowered);
    if (util::is_symlink(source_folder)) return fail_message("Linked staging directory");
    if (auto copied = safe_copy(source_folder / file->name, copy_folder / file->name, file->size,
                                file->sha256, true, owner);
        !copied) {
      return copied;
    }
  }
  return {};
}

// The copied descriptor and artwork, read back: the descriptor must name
// this bank.
Status recheck_copies(const types::CheckedBank& bank, const fs::path& copy_folder) {
  const types::CheckedFile* descriptor = nullptr;
  for (const types::CheckedFile& file : bank.files) {
    if (util::suffix_lower(file.name) == ".vvd") descriptor = &file;
  }
  if (descriptor == nullptr) return fail_message("Missing voice files");
  const fs::path vvd_copy = copy_folder / descriptor->name;
  struct stat st {};
  if (::stat(vvd_copy.c_str(), &st) != 0) return last_io();
  if (static_cast<std::uint64_t>(st.st_size) > vvd::MAX_VVD_BYTES) {
    return fail_message("VVD metadata too large");
  }
  auto vvd_bytes = read_regular(vvd_copy);
  if (!vvd_bytes) return fail(vvd_bytes.error());
  auto fields = vvd::parse_vvd(*vvd_bytes);
  if (!fields) return fail(fields.error());

  const fs::path artwork = copy_folder / "setup.bmp";
  if (::stat(artwork.c_str(), &st) == 0) {
    if (::stat(artwork.c_str(), &st) != 0) return last_io();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kMinArtworkBytes || size > kMaxArtworkBytes) return fail_message("Invalid artwork size");
    util::UniqueFd fd(::open(artwork.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return last_io();
    char magic[2] = {};
    ssize_t got = 0;
    do {
      got = ::read(fd.get(), magic, sizeof magic);
    } while (got < 0 && errno == EINTR);
    if (got != 2 || magic[0] != 'B' || magic[1] != 'M') return fail_message("Invalid artwork");
  }

  if (fields->voice_id() != bank.component_id || fields->voice_name() != bank.name) {
    return fail_message("Voice identity conflict");
  }
  return {};
}

// Copies and inspects the bank's registration script; gives its key.
Result<std::string> registration_key(const types::CheckedBank& bank, const fs::path& source_folder,
                                     const fs::path& transaction, uid_t owner) {
  if (!bank.registration_script || bank.registration_script->size < 1 ||
      bank.registration_script->size > kMaxScriptBytes) {
    return fail_message("Check the package registration script before installing");
  }
  const fs::path script_copy = transaction / (bank.component_id + ".inx");
  if (auto copied = safe_copy(source_folder / "registration.inx", script_copy,
                              bank.registration_script->size, bank.registration_script->sha256,
                              true, owner);
      !copied) {
    return fail(copied.error());
  }
  auto script = read_regular(script_copy);
  if (!script) return fail(script.error());
  auto facts = package_registration::inspect_registration(*script, bank.component_id, bank.name);
  if (!facts) return fail(facts.error());
  if (sysio::unlink(script_copy.c_str()) != 0) return last_io();
  return facts->key;
}

// What the second pass keeps of each bank.
struct StagedComponent {
  std::string id;
  std::string key;
};

// The encoder of the install: the caller's, none when no date is needed, or
// the verified copy of the user's helper.
Result<dates::DateEncoder> choose_encoder(const std::optional<dates::DateEncoder>& given,
                                          bool date_needed, const std::optional<fs::path>& helper,
                                          const fs::path& transaction, uid_t owner,
                                          const dates::HelperDigests& helper_digests) {
  if (given) return *given;
  if (!date_needed) return no_encoder();
  if (!helper) return fail_message("Missing date helper");
  auto digest = dates::validate_helper_with(*helper, helper_digests);
  if (!digest) return fail(digest.error());
  struct stat st {};
  if (::stat(helper->c_str(), &st) != 0) return last_io();
  const fs::path copy = transaction / "date2id";
  if (auto copied = safe_copy(*helper, copy, static_cast<std::uint64_t>(st.st_size), *digest, true, owner);
      !copied) {
    return fail(copied.error());
  }
  if (sysio::chmod(copy.c_str(), 0700) != 0) return last_io();
  return helper_encoder_with(copy, helper_digests);
}

// The bank name a restore compares: none for a missing key or a record that
// is no dictionary.
const plist_util::Value* bank_name_of(const plist_util::Value* record) {
  if (record == nullptr || record->dict() == nullptr) return nullptr;
  return record->dict()->find("BankName");
}

bool same_bank_name(const plist_util::Value* current, const plist_util::Value& recorded) {
  const plist_util::Value* a = bank_name_of(current);
  const plist_util::Value* b = bank_name_of(&recorded);
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  return plist_util::deep_equal(*a, *b);
}

Result<json_util::Value> run_install(const Installer& installer, const fs::path& manifest_path,
                                     const std::optional<fs::path>& helper, bool confirm_unlisted,
                                     const std::optional<dates::DateEncoder>& encoder,
                                     const Result<catalog::Catalog>& catalog,
                                     const dates::HelperDigests& helper_digests);

Status check_id_list(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMaxBanks) return fail_message("Invalid component IDs");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!dates::TOKEN.matches(ids[i])) return fail_message("Invalid component IDs");
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) return fail_message("Invalid component IDs");
    }
  }
  return {};
}

const Dictionary* entry_of(const OwnedReceipt& receipt, const std::string& id) {
  const plist_util::Value* entry = receipt.find(id);
  return entry == nullptr ? nullptr : entry->dict();
}

// The recorded "files" of a receipt entry; none counts as empty.
Inventory recorded_files(const Dictionary& entry) {
  const plist_util::Value* files = entry.find("files");
  if (files != nullptr && files->dict() != nullptr) return *files->dict();
  return Inventory();
}

Status voice_files_unchanged(const Installer& installer, const std::string& id, const Dictionary& entry,
                             std::string_view refusal) {
  auto found = inventory(installer.voice / id);
  if (!found) return fail(found.error());
  const plist_util::Value* files = entry.find("files");
  if (files != nullptr && files->dict() == nullptr) return fail_message(std::string(refusal));
  if (!plist_util::deep_equal(plist_util::Value(*found), plist_util::Value(recorded_files(entry)))) {
    return fail_message(std::string(refusal));
  }
  return {};
}

}  // namespace

std::uint64_t staged_bytes(const std::vector<types::CheckedBank>& banks) {
  std::uint64_t total = 0;
  auto add = [&total](std::uint64_t size) {
    if (__builtin_add_overflow(total, size, &total)) total = UINT64_MAX;
  };
  for (const types::CheckedBank& bank : banks) {
    for (const types::CheckedFile& file : bank.files) add(file.size);
    if (bank.extras) {
      for (const types::CheckedFile& file : *bank.extras) add(file.size);
    }
  }
  return total;
}

std::set<std::string> lower_suffix_set(const std::vector<types::CheckedFile>& files) {
  std::set<std::string> suffixes;
  for (const types::CheckedFile& file : files) suffixes.insert(util::suffix_lower(file.name));
  return suffixes;
}

std::set<std::string> voice_file_suffixes() { return {".ddb", ".ddi", ".vvd"}; }

dates::DateEncoder helper_encoder(const fs::path& helper_copy) {
  return helper_encoder_with(helper_copy, dates::official_helper_digests());
}

dates::DateEncoder helper_encoder_with(const fs::path& helper_copy,
                                       const dates::HelperDigests& helper_digests) {
  return [helper_copy, helper_digests](std::chrono::year_month_day date) {
    // The copy lies in the transaction folder, which only this process can
    // write; the helper runs from there, never from a temporary folder that
    // the requesting user may own.
    return dates::encode_install_date_in(date, helper_copy, helper_digests, helper_copy.parent_path());
  };
}

dates::DateEncoder no_encoder() {
  return [](std::chrono::year_month_day) -> Result<std::string> {
    return fail_message("Date encoder required unexpectedly");
  };
}

Result<json_util::Value> Installer::install(const fs::path& manifest,
                                            const std::optional<fs::path>& helper,
                                            bool confirm_unlisted,
                                            const std::optional<dates::DateEncoder>& encoder) const {
  // Parsing the built-in catalog changes nothing; a failure of it is reported
  // at the step that needs the catalog.
  return run_install(*this, manifest, helper, confirm_unlisted, encoder, catalog::load_catalog(),
                     dates::official_helper_digests());
}

Result<json_util::Value> Installer::install_with(const fs::path& manifest,
                                                 const std::optional<fs::path>& helper,
                                                 bool confirm_unlisted,
                                                 const std::optional<dates::DateEncoder>& encoder,
                                                 const catalog::Catalog& catalog,
                                                 const dates::HelperDigests& helper_digests) const {
  return run_install(*this, manifest, helper, confirm_unlisted, encoder, catalog, helper_digests);
}
namespace {

Result<json_util::Value> run_install(const Installer& installer, const fs::path& manifest_path,
                                     const std::optional<fs::path>& helper, bool confirm_unlisted,
                                     const std::optional<dates::DateEncoder>& encoder,
                                     const Result<catalog::Catalog>& catalog,
                                     const dates::HelperDigests& helper_digests) {
  // Opening.
  auto opened = open_operation(installer);
  if (!opened) return fail(opened.error());
  const Documents& documents = opened->documents;

  // The manifest and the batch's limits.
  auto input = read_manifest_file(manifest_path);
  if (!input) return fail(input.error());
  const std::vector<types::CheckedBank>& banks = input->manifest.banks;
  if (input->manifest.integrity != "passed" || banks.empty() || banks.size() > kMaxBanks) {
    return fail_message("Check the installation package first");
  }
  const std::uint64_t total = staged_bytes(banks);
  if (total > kMaxBatchBytes) return fail_message("Batch exceeds 64 GiB limit");
  auto free_space = util::disk_free(installer.root);
  if (!free_space) return fail(free_space.error());
  if (*free_space < total + kSpaceReserve) return fail_message("Not enough installation space");
  if (!catalog) return fail(catalog.error());
  auto current = dates::components(documents.registration_root);
  if (!current) return fail(current.error());

  if (auto free = check_identities(installer, banks, *catalog, **current, documents.receipt); !free) {
    return fail(free.error());
  }

  // From here on a failure leaves the transaction folder, without a state
  // file, as it is; the system's files stay untouched.
  auto transaction = installer.create_transaction();
  if (!transaction) return fail(transaction.error());
  const std::string transaction_name = util::file_name(*transaction);
  OwnedReceipt receipt = documents.receipt;

  std::vector<Move> moves;
  std::vector<StagedComponent> staged;
  for (const types::CheckedBank& bank : banks) {
    const fs::path source_folder = input->package / bank.component_id;
    const fs::path copy_folder = *transaction / bank.component_id;
    if (sysio::mkdir(copy_folder.c_str(), 0755) != 0) return last_io();
    if (sysio::chmod(copy_folder.c_str(), 0755) != 0) return last_io();
    if (auto copied = copy_bank_files(bank, source_folder, copy_folder, input->owner); !copied) {
      return fail(copied.error());
    }
    if (auto checked = recheck_copies(bank, copy_folder); !checked) return fail(checked.error());
    auto key = registration_key(bank, source_folder, *transaction, input->owner);
    if (!key) return fail(key.error());
    auto status = package_check::classify_bank(bank, *catalog);
    if (!status) return fail(status.error());
    if (*status != "verified-version" && !confirm_unlisted) {
      return fail_message("Confirm the unlisted version before importing");
    }
    auto files = inventory(copy_folder);
    if (!files) return fail(files.error());

    moves.push_back({util::relative_string(copy_folder, installer.root),
                     util::relative_string(installer.voice / bank.component_id, installer.root), *files});
    Dictionary entry;
    entry.set("name", bank.name);
    entry.set("files", std::move(*files));
    entry.set("transaction", transaction_name);
    receipt.set(bank.component_id, std::move(entry));
    staged.push_back({bank.component_id, std::move(*key)});
  }

  // Install dates: a component that had a date keeps it.
  std::vector<std::string> ids;
  bool date_needed = false;
  for (const StagedComponent& component : staged) {
    ids.push_back(component.id);
    const plist_util::Value* record = (*current)->find(component.id);
    auto token = dates::entry_token(record ? *record : plist_util::Value(Dictionary()), component.id);
    if (!token) return fail(token.error());
    if (!*token) date_needed = true;
  }
  auto chosen = choose_encoder(encoder, date_needed, helper, *transaction, input->owner, helper_digests);
  if (!chosen) return fail(chosen.error());
  auto planned = registration::plan_registration_metadata(documents.registration_root,
                                                          plist_util::Value(Dictionary()), ids, *chosen);
  if (!planned) return fail(planned.error());

  // Records.
  auto records = components_for_writing(planned->root);
  if (!records) return fail(records.error());
  for (const StagedComponent& component : staged) {
    auto record = plist_util::setdefault_dict(**records, component.id);
    if (!record) return fail(record.error());
    const catalog::Component* entry = catalog->get(component.id);
    (*record)->set("BankName", entry->bank_name);
    (*record)->set("Name", entry->name);
    (*record)->set("DRP", entry->drp);
    (*record)->set("Key", component.key);
    (*record)->set("Path", util::path_string(installer.voice));
    receipt.find(component.id)->dict()->set("registration", Dictionary(**record));
  }

  if (auto committed = commit_changes(installer, *transaction, documents, planned->root, receipt, moves);
      !committed) {
    return fail(committed.error());
  }

  json_util::Value result = json_util::Value::object();
  json_util::append_member(result, "state", "installed");
  json_util::append_member(result, "banks", id_array(ids));
  json_util::append_member(result, "backup", util::path_string(*transaction));
  return result;
}

}  // namespace

Result<json_util::Value> Installer::uninstall_many(const std::vector<std::string>& component_ids) const {
  if (auto listed = check_id_list(component_ids); !listed) return fail(listed.error());
  auto opened = open_operation(*this);
  if (!opened) return fail(opened.error());
  const Documents& documents = opened->documents;
  auto current = dates::components(documents.registration_root);
  if (!current) return fail(current.error());

  constexpr std::string_view kNotManaged = "Registration was changed or is not managed by this app";
  for (const std::string& id : component_ids) {
    const Dictionary* entry = entry_of(documents.receipt, id);
    if (entry == nullptr) return fail_message(std::string(kNotManaged));
    const plist_util::Value* record = (*current)->find(id);
    const plist_util::Value* recorded = entry->find("registration");
    if (record != nullptr ? (recorded == nullptr || !plist_util::deep_equal(*record, *recorded))
                          : recorded != nullptr) {
      return fail_message(std::string(kNotManaged));
    }
    if (auto same = voice_files_unchanged(*this, id, *entry, "Voice files changed; uninstall cancelled");
        !same) {
      return fail(same.error());
    }
    auto token = dates::entry_token(record ? *record : plist_util::Value(Dictionary()), id);
    if (!token) return fail(token.error());
    if (!*token) return fail_message("Missing installation date; uninstall cancelled");
  }

  auto transaction = create_transaction();
  if (!transaction) return fail(transaction.error());
  plist_util::Value registration_root = documents.registration_root;
  OwnedReceipt receipt = documents.receipt;
  auto records = components_for_writing(registration_root);
  if (!records) return fail(records.error());
  std::vector<Move> moves;
  for (const std::string& id : component_ids) {
    const Dictionary& entry = *entry_of(receipt, id);
    moves.push_back({util::relative_string(voice / id, root),
                     util::relative_string(*transaction / id, root), recorded_files(entry)});
    // Both records are equal here and hold a date token.
    const plist_util::Value* date = entry.find("registration")->dict()->find("Date");
    Dictionary date_only;
    date_only.set("Date", *date);
    (*records)->set(id, std::move(date_only));
    receipt.remove(id);
  }
  if (auto committed = commit_changes(*this, *transaction, documents, registration_root, receipt, moves);
      !committed) {
    return fail(committed.error());
  }

  if (!remove_tree(*transaction) || !sync_dir(transactions)) {
    return fail_message("Uninstall committed, but temporary file cleanup failed: " +
                        util::path_string(*transaction));
  }
  json_util::Value result = json_util::Value::object();
  json_util::append_member(result, "state", "uninstalled");
  json_util::append_member(result, "banks", id_array(component_ids));
  return result;
}

Result<json_util::Value> Installer::uninstall(const std::string& component_id) const {
  return uninstall_many({component_id});
}

Result<json_util::Value> Installer::restore(const std::vector<std::string>& component_ids) const {
  if (auto listed = check_id_list(component_ids); !listed) return fail(listed.error());
  auto opened = open_operation(*this);
  if (!opened) return fail(opened.error());
  const Documents& documents = opened->documents;
  auto current = dates::components(documents.registration_root);
  if (!current) return fail(current.error());

  bool changes = false;
  for (const std::string& id : component_ids) {
    const Dictionary* entry = entry_of(documents.receipt, id);
    if (entry == nullptr) return fail_message("Registration is not managed by this app");
    const plist_util::Value* recorded = entry->find("registration");
    if (recorded == nullptr || recorded->dict() == nullptr) {
      return fail_message("No recorded registration to restore");
    }
    if (auto same = voice_files_unchanged(*this, id, *entry, "Voice files changed; restore cancelled");
        !same) {
      return fail(same.error());
    }
    const plist_util::Value* record = (*current)->find(id);
    if (record != nullptr && plist_util::deep_equal(*record, *recorded)) continue;
    changes = true;
    if (record != nullptr && !dates::date_only_record(*record) && !same_bank_name(record, *recorded)) {
      return fail_message("A different registration exists; manual review required");
    }
  }

  json_util::Value result = json_util::Value::object();
  json_util::append_member(result, "state", "restored");
  json_util::append_member(result, "banks", id_array(component_ids));
  if (!changes) {
    json_util::append_member(result, "changed", false);
    return result;
  }

  auto transaction = create_transaction();
  if (!transaction) return fail(transaction.error());
  plist_util::Value registration_root = documents.registration_root;
  auto records = components_for_writing(registration_root);
  if (!records) return fail(records.error());
  for (const std::string& id : component_ids) {
    (*records)->set(id, *entry_of(documents.receipt, id)->find("registration"));
  }
  auto registration_after = plist_util::to_xml(registration_root);
  if (!registration_after) return fail(registration_after.error());
  const std::string receipt_after = documents.receipt_bytes.value_or(std::string());
  if (auto committed = commit(*transaction, documents.registration_bytes, *registration_after,
                              documents.receipt_bytes, receipt_after, {});
      !committed) {
    return fail(committed.error());
  }
  json_util::append_member(result, "changed", true);
  json_util::append_member(result, "backup", util::path_string(*transaction));
  return result;
}

}  // namespace liftcore::system_install
