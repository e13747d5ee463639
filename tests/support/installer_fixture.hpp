// A private installer state root and registration for transaction tests:
// staged banks, transaction sequences shaped like install and uninstall, and
// a comparable capture of everything a transaction may touch (registration
// and receipt bytes, modes and owners, the voice tree).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_removal.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/install/system_install.hpp"
#include "support/installer_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/users.hpp"

namespace banklift_test {

namespace si = liftcore::system_install;
namespace fs = std::filesystem;

struct StagedFile {
  std::string name;
  std::string bytes;
};
struct StagedBank {
  std::string id;
  std::vector<StagedFile> files;
};

inline std::vector<StagedBank> two_banks() {
  return {
      {"AAAAAAAAAAAAAAA1",
       {{"voice.ddb", std::string(3000, 'd')}, {"voice.ddi", "index"}, {"voice.vvd", "vvd-a"}}},
      {"BBBBBBBBBBBBBBB2",
       {{"bank.ddb", std::string(5000, 'e')}, {"bank.ddi", "idx-b"}, {"bank.vvd", "vvd-b"}}},
  };
}

class InstallerRoot {
 public:
  // A state root with one component already installed, a receipt, and a
  // registration of mode 0600 owned by another user where the test may give
  // it away, else by the test's own (unless told otherwise: neither).
  explicit InstallerRoot(bool with_documents = true) {
    root_ = dir_ / "state";
    preferences_ = dir_ / "Preferences";
    staging_ = dir_ / "staging";
    fs::create_directories(preferences_);
    fs::create_directories(root_ / "Voice" / "CCCCCCCCCCCCCCC3" / "sub");
    write_file(root_ / "Voice" / "CCCCCCCCCCCCCCC3" / "old.ddb", "installed earlier");
    write_file(root_ / "Voice" / "CCCCCCCCCCCCCCC3" / "sub" / "license.txt", "terms");
    if (with_documents) {
      write_file(registration(), "<plist>registration before</plist>\n");
      give_away_where_allowed(registration());
      ::chmod(registration().c_str(), 0600);
      write_file(root_ / "owned.plist", "<plist>receipt before</plist>\n");
      ::chmod((root_ / "owned.plist").c_str(), 0644);
    }
    for (const StagedBank& bank : two_banks()) {
      for (const StagedFile& file : bank.files) write_file(staging_ / bank.id / file.name, file.bytes);
    }
  }

  fs::path root() const { return root_; }
  fs::path registration() const { return preferences_ / "com.yamaha.VOCALOID5.plist"; }
  fs::path base() const { return dir_.path(); }

  si::Installer installer() const {
    auto made = si::Installer::create(root_, registration());
    if (!made) std::abort();
    return *made;
  }

  // The start of every operation: the lock, held until the result goes; no
  // pending transaction; and the registration and receipt as they are.
  struct Opened {
    si::Lock lock;
    std::optional<std::string> registration;
    std::optional<std::string> receipt;
  };
  static liftcore::Result<Opened> open_operation(const si::Installer& installer) {
    auto lock = installer.prepare();
    if (!lock) return std::unexpected(lock.error());
    if (auto free = installer.no_pending(); !free) return std::unexpected(free.error());
    auto registration = si::snapshot(installer.registration);
    if (!registration) return std::unexpected(registration.error());
    auto receipt = si::snapshot(installer.owned);
    if (!receipt) return std::unexpected(receipt.error());
    return Opened{std::move(*lock), std::move(*registration), std::move(*receipt)};
  }

  // Copies the staged banks into a new transaction and commits their moves
  // into "Voice", replacing registration and receipt: the shape of an install.
  liftcore::Status install(const si::Installer& installer) const {
    auto opened = open_operation(installer);
    if (!opened) return std::unexpected(opened.error());
    const std::optional<std::string>& registration_before = opened->registration;
    const std::optional<std::string>& receipt_before = opened->receipt;
    auto transaction = installer.create_transaction();
    if (!transaction) return std::unexpected(transaction.error());

    std::vector<si::Move> moves;
    for (const StagedBank& bank : two_banks()) {
      fs::path copy = *transaction / bank.id;
      if (liftcore::sysio::mkdir(copy.c_str(), 0755) != 0) return std::unexpected(liftcore::Error::last_io());
      for (const StagedFile& file : bank.files) {
        auto copied = si::safe_copy(staging_ / bank.id / file.name, copy / file.name, file.bytes.size(),
                                    liftcore::util::sha256_hex(file.bytes), true, ::geteuid());
        if (!copied) return copied;
      }
      auto listing = si::inventory(copy);
      if (!listing) return std::unexpected(listing.error());
      moves.push_back({liftcore::util::relative_string(copy, installer.root),
                       "Voice/" + bank.id, std::move(*listing)});
    }
    std::string registration_after =
        registration_before.value_or("") + "<installed AAAAAAAAAAAAAAA1 BBBBBBBBBBBBBBB2/>";
    std::string receipt_after = receipt_before.value_or("") + "<owned A B/>";
    return installer.commit(*transaction, registration_before, registration_after, receipt_before,
                            receipt_after, moves);
  }

  // Moves an installed component out of "Voice" into a transaction, commits,
  // then removes the transaction folder: the shape of an uninstall. The fault
  // points passed when the commit returned go to `committed_at`.
  liftcore::Status uninstall(const si::Installer& installer,
                             std::uint64_t* committed_at = nullptr) const {
    const std::string id = "CCCCCCCCCCCCCCC3";
    auto opened = open_operation(installer);
    if (!opened) return std::unexpected(opened.error());
    const std::optional<std::string>& registration_before = opened->registration;
    const std::optional<std::string>& receipt_before = opened->receipt;
    auto recorded = si::inventory(installer.voice / id);
    if (!recorded) return std::unexpected(recorded.error());
    auto transaction = installer.create_transaction();
    if (!transaction) return std::unexpected(transaction.error());
    std::vector<si::Move> moves{{"Voice/" + id, liftcore::util::relative_string(*transaction / id, installer.root),
                                 std::move(*recorded)}};
    std::string registration_after = registration_before.value_or("") + "<date-only C/>";
    std::string receipt_after = "<plist>receipt without C</plist>\n";
    if (auto committed = installer.commit(*transaction, registration_before, registration_after,
                                          receipt_before, receipt_after, moves);
        !committed) {
      return committed;
    }
    if (committed_at) *committed_at = liftcore::sysio::fault_points_passed();
    if (auto removed = installer.remove_tree(*transaction); !removed) return removed;
    return si::sync_dir(installer.transactions);
  }

  // Everything a transaction may change, as comparable text.
  std::string capture() const { return capture_installed(root_, registration()); }

  // The state text of the only transaction folder, "" when it has none, or
  // "no transaction" when there is none.
  std::string transaction_state(std::string* name = nullptr) const {
    fs::path transactions = root_ / "transactions";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(transactions, ec)) {
      if (name) *name = entry.path().filename().string();
      if (!fs::exists(entry.path() / "state")) return "";
      return liftcore::util::py_strip(read_file(entry.path() / "state"));
    }
    return "no transaction";
  }

 private:
  TempDir dir_;
  fs::path root_;
  fs::path preferences_;
  fs::path staging_;
};

}  // namespace banklift_test
