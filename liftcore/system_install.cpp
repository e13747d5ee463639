/*
 * Changes an installer's state folder and one registration document as journaled transactions.
 * Installer::prepare checks the storage and takes the lock; commit keeps copies of both documents,
 * marks the transaction "pending", moves folders, rewrites the documents and ends with
 * "committed". When a step fails after "pending", rollback undoes the work from the journal, and
 * recover does the same for transactions an earlier run left pending. Documents and state files
 * are replaced by atomic_write, so a crash leaves the old or the new content. The privileged entry
 * at the end picks an operation from a table and runs it.
 */
#include "liftcore/system_install.hpp"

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
#include "liftcore/dates.hpp"
#include "liftcore/sysio.hpp"
#include "liftcore/util.hpp"

namespace liftcore::system_install {
namespace {

constexpr std::size_t kCopyBlock = 1u << 20;
// 8 GiB, the largest staged file safe_copy accepts; a file of exactly this size passes.
constexpr std::uint64_t kMaxStagedFile = 8ull << 30;
// The largest signed 32-bit value. Some systems refuse a single write above it, so write_all sends
// longer buffers in pieces.
constexpr std::size_t kMaxWritePiece = 2147483647;
// Transaction files hold full copies of both documents, so they are readable by their owner alone;
// the receipt below may be read by everyone.
constexpr mode_t kStateFileMode = 0600;
constexpr mode_t kReceiptMode = 0644;

// list_pending strips white space before it compares, so the line end does not matter there.
// "pending" is the one state it looks for; the other two mark a transaction as finished.
constexpr std::string_view kStatePending = "pending\n";
constexpr std::string_view kStateCommitted = "committed\n";
constexpr std::string_view kStateRolledBack = "rolled-back\n";

// Closes a descriptor when the scope ends, on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives up ownership without closing. prepare uses this to pass the locked descriptor to the
  // Lock.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Call this directly after the failed call, before another one can change errno.
std::unexpected<Error> last_io() { return fail(Error::last_io()); }

// A link counts as existing even when its target is missing, because lstat looks at the name
// itself.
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

// Six random letters or digits (62 characters, no bias).
std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 6) {
    unsigned char byte = 0;
    random_bytes(&byte, 1);
    // 248 is 4 times 62, so each character has exactly four byte values. Byte 247 gives index 61,
    // the "9"; bytes 248 to 255 are thrown away, as they would favour the first eight letters.
    if (byte < 248) out.push_back(kAlphabet[byte % 62]);
  }
  return out;
}

Status full_sync_fd(int fd) {
  while (sysio::full_sync(fd) != 0) {
    if (errno != EINTR) return last_io();
  }
  return {};
}

// A write may take less than it was given, so the loop goes on with the remainder until nothing is
// left. An empty buffer succeeds without a call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t piece = std::min(bytes.size(), kMaxWritePiece);
    ssize_t written = sysio::write(fd, bytes.data(), piece);
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_io();
    }
    // Without this case a descriptor that accepts nothing would keep the loop running forever.
    if (written == 0) return fail(Error::io_text("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Reads a file that must be regular: no link followed, no blocking on a FIFO.
Result<std::string> read_regular(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return last_io();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_io();
  // The type is asked of the open descriptor, so the answer is about the file that is read and not
  // about whatever the path names later.
  if (!S_ISREG(st.st_mode)) return fail_message("Expected a regular file");
  std::string bytes;
  std::array<char, 65536> buffer{};
  while (true) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_io();
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

// The lossy conversion replaces invalid bytes, so a text that comes back unchanged was valid.
bool valid_utf8(std::string_view text) { return util::lossy_utf8(text) == text; }

// mkdir -p through the seam: mode 0777 before the file-creation mask.
Status create_folders(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::io(EEXIST));
  }
  fs::path parent = path.parent_path();
  // The recursion goes up until it meets an existing folder. The root is its own parent and a
  // relative name has an empty one, which ends it in both cases.
  if (!parent.empty() && parent != path) {
    if (auto made = create_folders(parent); !made) return made;
  }
  if (sysio::mkdir(path.c_str(), 0777) != 0) {
    int error = errno;
    // Another process may have made the folder between the stat and the mkdir; that counts as
    // success as long as it is a folder.
    if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::io(error));
  }
  return {};
}

