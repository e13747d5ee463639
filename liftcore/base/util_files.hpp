// Files as wholes, made through durable: report files and copies, new
// folders and temporary folders, and free space. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcore::util {

namespace fs = std::filesystem;

// ---- Report files and copies ------------------------------------------------

// Puts the text at the path with the default permissions (0666 less the
// umask), replacing the file there (a link is replaced, not followed),
// through durable::replace_file: a reader sees the old file or the whole new
// one, and the new one is on the disk when this returns. Nothing at the path
// is ever opened; a named pipe, device or folder there is refused.
Status write_report_file(const fs::path& path, std::string_view text);

// What a copy is for: a work file (removed with its work folder) is only
// written; a file to keep is made through durable::create_file_from, so that
// it appears whole and flushed to the disk or not at all.
enum class CopyFor { Work, Keeping };

// Copies a regular file (a link followed only when `follow_links`) into a
// new file of mode 0644 less the umask, never replacing or writing through
// anything at `to`.
Status copy_new(const fs::path& from, const fs::path& to, bool follow_links, CopyFor use);

// Writes the value pretty-printed with one final line feed, as
// write_report_file writes a text.
Status save_json(const fs::path& path, const json_util::Value& value);

// ---- Folders and space ------------------------------------------------------

// Makes `path` a new folder: its missing parents first, then the folder
// itself by one mkdir, so that one that exists or appears meanwhile is
// refused with the message `exists`, never reused. Each folder made is
// flushed into its parent (durable::make_folder).
Status create_new_folder(const fs::path& path, std::string_view exists);
// Creates parent/prefixXXXXXX (durable::random_suffix, mode 0777 & ~umask) and keeps it.
Result<fs::path> mkdtemp(std::string_view prefix, const fs::path& parent);
// Bytes available to unprivileged users on the volume holding the path.
Result<std::uint64_t> disk_free(const fs::path& path);

}  // namespace liftcore::util
