/*
 * Models durable state as a vector of nodes addressed by index, with a map from each live inode to
 * its node. The constructor copies the tree, then before() and after() bracket each reported call:
 * before() notes what the call may destroy, and after() updates the model if it succeeded. Flushes
 * copy the real state into nodes, while renames wait in a list until a folder they touch is
 * flushed. At the cut the model is copied and later calls leave it alone. apply() empties the root
 * and writes that copy, or the current model, back out.
 */
#include "support/power_loss.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

namespace banklift_test {

namespace fs = std::filesystem;
namespace sysio = liftcore::sysio;

namespace {

// Prints errno, so it must be called straight after the failing call. Aborting keeps a test from
// going on with a model that missed something.
[[noreturn]] void broken(std::string_view what) {
  std::cerr << "power-loss model: " << what << ": " << std::strerror(errno) << "\n";
  std::abort();
}

// Reads from the descriptor's current offset, so callers pass one they have just opened.
std::string read_whole(int fd) {
  std::string bytes;
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) broken("read");
    if (got == 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(got));
  }
}

// readlinkat() adds no terminating NUL; the returned size sets the length.
std::string link_target(int folder_fd, const char* name) {
  char target[4096];
  const ssize_t size = ::readlinkat(folder_fd, name, target, sizeof target);
  if (size < 0) broken("readlink");
  return std::string(target, static_cast<std::size_t>(size));
}

// The folder's entries, each with its status (links not followed).
template <class Visit>
void list_folder(int fd, Visit visit) {
  // Opening "." again gives a separate read position, and closedir() closes this descriptor rather
  // than the caller's.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) broken("open folder");
  DIR* folder = ::fdopendir(own);
  if (folder == nullptr) broken("fdopendir");
  while (dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) broken("fstatat");
    visit(::dirfd(folder), entry->d_name, st);
  }
  ::closedir(folder);
}

fs::path parent_or_dot(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

PowerLoss::PowerLoss(fs::path root, std::optional<std::uint64_t> cut_at, sysio::FaultHook inject)
    : root_(std::move(root)), cut_at_(cut_at), inject_(std::move(inject)) {
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) broken("open root");
  struct stat st {};
  if (::fstat(fd, &st) != 0) broken("stat root");
  ::close(fd);
  device_ = st.st_dev;
  // The baseline must be complete before the observer goes in, or a reported call could meet a
  // half-built model.
  model_.root = adopt(AT_FDCWD, root_.c_str(), st);
  sysio::set_observer(this);
}

PowerLoss::~PowerLoss() {
  // After apply() the observer is already gone; clearing it again here could remove one installed
  // since.
  if (observing_) sysio::set_observer(nullptr);
}

std::size_t PowerLoss::new_node(Kind kind, const struct stat& st) {
  Node node;
  node.kind = kind;
  node.mode = st.st_mode & 07777;
  node.user = st.st_uid;
  node.group = st.st_gid;
  model_.nodes.push_back(std::move(node));
  const std::size_t id = model_.nodes.size() - 1;
  // Overwrites the mapping when an inode number is reused. If node 3 was unlinked and its number
  // comes back for node 7, live calls find 7, while durable entries that still name 3 keep the old
  // contents.
  live_[{st.st_dev, st.st_ino}] = id;
  return id;
}

std::size_t PowerLoss::node_of(const struct stat& st, int folder_fd, const char* name) {
  if (auto found = live_.find({st.st_dev, st.st_ino}); found != live_.end()) return found->second;
  if (S_ISDIR(st.st_mode)) return new_node(Kind::Folder, st);
  if (S_ISLNK(st.st_mode)) {
    const std::size_t id = new_node(Kind::Link, st);
    // A link has no flush of its own here, so its target is recorded when it is first seen. Only
    // this branch uses folder_fd and name, which is why callers holding a file or folder may pass
    // an empty name.
    model_.nodes[id].bytes = link_target(folder_fd, name);
    return id;
  }
  return new_node(Kind::File, st);
}

