// A simulated power loss, in the manner of LevelDB's fault-injection
// environment: an observer of the file-system seam keeps a model of what the
// disk holds for certain under one folder tree, and can put the tree back to
// that state, as the machine would find it after the power failed.
//
// The model, per file and folder (told apart by inode, so that renames and
// unlinked files are followed):
//   - a file's contents and its mode and owner are those of its last full
//     flush through the seam; a file never flushed since it was created is
//     empty; a file that existed when the model began is as it was then,
//     until it is flushed;
//   - a folder's entries are those it had at its last flush; a folder never
//     flushed since it was made is empty; the creations, renames and
//     removals in a folder not flushed afterwards are undone;
//   - a rename between two folders is one change of the file system's
//     journal: once either folder is flushed, it has happened in both.
// Nothing else counts: a flush outside the seam, a folder's entries made
// durable by flushing a file in it, an order of metadata writes the file
// system happens to keep.
//
// The power fails at a chosen fault point (the call there and every later
// one no longer change what the disk holds), or at the end, when apply() is
// called without the point having been reached. Single-threaded; one at a
// time, as the seam has one observer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "liftcore/base/sysio.hpp"

namespace banklift_test {

class PowerLoss final : public liftcore::sysio::Observer {
 public:
  // Starts the model with the tree under `root` as it is now (taken as on the
  // disk) and installs itself as the seam's observer. `cut_at`: the point at
  // which the power fails; `inject`, when given, is asked before each call
  // as a fault hook is (an errno value makes the call fail).
  explicit PowerLoss(std::filesystem::path root, std::optional<std::uint64_t> cut_at = std::nullopt,
                     liftcore::sysio::FaultHook inject = {});
  ~PowerLoss() override;
  PowerLoss(const PowerLoss&) = delete;
  PowerLoss& operator=(const PowerLoss&) = delete;

  // Whether the power failed at the chosen point (the operation went on
  // unaware of it).
  bool cut() const { return frozen_.has_value(); }
  // Fault points passed so far.
  std::uint64_t points() const { return liftcore::sysio::fault_points_passed(); }

  // Removes the observer and rebuilds the tree as the disk holds it after
  // the power failed at the chosen point, or now when that was not reached.
  void apply();

  int before(std::uint64_t point, const liftcore::sysio::Call& call) override;
  void after(const liftcore::sysio::Call& call, long result) override;

 private:
  enum class Kind { File, Folder, Link };
  struct Node {
    Kind kind = Kind::File;
    std::string bytes;                        // a file's contents, a link's target
    std::map<std::string, std::size_t> entries;  // a folder's entries: name -> node
    mode_t mode = 0;
    uid_t user = 0;
    gid_t group = 0;
  };
  struct Rename {
    std::size_t node;
    std::size_t from_folder;
    std::string from_name;
    std::size_t to_folder;
    std::string to_name;
  };
  struct Model {
    std::vector<Node> nodes;
    std::size_t root = 0;
  };
  using Inode = std::pair<dev_t, ino_t>;

  std::size_t new_node(Kind kind, const struct stat& st);
  // The node of an object seen now: the one followed so far, or a new one
  // whose durable state is empty (made outside the seam's sight).
  std::size_t node_of(const struct stat& st, int folder_fd, const char* name);
  std::size_t adopt(int folder_fd, const char* name, const struct stat& st);  // baseline: as it is
  void flush_file(int fd, const struct stat& st);
  void flush_folder(int fd, const struct stat& st);
  void materialise(const Model& model, std::size_t folder, const std::filesystem::path& at,
                   std::vector<bool>& placed) const;

  std::filesystem::path root_;
  dev_t device_ = 0;
  std::optional<std::uint64_t> cut_at_;
  liftcore::sysio::FaultHook inject_;
  Model model_;
  std::optional<Model> frozen_;
  std::map<Inode, std::size_t> live_;
  std::vector<Rename> renames_;  // not yet durable
  // Carried from before() to after() of the same call.
  std::optional<Inode> existing_;
  std::optional<Rename> renaming_;
  bool observing_ = true;
};

}  // namespace banklift_test