// Empties the open folder without following any link below it.
Status clear_folder(int dir_fd) {
  // closedir closes the descriptor it was given, so the listing works on a duplicate and `dir_fd`
  // stays usable for the removals below.
  int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return last_io();
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    // close may overwrite errno, so the reason for the failure is kept first.
    int error = errno;
    ::close(list_fd);
    return fail(Error::io(error));
  }
  // The names are collected before anything is removed, because removing entries during readdir
  // may make it miss some.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
  }
  int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return fail(Error::io(read_error));

  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_io();
    if (S_ISDIR(st.st_mode)) {
      // If the folder was exchanged for a link after the fstatat above, O_NOFOLLOW makes the open
      // fail, and the removal never descends into the link's target.
      Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.ok()) return last_io();
      if (auto cleared = clear_folder(child.get()); !cleared) return cleared;
      child.reset();
      if (sysio::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return last_io();
    } else if (sysio::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return last_io();
    }
  }
  return {};
}

// Compares whole components: "Voice/../x" is found, while "a..b" and "..." are not.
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

// A move's path as the journal holds it; anything but a text reads as "".
std::string move_path(const json_util::Value& move, std::size_t index) {
  if (move.is_array() && move.size() > index && move[index].is_string()) {
    return move[index].get<std::string>();
  }
  return {};
}