std::size_t PowerLoss::adopt(int folder_fd, const char* name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    const std::size_t id = new_node(Kind::Folder, st);
    const int fd = ::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) broken("open folder");
    // Collected apart from the node, because the recursion adds nodes and may reallocate the
    // vector, leaving a reference into it dangling.
    std::map<std::string, std::size_t> entries;
    list_folder(fd, [&](int inner, const char* entry, const struct stat& entry_st) {
      entries[entry] = adopt(inner, entry, entry_st);
    });
    ::close(fd);
    model_.nodes[id].entries = std::move(entries);
    return id;
  }
  if (S_ISREG(st.st_mode)) {
    const std::size_t id = new_node(Kind::File, st);
    const int fd = ::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) broken("open file");
    model_.nodes[id].bytes = read_whole(fd);
    ::close(fd);
    return id;
  }
  return node_of(st, folder_fd, name);
}

void PowerLoss::flush_file(int fd, const struct stat& st) {
  const std::size_t id = node_of(st, AT_FDCWD, "");
  // The descriptor may be open for writing only: read through a new one.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // Opening through /proc also starts at offset 0, leaves the caller's offset alone and works for
  // a file that has been unlinked.
  const int reader = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) broken("reopen flushed file");
  std::string bytes = read_whole(reader);
  ::close(reader);
  Node& node = model_.nodes[id];
  node.bytes = std::move(bytes);
  node.mode = st.st_mode & 07777;
  node.user = st.st_uid;
  node.group = st.st_gid;
}

void PowerLoss::flush_folder(int fd, const struct stat& st) {
  const std::size_t id = node_of(st, AT_FDCWD, "");
  std::map<std::string, std::size_t> entries;
  list_folder(fd, [&](int folder, const char* name, const struct stat& entry_st) {
    // Only the name becomes durable here. A file not seen before gets an empty node and stays
    // empty until its own flush.
    entries[name] = node_of(entry_st, folder, name);
  });
  model_.nodes[id].entries = std::move(entries);
  model_.nodes[id].mode = st.st_mode & 07777;
  // A rename this folder took part in is now durable on its other side too.
  std::erase_if(renames_, [&](const Rename& rename) {
    // Take a rename of a/x to b/y. Flushing b lists y, so x must leave a; flushing a drops x, so y
    // must be added to b, or the file would be in neither. A rename within one folder is covered
    // by the listing alone.
    if (rename.from_folder != id && rename.to_folder != id) return false;
    if (rename.from_folder != id) {
      auto& from = model_.nodes[rename.from_folder].entries;
      // Erases the old name only if it still stands for the renamed node. When a durably holds an
      // older x and a newer, unflushed x was renamed away, the older one stays.
      if (auto it = from.find(rename.from_name); it != from.end() && it->second == rename.node) from.erase(it);
    }
    if (rename.to_folder != id) model_.nodes[rename.to_folder].entries[rename.to_name] = rename.node;
    return true;
  });
}

