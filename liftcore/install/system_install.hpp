// The privileged installer's ground floor: the durable file primitives it is
// allowed to use, its state root with the exclusive lock and the ownership
// receipt, and transactions (commit, rollback, recovery).
//
// Durability rules kept everywhere here: files are written only through
// liftcore::durable (a hidden temporary file beside the target, flushed to
// the disk, renamed into place, its folder flushed), and a folder is flushed
// after each entry made, moved or removed in it that a later step relies on;
// a path through a symbolic link is refused; a file that must be regular is
// opened without following links and without blocking, then checked. Every
// call that changes the file system goes through liftcore::sysio, so that
// tests can fail, crash or cut the power at any one of them.
//
// Nothing here is thread-safe beyond being stateless: the installer runs in
// one privileged process, one operation at a time, under its exclusive lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/durable.hpp"
#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_removal.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/types.hpp"

namespace liftcore::system_install {

namespace fs = std::filesystem;

// The refusal of a system file, lock or manifest that is not a regular file.
inline constexpr std::string_view EXPECTED_REGULAR_FILE = "Expected a regular file";

// ---- Durable file primitives ---------------------------------------------

// Relative path -> {"directory": true} for folders (key ends in "/"), or
// {"size", "sha256"} for regular files, in sorted-walk order.
using Inventory = plist_util::Dictionary;

using Owner = durable::Owner;

// The absolute path (not normalised); "Linked system path refused" when it or
// any existing ancestor is a symbolic link.
Result<fs::path> plain_path(const fs::path& path);
// Replaces the file by a complete new version, durably, with exactly this
// mode and (when given) owner (durable::replace_file). A crash leaves the
// old or the new file, and at most a hidden temporary file beside it.
Status atomic_write(const fs::path& path, std::string_view bytes, mode_t mode,
                    std::optional<Owner> owner);
// The bytes of a regular file, or nothing when it does not exist.
Result<std::optional<std::string>> snapshot(const fs::path& path);
// Flushes the folder's entries to the disk.
using durable::sync_dir;
// The registration document held in the bytes (an empty dictionary for none),
// checked for the shape of its component records.
Result<plist_util::Value> read_document(const std::optional<std::string>& bytes);
Result<Inventory> inventory(const fs::path& folder);
// Copies one staged file into a new destination (durable::create_file_from),
// checking its owner (when asked), type, size and SHA-256; the destination
// gets mode 0644 and appears only whole and checked. A cancellation stops
// the copy between blocks of 1 MiB.
Status safe_copy(const fs::path& source, const fs::path& destination,
                 std::uint64_t expected_size, std::string_view expected_sha256,
                 bool check_owner, uid_t user);
// Removes a file or a whole tree without following any symbolic link.
using util::remove_tree_nofollow;

// ---- State root, lock and receipt ----------------------------------------

// The exclusive lock on ".lock" in the state root, held while this lives.
class Lock {
 public:
  Lock() = default;
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The ownership receipt: component identifier -> {"name", "files",
// "transaction", "registration"}.
using OwnedReceipt = plist_util::Dictionary;

// The receipt held in the bytes: none, or a top level that is no dictionary,
// is an empty receipt; bytes that do not parse are the reader's error.
Result<OwnedReceipt> receipt_from_bytes(const std::optional<std::string>& bytes);

// The state files ("<transaction>/state") that mark pending transactions, sorted.
Result<std::vector<fs::path>> list_pending(const fs::path& transactions);

// One move of a transaction: paths relative to the state root, and the
// inventory the source tree must have.
struct Move {
  std::string source;
  std::string destination;
  Inventory inventory;
};

using PathHook = std::function<Status(const fs::path&)>;

struct Installer {
  fs::path root;
  fs::path registration;
  fs::path voice;
  fs::path owned;
  fs::path transactions;
  PathHook write_hook;   // before every state-file write; unset in the programs
  PathHook remove_hook;  // before every tree removal; unset in the programs

  // Both paths pass plain_path; nothing on disk is touched. (The installer's
  // constructor function: `new` is taken in C++.)
  static Result<Installer> create(const fs::path& root, const fs::path& registration);

  // Creates and checks the state root's folders and takes the lock; then,
  // under it, removes the hidden temporary files that durable writes of a
  // dead installer process left (see remove_dead_temporaries).
  Result<Lock> prepare() const;
  // "Interrupted transaction: <folder>" while any transaction is pending.
  Status no_pending() const;
  Status write_file(const fs::path& path, std::string_view bytes, mode_t mode,
                    std::optional<Owner> owner) const;
  // Removes the tree without following any symbolic link.
  Status remove_tree(const fs::path& path) const;

  // A new transaction folder (mode 0700) named by a version 4 UUID as 32
  // lower-case hexadecimal digits; "transactions" is flushed afterwards so
  // the folder survives a power loss.
  Result<fs::path> create_transaction() const;

  Status commit(const fs::path& transaction, const std::optional<std::string>& registration_before,
                std::string_view registration_after,
                const std::optional<std::string>& receipt_before, std::string_view receipt_after,
                const std::vector<Move>& moves) const;
  Status rollback(const fs::path& transaction, const json_util::Value& journal) const;
  // {"state": "recovered", "transactions": [names rolled back]}.
  Result<json_util::Value> recover() const;

  // ---- Operations on components ----
  // Installs the banks of a check manifest in one transaction:
  // {"state": "installed", "banks": [...], "backup": transaction folder}.
  // With an encoder given, the helper path is never used.
  Result<json_util::Value> install(const fs::path& manifest, const std::optional<fs::path>& helper,
                                   bool confirm_unlisted,
                                   const std::optional<dates::DateEncoder>& encoder) const;
  // The same with the catalog and the accepted helper builds given.
  Result<json_util::Value> install_with(const fs::path& manifest, const std::optional<fs::path>& helper,
                                        bool confirm_unlisted,
                                        const std::optional<dates::DateEncoder>& encoder,
                                        const catalog::Catalog& catalog,
                                        const dates::HelperDigests& helper_digests) const;
  // Takes installed components away, keeping each one's install date as a
  // date-only record: {"state": "uninstalled", "banks": [...]}.
  Result<json_util::Value> uninstall_many(const std::vector<std::string>& component_ids) const;
  Result<json_util::Value> uninstall(const std::string& component_id) const;
  // Writes the recorded registration records back where they were lost or
  // reduced: {"state": "restored", "banks", "changed"[, "backup"]}.
  Result<json_util::Value> restore(const std::vector<std::string>& component_ids) const;
};

// What a commit records in "journal.json" so that a rollback can undo it.
struct TransactionJournal {
  bool plist_existed = false;
  bool owned_existed = false;
  std::uint32_t plist_mode = 0644;  // the registration's permission bits, or 0644
  std::uint32_t owned_mode = 0644;
  std::vector<Move> moves;
  std::optional<Owner> plist_owner;  // null in the text when the registration did not exist

  // Compact JSON, keys in their fixed order, no final line break.
  std::string text() const;
};

// Readers of a journal as rollback and recovery take it (parsed with the
// first place of a repeated key kept); each reads anything it does not
// recognise as its default.
// A move's path (index 0 source, 1 destination); anything but a text is "".
std::string move_path(const json_util::Value& move, std::size_t index);
// A flag; anything but true is false.
bool journal_flag(const json_util::Value& journal, std::string_view key);
// Permission bits of a non-negative integer, else 0644.
mode_t journal_mode(const json_util::Value& journal, std::string_view key);
// [user, group] of two 32-bit numbers, else nothing.
std::optional<Owner> journal_owner(const json_util::Value& journal, std::string_view key);
// The "moves" list, or an empty one.
const json_util::Value& journal_moves(const json_util::Value& journal);
// "Unsafe recovery journal" when a move's path is absolute or climbs up.
Status check_recovery_journal(const json_util::Value& journal);

// A random version 4 UUID as 32 lower-case hexadecimal digits.
std::string new_transaction_name();

// ---- Install helpers -------------------------------------------------------

// The declared sizes of every voice file and extra of every bank, added up;
// a sum beyond the 64-bit range comes back as the largest value, which every
// size limit refuses.
std::uint64_t staged_bytes(const std::vector<types::CheckedBank>& banks);
// The lower-cased suffixes (".ddb", ...) of the files' names.
std::set<std::string> lower_suffix_set(const std::vector<types::CheckedFile>& files);
// {".ddb", ".ddi", ".vvd"}: the voice files every bank carries exactly once.
std::set<std::string> voice_file_suffixes();
// Encodes through the verified helper copy (run under the accepted builds),
// run from a private folder beside the copy, never from a temporary folder.
dates::DateEncoder helper_encoder(const fs::path& helper_copy);
dates::DateEncoder helper_encoder_with(const fs::path& helper_copy,
                                       const dates::HelperDigests& helper_digests);
// Fails with "Date encoder required unexpectedly" whenever it is called.
dates::DateEncoder no_encoder();

// ---- Privileged entry ----------------------------------------------------

// The first argument with which a program started again as root serves one
// privileged operation (privileged_client asks for it; the programs' entries
// answer it) instead of doing anything else.
inline constexpr std::string_view SYSTEM_OPERATION_FLAG = "--system-operation";

// The words after SYSTEM_OPERATION_FLAG: the operation name, then its
// arguments. Refuses to run unless the process is root, sets the file-mode
// mask to 022 and drops the caller's temporary-folder variables (TMPDIR and
// its kin) before anything is created, opens the installer on the system
// paths and runs the one named operation; its JSON answer or its error.
Result<json_util::Value> privileged_main(const std::vector<std::string>& words);
// The same on other paths than the system's.
Result<json_util::Value> privileged_main_with(const std::vector<std::string>& words,
                                              const fs::path& root, const fs::path& registration);
// What the programs' entries do with the answer of `privileged_main`: prints
// it as one compact JSON line on standard output and gives exit code 0, or
// prints the error text on standard error and gives 1.
int print_entry_answer(const Result<json_util::Value>& answer);

// ---- Shared by this module's sources ------------------------------------------
// Low-level helpers the module's source files have in common; not for other
// modules, which go through the functions above.
namespace detail {

// The failure of the last system call, from errno.
std::unexpected<Error> last_io();
// Reads one of the installer's own files whole (its transactions' journal,
// state and before/after copies, the documents it writes), which must be
// regular: no link followed, no blocking on a FIFO. Whatever the size: these
// are written by root in root's folders, and a bound below what the
// installer may write would keep every later recovery from reading them. A
// file whose bytes come from outside is read under its bound instead
// (util::read_regular).
Result<std::string> read_own_file(const fs::path& path);

}  // namespace detail

}  // namespace liftcore::system_install