const json_util::Value* member(const json_util::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key or a value of another type reads as false, so a document counts as having existed
// only when the journal says so with a true boolean.
bool journal_flag(const json_util::Value& journal, std::string_view key) {
  const json_util::Value* value = member(journal, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

mode_t journal_mode(const json_util::Value& journal, std::string_view key) {
  const json_util::Value* value = member(journal, key);
  if (value != nullptr && value->is_number_unsigned()) {
    // Keeps the permission bits and drops the file type: 0100644 becomes 0644. A missing, negative
    // or non-numeric value falls through to 0644.
    return static_cast<mode_t>(value->get<std::uint64_t>() & 07777);
  }
  if (value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<mode_t>(value->get<std::int64_t>() & 07777);
  }
  return 0644;
}

// Gives an owner only for two unsigned numbers that fit 32 bits. Otherwise the result is empty,
// and atomic_write then leaves the owner of the new file as it was created. The journal holds no
// "owned_owner", so the receipt is restored that way.
std::optional<Owner> journal_owner(const json_util::Value& journal, std::string_view key) {
  const json_util::Value* value = member(journal, key);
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
  // The reference returned must outlive the call, so the empty list used for a journal without
  // moves is static.
  static const json_util::Value kNoMoves = json_util::Value::array();
  const json_util::Value* moves = member(journal, "moves");
  return moves != nullptr && moves->is_array() ? *moves : kNoMoves;
}

bool same_inventory(const Inventory& a, const plist_util::Value& b) {
  return plist_util::deep_equal(plist_util::Value(a), b);
}

}  // namespace

// ---- Durable file primitives ---------------------------------------------

Result<fs::path> plain_path(const fs::path& path) {
  // A NUL would cut the path short in the system calls, and the checks would then be about another
  // path than the one returned.
  if (util::has_nul(path)) return fail_message("Invalid path");
  fs::path absolute;
  if (!path.native().empty() && path.native().front() == '/') {
    absolute = path;
  } else {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return last_io();
    absolute = fs::path(cwd.get()) / path;
  }
  // Walks from the full path up to the root and asks lstat about each step: for "/a/b/c" that is
  // "/a/b/c", "/a/b", "/a" and "/". A component that does not exist yet passes, so destinations
  // can be checked before they are created. The path is returned as given, with any ".." still in
  // it.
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

// Writes to a hidden file in the same folder and renames it over the target, since a rename
// replaces a file in one step only within one file system. Readers see the whole old content or
// the whole new one. The mode is set exactly as given, whatever the file-creation mask.
Status atomic_write(const fs::path& path, std::string_view bytes, mode_t mode,
                    std::optional<Owner> owner) {
  std::string name = util::file_name(path);
  if (name.empty() || util::has_nul(path)) return fail_message("Invalid write path");
  fs::path folder = path.parent_path();

  fs::path temporary;
  int created = -1;
  // O_EXCL refuses a name that is already taken. Then another suffix is tried, up to 32 times;
  // other errors end the attempts at once.
  for (int attempt = 0; attempt < 32 && created < 0; ++attempt) {
    temporary = folder / ("." + name + "-" + random_suffix());
    created = sysio::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (created < 0 && errno != EEXIST) return last_io();
  }
  if (created < 0) return last_io();
  Fd fd(created);

  auto fill = [&]() -> Status {
    while (sysio::fchmod(fd.get(), mode) != 0) {
      if (errno != EINTR) return last_io();
    }
    if (owner && sysio::fchown(fd.get(), owner->user, owner->group) != 0) return last_io();
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    // The content must reach the disk before the rename does, or a crash could leave the final
    // name on an incomplete file.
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
  // Makes the rename itself durable. If this flush fails, an error is returned although the new
  // content is already in place; commit depends on knowing that when it writes the final state.
  return sync_dir(folder.empty() ? fs::path(".") : folder);
}

// An empty optional means that no file was found, while an empty file gives an empty text. commit
// and rollback compare these values to learn whether a document has changed.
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

// Creating, renaming or removing a file changes its folder, so the folder must be flushed too
// before the change can be relied on after a crash.
Status sync_dir(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return last_io();
  return full_sync_fd(fd.get());
}

Result<plist_util::Value> read_document(const std::optional<std::string>& bytes) {
  // A document that does not exist reads as an empty dictionary, so a first installation can be
  // handled like a later one.
  if (!bytes) return plist_util::Value(plist_util::Dictionary());
  auto root = plist_util::from_bytes(*bytes);
  if (!root) return fail(root.error());
  if (auto checked = dates::components(*root); !checked) return fail(checked.error());
  return std::move(*root);
}

// Describes a tree as one dictionary: a folder is the key "a/" with "directory", a file is "a/b"
// with its size and SHA-256. The ending slash keeps a file and a folder of the same name apart.
// Modes, owners and times are not recorded, so a change in them alone goes unnoticed. Links and
// special files refuse the whole tree.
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
      Fd fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd.ok()) return last_io();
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

// Copies and hashes in one pass, so the digest is that of the bytes written and not of a separate
// read. The destination must not exist yet. On failure a partial destination may be left, and the
// caller has to remove it.
Status safe_copy(const fs::path& source, const fs::path& destination,
                 std::uint64_t expected_size, std::string_view expected_sha256,
                 bool check_owner, uid_t user) {
  // Not blocking: a FIFO planted in place of a staged file must not hang the
  // privileged process while it holds the lock.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return last_io();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return last_io();
  if (check_owner && st.st_uid != user) return fail_message("Staged file owner mismatch");
  auto size = static_cast<std::uint64_t>(st.st_size);
  // The size is compared before the destination is created, and empty files are refused even when
  // zero was expected.
  if (!S_ISREG(st.st_mode) || size != expected_size || size == 0 || size > kMaxStagedFile) {
    return fail_message("Invalid staged file size/type");
  }

  Fd out(sysio::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666));
  if (!out.ok()) return last_io();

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
  // The file was created under the process's mask, so its final mode is set explicitly.
  if (sysio::fchmod(out.get(), 0644) != 0) return last_io();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &digest_size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digest_size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  // A file that became shorter during the copy never trips the size test in the loop; its digest
  // differs and it is refused here.
  if (hex != expected_sha256) return fail_message("Staged file changed; check the package again");
  return {};
}

// ---- State root, lock and receipt ----------------------------------------

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor gives up the lock it held before the other one is taken over. The
    // source is left at -1, so its destructor does not close the descriptor a second time.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  // The lock lasts as long as this descriptor, so the object has to stay alive until the last
  // change is made.
  if (fd_ >= 0) ::close(fd_);
}

Result<OwnedReceipt> receipt_from_bytes(const std::optional<std::string>& bytes) {
  if (!bytes) return OwnedReceipt();
  auto root = plist_util::from_bytes(*bytes);
  if (!root) return fail(root.error());
  // Bytes that cannot be parsed are an error, but a document whose root is no dictionary reads as
  // an empty receipt, the same as a missing one.
  if (const plist_util::Dictionary* dict = root->dict()) return *dict;
  return OwnedReceipt();
}

// Gives the state files, not their folders, of the transactions that still need to be undone;
// callers take the parent path. A missing transactions folder means there are none.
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
    // commit writes "state" after the backups and the journal. A folder without it belongs to a
    // transaction that had not begun to change anything outside itself.
    fs::path state = transactions / name / "state";
    // A state file that cannot be opened as a regular file (absent, a link, a
    // FIFO) marks nothing.
    Fd fd(::open(state.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) continue;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    fd.reset();
    auto text = read_regular(state);
    if (!text) return fail(text.error());
    if (!valid_utf8(*text)) return fail(Error::io_text("stream did not contain valid UTF-8"));
    if (util::py_strip(*text) == "pending") pending.push_back(state);
  }
  // readdir gives no fixed order. Sorting makes the result repeatable, but the names are random,
  // so this is not the order in which the transactions ran.
  std::sort(pending.begin(), pending.end());
  return pending;
}

