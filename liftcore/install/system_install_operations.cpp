// The operations on components: install (copy and check every staged file,
// then commit), uninstall (move the files out, keep the install date) and
// restore (write recorded registration records back).
#include "liftcore/install/system_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_removal.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/vvd.hpp"
#include "liftcore/media/package_check.hpp"
#include "liftcore/media/package_registration.hpp"
#include "liftcore/install/registration.hpp"

namespace liftcore::system_install {
namespace {

using util::exists_nofollow;
using detail::last_io;

constexpr std::size_t MAX_BANKS = 35;
constexpr std::uint64_t MAX_BATCH_BYTES = 68719476736ull;  // 64 GiB
constexpr std::uint64_t SPACE_RESERVE = 134217728;        // 128 MiB
constexpr std::size_t MAX_BANK_ENTRIES = 40;
constexpr std::uint64_t MAX_ARTWORK_BYTES = 16777216;
constexpr std::uint64_t MIN_ARTWORK_BYTES = 26;

using plist_util::Dictionary;

json_util::Value id_array(const std::vector<std::string>& ids) {
  json_util::Value list = json_util::Value::array();
  for (const std::string& id : ids) list.push_back(id);
  return list;
}

// Unicode lower-casing, as every case-insensitive name comparison here uses.
std::string lower_name(std::string_view text) { return util::unicode_lower(text); }

// The registration and receipt as an operation reads them at its start.
struct Documents {
  std::optional<std::string> registration_bytes;
  plist_util::Value registration_root;
  std::optional<std::string> receipt_bytes;
  OwnedReceipt receipt;
};

Result<Documents> read_documents(const Installer& installer) {
  Documents documents;
  auto registration_bytes = snapshot(installer.registration);
  if (!registration_bytes) return fail(registration_bytes.error());
  auto root = read_document(*registration_bytes);
  if (!root) return fail(root.error());
  auto receipt_bytes = snapshot(installer.owned);
  if (!receipt_bytes) return fail(receipt_bytes.error());
  auto receipt = receipt_from_bytes(*receipt_bytes);
  if (!receipt) return fail(receipt.error());
  documents.registration_bytes = std::move(*registration_bytes);
  documents.registration_root = std::move(*root);
  documents.receipt_bytes = std::move(*receipt_bytes);
  documents.receipt = std::move(*receipt);
  return documents;
}

// What an operation holds from its start to its end: the installer's lock,
// and the documents as read under it once no transaction is pending.
struct Opened {
  Lock lock;
  Documents documents;
};

Result<Opened> open_operation(const Installer& installer) {
  auto lock = installer.prepare();
  if (!lock) return fail(lock.error());
  if (auto free = installer.no_pending(); !free) return fail(free.error());
  auto documents = read_documents(installer);
  if (!documents) return fail(documents.error());
  return Opened{std::move(*lock), std::move(*documents)};
}

// Commits a changed registration and receipt, with the moves, against the
// documents as the operation read them.
Status commit_changes(const Installer& installer, const fs::path& transaction, const Documents& documents,
                      const plist_util::Value& registration_root, const OwnedReceipt& receipt,
                      const std::vector<Move>& moves) {
  auto registration_after = plist_util::to_xml(registration_root);
  if (!registration_after) return fail(registration_after.error());
  auto receipt_after = plist_util::to_xml(plist_util::Value(receipt));
  if (!receipt_after) return fail(receipt_after.error());
  return installer.commit(transaction, documents.registration_bytes, *registration_after,
                          documents.receipt_bytes, *receipt_after, moves);
}

// Reads the manifest under its size cap: the owner of the file, the folder
// that holds it and its banks.
struct ManifestInput {
  uid_t owner = 0;
  fs::path package;
  types::Manifest manifest;
};

Result<ManifestInput> read_manifest_file(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(Error::io(ec.value()));
  // Opened without blocking, so that a FIFO planted as the manifest cannot
  // hang the privileged process; the owner and the bytes both come from this
  // one descriptor, so the file cannot be swapped for another user's between
  // the two.
  util::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return last_io();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return last_io();
  ManifestInput input;
  input.owner = opened.st_uid;
  input.package = canonical.parent_path();
  if (!S_ISREG(opened.st_mode)) return fail_message(std::string(EXPECTED_REGULAR_FILE));
  auto bytes = util::read_rest(fd.get(), types::MAX_CHECK_MANIFEST_BYTES + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > types::MAX_CHECK_MANIFEST_BYTES) return fail_message(std::string(types::MANIFEST_TOO_LARGE));
  auto manifest = types::read_manifest(*bytes);
  if (!manifest) return fail(manifest.error());
  input.manifest = std::move(*manifest);
  return input;
}


// First pass: the identity and conflicts of every bank, before anything is
// written.
Status check_identities(const Installer& installer, const std::vector<types::CheckedBank>& banks,
                        const catalog::Catalog& catalog, const Dictionary& components,
                        const OwnedReceipt& receipt) {
  std::vector<std::string> seen;
  for (const types::CheckedBank& bank : banks) {
    const std::string& id = bank.component_id;
    if (!dates::TOKEN.matches(id)) return fail_message("Invalid/duplicate component");
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
      return fail_message("Invalid/duplicate component");
    }
    seen.push_back(id);
    const catalog::Component* component = catalog.get(id);
    if (component == nullptr || !catalog::voice_name_matches(id, bank.name, *component)) {
      return fail_message("Unrecognized voice identity");
    }
    const std::string taken = "Voice already registered or destination exists: " + bank.name;
    if (const plist_util::Value* record = components.find(id);
        record != nullptr && !dates::date_only_record(*record)) {
      return fail_message(taken);
    }
    if (receipt.contains(id)) return fail_message(taken);
    if (exists_nofollow(installer.voice / id)) return fail_message(taken);
  }
  return {};
}

bool allowed_extra(const std::string& name) {
  if (name == "setup.bmp") return true;
  const std::string lowered = lower_name(name);
  const std::string suffix = util::suffix_lower(name);
  return lowered.starts_with("license") && (suffix == ".txt" || suffix == ".rtf");
}

bool bare_file_name(const std::string& name) {
  return name == util::file_name(name) && name != "." && name != ".." &&
         name.find('\\') == std::string::npos && name.find('/') == std::string::npos;
}

// Copies the bank's voice files and extras into its copy folder, with every
// name, owner, size and digest checked.
Status copy_bank_files(const types::CheckedBank& bank, const fs::path& source_folder,
                       const fs::path& copy_folder, uid_t owner) {
  if (bank.files.size() != 3 || lower_suffix_set(bank.files) != voice_file_suffixes()) {
    return fail_message("Missing voice files");
  }
  std::vector<std::pair<const types::CheckedFile*, bool>> entries;  // file, is an extra
  for (const types::CheckedFile& file : bank.files) entries.emplace_back(&file, false);
  if (bank.extras) {
    for (const types::CheckedFile& file : *bank.extras) entries.emplace_back(&file, true);
  }
  if (entries.size() > MAX_BANK_ENTRIES) return fail_message("Too many auxiliary files");

  std::vector<std::string> lowered_names;
  for (const auto& [file, extra] : entries) {
    const std::string lowered = lower_name(file->name);
    if (!bare_file_name(file->name) ||
        std::find(lowered_names.begin(), lowered_names.end(), lowered) != lowered_names.end()) {
      return fail_message("Unsafe/duplicate staged filename");
    }
    if (extra && !allowed_extra(file->name)) return fail_message("Unsupported auxiliary file");
    lowered_names.push_back(lowered);
    if (util::is_symlink(source_folder)) return fail_message("Linked staging directory");
    if (auto copied = safe_copy(source_folder / file->name, copy_folder / file->name, file->size,
                                file->sha256, true, owner);
        !copied) {
      return copied;
    }
  }
  return {};
}

// The copied descriptor and artwork, read back: the descriptor must name
// this bank.
Status recheck_copies(const types::CheckedBank& bank, const fs::path& copy_folder) {
  const types::CheckedFile* descriptor = nullptr;
  for (const types::CheckedFile& file : bank.files) {
    if (util::suffix_lower(file.name) == ".vvd") descriptor = &file;
  }
  if (descriptor == nullptr) return fail_message("Missing voice files");
  const fs::path vvd_copy = copy_folder / descriptor->name;
  auto vvd_bytes = util::read_regular(vvd_copy, /*follow_links=*/false, vvd::MAX_VVD_BYTES, "VVD metadata too large");
  if (!vvd_bytes) return fail(vvd_bytes.error());
  auto fields = vvd::parse_vvd(*vvd_bytes);
  if (!fields) return fail(fields.error());

  const fs::path artwork = copy_folder / "setup.bmp";
  struct stat st {};
  if (::stat(artwork.c_str(), &st) == 0) {
    if (::stat(artwork.c_str(), &st) != 0) return last_io();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < MIN_ARTWORK_BYTES || size > MAX_ARTWORK_BYTES) return fail_message("Invalid artwork size");
    util::UniqueFd fd(::open(artwork.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return last_io();
    char magic[2] = {};
    ssize_t got = 0;
    do {
      got = ::read(fd.get(), magic, sizeof magic);
    } while (got < 0 && errno == EINTR);
    if (got != 2 || magic[0] != 'B' || magic[1] != 'M') return fail_message("Invalid artwork");
  }

  if (fields->voice_id() != bank.component_id || fields->voice_name() != bank.name) {
    return fail_message("Voice identity conflict");
  }
  return {};
}

// Copies and inspects the bank's registration script; gives its key.
Result<std::string> registration_key(const types::CheckedBank& bank, const fs::path& source_folder,
                                     const fs::path& transaction, uid_t owner) {
  if (!bank.registration_script || bank.registration_script->size < 1 ||
      bank.registration_script->size > package_registration::MAX_SCRIPT_BYTES) {
    return fail_message("Check the package registration script before installing");
  }
  const fs::path script_copy = transaction / (bank.component_id + ".inx");
  if (auto copied = safe_copy(source_folder / "registration.inx", script_copy,
                              bank.registration_script->size, bank.registration_script->sha256,
                              true, owner);
      !copied) {
    return fail(copied.error());
  }
  auto script = util::read_regular(script_copy, /*follow_links=*/false, package_registration::MAX_SCRIPT_BYTES,
                                   "Check the package registration script before installing");
  if (!script) return fail(script.error());
  auto facts = package_registration::inspect_registration(*script, bank.component_id, bank.name);
  if (!facts) return fail(facts.error());
  if (sysio::unlink(script_copy.c_str()) != 0) return last_io();
  return facts->key;
}

// What the second pass keeps of each bank.
struct StagedComponent {
  std::string id;
  std::string key;
};

// The encoder of the install: the caller's, none when no date is needed, or
// the verified copy of the user's helper.
Result<dates::DateEncoder> choose_encoder(const std::optional<dates::DateEncoder>& given,
                                          bool date_needed, const std::optional<fs::path>& helper,
                                          const fs::path& transaction, uid_t owner,
                                          const dates::HelperDigests& helper_digests) {
  if (given) return *given;
  if (!date_needed) return no_encoder();
  if (!helper) return fail_message("Missing date helper");
  auto digest = dates::validate_helper_with(*helper, helper_digests);
  if (!digest) return fail(digest.error());
  struct stat st {};
  if (::stat(helper->c_str(), &st) != 0) return last_io();
  const fs::path copy = transaction / "date2id";
  if (auto copied = safe_copy(*helper, copy, static_cast<std::uint64_t>(st.st_size), *digest, true, owner);
      !copied) {
    return fail(copied.error());
  }
  if (sysio::chmod(copy.c_str(), 0700) != 0) return last_io();
  return helper_encoder_with(copy, helper_digests);
}

// The bank name a restore compares: none for a missing key or a record that
// is no dictionary.
const plist_util::Value* bank_name_of(const plist_util::Value* record) {
  if (record == nullptr || record->dict() == nullptr) return nullptr;
  return record->dict()->find("BankName");
}

bool same_bank_name(const plist_util::Value* current, const plist_util::Value& recorded) {
  const plist_util::Value* a = bank_name_of(current);
  const plist_util::Value* b = bank_name_of(&recorded);
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  return plist_util::deep_equal(*a, *b);
}

Result<json_util::Value> run_install(const Installer& installer, const fs::path& manifest_path,
                                     const std::optional<fs::path>& helper, bool confirm_unlisted,
                                     const std::optional<dates::DateEncoder>& encoder,
                                     const Result<catalog::Catalog>& catalog,
                                     const dates::HelperDigests& helper_digests);

Status check_id_list(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > MAX_BANKS) return fail_message("Invalid component IDs");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!dates::TOKEN.matches(ids[i])) return fail_message("Invalid component IDs");
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) return fail_message("Invalid component IDs");
    }
  }
  return {};
}

