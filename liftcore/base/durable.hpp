// The two ways the core puts a file on the disk that it means to keep, in
// the manner of git's lockfile: the bytes go to a hidden temporary file
// beside the target (".<name>-XXXXXX"), which is flushed to the disk, moved
// into place by one rename and its folder flushed; on a failure, and on an
// abnormal end of the run during the write (liftcore::abnormal_end), the
// temporary file is removed again. A reader therefore sees the old file or
// the whole new one, never a part, and a file reported written survives a
// power loss. A crash leaves at most the hidden temporary file.
//
// - create_file puts a new file where nothing is (an exclusive rename: it
//   never replaces anything, not a dangling link, not an empty folder);
// - replace_file puts a new version in place of whatever file is there (a
//   link at the target is replaced, never followed).
//
// Every call that changes the file system goes through liftcore::sysio, so
// that the crash tests reach each of them. Stateless; callable from any
// thread (the file-creation mask is applied by the system, never read).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "liftcore/base/error.hpp"
#include "liftcore/base/util_descriptors.hpp"

namespace liftcore::durable {

namespace fs = std::filesystem;

// The permission bits of a new file: exactly these whatever the process's
// file-creation mask (set through the descriptor before anything is
// written), or these less the mask, as open(2) makes them.
struct FileMode {
  mode_t bits = 0666;
  bool exact = false;
  static constexpr FileMode exactly(mode_t bits) { return {bits, true}; }
  static constexpr FileMode less_umask(mode_t bits) { return {bits, false}; }
};

// A user and group to give a new file (set through its descriptor).
struct Owner {
  uid_t user = 0;
  gid_t group = 0;
};

// Writes the contents of a new file into the open descriptor.
using Filler = std::function<Status(int fd)>;

// A new file at `path` holding `bytes`. Fails with the Io error EEXIST, before
// anything is written, when something is at the path already, and at the
// rename when something appeared there meanwhile. On any failure nothing is
// left at the path or beside it. "Invalid write path" for a path without a
// file name.
Status create_file(const fs::path& path, std::string_view bytes, FileMode mode);
// The same with the contents written by `fill` (a copy, for example); its
// failure is returned as it is.
Status create_file_from(const fs::path& path, FileMode mode, const Filler& fill);

// Replaces the file at `path` (or creates it) by one holding `bytes`, with
// the mode and, when given, the owner. Anything at the path but a regular
// file or a link is refused (util::wrong_kind), never replaced. A failure
// before the rename leaves the target untouched; a failure to flush the
// folder after it is returned although the target already holds the new
// contents.
Status replace_file(const fs::path& path, std::string_view bytes, FileMode mode,
                    std::optional<Owner> owner = std::nullopt);

// Flushes one descriptor to the disk (F_FULLFSYNC where the system has it),
// repeating the call while a signal interrupts it.
Status full_sync(int fd);
// Flushes the folder's entries to the disk: the files created, renamed or
// removed in it survive a power loss only once this has been done.
Status sync_dir(const fs::path& folder);

// One new folder (mode 0777 less the file-creation mask; the Io error
// EEXIST when anything is at the path), flushed into its parent.
Status make_folder(const fs::path& path);
// The folder and its missing parents, each made as make_folder makes one; an
// existing folder is fine, anything else at the path or at a parent's is the
// Io error ENOTDIR.
Status make_folders(const fs::path& path);

// Six random letters or digits (62 characters, no bias), from the system's
// random source: the names of temporary files and folders.
std::string random_suffix();
// Whether the text has the form random_suffix gives: six ASCII letters or
// digits, nothing else.
bool is_random_suffix(std::string_view text);

// A random version 4 UUID as 32 lower-case hexadecimal digits, from the
// system's random source: names that must not repeat across runs and
// machines (an installer's transactions).
std::string random_uuid_hex();
// The same in its hyphenated form, 8-4-4-4-12 digits.
std::string random_uuid();

// The name of the file that a hidden temporary file named `name` was made to
// become: `name` is exactly "." + target + "-" + six letters or digits, the
// one form create_file and replace_file give their temporaries. Nothing for
// any other name. A process that dies between creating the temporary and
// renaming it leaves the file behind; whoever owns the folder, and knows
// that no writer of its own is at work there, may remove it by this name.
std::optional<std::string_view> temporary_target(std::string_view name);

}  // namespace liftcore::durable
