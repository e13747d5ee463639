// Transactions: the journal a commit writes, the commit itself, its
// rollback, and the recovery of transactions a crash left pending, with the
// readers that take a journal back from its text.
#include "liftcore/install/system_install.hpp"

#include <sys/stat.h>

#include <array>
#include <climits>

#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_paths.hpp"

namespace liftcore::system_install {
namespace {

using util::exists_nofollow;
using detail::last_io;
using detail::read_own_file;

constexpr mode_t STATE_FILE_MODE = 0600;
constexpr mode_t RECEIPT_MODE = 0644;

// list_pending strips white space and looks for the exact word "pending", so this is the one text
// of the three that makes recover() pick a transaction up. The other two mark it as finished.
constexpr std::string_view STATE_PENDING = "pending\n";
constexpr std::string_view STATE_COMMITTED = "committed\n";
constexpr std::string_view STATE_ROLLED_BACK = "rolled-back\n";

// Compares whole components, so "a/../b" and "a/.." match while "..a" and "a..b" do not. The loop
// runs while start <= size, which also covers an empty path or one ending in a slash: the last
// component is then empty and matches nothing.
bool has_dotdot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool same_inventory(const Inventory& a, const plist_util::Value& b) {
  return plist_util::deep_equal(plist_util::Value(a), b);
}

}  // namespace

// Index 0 is the source and 1 the destination, in the order TransactionJournal::text writes them.
// A move that is not an array, is too short or holds something other than a string there gives an
// empty path instead of an exception.
std::string move_path(const json_util::Value& move, std::size_t index) {
  if (move.is_array() && move.size() > index && move[index].is_string()) {
    return move[index].get<std::string>();
  }
  return {};
}

// A missing or non-boolean member reads as false. In rollback() a false "existed" flag means that
// the document is to be removed, not restored, though only after its content has matched the
// ".after" copy.
bool journal_flag(const json_util::Value& journal, std::string_view key) {
  const json_util::Value* value = json_util::find_member(journal, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// JSON holds the mode as a plain decimal number, so 420 comes back as 0644. The mask keeps the
// permission, set-ID and sticky bits and drops the rest; a missing, negative or non-numeric value
// falls back to 0644.
mode_t journal_mode(const json_util::Value& journal, std::string_view key) {
  const json_util::Value* value = json_util::find_member(journal, key);
  if (value != nullptr && value->is_number_unsigned()) {
    return static_cast<mode_t>(value->get<std::uint64_t>() & 07777);
  }
  if (value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<mode_t>(value->get<std::int64_t>() & 07777);
  }
  return 0644;
}

// Both ids must be unsigned and fit in 32 bits, or no owner is returned at all, so a damaged pair
// never yields a half-valid owner. The null that text() writes for an unknown owner ends here as
// nullopt too.
std::optional<Owner> journal_owner(const json_util::Value& journal, std::string_view key) {
  const json_util::Value* value = json_util::find_member(journal, key);
  if (value == nullptr || !value->is_array() || value->size() < 2) return std::nullopt;
  const auto& user = (*value)[0];
  const auto& group = (*value)[1];
  auto id = [](const json_util::Value& v) -> std::optional<std::uint32_t> {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) {
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    return std::nullopt;
  };
  auto u = id(user);
  auto g = id(group);
  if (!u || !g) return std::nullopt;
  return Owner{*u, *g};
}

// The result refers either into `journal`, which must outlive it, or to the static empty array.
// That array is static so that the reference stays valid after the return.
const json_util::Value& journal_moves(const json_util::Value& journal) {
  static const json_util::Value NO_MOVES = json_util::Value::array();
  const json_util::Value* moves = json_util::find_member(journal, "moves");
  return moves != nullptr && moves->is_array() ? *moves : NO_MOVES;
}

// Rollback joins these paths to the state root. Joining an absolute path such as "/etc/x" would
// discard the root altogether, and ".." would climb out of it, so either one refuses the whole
// journal before anything is touched.
Status check_recovery_journal(const json_util::Value& journal) {
  for (const json_util::Value& move : journal_moves(journal)) {
    for (std::size_t index : {0u, 1u}) {
      std::string path = move_path(move, index);
      if ((!path.empty() && path.front() == '/') || has_dotdot_component(path)) {
        return fail_message("Unsafe recovery journal");
      }
    }
  }
  return {};
}

// Each move becomes a three-item array of source, destination and inventory, the positions that
// move_path and rollback() read by index. Modes are written as decimal numbers, 0644 as 420.
// Renaming a member here without changing its reader would make that reader fall back silently to
// its default.
std::string TransactionJournal::text() const {
  json_util::Value journal = json_util::Value::object();
  json_util::append_member(journal, "plist_existed", plist_existed);
  json_util::append_member(journal, "owned_existed", owned_existed);
  json_util::append_member(journal, "plist_mode", plist_mode);
  json_util::append_member(journal, "owned_mode", owned_mode);
  json_util::Value list = json_util::Value::array();
  for (const Move& move : moves) {
    json_util::Value entry = json_util::Value::array();
    entry.push_back(move.source);
    entry.push_back(move.destination);
    entry.push_back(plist_util::plist_to_json(plist_util::Value(move.inventory)));
    list.push_back(std::move(entry));
  }
  json_util::append_member(journal, "moves", std::move(list));
  if (plist_owner) {
    json_util::Value owner = json_util::Value::array();
    owner.push_back(static_cast<std::uint64_t>(plist_owner->user));
    owner.push_back(static_cast<std::uint64_t>(plist_owner->group));
    json_util::append_member(journal, "plist_owner", std::move(owner));
  } else {
    json_util::append_member(journal, "plist_owner", nullptr);
  }
  return json_util::to_compact(journal);
}

// Works in three stages: save both versions of each document and the journal, mark the transaction
// pending, then move the voice files and write the documents. The caller passes the contents it
// based its work on, and they are compared with the disk again before any change. Move paths are
// relative to the state root, and a missing `before` value means that the file did not exist.
Status Installer::commit(const fs::path& transaction,
                         const std::optional<std::string>& registration_before,
                         std::string_view registration_after,
                         const std::optional<std::string>& receipt_before,
                         std::string_view receipt_after, const std::vector<Move>& moves) const {
  std::optional<Owner> plist_owner;
  std::uint32_t plist_mode = 0644;
  // The registration keeps its present owner and permission bits, both when it is replaced and
  // when it is rolled back. A new one gets 0644 and no explicit owner.
  if (registration_before) {
    struct stat st {};
    if (::stat(registration.c_str(), &st) != 0) return last_io();
    plist_owner = Owner{st.st_uid, st.st_gid};
    plist_mode = st.st_mode & 07777;
  }
  const std::string journal_bytes =
      TransactionJournal{registration_before.has_value(), receipt_before.has_value(), plist_mode,
                         0644, moves, plist_owner}
          .text();

  // Calls atomic_write directly, so write_hook sees only the registration, the receipt and the
  // final state, not these preparatory files.
  auto keep = [&](std::string_view name, std::string_view bytes) {
    return atomic_write(transaction / name, bytes, STATE_FILE_MODE, std::nullopt);
  };
  if (registration_before) {
    if (auto kept = keep("plist.before", *registration_before); !kept) return kept;
  }
  if (auto kept = keep("plist.after", registration_after); !kept) return kept;
  if (receipt_before) {
    if (auto kept = keep("owned.before", *receipt_before); !kept) return kept;
  }
  if (auto kept = keep("owned.after", receipt_after); !kept) return kept;
  if (auto kept = keep("journal.json", journal_bytes); !kept) return kept;
  // Must come last: a pending state promises that the journal and every copy rollback() needs are
  // already there. A failure or crash before this line leaves no state file, so list_pending
  // passes the folder over, and nothing outside it has changed.
  if (auto kept = keep("state", STATE_PENDING); !kept) return kept;

  // From here on the transaction is pending: every failure rolls back.
  bool writing_final_state = false;
  // Both documents are compared with the contents the caller started from, including whether they
  // existed, before the first voice file moves. An edit made in between would otherwise be
  // overwritten.
  auto apply = [&]() -> Status {
    auto registration_now = snapshot(registration);
    if (!registration_now) return fail(registration_now.error());
    if (*registration_now != registration_before) {
      return fail_message("Registration changed during preparation");
    }
    auto receipt_now = snapshot(owned);
    if (!receipt_now) return fail(receipt_now.error());
    if (*receipt_now != receipt_before) return fail_message("Registration changed during preparation");

    for (const Move& move : moves) {
      auto source = plain_path(root / move.source);
      if (!source) return fail(source.error());
      auto destination = plain_path(root / move.destination);
      if (!destination) return fail(destination.error());
      // A rename could replace some existing destinations, such as an empty folder, so anything
      // already there, even a dangling link, stops the commit. The source must also still match
      // its recorded inventory, because rollback() compares the moved files with that same
      // inventory.
      if (exists_nofollow(*destination)) return fail_message("Voice destination changed");
      auto found = inventory(*source);
      if (!found) return fail(found.error());
      if (!plist_util::deep_equal(plist_util::Value(*found), plist_util::Value(move.inventory))) {
        return fail_message("Voice destination changed");
      }
      // The source folder is flushed before the rename and both parent folders after it, so the
      // new name is not made durable ahead of the folder's own entries and the move is on disk
      // before the next step.
      if (auto flushed = sync_dir(*source); !flushed) return flushed;
      if (sysio::rename(source->c_str(), destination->c_str()) != 0) return last_io();
      if (auto flushed = sync_dir(source->parent_path()); !flushed) return flushed;
      if (auto flushed = sync_dir(destination->parent_path()); !flushed) return flushed;
    }

    // Checked a second time because the moves may have taken a while, and the next step replaces
    // the whole file.
    registration_now = snapshot(registration);
    if (!registration_now) return fail(registration_now.error());
    if (*registration_now != registration_before) {
      return fail_message("Registration changed during copying");
    }
    if (auto written = write_file(registration, registration_after, plist_mode, plist_owner); !written) {
      return written;
    }
    if (auto written = write_file(owned, receipt_after, RECEIPT_MODE, std::nullopt); !written) {
      return written;
    }
    // Set before the call, since a write that reports failure may already have put the new state
    // in place.
    writing_final_state = true;
    return write_file(transaction / "state", STATE_COMMITTED, STATE_FILE_MODE, std::nullopt);
  };

  Status applied = apply();
  if (applied) return {};

  // The final state write may have renamed "committed" into place before it
  // failed. Mark the transaction pending again before undoing anything, so
  // that a crash during the rollback can never leave a half-undone
  // transaction that reads as committed.
  if (writing_final_state) {
    // If this write fails, nothing is undone: the state may still read as committed, and a later
    // recovery would not return to a half-undone transaction. It bypasses write_hook, so a hook
    // that refused the final state cannot block this one.
    if (auto repended = atomic_write(transaction / "state", STATE_PENDING, STATE_FILE_MODE,
                                     std::nullopt);
        !repended) {
      return repended;
    }
  }
  // Parsing the saved bytes back sends an immediate rollback through the same readers as a
  // recovery after a crash. When the rollback succeeds the caller still gets the error that
  // stopped the commit; when it fails, its own error is returned and the state stays pending.
  auto journal = json_util::parse(journal_bytes, json_util::Duplicates::KeepFirstPlace);
  if (!journal) return fail(journal.error());
  if (auto rolled_back = rollback(transaction, *journal); !rolled_back) return rolled_back;
  return applied;
}

// Can be repeated: if it stops part way the state remains pending, and the next run skips moves
// already undone and accepts documents already restored. The caller must have checked the
// journal's paths if it was read from disk.
Status Installer::rollback(const fs::path& transaction, const json_util::Value& journal) const {
  struct Document {
    std::string_view name;
    const fs::path& path;
    mode_t mode;
    std::optional<Owner> owner;
    bool existed;
  };
  // text() writes no "owned_owner", so for its journals the receipt is restored without an
  // explicit owner, just as commit() wrote it.
  const std::array<Document, 2> documents{{
      {"plist", registration, journal_mode(journal, "plist_mode"),
       journal_owner(journal, "plist_owner"), journal_flag(journal, "plist_existed")},
      {"owned", owned, journal_mode(journal, "owned_mode"), journal_owner(journal, "owned_owner"),
       journal_flag(journal, "owned_existed")},
  }};

  // Nothing is changed unless each document is still one of its two copies.
  for (const Document& doc : documents) {
    std::optional<std::string> before;
    if (doc.existed) {
      auto read = read_own_file(transaction / (std::string(doc.name) + ".before"));
      if (!read) return fail(read.error());
      before = std::move(*read);
    }
    auto after = read_own_file(transaction / (std::string(doc.name) + ".after"));
    if (!after) return fail(after.error());
    auto now = snapshot(doc.path);
    if (!now) return fail(now.error());
    // With "A" before and "B" after, the file may hold "A" or "B"; "C" or a missing file is a
    // conflict. If there was no file before, only "B" or a missing file will do. This keeps a
    // later edit by another program from being lost.
    bool acceptable = now->has_value() ? ((doc.existed && **now == *before) || **now == *after)
                                       : !doc.existed;
    if (!acceptable) {
      return fail_message("Rollback conflict: " + util::path_string(doc.path) +
                          "; backup retained in " + util::path_string(transaction));
    }
  }

  const json_util::Value& moves = journal_moves(journal);
  // Undone last to first, because one move may reuse a path that an earlier one freed. After a to
  // b and then c to a, the file at a must go back to c before b can return to a; in forward order
  // the first step would find a occupied.
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    // The journal is outside input to this step: a path through a link could
    // carry a move out of the state root.
    auto source = plain_path(root / move_path(*it, 0));
    if (!source) return fail(source.error());
    auto destination = plain_path(root / move_path(*it, 1));
    if (!destination) return fail(destination.error());
    if (!exists_nofollow(*destination)) {
      // Never moved, or already moved back by a recovery that was killed
      // before its folder flushes: repeat those so the undo is durable.
      if (exists_nofollow(*source)) {
        if (auto flushed = sync_dir(source->parent_path()); !flushed) return flushed;
        if (exists_nofollow(destination->parent_path())) {
          if (auto flushed = sync_dir(destination->parent_path()); !flushed) return flushed;
        }
      }
      continue;
    }
    // With both paths present there is no telling which to keep, so neither is touched. The
    // inventory check below likewise refuses to move back files that have changed since the
    // commit.
    if (exists_nofollow(*source)) return fail_message("Rollback voice-file conflict");
    auto found = inventory(*destination);
    if (!found) return fail(found.error());
    const json_util::Value recorded_json =
        it->is_array() && it->size() > 2 ? (*it)[2] : json_util::Value();
    if (!same_inventory(*found, plist_util::json_to_plist(recorded_json))) {
      return fail_message("Rollback voice-file conflict");
    }
    if (sysio::rename(destination->c_str(), source->c_str()) != 0) return last_io();
    if (auto flushed = sync_dir(source->parent_path()); !flushed) return flushed;
    if (auto flushed = sync_dir(destination->parent_path()); !flushed) return flushed;
  }

  for (const Document& doc : documents) {
    if (doc.existed) {
      auto before = read_own_file(transaction / (std::string(doc.name) + ".before"));
      if (!before) return fail(before.error());
      if (auto restored = atomic_write(doc.path, *before, doc.mode, doc.owner); !restored) {
        return restored;
      }
    } else {
      if (exists_nofollow(doc.path) && sysio::unlink(doc.path.c_str()) != 0) return last_io();
      // Flushed also when an earlier, killed recovery did the removal.
      if (auto flushed = sync_dir(doc.path.parent_path()); !flushed) return flushed;
    }
  }
  // Written only once every move and document is back. A crash before this point leaves the state
  // pending, and recover() repeats the rollback.
  return atomic_write(transaction / "state", STATE_ROLLED_BACK, STATE_FILE_MODE, std::nullopt);
}

// Holds the lock from prepare() until it returns, so no other install can start a transaction
// meanwhile. It stops at the first transaction that fails; those before it stay rolled back, and
// the failed one and the rest are still pending for another run. On success it reports the folder
// names of the transactions it undid.
Result<json_util::Value> Installer::recover() const {
  auto lock = prepare();
  if (!lock) return fail(lock.error());
  auto pending = list_pending(transactions);
  if (!pending) return fail(pending.error());

  json_util::Value names = json_util::Value::array();
  for (const fs::path& state : *pending) {
    fs::path transaction = state.parent_path();
    auto text = read_own_file(transaction / "journal.json");
    if (!text) return fail(text.error());
    auto journal = json_util::parse(*text, json_util::Duplicates::KeepFirstPlace);
    if (!journal) return fail(journal.error());
    if (auto safe = check_recovery_journal(*journal); !safe) return fail(safe.error());
    if (auto rolled_back = rollback(transaction, *journal); !rolled_back) {
      return fail(rolled_back.error());
    }
    names.push_back(util::file_name(transaction));
  }
  json_util::Value result = json_util::Value::object();
  json_util::append_member(result, "state", "recovered");
  json_util::append_member(result, "transactions", std::move(names));
  return result;
}

}  // namespace liftcore::system_install
