// The sandbox's ownership of its root: the paths beside the root, the
// root's lock, the inventory and receipt that prove a root ours, the
// uninstall, and the build folders a run makes, locks and sweeps.
#include "liftcore/staging/sandbox_ownership.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_removal.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/staging/stage.hpp"

namespace liftcore::sandbox {
namespace {

using json_util::Value;

// A receipt lists the files of the sandbox that a manifest made, each about
// as long as the manifest's record of it, and the sandbox's folders: twice a
// manifest's bound leaves it ample room.
constexpr std::size_t MAX_RECEIPT_BYTES = 2 * stage::MAX_MANIFEST_BYTES;
// parent/.<name>.staging-XXXXXX: a build folder of the root <name>.
constexpr std::string_view BUILD_INFIX = ".staging-";

// A hidden name beside the root: parent/.<name><suffix>.
fs::path beside(const fs::path& root, std::string_view suffix) {
  return parent_of(root) / ("." + util::file_name(root) + std::string(suffix));
}

// The relative paths of the directories below the root, as a set.
Result<std::set<std::string>> directory_set(const fs::path& root) {
  auto walk = util::walk_sorted(root);
  if (!walk) return fail(walk.error());
  const std::vector<std::string> list = directory_list(*walk, root);
  return std::set<std::string>(list.begin(), list.end());
}

Value receipt_files(const Value& receipt) {
  const Value* files = json_util::find_member(receipt, "files");
  return files != nullptr ? *files : Value();
}


}  // namespace

// ---- Paths ------------------------------------------------------------------

// "~" expanded and made absolute against the current folder, trailing
// slashes dropped ("/x/sandbox/" names the same root as "/x/sandbox");
// nothing resolved. A root is a named folder in its parent: "/" itself (or a
// path ending in "." or "..") would put the lock and the build folder at the
// top of the file system, or beside something that is not the root at all.
Result<fs::path> absolute_root(const fs::path& given) {
  auto root = util::output_path(given.native());
  if (!root) return fail(root.error());
  const fs::path last = root->filename();
  if (last.empty() || last == "." || last == "..") {
    return fail_message("Sandbox root must be a named folder, never \"/\" or a path ending in \".\" or \"..\"");
  }
  return root;
}

fs::path parent_of(const fs::path& root) {
  fs::path parent = root.parent_path();
  return parent.empty() ? fs::path("/") : parent;
}

// An existing folder reached without any symbolic link on the way.
bool plain_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return util::resolve_lenient(folder) == folder;
}

// ---- Ownership, inventory, lock --------------------------------------------

fs::path lock_path(const fs::path& root) { return beside(root, ".banklift.lock"); }

// The end's step is registered before the lock exists and does nothing
// until it does, so no allocation between the mkdir and the registration can
// leave the lock behind.
RootLock::RootLock(const fs::path& root)
    : lock_(lock_path(root)), parent_(parent_of(root)), on_end_([this](std::string_view) { release(); }) {}

Status RootLock::acquire() {
  if (sysio::mkdir(lock_.c_str(), 0777) == 0) {
    held_ = true;
    return {};
  }
  if (errno == EEXIST) return fail_message("Sandbox locked; inspect stale lock before retrying");
  return fail(Error::last_io());
}

void RootLock::release() {
  if (!held_) return;
  // Nothing between the rmdir and the flag may allocate: memory running out
  // there would run the end's step, which would remove the lock again, maybe
  // one that another run has just taken.
  const bool removed = sysio::rmdir(lock_.c_str()) == 0;
  held_ = false;
  // Flushed, so that a power loss after a finished run does not bring back
  // a lock that every later run would refuse.
  if (removed) (void)durable::sync_dir(parent_);
}

