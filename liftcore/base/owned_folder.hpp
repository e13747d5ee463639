// Folders a run makes for its own work (a check's work folder among the
// temporary files, the staging copies of a cache), made so that a later run
// can tell a dead run's leftovers from everything else and remove them.
//
// The folder `<parent>/<prefix>XXXXXX` (six letters or digits) carries its
// proof beside it: `<parent>/.<prefix>XXXXXX.lock`, a file this user makes
// before the folder and holds under an exclusive flock(2) for as long as the
// folder is in use. The system drops that lock however the process ends (an
// error, a kill, a crash, Force Quit on a Mac), so a proof whose lock can be
// taken belongs to a run that is over. The proof is made and locked before
// the folder; a sweep that takes a proof between its making and its locking
// finds no folder and removes the proof, and the maker, seeing its proof
// gone, starts again under another name. So a kill at any moment leaves
// nothing, a lone unlocked proof, or a folder with its proof, and a sweep
// removes the last two.
//
// `sweep` removes in one parent the folders of the given prefixes whose
// proof shows a dead run of this user: a regular file with one link, owned
// by this user, whose lock is free, beside a real folder (not a link) of
// this user. It lists the parent and removes through the one descriptor of
// the parent that its checks used (util::remove_entry), so a parent renamed
// or replaced meanwhile leads nowhere else. It hands what is mounted inside
// a folder to its detach first (detach_attached_images detaches only an
// attached disk image), never enters a mount of any kind, a mount at the
// folder itself included, never follows a link and looks at no name but the
// exact pattern. A folder without its proof (another user's, or one an
// older version made) and a folder whose proof is locked (a live run's, this
// process's own included) are never touched. A folder it cannot remove
// whole (a mount left in it) keeps its proof, so a later sweep tries again.
//
// Threads: an OwnedFolder belongs to one owner at a time; sweeps may run on
// any thread, beside live OwnedFolders of the same process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_removal.hpp"

namespace liftcore::owned_folder {

namespace fs = std::filesystem;

class OwnedFolder {
 public:
  // A new folder `parent`/`prefix`XXXXXX (mode 0777 less the file-creation
  // mask, like util::mkdtemp) with its proof locked beside it. Errors are
  // those of util::mkdtemp.
  static Result<OwnedFolder> create(const fs::path& parent, std::string_view prefix);

  OwnedFolder() = default;
  OwnedFolder(OwnedFolder&& other) noexcept;
  // Removes the folder held so far (as the destructor does), then takes over.
  OwnedFolder& operator=(OwnedFolder&& other) noexcept;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  // Removes the folder; a failure is left to a later sweep.
  ~OwnedFolder();

  // The folder; empty once removed or abandoned (or for a default one).
  const fs::path& path() const { return folder_; }
  bool holds() const { return lock_.valid(); }

  // Removes the folder with everything in it (util::remove_entry: only the
  // folder this owner made, a mount inside refused; a link put in its place
  // is removed, never followed; with the removal's own one or two
  // descriptors when they run short), then its proof, and lets the lock go.
  // When the folder cannot be removed whole, its proof stays for a later
  // sweep and the error is returned. Either way the folder is no longer
  // held.
  Status remove();
  // Lets the lock go and leaves folder and proof as a dead run leaves them,
  // for a later sweep (a folder that still holds a mount its run could not
  // detach: the sweep detaches it again).
  void abandon();

 private:
  OwnedFolder(fs::path folder, fs::path proof, util::UniqueFd lock, dev_t device, ino_t inode)
      : folder_(std::move(folder)), proof_(std::move(proof)), lock_(std::move(lock)), device_(device), inode_(inode) {}
  fs::path folder_;
  fs::path proof_;
  util::UniqueFd lock_;
  // The folder as made: its removal takes nothing else under its name.
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// True when `name` is `prefix` followed by exactly six ASCII letters or digits.
bool is_owned_name(std::string_view name, std::string_view prefix);

// Removes, in `parent`, every folder of one of the prefixes that a dead run
// of this user left (see the file's comment), detaching what is mounted in
// it through `detach`. Gives the folders removed. A parent that cannot be
// listed sweeps nothing.
std::vector<fs::path> sweep(const fs::path& parent, const std::vector<std::string_view>& prefixes,
                            const util::DetachMount& detach);

// The same for one folder, `parent`/`name` (a name of `prefix`): true when
// a dead run left it and it is gone now.
bool sweep_one(const fs::path& folder, std::string_view prefix, const util::DetachMount& detach);

inline constexpr std::chrono::seconds IMAGE_LIST_TIMEOUT{15};
inline constexpr std::chrono::seconds SWEEP_DETACH_TIMEOUT{60};

// The detach of the product's sweeps: a mount found inside a dead run's
// folder is detached (hdiutil detach, through the runner, after a
// cancellation too) only when the image listing (hdiutil info -plist) shows
// it, and it alone, as a volume of an attached disk image, which is all a
// run of ours ever mounts there. The listed volume is matched to the mount
// the removal examined by identity (its mount point's parent is the open
// folder holding it, and its root the one seen through that folder; a
// mount whose server is gone by the folder and the name alone) and is
// detached by its listed device entry: no path is looked up again to find
// what to detach. Anything else mounted is left as it is, and with it the
// folder and its proof, for a later sweep.
util::DetachMount detach_attached_images(const exec::CommandRunner& runner);

}  // namespace liftcore::owned_folder
