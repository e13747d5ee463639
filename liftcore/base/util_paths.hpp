// Paths and their text forms, the home folder, archive member names and
// the search path. Nothing here keeps shared state: callable from
// any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"

namespace liftcore::util {

namespace fs = std::filesystem;

// The refusal when there is no home folder to put the user's files in.
inline constexpr std::string_view NO_HOME = "No home folder: HOME is not set and the account has none";
// The user's home folder: $HOME as it is (also when empty) when it is set and
// valid UTF-8; otherwise the account's home from the password database. When
// neither names one (no entry, or one that is not an absolute folder below
// "/"), NO_HOME: nothing is then put at the top of the file system instead.
Result<fs::path> home_dir();
// home_dir from its two sources: the value of $HOME and the account's home
// folder (each nothing when absent).
Result<fs::path> home_dir_from(const std::optional<std::string>& variable, const std::optional<std::string>& account);
// "~" and "~/rest" expanded against home_dir (whose refusal they share);
// anything else unchanged.
Result<fs::path> expanduser(const fs::path& path);
// The path itself when it starts with "/", else joined to the current
// folder (which must be readable: else the Io error); nothing normalised.
Result<fs::path> make_absolute(const fs::path& path);
// A folder the user names for a command's output: "~" expanded, made
// absolute, trailing slashes dropped, so that the last component is the
// folder itself ("out/" would otherwise name "out" as its own parent).
Result<fs::path> output_path(std::string_view given);
// The text form: UTF-8 with every invalid sequence replaced by U+FFFD.
std::string path_string(const fs::path& path);
// The last component when it is a name; "" for "/", "..", ".", "" and "x/..".
std::string file_name(const fs::path& path);
// ".ext" lowered (A-Z only) when the last "." is neither first nor last; else "".
std::string suffix_lower(std::string_view name);
// The text before that "."; else the whole text.
std::string stem(std::string_view name);
// The rest of `path` below `base` (whole components), or the whole path.
std::string relative_string(const fs::path& path, const fs::path& base);
bool is_symlink(const fs::path& path);
bool is_mount_point(const fs::path& path);
// The real path of a path that may not exist yet; never fails.
fs::path resolve_lenient(const fs::path& path);
// True when `base`'s components are a leading part of `path`'s (a path lies
// within itself); compared as they stand, nothing resolved.
bool path_within(const fs::path& path, const fs::path& base);
// Normalised relative member name, or "Unsafe archive path: <repr>".
Result<std::string> safe_relative(std::string_view member_name);
// First executable regular file named `program` on $PATH (or the name itself if it holds "/").
std::optional<fs::path> which(std::string_view program);
// True when the path's bytes hold a NUL (such a path reaches no system call).
bool has_nul(const fs::path& path);
// True when the metadata of the path (a link followed) can be read at all.
bool exists_following(const fs::path& path);
// True when anything, a symbolic link included, is at the path itself.
bool exists_nofollow(const fs::path& path);
// True when the path, a link followed, leads to a regular file.
bool is_regular_following(const fs::path& path);
// The text after the last "/" (only "/" separates); "" when it ends with "/".
std::string basename(std::string_view text);

}  // namespace liftcore::util