// The inventory, taking the digest of a file whose size and digest the
// caller already knows (it just wrote them) instead of reading it again.
Result<Value> inventory_knowing(const fs::path& root, const KnownFiles& known) {
  auto walk = util::walk_sorted(root);
  if (!walk) return fail(walk.error());
  std::map<std::string, Value> members;  // std::string orders by bytes
  for (const fs::path& entry : *walk) {
    if (util::is_symlink(entry)) return fail_message("Symlinks are not allowed inside sandbox");
    const std::string relative = util::relative_string(entry, root);
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) return fail_message("Unsupported filesystem object");
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) return fail_message("Unsupported filesystem object");
    if (relative == RECEIPT_NAME) continue;
    std::string digest;
    if (const auto it = known.find(relative);
        it != known.end() && it->second.size == static_cast<std::uint64_t>(st.st_size)) {
      digest = it->second.sha256;
    } else {
      auto fd = util::open_regular(entry, false);
      if (!fd) return fail(fd.error());
      if (::fstat(fd->get(), &st) != 0) return fail(Error::last_io());
      auto read = util::sha256_reader(fd->get());
      if (!read) return fail(read.error());
      digest = std::move(*read);
    }
    Value file = Value::object();
    json_util::append_member(file, "size", static_cast<std::uint64_t>(st.st_size));
    json_util::append_member(file, "sha256", std::move(digest));
    members.emplace(relative, std::move(file));
  }
  Value listing = Value::object();
  for (auto& [relative, file] : members) json_util::append_member(listing, relative, std::move(file));
  return listing;
}

Result<Value> inventory(const fs::path& root) { return inventory_knowing(root, {}); }