const Dictionary* entry_of(const OwnedReceipt& receipt, const std::string& id) {
  const plist_util::Value* entry = receipt.find(id);
  return entry == nullptr ? nullptr : entry->dict();
}

// The recorded "files" of a receipt entry; none counts as empty.
Inventory recorded_files(const Dictionary& entry) {
  const plist_util::Value* files = entry.find("files");
  if (files != nullptr && files->dict() != nullptr) return *files->dict();
  return Inventory();
}

Status voice_files_unchanged(const Installer& installer, const std::string& id, const Dictionary& entry,
                             std::string_view refusal) {
  auto found = inventory(installer.voice / id);
  if (!found) return fail(found.error());
  const plist_util::Value* files = entry.find("files");
  if (files != nullptr && files->dict() == nullptr) return fail_message(std::string(refusal));
  if (!plist_util::deep_equal(plist_util::Value(*found), plist_util::Value(recorded_files(entry)))) {
    return fail_message(std::string(refusal));
  }
  return {};
}

// An uninstall or a restore from its start: the listed components checked,
// the operation opened, and the component records as registered now.
// `current` points into the documents' nested records (or at the shared empty
// one), which stay in place when the documents are moved.
struct ListedOperation {
  Opened opened;
  const Dictionary* current = nullptr;
};

