// The installer's state root: its folders and their checks, the exclusive
// lock, the ownership receipt, pending transactions and new transaction
// folders.
#include "liftcore/install/system_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>

#include "liftcore/base/durable.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_removal.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftcore::system_install {
namespace {

using detail::last_io;
using detail::read_own_file;

// Removes from `folder` the regular files (never a link or a folder) whose
// name is a durable write's temporary (durable::temporary_target) for a
// target that `ours` accepts. Best effort: a file that stays is only disk
// space, and the next operation tries again.
void remove_temporaries(const fs::path& folder, const std::function<bool(std::string_view target)>& ours) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto target = durable::temporary_target(name);
    struct stat st {};
    if (target && ours(*target) && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found.push_back(it->path());
    }
  }
  bool removed = false;
  for (const fs::path& file : found) removed = sysio::unlink(file.c_str()) == 0 || removed;
  if (removed) (void)sync_dir(folder);
}

// What a durable write (atomic_write, safe_copy) leaves when its process
// dies between creating its hidden temporary file and renaming it: the file
// ".<target>-XXXXXX" (XXXXXX six ASCII letters or digits, exactly the form
// durable.cpp gives) beside the target, for good. Removed here, only while
// the state root's lock is held, so that no operation of this installer is
// writing one. Only these can match:
//   - in the registration's folder, which other programs share, only the
//     temporaries of the registration file itself: the name carries that
//     file's exact name in this writer's exact form, and the folder takes
//     new files from root alone;
//   - in the state root, those of "owned.plist";
//   - anywhere in the tree of "transactions", any target: that tree is this
//     installer's alone (root's, closed to others, checked above), and what
//     it puts there are commit's fixed files, "date2id", "<ID>.inx" and voice
//     files and extras, whose names end in ".ddb", ".ddi", ".vvd", ".bmp",
//     ".txt" or ".rtf", never in "-" and six letters or digits.
void remove_dead_temporaries(const Installer& installer) {
  const std::string registration_name = util::file_name(installer.registration);
  remove_temporaries(installer.registration.parent_path(),
                     [&](std::string_view target) { return target == registration_name; });
  remove_temporaries(installer.root, [](std::string_view target) { return target == "owned.plist"; });
  auto walk = util::walk_sorted(installer.transactions);
  if (!walk) return;
  for (const fs::path& entry : *walk) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      remove_temporaries(entry, [](std::string_view) { return true; });
    }
  }
}

}  // namespace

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
    auto text = read_own_file(state);
    if (!text) return fail(text.error());
    if (auto utf8 = util::require_utf8(*text); !utf8) return fail(utf8.error());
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
    if (auto made = durable::make_folders(*plain); !made) return fail(made.error());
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
  if (!S_ISREG(st.st_mode)) return fail_message(std::string(EXPECTED_REGULAR_FILE));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail_message("Another install is running");
  Lock lock(fd.release());
  remove_dead_temporaries(*this);
  return lock;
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

std::string new_transaction_name() { return durable::random_uuid_hex(); }

Result<fs::path> Installer::create_transaction() const {
  fs::path folder = transactions / new_transaction_name();
  if (sysio::mkdir(folder.c_str(), 0700) != 0) return last_io();
  if (sysio::chmod(folder.c_str(), 0700) != 0) return last_io();
  if (auto flushed = sync_dir(transactions); !flushed) return fail(flushed.error());
  return folder;
}

}  // namespace liftcore::system_install