// Derives the paths and refuses links on the way to them; nothing is created until prepare.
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

// Must succeed before the storage is changed, and the Lock it returns must be held throughout. The
// root comes first in the loop because the other two folders lie in it.
Result<Lock> Installer::prepare() const {
  const uid_t effective_user = ::geteuid();
  for (const fs::path* folder : {&root, &voice, &transactions}) {
    auto plain = plain_path(*folder);
    if (!plain) return fail(plain.error());
    if (auto made = create_folders(*plain); !made) return fail(made.error());
    struct stat st {};
    if (::stat(plain->c_str(), &st) != 0) return last_io();
    // 0022 is the write permission of group and others. Mode 0755 passes; 0775 leaves 0020 and is
    // refused, since other accounts could then replace files the installer relies on.
    if (st.st_uid != effective_user || (st.st_mode & 0022) != 0) {
      return fail_message("Installer storage ownership/permissions are unsafe");
    }
    // Narrowed to the owner on each run, because the transactions hold copies of both documents.
    if (folder == &transactions && sysio::chmod(plain->c_str(), 0700) != 0) return last_io();
  }

  auto plain_owned = plain_path(owned);
  if (!plain_owned) return fail(plain_owned.error());
  auto plain_registration = plain_path(registration);
  if (!plain_registration) return fail(plain_registration.error());

  struct stat st {};
  // The receipt may be absent before the first installation. When it exists it must be a regular
  // file of this user that nobody else can write.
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
  // atomic_write puts its temporary file beside the registration, so that folder has to exist. It
  // is not created here.
  if (::stat(plain_registration->parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail_message("Preferences directory missing");
  }

  auto lock_path = plain_path(root / ".lock");
  if (!lock_path) return fail(lock_path.error());
  Fd fd(sysio::open(lock_path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600));
  if (!fd.ok()) return last_io();
  if (::fstat(fd.get(), &st) != 0) return last_io();
  if (!S_ISREG(st.st_mode)) return fail_message("Expected a regular file");
  // Does not wait: a second installer is turned away at once instead of queueing behind the first.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail_message("Another install is running");
  return Lock(fd.release());
}

// commit does not ask this itself. Starting a new transaction over a pending one would change the
// documents again, and the older rollback would then find neither of its two copies and refuse.
Status Installer::no_pending() const {
  auto pending = list_pending(transactions);
  if (!pending) return fail(pending.error());
  if (!pending->empty()) {
    return fail_message("Interrupted transaction: " + util::path_string(pending->front().parent_path()));
  }
  return {};
}

// The hook runs before the write and its failure prevents it. Rollback calls atomic_write
// directly, so a hook that stops a commit does not stop the undo.
Status Installer::write_file(const fs::path& path, std::string_view bytes, mode_t mode,
                             std::optional<Owner> owner) const {
  if (write_hook) {
    if (auto allowed = write_hook(path); !allowed) return allowed;
  }
  return atomic_write(path, bytes, mode, owner);
}

// Removes a tree, or a single file or link; of a link only the name goes, never its target. A path
// that does not exist is an error.
Status Installer::remove_tree(const fs::path& path) const {
  if (remove_hook) {
    if (auto allowed = remove_hook(path); !allowed) return allowed;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_io();
  if (!S_ISDIR(st.st_mode)) {
    if (sysio::unlink(path.c_str()) != 0) return last_io();
    return {};
  }
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return last_io();
  if (auto cleared = clear_folder(dir.get()); !cleared) return cleared;
  dir.reset();
  if (sysio::rmdir(path.c_str()) != 0) return last_io();
  return {};
}

std::string new_transaction_name() {
  std::array<unsigned char, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  // Sets the version and variant bits of a random UUID (version 4): a byte of 0xff becomes 0x4f
  // here and 0xbf in the next line. The name is its 32 hex digits without hyphens.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

Result<fs::path> Installer::create_transaction() const {
  fs::path folder = transactions / new_transaction_name();
  if (sysio::mkdir(folder.c_str(), 0700) != 0) return last_io();
  // mkdir's mode is reduced by the file-creation mask, so the exact mode is set again.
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
  // Each move is written as [source, destination, inventory]. rollback reads the parts by these
  // positions, so the order must not change.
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
    // Written as unsigned numbers because journal_owner accepts no others.
    owner.push_back(static_cast<std::uint64_t>(plist_owner->user));
    owner.push_back(static_cast<std::uint64_t>(plist_owner->group));
    json_util::append_member(journal, "plist_owner", std::move(owner));
  } else {
    json_util::append_member(journal, "plist_owner", nullptr);
  }
  return json_util::to_compact(journal);
}

// Needs the lock and a folder from create_transaction, and move paths relative to the root. A
// failure before "state" is written returns at once, as nothing outside the transaction folder has
// changed; later ones go through rollback. The error returned is then the original cause, unless
// the undo fails too.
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
  // Has to be the last of these files. Once it says "pending", a recovery will rely on the copies
  // and the journal, and each of them has been flushed by then.
  if (auto kept = keep("state", kStatePending); !kept) return kept;

  // From here on the transaction is pending: every failure rolls back.
  bool writing_final_state = false;
  auto apply = [&]() -> Status {
    auto registration_now = snapshot(registration);
    if (!registration_now) return fail(registration_now.error());
    // Two empty optionals are equal, so a document that did not exist before must still be absent
    // now.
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
      // rename may silently replace an empty folder, so a destination that exists in any form is
      // refused first.
      if (exists_nofollow(*destination)) return fail_message("Voice destination changed");
      // The folder is hashed again right before it is moved, so what goes into place is exactly
      // what the journal describes and what rollback will later expect to find.
      auto found = inventory(*source);
      if (!found) return fail(found.error());
      if (!plist_util::deep_equal(plist_util::Value(*found), plist_util::Value(move.inventory))) {
        return fail_message("Voice destination changed");
      }
      if (auto flushed = sync_dir(*source); !flushed) return flushed;
      if (sysio::rename(source->c_str(), destination->c_str()) != 0) return last_io();
      // The rename changes two folders, and both are flushed before the next move starts.
      if (auto flushed = sync_dir(source->parent_path()); !flushed) return flushed;
      if (auto flushed = sync_dir(destination->parent_path()); !flushed) return flushed;
    }

    // Hashing and moving can take long, so the registration is compared once more just before it
    // is replaced.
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
    // Set before the write, because atomic_write can fail after its rename and leave "committed"
    // in place.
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
      // Without the "pending" mark nothing is undone: the moves and both new documents stay as
      // they are.
      return repended;
    }
  }
  // The undo reads the journal from the same text that was stored, so it takes the same path as a
  // later recovery would.
  auto journal = json_util::parse(journal_bytes, json_util::Duplicates::KeepFirstPlace);
  if (!journal) return fail(journal.error());
  if (auto rolled_back = rollback(transaction, *journal); !rolled_back) return rolled_back;
  return applied;
}