Result<ListedOperation> open_listed_operation(const Installer& installer,
                                              const std::vector<std::string>& component_ids) {
  if (auto listed = check_id_list(component_ids); !listed) return fail(listed.error());
  auto opened = open_operation(installer);
  if (!opened) return fail(opened.error());
  auto current = dates::components(opened->documents.registration_root);
  if (!current) return fail(current.error());
  return ListedOperation{std::move(*opened), *current};
}

}  // namespace

std::uint64_t staged_bytes(const std::vector<types::CheckedBank>& banks) {
  std::uint64_t total = 0;
  auto add = [&total](std::uint64_t size) {
    if (__builtin_add_overflow(total, size, &total)) total = UINT64_MAX;
  };
  for (const types::CheckedBank& bank : banks) {
    for (const types::CheckedFile& file : bank.files) add(file.size);
    if (bank.extras) {
      for (const types::CheckedFile& file : *bank.extras) add(file.size);
    }
  }
  return total;
}

std::set<std::string> lower_suffix_set(const std::vector<types::CheckedFile>& files) {
  std::set<std::string> suffixes;
  for (const types::CheckedFile& file : files) suffixes.insert(util::suffix_lower(file.name));
  return suffixes;
}

std::set<std::string> voice_file_suffixes() { return {".ddb", ".ddi", ".vvd"}; }

