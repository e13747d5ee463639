// Small helpers any program could use, one concern to each source:
// paths and their text forms, archive member names and sorted walks
// (util_paths.cpp); text with fixed semantics and the UTC time
// (util_text.cpp); SHA-256 digests (util_hash.cpp); descriptors, whole
// files, report files and copies, temporary folders, removing trees and
// free space (util_files.cpp); the one primitive that runs external
// programs with a time-out (util_process.cpp); and what the programs print
// and log of their own (util_output.cpp). Nothing here keeps shared state:
// callable from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcore::util {

namespace fs = std::filesystem;

// ---- Paths (util_paths.cpp) -------------------------------------------------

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
// Every entry below root in path order (component-wise bytes); links not followed.
Result<std::vector<fs::path>> walk_sorted(const fs::path& root);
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

// ---- Text (util_text.cpp) ---------------------------------------------------

// One step of UTF-8 decoding at the start of `bytes` (which is not empty):
// a well-formed character (the shortest form of a scalar value) with its
// code point and length, or else the length of the bytes that form none, the
// maximal subpart of a broken or cut sequence (at least one byte), which
// lossy decoding replaces by one U+FFFD. Every decoder of the core goes
// through this one.
struct Utf8Step {
  char32_t code = 0;  // the code point when `valid`
  std::size_t size = 1;
  bool valid = false;
};
Utf8Step decode_utf8(std::string_view bytes);
// True when the bytes are well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);
// Bytes read from a file as text: nothing when they are well-formed UTF-8,
// else the Io error "stream did not contain valid UTF-8".
Status require_utf8(std::string_view bytes);
// Lossy UTF-8 decoding: one U+FFFD per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);
// Cuts UTF-8 text to at most `limit` bytes, on a character boundary; true
// when it was longer.
bool cut_text(std::string& text, std::size_t limit);
// Lines ended by LF, VT, FF, CR, U+001C, U+001D, U+001E (CR LF once); no empty last line.
std::vector<std::string> py_splitlines(std::string_view text);
// Removes Unicode white space and U+001C..U+001F from both ends.
std::string py_strip(std::string_view text);
// Removes characters with the Unicode White_Space property (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);
// True when every character is an ASCII capital letter or digit (and the
// text is not empty): the alphabet of component identifiers and DRP codes.
bool is_upper_alnum(std::string_view text);
// The whole text as an unsigned number of ASCII digits 0 to 9 (a pattern's
// `\d` also takes other scripts' digits); none for an empty text, any other
// character, or a value that does not fit.
template <std::unsigned_integral T>
std::optional<T> parse_ascii_unsigned(std::string_view digits) {
  T value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}
// The quoted form of a name in messages.
std::string py_repr(std::string_view text);
// Full Unicode lower-casing with the root locale (language-neutral), so the
// same name lowers the same way whatever the user's locale.
std::string unicode_lower(std::string_view text);
// Appends the UTF-8 bytes of a code point; the caller passes a Unicode scalar
// value (no surrogate, nothing above U+10FFFF).
void append_utf8(std::string& out, char32_t code);
// UTC as 2025-01-31T08:05:09.123456+00:00 (always six fractional digits).
std::string now_utc_iso();
std::string format_utc_iso(std::chrono::system_clock::time_point when);

// ---- Hashing (util_hash.cpp) ------------------------------------------------

// The size of a file's bytes and their SHA-256.
struct FileFingerprint {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
  bool operator==(const FileFingerprint&) const = default;
};

// Lower-case hexadecimal digits, for every text that writes bytes in hex.
inline constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// Lower-case hexadecimal form of the bytes.
std::string hex_lower(const unsigned char* bytes, std::size_t size);
std::string sha256_hex(std::string_view bytes);
// SHA-256 of everything left to read on the descriptor, in 1 MiB reads. Not
// closed here. A cancellation stops it between reads.
Result<std::string> sha256_reader(int fd);
// SHA-256 of a file opened read-only.
Result<std::string> digest(const fs::path& path);

// ---- Descriptors (util_files.cpp) -------------------------------------------

// An owned file descriptor, closed when the object goes; movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- Whole files (util_files.cpp) -------------------------------------------