std::vector<std::string> directory_list(const std::vector<fs::path>& walk, const fs::path& root) {
  std::vector<std::string> folders;
  for (const fs::path& entry : walk) {
    struct stat st {};
    if (::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(util::relative_string(entry, root));
  }
  return folders;
}

Result<Value> verify_owned(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail_message("Not an owned sandbox directory");
  const fs::path receipt_path = root / RECEIPT_NAME;
  if (::lstat(receipt_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail_message("Missing sandbox ownership receipt");
  }
  auto text = util::read_regular(receipt_path, false, MAX_RECEIPT_BYTES, "Sandbox ownership receipt too large");
  if (!text) return fail(text.error());
  if (auto utf8 = util::require_utf8(*text); !utf8) return fail(utf8.error());
  auto receipt = json_util::parse(*text, json_util::Duplicates::KeepFirstPlace);
  if (!receipt) return fail(receipt.error());
  const Value* marker = json_util::find_member(*receipt, "marker");
  const Value* named_root = json_util::find_member(*receipt, "root");
  if (marker == nullptr || !marker->is_string() || marker->get_ref<const std::string&>() != RECEIPT_MARKER || named_root == nullptr || !named_root->is_string() ||
      named_root->get_ref<const std::string&>() != util::path_string(root)) {
    return fail_message("Sandbox identity mismatch");
  }

  auto files = inventory(root);
  if (!files) return fail(files.error());
  const Value* recorded = json_util::find_member(*receipt, "files");
  if (recorded == nullptr || !json_util::json_equal(*files, *recorded)) {
    return fail_message("Sandbox contents changed; refusing reuse/uninstall");
  }

  auto folders = directory_set(root);
  if (!folders) return fail(folders.error());
  std::set<std::string> listed;
  if (const Value* directories = json_util::find_member(*receipt, "directories");
      directories != nullptr && directories->is_array()) {
    for (const Value& item : *directories) {
      if (item.is_string()) listed.insert(item.get<std::string>());
    }
  }
  if (*folders != listed) return fail_message("Untracked directory in sandbox; refusing uninstall");
  return std::move(*receipt);
}

Result<Value> sandbox_uninstall(const std::string& given) {
  auto root = absolute_root(fs::path(given));
  if (!root) return fail(root.error());
  if (!plain_folder(parent_of(*root))) return fail_message("Invalid sandbox parent");
  RootLock lock(*root);
  if (auto locked = lock.acquire(); !locked) return fail(locked.error());

  auto body = [&]() -> Result<Value> {
    auto receipt = verify_owned(*root);
    if (!receipt) return fail(receipt.error());
    // Only a root proved ours has its dead runs' build folders swept: a
    // refused uninstall changes nothing.
    remove_dead_builds(*root);
    if (auto go = cancel::check(); !go) return fail(go.error());
    const fs::path archive = beside(*root, ".uninstall-" + durable::random_uuid());
    if (sysio::rename_exclusive(root->c_str(), archive.c_str()) != 0) return fail(Error::last_io());
    // Put it back while the root is free: the sandbox stays installed.
    const auto move_back = [&] {
      if (util::exists_nofollow(archive) && !util::exists_nofollow(*root) &&
          sysio::rename_exclusive(archive.c_str(), root->c_str()) == 0) {
        (void)durable::sync_dir(parent_of(*root));
      }
    };
    // Until the moved tree is proved, a forced end puts it back as an
    // interrupt does: the sandbox stays installed.
    abnormal_end::Cleanup put_back([&](std::string_view) { move_back(); });
    auto moved = inventory(archive);
    if (!moved) {
      // An interrupt during the check after the move undoes the move, as a
      // change found there does; the run is then stopped, not half done.
      if (cancel::is_cancelled(moved.error())) move_back();
      return fail(moved.error());
    }
    if (!json_util::json_equal(*moved, receipt_files(*receipt))) {
      // Changed between the check and the move.
      move_back();
      return fail_message("Files changed during uninstall");
    }
    put_back.dismiss();
    // The move is what the answer reports: on the disk before it is reported.
    if (auto flushed = durable::sync_dir(parent_of(*root)); !flushed) return fail(flushed.error());
    Value result = Value::object();
    json_util::append_member(result, "state", "isolated-uninstalled");
    json_util::append_member(result, "root", util::path_string(*root));
    json_util::append_member(result, "recovery_archive", util::path_string(archive));
    json_util::append_member(result, "system_modified", false);
    return result;
  };
  auto result = body();
  lock.release();
  return result;
}

// ---- Build folders: made, locked and swept ----------------------------------
//
// A build folder parent/.<name>.staging-XXXXXX is locked (flock on the
// folder itself) by the run that made it, for as long as it uses it; a dead
// run's is swept by a later run that holds the root's lock and knows the
// root to be its own. Both the sweep and a run's own removal go through the
// parent's descriptor, to the folder examined and nothing else under its
// name, never into a mount.

void BuildFolder::discard() const {
  const util::UniqueFd parent = util::open_folder(path.parent_path(), true);
  if (parent.valid()) (void)util::remove_entry(parent.get(), path.filename().native(), made);
}

// A new hidden build folder beside the root, created exclusively and locked
// right after: the lock is what tells a later run that this folder is a
// live run's, should the root's lock have been removed by hand meanwhile.
// Between the mkdir and the flock lies a moment in which the folder is
// unlocked: another run's sweep could take it there only if the root's
// lock, which this run holds and every sweep needs, had been removed by hand
// in that moment.
Result<BuildFolder> create_build_folder(const fs::path& root) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    fs::path build = beside(root, std::string(BUILD_INFIX) + durable::random_suffix());
    if (sysio::mkdir(build.c_str(), 0777) == 0) {
      util::UniqueFd fd = util::open_folder(build, false);
      struct stat made {};
      if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &made) != 0) {
        Error error = Error::last_io();
        (void)sysio::rmdir(build.c_str());
        return fail(std::move(error));
      }
      return BuildFolder{std::move(build), std::move(fd), made};
    }
    if (errno != EEXIST) return fail(Error::last_io());
  }
  return fail(Error::io(EEXIST));
}

void remove_dead_builds(const fs::path& root) {
  const fs::path parent = parent_of(root);
  const std::string prefix = "." + util::file_name(root) + std::string(BUILD_INFIX);
  const util::UniqueFd parent_fd = util::open_folder(parent, true);
  if (!parent_fd.valid()) return;
  const auto names = util::folder_names(parent_fd.get());
  if (!names) return;
  bool removed = false;
  for (const std::string& name : *names) {
    if (!owned_folder::is_owned_name(name, prefix)) continue;
    struct stat found {};
    if (::fstatat(parent_fd.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(found.st_mode) ||
        found.st_uid != ::geteuid()) {
      continue;
    }
    const util::UniqueFd folder = util::open_folder(parent_fd.get(), name.c_str(), false, &found);
    // A folder whose lock is held is a live run's.
    if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    removed = util::remove_entry(parent_fd.get(), name, found).has_value() || removed;
  }
  if (removed) (void)durable::sync_dir(parent);
}

}  // namespace liftcore::sandbox