dates::DateEncoder helper_encoder(const fs::path& helper_copy) {
  return helper_encoder_with(helper_copy, dates::official_helper_digests());
}

dates::DateEncoder helper_encoder_with(const fs::path& helper_copy,
                                       const dates::HelperDigests& helper_digests) {
  return [helper_copy, helper_digests](std::chrono::year_month_day date) {
    // The copy lies in the transaction folder, which only this process can
    // write; the helper runs from there, never from a temporary folder that
    // the requesting user may own.
    return dates::encode_install_date_in(date, helper_copy, helper_digests, helper_copy.parent_path());
  };
}

dates::DateEncoder no_encoder() {
  return [](std::chrono::year_month_day) -> Result<std::string> {
    return fail_message("Date encoder required unexpectedly");
  };
}

Result<json_util::Value> Installer::install(const fs::path& manifest,
                                            const std::optional<fs::path>& helper,
                                            bool confirm_unlisted,
                                            const std::optional<dates::DateEncoder>& encoder) const {
  // Parsing the built-in catalog changes nothing; a failure of it is reported
  // at the step that needs the catalog.
  return run_install(*this, manifest, helper, confirm_unlisted, encoder, catalog::load_catalog(),
                     dates::official_helper_digests());
}

Result<json_util::Value> Installer::install_with(const fs::path& manifest,
                                                 const std::optional<fs::path>& helper,
                                                 bool confirm_unlisted,
                                                 const std::optional<dates::DateEncoder>& encoder,
                                                 const catalog::Catalog& catalog,
                                                 const dates::HelperDigests& helper_digests) const {
  return run_install(*this, manifest, helper, confirm_unlisted, encoder, catalog, helper_digests);
}
namespace {

Result<json_util::Value> run_install(const Installer& installer, const fs::path& manifest_path,
                                     const std::optional<fs::path>& helper, bool confirm_unlisted,
                                     const std::optional<dates::DateEncoder>& encoder,
                                     const Result<catalog::Catalog>& catalog,
                                     const dates::HelperDigests& helper_digests) {
  // Opening.
  auto opened = open_operation(installer);
  if (!opened) return fail(opened.error());
  const Documents& documents = opened->documents;

  // The manifest and the batch's limits.
  auto input = read_manifest_file(manifest_path);
  if (!input) return fail(input.error());
  const std::vector<types::CheckedBank>& banks = input->manifest.banks;
  if (input->manifest.integrity != "passed" || banks.empty() || banks.size() > MAX_BANKS) {
    return fail_message("Check the installation package first");
  }
  const std::uint64_t total = staged_bytes(banks);
  if (total > MAX_BATCH_BYTES) return fail_message("Batch exceeds 64 GiB limit");
  auto free_space = util::disk_free(installer.root);
  if (!free_space) return fail(free_space.error());
  if (*free_space < total + SPACE_RESERVE) return fail_message("Not enough installation space");
  if (!catalog) return fail(catalog.error());
  auto current = dates::components(documents.registration_root);
  if (!current) return fail(current.error());

  if (auto free = check_identities(installer, banks, *catalog, **current, documents.receipt); !free) {
    return fail(free.error());
  }

  // From here on a failure leaves the transaction folder, without a state
  // file, as it is; the system's files stay untouched.
  auto transaction = installer.create_transaction();
  if (!transaction) return fail(transaction.error());
  const std::string transaction_name = util::file_name(*transaction);
  OwnedReceipt receipt = documents.receipt;

  std::vector<Move> moves;
  std::vector<StagedComponent> staged;
  for (const types::CheckedBank& bank : banks) {
    const fs::path source_folder = input->package / bank.component_id;
    const fs::path copy_folder = *transaction / bank.component_id;
    if (sysio::mkdir(copy_folder.c_str(), 0755) != 0) return last_io();
    if (sysio::chmod(copy_folder.c_str(), 0755) != 0) return last_io();
    if (auto copied = copy_bank_files(bank, source_folder, copy_folder, input->owner); !copied) {
      return fail(copied.error());
    }
    if (auto checked = recheck_copies(bank, copy_folder); !checked) return fail(checked.error());
    auto key = registration_key(bank, source_folder, *transaction, input->owner);
    if (!key) return fail(key.error());
    auto status = package_check::classify_bank(bank, *catalog);
    if (!status) return fail(status.error());
    if (*status != "verified-version" && !confirm_unlisted) {
      return fail_message("Confirm the unlisted version before importing");
    }
    auto files = inventory(copy_folder);
    if (!files) return fail(files.error());

    moves.push_back({util::relative_string(copy_folder, installer.root),
                     util::relative_string(installer.voice / bank.component_id, installer.root), *files});
    Dictionary entry;
    entry.set("name", bank.name);
    entry.set("files", std::move(*files));
    entry.set("transaction", transaction_name);
    receipt.set(bank.component_id, std::move(entry));
    staged.push_back({bank.component_id, std::move(*key)});
  }

  // Install dates: a component that had a date keeps it.
  std::vector<std::string> ids;
  bool date_needed = false;
  for (const StagedComponent& component : staged) {
    ids.push_back(component.id);
    const plist_util::Value* record = (*current)->find(component.id);
    auto token = dates::entry_token(record ? *record : plist_util::Value(Dictionary()), component.id);
    if (!token) return fail(token.error());
    if (!*token) date_needed = true;
  }
  auto chosen = choose_encoder(encoder, date_needed, helper, *transaction, input->owner, helper_digests);
  if (!chosen) return fail(chosen.error());
  auto planned = registration::plan_registration_metadata(documents.registration_root,
                                                          plist_util::Value(Dictionary()), ids, *chosen);
  if (!planned) return fail(planned.error());

  // Records.
  auto records = dates::components_for_writing(planned->root);
  if (!records) return fail(records.error());
  for (const StagedComponent& component : staged) {
    auto record = plist_util::setdefault_dict(**records, component.id);
    if (!record) return fail(record.error());
    const catalog::Component* entry = catalog->get(component.id);
    (*record)->set("BankName", entry->bank_name);
    (*record)->set("Name", entry->name);
    (*record)->set("DRP", entry->drp);
    (*record)->set("Key", component.key);
    (*record)->set("Path", util::path_string(installer.voice));
    receipt.find(component.id)->dict()->set("registration", Dictionary(**record));
  }

  if (auto committed = commit_changes(installer, *transaction, documents, planned->root, receipt, moves);
      !committed) {
    return fail(committed.error());
  }

  json_util::Value result = json_util::Value::object();
  json_util::append_member(result, "state", "installed");
  json_util::append_member(result, "banks", id_array(ids));
  json_util::append_member(result, "backup", util::path_string(*transaction));
  return result;
}

}  // namespace