// The refusal of an object of the wrong kind, naming it and what was
// expected: "Expected <expected>: '<path>' is a folder" (a named pipe, a
// character device, ...), an Io error carrying EINVAL.
Error wrong_kind(const fs::path& path, mode_t mode, std::string_view expected);

// Opens a file that must be regular for reading; a link is followed only when
// `follow_links`, and the open never waits on a FIFO or device. A path
// holding a NUL fails as Io EINVAL; anything but a regular file as
// `wrong_kind` (expected "a regular file").
Result<UniqueFd> open_regular(const fs::path& path, bool follow_links);
// Everything left to read on the descriptor, in 64 KiB reads. Not closed here.
Result<std::string> read_rest(int fd);
// The same, but never more than `most` bytes: a caller that allows N bytes
// asks for N + 1 and refuses what reaches that.
Result<std::string> read_rest(int fd, std::size_t most);
// The whole of a file opened as open_regular opens it.
Result<std::string> read_regular(const fs::path& path, bool follow_links);
// The same for a file that may hold at most `limit` bytes (limit + 1 must
// not overflow): a larger one fails with the message `too_large`, refused by
// its size before anything is read, and never read past limit + 1 bytes
// should it grow meanwhile. Only the errors of opening and reading come
// before that refusal.
Result<std::string> read_regular(const fs::path& path, bool follow_links, std::size_t limit,
                                 std::string_view too_large);
// Creates a new work file for writing and reading back (never an existing
// one, never through a link) with the given mode before the umask; a path
// holding a NUL fails as Io EINVAL. Nothing is flushed: a file to keep is made
// with durable::create_file instead.
Result<UniqueFd> create_new(const fs::path& path, mode_t mode);

// ---- Report files and copies (util_files.cpp) -------------------------------

// Writes every byte to the descriptor (through the fault seam, in pieces
// below 2 GiB), repeating writes that a signal interrupted; a write that
// takes nothing fails ("failed to write whole buffer").
Status write_all(int fd, std::string_view bytes);

// The block of every copy that passes through this process. Writes of a
// whole MiB make file systems with large page-cache folios (ext4 on current
// kernels) allocate, and under memory pressure compact, a high-order page
// for each block; 128 KiB blocks (cp's) measured cheapest per byte.
inline constexpr std::size_t COPY_BLOCK = std::size_t{128} << 10;

// Copies the rest of `in` to `out` from their current offsets, letting the
// kernel move the bytes where the file systems allow it and reading and
// writing where they do not. A cancellation stops it between blocks.
Status copy_bytes(int in, int out);

// The same copy, giving the size and SHA-256 of what `out` received: where
// the kernel moves the bytes, each chunk is read back from `out` (which must
// be open for reading too) while it is in the page cache; elsewhere each
// block is hashed as it is written. Bounded chunks, a cancellation check
// between them. For a caller that flushes the copy afterwards,
// `write_back_early` has the system start writing each chunk to the disk
// while the next one is copied and hashed.
Result<FileFingerprint> copy_hashing(int in, int out, bool write_back_early = false);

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

// ---- Folders and space (util_files.cpp) -------------------------------------

// Makes `path` a new folder: its missing parents first, then the folder
// itself by one mkdir, so that one that exists or appears meanwhile is
// refused with the message `exists`, never reused. Each folder made is
// flushed into its parent (durable::make_folder).
Status create_new_folder(const fs::path& path, std::string_view exists);
// Called with the path of a file system mounted inside a tree that is being
// removed, to detach it; the removal then looks at that folder again.
using DetachMount = std::function<void(const fs::path& mount_point)>;
// Removes a file or a whole tree without following any symbolic link (a
// link is removed, never what it points to) and without entering a mount
// of any kind (host_os::is_mount_root); every removal passes the fault seam
// and reaches each entry through the open folder holding it. A mount inside
// the tree (or one whose file-system server is gone) is handed to `detach`
// first; when it stays mounted, or without `detach`, the removal fails with
// EBUSY, leaving it and the folders above it. A mount at the path itself is
// never detached or entered: EBUSY. Stops at the first failure.
Status remove_tree_nofollow(const fs::path& path, const DetachMount& detach = {});
// The same for the entry `name` of the open folder `folder_fd` (at
// `folder`), which must still be the object `expected` that the caller
// examined (same device and inode; else ESTALE): nothing is looked up by
// path again.
Status remove_entry(int folder_fd, const fs::path& folder, const std::string& name, const struct stat& expected,
                    const DetachMount& detach = {});
