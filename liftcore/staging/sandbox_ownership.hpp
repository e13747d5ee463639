// What the sandbox's installation shares with its ownership of the root,
// for sandbox.cpp and sandbox_ownership.cpp alone.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"

namespace liftcore::sandbox {

namespace fs = std::filesystem;

// "~" expanded and made absolute against the current folder, trailing
// slashes dropped; a root must be a named folder in its parent.
Result<fs::path> absolute_root(const fs::path& given);
// The root's parent, "/" for a root at the top.
fs::path parent_of(const fs::path& root);
// An existing folder reached without any symbolic link on the way.
bool plain_folder(const fs::path& folder);

// Files of a build folder by relative path, with the size and digest they
// were written with.
using KnownFiles = std::map<std::string, util::FileFingerprint>;

// The inventory, taking the digest of a file whose size and digest the
// caller already knows (it just wrote them) instead of reading it again.
Result<json_util::Value> inventory_knowing(const fs::path& root, const KnownFiles& known);

// A build folder in use: its path, the descriptor that holds the folder's
// own lock for as long as the run uses it, and the folder as made.
struct BuildFolder {
  fs::path path;
  util::UniqueFd in_use;
  struct stat made;

  // Removes the folder this run made (nothing else under its name), with
  // everything in it; a failure leaves it to a later sweep.
  void discard() const;
};

// A new hidden build folder beside the root, created exclusively and locked
// at once.
Result<BuildFolder> create_build_folder(const fs::path& root);

}  // namespace liftcore::sandbox