// Undoes one transaction in three steps: check both documents, move the folders back, restore the
// documents. The state changes last, so an undo that is interrupted stays pending and can be run
// again; each step accepts work that is already done.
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
    // With "A" before and "B" after, a document that now reads "A" or "B" passes and "C" is a
    // conflict. If it did not exist before, it must be absent or read "B". A document that existed
    // and is now missing is a conflict too.
    bool acceptable = now->has_value() ? ((doc.existed && **now == *before) || **now == *after)
                                       : !doc.existed;
    if (!acceptable) {
      return fail_message("Rollback conflict: " + util::path_string(doc.path) +
                          "; backup retained in " + util::path_string(transaction));
    }
  }

  const json_util::Value& moves = journal_moves(journal);
  // Goes backwards because a later move may use a place an earlier one cleared. If X was first
  // moved to a backup and a new folder was then moved to X, the new one must leave X before the
  // backup can return.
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
    // With something at both ends, moving back would overwrite one of them, so both are left
    // alone.
    if (exists_nofollow(*source)) return fail_message("Rollback voice-file conflict");
    auto found = inventory(*destination);
    if (!found) return fail(found.error());
    const json_util::Value recorded_json =
        it->is_array() && it->size() > 2 ? (*it)[2] : json_util::Value();
    // A folder that was changed after the move is not touched. A journal entry without a third
    // part gives null here, which equals no inventory.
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
      // The document did not exist before the transaction, so restoring it means removing it.
      if (exists_nofollow(doc.path) && sysio::unlink(doc.path.c_str()) != 0) return last_io();
      // Flushed also when an earlier, killed recovery did the removal.
      if (auto flushed = sync_dir(doc.path.parent_path()); !flushed) return flushed;
    }
  }
  return atomic_write(transaction / "state", kStateRolledBack, kStateFileMode, std::nullopt);
}