// remove_entry for a caller too short of descriptors to keep the folder's
// open: the folder (seen as `folder_identity`) and the entry, a folder, are
// reached again by their paths, each checked to be the one seen, and the
// removal holds one descriptor at a time. No detach: a mount is refused.
Status remove_entry_by_path(const fs::path& folder, const struct stat& folder_identity, const std::string& name,
                           const struct stat& expected);
// remove_tree_nofollow without `detach` that tries everything, gives the
// first failure, and takes a path already gone (or an entry that goes
// meanwhile) as no failure.
Status remove_tree(const fs::path& path);
// The names in the open folder, "." and ".." left out.
Result<std::vector<std::string>> folder_names(int folder_fd);
// Creates parent/prefixXXXXXX (durable::random_suffix, mode 0777 & ~umask) and keeps it.
Result<fs::path> mkdtemp(std::string_view prefix, const fs::path& parent);
// Bytes available to unprivileged users on the volume holding the path.
Result<std::uint64_t> disk_free(const fs::path& path);

// ---- Running programs (util_process.cpp) ------------------------------------

// One prepared external command. The program is run directly (never through
// a shell); its standard input is always the null device.
struct Command {
  fs::path program;
  std::vector<std::string> args;  // arguments after the program itself
  // Environment for the child; nullopt inherits the caller's.
  std::optional<std::vector<std::string>> env;
  std::optional<fs::path> cwd;
  // Output beyond these limits is not kept: the program is killed (with its
  // process group) and the run ends as `truncated`. For contents read from
  // untrusted media the caller sets a tight limit.
  std::size_t stdout_limit = std::size_t{1} << 30;
  std::size_t stderr_limit = std::size_t{1} << 30;
  // The most memory the program may take, in bytes (0: no bound): an
  // address-space limit set before it runs where the system enforces one,
  // else a MemoryWatch on its process group. A program past it fails as the
  // system ends it there (a failed allocation, or SIGKILL from the watch).
  // Only for programs that are not ours: the sanitizers of a test build
  // need far more address space than any bound.
  std::uint64_t memory_limit = 0;
};

// The bounds of a tool that reads untrusted media: the cabinet extractor, 7z,
// and tar, xar and pkgutil on an updater package. A hostile file can make
// such a tool allocate or print without end; these bounds end it far above
// anything real media needs.
//
// Memory. On the 1024 MiB benchmark media (bench/bench_media.hpp) unshield
// peaks at 2.1 MiB resident and 5.2 MiB of address space (listing, testing,
// and extracting the 1 GiB voice group); 7z listing the same set as a
// 0.8 GiB ISO image and extracting its volumes, at 5.6 MiB resident and
// 9.6 MiB of address space. The bound is a hundred times that.
inline constexpr std::uint64_t MEDIA_TOOL_MEMORY = std::uint64_t{1} << 30;
// Output: each stream of such a run, and each log of one. The extractor
// prints a line per file ("  SIZE  group\folder\name"): 20,000 files, the
// most a cabinet may list, with names of a whole Windows path (260
// characters) print under 16 MB, and under 32 MB in the log even when every
// byte of the names is in another encoding and becomes three. A real disc
// prints a few hundred lines.
inline constexpr std::size_t MEDIA_TOOL_OUTPUT = std::size_t{64} << 20;

// The command that runs argv[0] with the rest of `argv` as its arguments as
// a tool that reads untrusted media: command_for's, within MEDIA_TOOL_MEMORY
// and with each output bounded by MEDIA_TOOL_OUTPUT.
Command media_tool_command(const std::vector<std::string>& argv);

// The command that runs argv[0] with the rest of `argv` as its arguments,
// with the default limits and the caller's environment. `argv` must not be
// empty: callers refuse an empty list in their own words first.
Command command_for(const std::vector<std::string>& argv);

// The bound of a child's memory where the system does not enforce an
// address-space limit (macOS): each look measures the memory of the child's
// process group (host_os::group_memory) and, once it is past the bound,
// kills the whole group, whose program then ends as one killed by SIGKILL.
// The runner looks at every turn of its wait, so at least every 15 ms. One
// watch belongs to one thread.
class MemoryWatch {
 public:
  MemoryWatch(pid_t group, std::uint64_t limit) : group_(group), limit_(limit) {}
  // One look; true once the group has been killed for passing the bound.
  bool look();