Result<json_util::Value> Installer::uninstall_many(const std::vector<std::string>& component_ids) const {
  auto listed = open_listed_operation(*this, component_ids);
  if (!listed) return fail(listed.error());
  const Documents& documents = listed->opened.documents;
  const Dictionary* current = listed->current;

  constexpr std::string_view NOT_MANAGED = "Registration was changed or is not managed by this app";
  for (const std::string& id : component_ids) {
    const Dictionary* entry = entry_of(documents.receipt, id);
    if (entry == nullptr) return fail_message(std::string(NOT_MANAGED));
    const plist_util::Value* record = current->find(id);
    const plist_util::Value* recorded = entry->find("registration");
    if (record != nullptr ? (recorded == nullptr || !plist_util::deep_equal(*record, *recorded))
                          : recorded != nullptr) {
      return fail_message(std::string(NOT_MANAGED));
    }
    if (auto same = voice_files_unchanged(*this, id, *entry, "Voice files changed; uninstall cancelled");
        !same) {
      return fail(same.error());
    }
    auto token = dates::entry_token(record ? *record : plist_util::Value(Dictionary()), id);
    if (!token) return fail(token.error());
    if (!*token) return fail_message("Missing installation date; uninstall cancelled");
  }

  auto transaction = create_transaction();
  if (!transaction) return fail(transaction.error());
  plist_util::Value registration_root = documents.registration_root;
  OwnedReceipt receipt = documents.receipt;
  auto records = dates::components_for_writing(registration_root);
  if (!records) return fail(records.error());
  std::vector<Move> moves;
  for (const std::string& id : component_ids) {
    const Dictionary& entry = *entry_of(receipt, id);
    moves.push_back({util::relative_string(voice / id, root),
                     util::relative_string(*transaction / id, root), recorded_files(entry)});
    // Both records are equal here and hold a date token.
    const plist_util::Value* date = entry.find("registration")->dict()->find("Date");
    Dictionary date_only;
    date_only.set("Date", *date);
    (*records)->set(id, std::move(date_only));
    receipt.remove(id);
  }
  if (auto committed = commit_changes(*this, *transaction, documents, registration_root, receipt, moves);
      !committed) {
    return fail(committed.error());
  }

  if (!remove_tree(*transaction) || !sync_dir(transactions)) {
    return fail_message("Uninstall committed, but temporary file cleanup failed: " +
                        util::path_string(*transaction));
  }
  json_util::Value result = json_util::Value::object();
  json_util::append_member(result, "state", "uninstalled");
  json_util::append_member(result, "banks", id_array(component_ids));
  return result;
}