int PowerLoss::before(std::uint64_t point, const sysio::Call& call) {
  const int injected = inject_ ? inject_(point, call.op, call.path) : 0;
  // Copied before the call runs: with a cut at 5, a flush at point 5 is not in the copy. The hook
  // above is still asked after the cut.
  if (cut_at_ && point == *cut_at_ && !frozen_) frozen_ = model_;
  // Clears what an earlier call left, since after() returns early on failure and would not have
  // used it.
  existing_.reset();
  renaming_.reset();
  if (frozen_ || injected != 0) return injected;

  struct stat st {};
  if (call.op == sysio::Op::Create) {
    const std::string path(call.path);
    if (::fstatat(call.fd < 0 ? AT_FDCWD : call.fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Lets after() tell opening an existing file from making a new one.
      existing_ = Inode{st.st_dev, st.st_ino};
    }
  } else if (call.op == sysio::Op::Rename) {
    const fs::path from(call.path);
    const fs::path to(call.target);
    struct stat from_folder {};
    struct stat to_folder {};
    // Looked up before the call, as the old name is gone afterwards. Nodes are kept rather than
    // folder paths, so renaming a folder later does not lose track of it.
    if (::lstat(from.c_str(), &st) == 0 && ::lstat(parent_or_dot(from).c_str(), &from_folder) == 0 &&
        ::lstat(parent_or_dot(to).c_str(), &to_folder) == 0) {
      const std::string from_name = from.filename();
      renaming_ = Rename{node_of(st, AT_FDCWD, from.c_str()), node_of(from_folder, AT_FDCWD, ""),
                         from_name, node_of(to_folder, AT_FDCWD, ""), to.filename()};
    }
  }
  return 0;
}

void PowerLoss::after(const sysio::Call& call, long result) {
  if (frozen_ || result < 0) return;
  struct stat st {};
  switch (call.op) {
    case sysio::Op::Create: {
      if (::fstat(static_cast<int>(result), &st) != 0) broken("stat created file");
      // Uses new_node() and not node_of(), which could return the node of a deleted file whose
      // inode number was reused. An existing file keeps its node, and so its last flushed
      // contents, even if the open truncated it.
      if (!existing_ || *existing_ != Inode{st.st_dev, st.st_ino}) new_node(Kind::File, st);
      break;
    }
    case sysio::Op::Mkdir: {
      const std::string path(call.path);
      if (::fstatat(call.fd < 0 ? AT_FDCWD : call.fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        broken("stat made folder");
      }
      new_node(Kind::Folder, st);
      break;
    }
    case sysio::Op::Flush: {
      if (::fstat(call.fd, &st) != 0) broken("stat flushed descriptor");
      // Inode numbers mean something only within one device, and nothing on another device can
      // belong to the tree.
      if (st.st_dev != device_) break;
      if (S_ISDIR(st.st_mode)) {
        flush_folder(call.fd, st);
      } else if (S_ISREG(st.st_mode)) {
        flush_file(call.fd, st);
      }
      break;
    }
    case sysio::Op::Rename:
      // Only queued: no entry changes until flush_folder() settles it.
      if (renaming_) renames_.push_back(*renaming_);
      break;
    // A folder's new mode counts at once, if the folder is already known; a file's waits for
    // flush_file().
    case sysio::Op::Chmod: {
      // A folder's mode is taken as it was last seen.
      if (call.path.empty()) break;
      const std::string path(call.path);
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (auto found = live_.find({st.st_dev, st.st_ino}); found != live_.end()) {
          model_.nodes[found->second].mode = st.st_mode & 07777;
        }
      }
      break;
    }
    default:
      break;
  }
}

void PowerLoss::materialise(const Model& model, std::size_t folder, const fs::path& at,
                            std::vector<bool>& placed) const {
  for (const auto& [name, id] : model.nodes[folder].entries) {
    const Node& node = model.nodes[id];
    const fs::path path = at / name;
    switch (node.kind) {
      case Kind::Folder: {
        // A folder is in one place only; a second entry naming it is dropped.
        if (placed[id]) break;
        placed[id] = true;
        // Starts as 0700 so that entries can be created inside even if the final mode, say 0500,
        // forbids writing. The owner is set before the mode because chown() may clear set-id bits.
        if (::mkdir(path.c_str(), 0700) != 0) broken("mkdir");
        materialise(model, id, path, placed);
        if (::chown(path.c_str(), node.user, node.group) != 0 || ::chmod(path.c_str(), node.mode) != 0) {
          broken("folder attributes");
        }
        break;
      }
      case Kind::File: {
        // Each entry gets a newly created file, so one node under two names becomes two separate
        // files.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) broken("create");
        std::string_view rest = node.bytes;
        while (!rest.empty()) {
          const ssize_t wrote = ::write(fd, rest.data(), rest.size());
          if (wrote <= 0) broken("write");
          rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
        if (::fchown(fd, node.user, node.group) != 0 || ::fchmod(fd, node.mode) != 0) broken("file attributes");
        ::close(fd);
        break;
      }
      case Kind::Link:
        if (::symlink(node.bytes.c_str(), path.c_str()) != 0) broken("symlink");
        break;
    }
  }
}

void PowerLoss::apply() {
  // Detached first, so that the removal and rebuilding below cannot be taken for the program's own
  // calls.
  if (observing_) sysio::set_observer(nullptr);
  observing_ = false;
  const Model& model = frozen_ ? *frozen_ : model_;
  for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
  std::vector<bool> placed(model.nodes.size(), false);
  // Marks the root as placed, so an entry that names it cannot start an endless descent.
  placed[model.root] = true;
  materialise(model, model.root, root_, placed);
}

}  // namespace banklift_test