 private:
  pid_t group_;
  std::uint64_t limit_;
  bool killed_ = false;
};

struct Finished {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int wait_status = 0;           // as waitpid reported it
  bool output_truncated = false; // a limit was hit and the program was killed
};
struct TimedOut {};
using RunOutcome = std::variant<Finished, TimedOut>;

// The one spawning primitive of the core. Starts the command with stdin from
// /dev/null and both outputs on pipes, read by two threads, polls every 15 ms
// on a monotonic clock and kills the child's whole process group at the
// deadline. A failure to start or to wait is an Io error (the group is killed
// then too), except a reader thread that cannot start for want of memory,
// which is memory running out (abnormal_end::memory_ran_out, once the child
// is killed and reaped). Safe to call from several threads at once. A pending
// cancellation (liftcore::cancel) refuses the start, and one that comes while
// the program runs kills its group; either fails with cancel::cancelled().
// The wait for the readers is bounded: when the program has ended but
// something it started still holds its pipes at the deadline, that group is
// killed, the readers get a short grace to drain, and the outcome is
// `Finished` with what was read.
// Without a time-out (the logged runners) it waits for the program and for
// both pipes to reach end of file, however long that takes, unless
// cancelled. The child runs in a process group of its own, within the
// command's memory limit, and inherits no descriptor but its three standard
// streams. A program without "/" in its name is looked up with `which`.
Result<RunOutcome> run_with_timeout(const Command& command,
                                    std::optional<std::chrono::nanoseconds> timeout);

// Exit code from a wait status: the status, minus the signal, or -1.
int exit_code(int wait_status);

// How a run of a tool whose standard output is the answer ended; each
// caller words the ends that are not an answer in its own errors.
enum class ToolEnd {
  Answered,   // exited 0 with both outputs whole
  TimedOut,   // killed at the deadline
  OutputCut,  // standard output reached its limit and the tool was killed
  Failed,     // any other end: another exit code, a signal, standard error cut
};
struct ToolRun {
  ToolEnd end = ToolEnd::Answered;
  std::string stdout_bytes;  // whole only when Answered
  std::string stderr_bytes;
  // The standard error as text (invalid UTF-8 replaced), white space
  // trimmed at both ends: what a failed tool says of its failure.
  std::string complaint() const;
};
// Runs the command with run_with_timeout (whose errors it gives: a tool that
// cannot start, a cancellation) and sorts how it ended.
Result<ToolRun> run_for_output(const Command& command, std::chrono::nanoseconds timeout);

// ---- The programs' own output (util_output.cpp) -----------------------------

// The command-line program's staging runs its tools to completion, however
// long they take, and leaves one log per run.

// The argument list as a bracketed list of `py_repr` texts: ['7z', 'l', 'a b'].
std::string format_argv(const std::vector<std::string>& argv);

// Runs argv (program first, no shell) without a time-out, standard input the
// null device, and writes the log "$ " + format_argv + "\n" + standard output
// + standard error (as text, invalid UTF-8 replaced) to `log`, replacing any
// file there. Gives standard output as text; a program that cannot start is
// an Io error without a log, a non-zero exit "Command failed (<code>); see <log>".
// Every tool run so (the extractor, 7z) reads untrusted media: it runs
// within MEDIA_TOOL_MEMORY, and a run whose output or log would pass
// MEDIA_TOOL_OUTPUT is ended there and fails as killed (code -9), its log
// holding the first MEDIA_TOOL_OUTPUT bytes.
Result<std::string> run_logged(const std::vector<std::string>& argv, const fs::path& log);

// The path of `name` on the search path as text, or "Missing dependency:
// <name>; install it before extraction".
Result<std::string> dependency(std::string_view name);

// `prefix`, `text` and a line feed written to standard error with one write
// and flushed, so that lines printed from several threads stay whole.
void print_stderr_line(std::string_view prefix, std::string_view text);

// "… <phase>" on standard error: the progress callback that report-writing
// entries of both programs hand to the core's checks and extractions.
void print_progress(std::string_view phase);

}  // namespace liftcore::util