Result<json_util::Value> Installer::uninstall(const std::string& component_id) const {
  return uninstall_many({component_id});
}

Result<json_util::Value> Installer::restore(const std::vector<std::string>& component_ids) const {
  auto listed = open_listed_operation(*this, component_ids);
  if (!listed) return fail(listed.error());
  const Documents& documents = listed->opened.documents;
  const Dictionary* current = listed->current;

  bool changes = false;
  for (const std::string& id : component_ids) {
    const Dictionary* entry = entry_of(documents.receipt, id);
    if (entry == nullptr) return fail_message("Registration is not managed by this app");
    const plist_util::Value* recorded = entry->find("registration");
    if (recorded == nullptr || recorded->dict() == nullptr) {
      return fail_message("No recorded registration to restore");
    }
    if (auto same = voice_files_unchanged(*this, id, *entry, "Voice files changed; restore cancelled");
        !same) {
      return fail(same.error());
    }
    const plist_util::Value* record = current->find(id);
    if (record != nullptr && plist_util::deep_equal(*record, *recorded)) continue;
    changes = true;
    if (record != nullptr && !dates::date_only_record(*record) && !same_bank_name(record, *recorded)) {
      return fail_message("A different registration exists; manual review required");
    }
  }

  json_util::Value result = json_util::Value::object();
  json_util::append_member(result, "state", "restored");
  json_util::append_member(result, "banks", id_array(component_ids));
  if (!changes) {
    json_util::append_member(result, "changed", false);
    return result;
  }

  auto transaction = create_transaction();
  if (!transaction) return fail(transaction.error());
  plist_util::Value registration_root = documents.registration_root;
  auto records = dates::components_for_writing(registration_root);
  if (!records) return fail(records.error());
  for (const std::string& id : component_ids) {
    (*records)->set(id, *entry_of(documents.receipt, id)->find("registration"));
  }
  auto registration_after = plist_util::to_xml(registration_root);
  if (!registration_after) return fail(registration_after.error());
  const std::string receipt_after = documents.receipt_bytes.value_or(std::string());
  if (auto committed = commit(*transaction, documents.registration_bytes, *registration_after,
                              documents.receipt_bytes, receipt_after, {});
      !committed) {
    return fail(committed.error());
  }
  json_util::append_member(result, "changed", true);
  json_util::append_member(result, "backup", util::path_string(*transaction));
  return result;
}

}  // namespace liftcore::system_install