// Holds the lock from prepare until it returns. With nothing pending it succeeds with an empty
// "transactions" list. The first failure ends the run: transactions undone before it stay undone,
// and the rest remain pending for the next call.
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
    for (const json_util::Value& move : journal_moves(*journal)) {
      for (std::size_t index : {0u, 1u}) {
        std::string path = move_path(move, index);
        // Joining an absolute path to the root would discard the root, and ".." would climb out of
        // it. All moves of a journal are checked before the first one is undone.
        if ((!path.empty() && path.front() == '/') || has_dotdot_component(path)) {
          return fail_message("Unsafe recovery journal");
        }
      }
    }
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
  OperationRun run;  // null while the installer lacks the operation
};

// Marks an operation that takes any number of further words; no word count exceeds it.
constexpr std::size_t ANY_COUNT = std::numeric_limits<std::size_t>::max();

Result<json_util::Value> run_recover(const Installer& installer, const std::vector<std::string>&) {
  return installer.recover();
}

// install, uninstall, uninstall-many and restore are matched with their
// counts already; each runs once the installer has it.
constexpr std::array<Operation, 5> OPERATIONS = {{
    {"install", 3, 3, nullptr},
    {"uninstall", 2, 2, nullptr},
    {"uninstall-many", 2, ANY_COUNT, nullptr},
    {"restore", 2, ANY_COUNT, nullptr},
    {"recover", 1, 1, run_recover},
}};

}  // namespace

Result<json_util::Value> privileged_main_with(const std::vector<std::string>& words,
                                              const fs::path& root, const fs::path& registration) {
  if (::geteuid() != 0) return fail_message("Administrator authorization required");
  // Everything the installer creates gets its mode from the installer, not
  // from whatever mask the requesting user's session handed down.
  ::umask(022);
  auto installer = Installer::create(root, registration);
  if (!installer) return fail(installer.error());
  if (!words.empty()) {
    for (const Operation& operation : OPERATIONS) {
      // The name and the word count must both fit. "recover" alone runs, while "recover" with one
      // more word has 2 words against a maximum of 1 and ends as an invalid operation.
      if (words.front() != operation.name || words.size() < operation.min_words ||
          words.size() > operation.max_words) {
        continue;
      }
      if (operation.run == nullptr) {
        return fail_message("Installer operation not available: " + words.front());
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

// Gives the exit status: 0 with one line of JSON on standard output, or 1 with the error's text on
// standard error, so the two never mix.
int print_entry_answer(const Result<json_util::Value>& answer) {
  if (!answer) {
    const std::string line = answer.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  const std::string line = json_util::to_compact(*answer) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output is buffered, so a full disk or a closed pipe may show only at the flush. The caller
  // must not see success when the answer did not get through.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace liftcore::system_install
