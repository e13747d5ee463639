#include "liftcore/staging/sandbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/vvd.hpp"
#include "liftcore/records/types.hpp"
#include "liftcore/install/registration.hpp"
#include "liftcore/install/system_install.hpp"
#include "liftcore/staging/sandbox_ownership.hpp"
#include "liftcore/staging/stage.hpp"

namespace liftcore::sandbox {
namespace {

using json_util::Value;

constexpr std::string_view UNSUPPORTED_MANIFEST = "Expected a supported staged V2 manifest";
constexpr std::string_view TRIPLET = "Expected a voice file triplet";
constexpr std::string_view UNSAFE_STAGED = "Unsafe/missing staged file";
constexpr std::string_view TARGET_APPEARED = "Target appeared during staging; abort";
constexpr std::string_view NAME_PREFIX = "VOCALOID2 Voice DB";

// ---- Manifest records -------------------------------------------------------

std::string text_member(const Value& object, std::string_view name) {
  const Value* member = json_util::find_member(object, name);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

std::optional<stage::StagedFile> read_staged_file(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const Value* path = json_util::find_member(value, "path");
  const Value* size = json_util::find_member(value, "size");
  const Value* sha256 = json_util::find_member(value, "sha256");
  if (path == nullptr || !path->is_string() || sha256 == nullptr || !sha256->is_string()) return std::nullopt;
  if (size == nullptr || !size->is_number_unsigned()) return std::nullopt;  // negatives and reals refused
  return stage::StagedFile{path->get<std::string>(), size->get<std::uint64_t>(), sha256->get<std::string>()};
}

std::optional<std::vector<stage::StagedFile>> read_file_list(const Value* list) {
  std::vector<stage::StagedFile> files;
  if (list == nullptr) return files;
  if (!list->is_array()) return std::nullopt;
  for (const Value& item : *list) {
    auto file = read_staged_file(item);
    if (!file) return std::nullopt;
    files.push_back(std::move(*file));
  }
  return files;
}

// The bank's record; nothing when a member has the wrong shape.
std::optional<stage::StagedBank> read_bank(const Value& element) {
  stage::StagedBank bank;
  bank.component_id = text_member(element, "component_id");
  bank.name = text_member(element, "name");
  for (auto it = element.begin(); it != element.end(); ++it) {
    const std::string& key = it.key();
    const Value& value = it.value();
    if (key == "component_id" || key == "name") continue;
    if (key == "vvd_format") {
      if (value.is_string()) {
        bank.vvd_format = value.get<std::string>();
      } else if (!value.is_null()) {
        return std::nullopt;
      }
    } else if (key == "files" || key == "licenses") {
      auto files = read_file_list(&value);
      if (!files) return std::nullopt;
      (key == "files" ? bank.files : bank.licenses) = std::move(*files);
    } else if (key == "artwork") {
      if (value.is_null()) continue;
      auto artwork = read_staged_file(value);
      if (!artwork) return std::nullopt;
      bank.artwork = std::move(*artwork);
    } else {
      json_util::append_member(bank.extra, key, value);
    }
  }
  return bank;
}

bool is_key(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// ---- Reading what staging left ----------------------------------------------

Result<LoadedManifest> load_manifest(const fs::path& manifest) {
  auto text = stage::read_manifest_bytes(manifest, stage::MAX_MANIFEST_BYTES, types::MANIFEST_TOO_LARGE);
  if (!text) return fail(text.error());
  auto value = json_util::parse(*text, json_util::Duplicates::KeepFirstPlace);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail_message(std::string(UNSUPPORTED_MANIFEST));
  LoadedManifest loaded;
  loaded.state = text_member(*value, "state");
  loaded.profile = text_member(*value, "profile");
  const bool known_profile =
      loaded.profile == "sonika-v2" || loaded.profile == "kagamine-act1" || loaded.profile == "kagamine-act2";
  if (loaded.state != "staged-not-installed" || !known_profile) {
    return fail_message(std::string(UNSUPPORTED_MANIFEST));
  }
  const Value* banks = json_util::find_member(*value, "banks");
  if (banks == nullptr || !banks->is_array() || banks->empty()) return fail_message("No staged banks");

  std::set<std::string> seen;
  for (const Value& element : *banks) {
    const std::string id = text_member(element, "component_id");
    if (!vvd::is_component_id(id) || !seen.insert(id).second) return fail_message("Invalid/duplicate bank ID");
    if (text_member(element, "name").empty()) return fail_message("Invalid bank name");
    auto bank = read_bank(element);
    if (!bank) return fail_message(std::string(TRIPLET));
    std::set<std::string> suffixes;
    for (const stage::StagedFile& file : bank->files) suffixes.insert(util::suffix_lower(file.path));
    if (bank->files.size() != 3 || suffixes != std::set<std::string>{".ddb", ".ddi", ".vvd"}) {
      return fail_message(std::string(TRIPLET));
    }
    if (bank->licenses.empty()) return fail_message("Missing original licenses");
    loaded.banks.push_back(std::move(*bank));
  }
  return loaded;
}

Result<Template> load_template(const std::optional<fs::path>& path) {
  Template loaded;
  if (!path) return loaded;
  auto root = dates::read_registration(*path);
  if (!root) return fail(root.error());
  auto components = dates::components(*root);
  if (!components) return fail(components.error());
  loaded.components = **components;
  loaded.root = std::move(*root);
  return loaded;
}

Result<RegistrationValues> registration_values(const stage::StagedBank& bank, const catalog::Component& component,
                                               const plist_util::Dictionary& template_components) {
  if (const plist_util::Value* record = template_components.find(bank.component_id)) {
    const plist_util::Value* bank_name = record->dict() != nullptr ? record->dict()->find("BankName") : nullptr;
    if (bank_name == nullptr || bank_name->string() == nullptr || *bank_name->string() != bank.name) {
      return fail_message("Source date record identity mismatch");
    }
  }
  if (component.bank_name != bank.name) return fail_message("Template identity mismatch/missing component");
  if (!component.name.starts_with(NAME_PREFIX)) {
    return fail_message("Template Name does not match supported V2 bank");
  }
  if (!catalog::is_drp(component.drp)) return fail_message("Missing/invalid DRP; no guessed registration values");
  const Value* key = json_util::find_member(component.other_members, "Key");
  if (key == nullptr || !key->is_string() || !is_key(key->get_ref<const std::string&>())) {
    return fail_message("Missing/invalid Key; no guessed registration values");
  }
  return RegistrationValues{{"BankName", component.bank_name},
                            {"Name", component.name},
                            {"DRP", component.drp},
                            {"Key", key->get<std::string>()}};
}

Value sorted_json(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const Value& element : value) out.push_back(sorted_json(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Value*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::ranges::stable_sort(members, {}, &std::pair<std::string, const Value*>::first);
  Value out = Value::object();
  for (const auto& [name, member] : members) json_util::append_member(out, name, sorted_json(*member));
  return out;
}

Result<std::string> catalog_digest(const catalog::Catalog& catalog) {
  return util::sha256_hex(json_util::to_compact(sorted_json(catalog::to_json(catalog))));
}

// ---- Installation ------------------------------------------------------------

Result<types::FileFingerprint> file_copier(const fs::path& source, const fs::path& destination) {
  auto in = util::open_regular(source, false);
  if (!in) return fail(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return fail(Error::last_io());
  // Readable too: the copy's digest is read back from it.
  util::UniqueFd out(sysio::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 st.st_mode & 0777));
  if (!out.valid()) return fail(Error::last_io());
  auto copied = util::copy_hashing(in->get(), out.get(), true);
  if (!copied) return fail(copied.error());
  // The receipt will name this file: its bytes reach the disk first.
  if (auto flushed = durable::full_sync(out.get()); !flushed) return fail(flushed.error());
  if (::close(out.release()) != 0) return fail(Error::last_io());
  return copied;
}

namespace {

// A manifest entry's file inside the staging directory, as far as its path,
// kind and size tell; its contents are for the caller to prove.
struct StagedPath {
  fs::path path;
  std::string relative;  // normalised, for messages
};

Result<StagedPath> checked_path(const fs::path& staging_dir, const stage::StagedFile& entry) {
  auto relative = util::safe_relative(entry.path);
  if (!relative) return fail(relative.error());
  const fs::path candidate = staging_dir / *relative;
  if (util::is_symlink(candidate)) return fail_message(std::string(UNSAFE_STAGED));
  if (!util::path_within(util::resolve_lenient(candidate), util::resolve_lenient(staging_dir))) {
    return fail_message(std::string(UNSAFE_STAGED));
  }
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail_message(std::string(UNSAFE_STAGED));
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return fail_message("Staged file changed: " + *relative);
  return StagedPath{candidate, std::move(*relative)};
}

Error staged_file_changed(const StagedPath& staged) { return Error::message("Staged file changed: " + staged.relative); }

// A descriptor small enough to hold whole: read once, proved against the
// entry and kept for parsing. The entry's size bounds the read itself, so a
// file put in its place after the look by path is refused unread.
Result<std::string> checked_bytes(const fs::path& staging_dir, const stage::StagedFile& entry) {
  auto staged = checked_path(staging_dir, entry);
  if (!staged) return fail(staged.error());
  auto bytes = util::read_regular(staged->path, /*follow_links=*/false, static_cast<std::size_t>(entry.size),
                                  staged_file_changed(*staged).text());
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != entry.size || util::sha256_hex(*bytes) != entry.sha256) return fail(staged_file_changed(*staged));
  return std::move(*bytes);
}

}  // namespace

Result<fs::path> checked_file(const fs::path& staging_dir, const stage::StagedFile& entry) {
  auto staged = checked_path(staging_dir, entry);
  if (!staged) return fail(staged.error());
  auto digest = util::digest(staged->path);
  if (!digest) return fail(digest.error());
  if (*digest != entry.sha256) return fail(staged_file_changed(*staged));
  return std::move(staged->path);
}

Status write_new_file_synced(const fs::path& path, std::string_view bytes) {
  return durable::create_file(path, bytes, durable::FileMode::exactly(0600));
}

namespace {

// The inputs' checks, in their order, before anything is written.
Result<InstallInputs> verify_inputs(const fs::path& manifest, const std::optional<fs::path>& template_path,
                                    const fs::path& given_root, const std::optional<catalog::Catalog>& given_catalog,
                                    const artwork::ArtworkTable& artwork_table) {
  auto resolve = [](const fs::path& path) -> Result<fs::path> {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return fail(Error::io(ec.value()));
    return resolved;
  };
  // A folder whose staging failed has no manifest, and is refused for that
  // before anything of it is read; a manifest of a staging run's form in a
  // folder that no finished run left, once its form is known.
  if (auto refused = stage::check_folder_without_manifest(manifest); !refused) return fail(refused.error());
  auto resolved_manifest = resolve(manifest);
  if (!resolved_manifest) return fail(resolved_manifest.error());
  std::optional<fs::path> resolved_template;
  if (template_path) {
    auto resolved = resolve(*template_path);
    if (!resolved) return fail(resolved.error());
    resolved_template = std::move(*resolved);
  }

  InstallInputs in;
  auto root = absolute_root(given_root);
  if (!root) return fail(root.error());
  in.root = std::move(*root);
  in.parent = parent_of(in.root);
  if (!plain_folder(in.parent)) return fail_message("Sandbox parent must exist and have no symlink aliases");
  if (util::path_within(*resolved_manifest, in.root) ||
      (resolved_template && util::path_within(*resolved_template, in.root))) {
    return fail_message("Sandbox cannot contain input artifacts");
  }
  auto loaded = load_manifest(*resolved_manifest);
  if (!loaded) return fail(loaded.error());
  if (auto refused = stage::check_manifest_folder(*resolved_manifest); !refused) return fail(refused.error());
  auto loaded_template = load_template(resolved_template);
  if (!loaded_template) return fail(loaded_template.error());
  std::optional<catalog::Catalog> builtin;
  if (!given_catalog) {
    auto made = catalog::load_catalog();
    if (!made) return fail(made.error());
    builtin = std::move(*made);
  }
  const catalog::Catalog& catalog = given_catalog ? *given_catalog : *builtin;
  in.staging_dir = resolved_manifest->parent_path();

  for (const stage::StagedBank& bank : loaded->banks) {
    auto component = catalog::verify_bank(bank, loaded->profile, catalog);
    if (!component) return fail(component.error());
    auto values = registration_values(bank, **component, loaded_template->components);
    if (!values) return fail(values.error());
    in.values.emplace(bank.component_id, std::move(*values));
    // The triplet check guarantees a descriptor. One small enough to parse
    // is read once, for its proof and its fields.
    const auto vvd = std::ranges::find_if(
        bank.files, [](const stage::StagedFile& file) { return util::suffix_lower(file.path) == ".vvd"; });
    const bool vvd_whole = vvd->size <= vvd::MAX_VVD_BYTES;
    std::string vvd_bytes;
    for (const auto* list : {&bank.files, &bank.licenses}) {
      for (const stage::StagedFile& entry : *list) {
        if (vvd_whole && &entry == &*vvd) {
          auto bytes = checked_bytes(in.staging_dir, entry);
          if (!bytes) return fail(bytes.error());
          vvd_bytes = std::move(*bytes);
        } else if (auto checked = checked_file(in.staging_dir, entry); !checked) {
          return fail(checked.error());
        }
      }
    }
    if (bank.artwork) {
      auto artwork = checked_file(in.staging_dir, *bank.artwork);
      if (!artwork) return fail(artwork.error());
      if (auto valid = artwork::validate_artwork(*artwork, loaded->profile, artwork_table); !valid) {
        return fail(valid.error());
      }
    }
    if (!vvd_whole) {
      auto vvd_path = checked_file(in.staging_dir, *vvd);
      if (!vvd_path) return fail(vvd_path.error());
      // Larger than a descriptor may be: the parser refuses it from the
      // byte past the limit, so no more is read.
      auto file = util::open_regular(*vvd_path, false);
      if (!file) return fail(file.error());
      auto bytes = util::read_rest(file->get(), vvd::MAX_VVD_BYTES + 1);
      if (!bytes) return fail(bytes.error());
      vvd_bytes = std::move(*bytes);
    }
    auto fields = vvd::parse_vvd(vvd_bytes);
    if (!fields) return fail(fields.error());
    if (fields->voice_id() != bank.component_id || fields->voice_name() != bank.name) {
      return fail_message("Staged VVD identity does not match manifest/template");
    }
  }

  auto manifest_digest = util::digest(*resolved_manifest);
  if (!manifest_digest) return fail(manifest_digest.error());
  Value template_digest;
  if (resolved_template) {
    auto digest = util::digest(*resolved_template);
    if (!digest) return fail(digest.error());
    template_digest = std::move(*digest);
  }
  auto catalog_sha256 = catalog_digest(catalog);
  if (!catalog_sha256) return fail(catalog_sha256.error());
  in.inputs = Value::object();
  json_util::append_member(in.inputs, "manifest", std::move(*manifest_digest));
  json_util::append_member(in.inputs, "template", std::move(template_digest));
  json_util::append_member(in.inputs, "catalog_sha256", std::move(*catalog_sha256));
  in.banks = std::move(loaded->banks);
  in.template_root = std::move(loaded_template->root);
  return in;
}

// Copies one staged file into the build folder; the copy's digest must be
// the entry's. The staged file was proved before the lock was taken: the
// copy, which reads it once more, proves it again, and only a mismatch
// costs another read to tell a changed staged file from a bad copy.
Status copy_checked(const fs::path& staging_dir, const stage::StagedFile& entry, const fs::path& build,
                    const fs::path& destination, const FileCopier& copier, std::string_view mismatch,
                    KnownFiles& known) {
  auto source = checked_path(staging_dir, entry);
  if (!source) return fail(source.error());
  auto copied = copier(source->path, destination);
  if (!copied) return fail(copied.error());
  if (copied->sha256 != entry.sha256) {
    auto digest = util::digest(source->path);
    if (!digest) return fail(digest.error());
    if (*digest != entry.sha256) return fail(staged_file_changed(*source));
    return fail_message(std::string(mismatch));
  }
  known.insert_or_assign(util::relative_string(destination, build), std::move(*copied));
  return {};
}

Status copy_bank_files(const InstallInputs& in, const stage::StagedBank& bank, const fs::path& build,
                       const FileCopier& copier, KnownFiles& known) {
  const std::pair<const char*, const std::vector<stage::StagedFile>*> kinds[] = {{"voices", &bank.files},
                                                                                 {"licenses", &bank.licenses}};
  for (const auto& [kind, entries] : kinds) {
    const fs::path folder = build / kind / bank.component_id;
    if (auto made = durable::make_folders(folder); !made) return made;
    for (const stage::StagedFile& entry : *entries) {
      auto relative = util::safe_relative(entry.path);
      if (!relative) return fail(relative.error());
      const fs::path destination = folder / fs::path(*relative).filename();
      if (util::exists_nofollow(destination)) {
        // The staged file is proved before the name is refused, as before.
        if (auto checked = checked_file(in.staging_dir, entry); !checked) return fail(checked.error());
        return fail_message("Duplicate payload basename");
      }
      if (auto copied = copy_checked(in.staging_dir, entry, build, destination, copier,
                                     "Copied payload hash mismatch", known);
          !copied) {
        return copied;
      }
    }
  }
  if (bank.artwork) {
    const fs::path destination = build / "voices" / bank.component_id / "setup.bmp";
    if (auto copied = copy_checked(in.staging_dir, *bank.artwork, build, destination, copier,
                                   "Copied artwork hash mismatch", known);
        !copied) {
      return copied;
    }
  }
  return {};
}

// Everything of the body up to the final rename, inside the build folder.
Status assemble(const InstallInputs& in, const fs::path& build, const dates::DateEncoder& encoder,
                const FileCopier& copier) {
  std::vector<std::string> ids;
  for (const stage::StagedBank& bank : in.banks) ids.push_back(bank.component_id);
  KnownFiles known;  // what this body wrote, by relative path
  auto planned = registration::plan_registration_metadata(plist_util::Value(plist_util::Dictionary()),
                                                          in.template_root, ids, encoder);
  if (!planned) return fail(planned.error());

  const std::string voices_path = util::path_string(in.root / "voices");
  for (const stage::StagedBank& bank : in.banks) {
    auto components = dates::components_for_writing(planned->root);
    if (!components) return fail(components.error());
    auto record = plist_util::setdefault_dict(**components, bank.component_id);
    if (!record) return fail(record.error());
    for (const auto& [key, value] : in.values.at(bank.component_id)) (*record)->set(key, value);
    (*record)->set("Path", voices_path);
    if (auto copied = copy_bank_files(in, bank, build, copier, known); !copied) return copied;
  }
  // The copies' entries reach the disk before the receipt that names them
  // (each folder was flushed into its parent when it was made).
  for (const char* kind : {"voices", "licenses"}) {
    for (const stage::StagedBank& bank : in.banks) {
      if (auto flushed = durable::sync_dir(build / kind / bank.component_id); !flushed) return flushed;
    }
  }

  auto xml = plist_util::to_xml(planned->root);
  if (!xml) return fail(xml.error());
  if (auto written = write_new_file_synced(build / PLIST_NAME, *xml); !written) return written;
  known.insert_or_assign(std::string(PLIST_NAME), types::FileFingerprint{xml->size(), util::sha256_hex(*xml)});

  auto walk = util::walk_sorted(build);
  if (!walk) return fail(walk.error());
  Value directories = Value::array();
  for (const std::string& folder : directory_list(*walk, build)) directories.push_back(folder);
  auto files = inventory_knowing(build, known);
  if (!files) return fail(files.error());
  Value bank_ids = Value::array();
  for (const std::string& id : ids) bank_ids.push_back(id);
  const Value* date_receipt = json_util::find_member(planned->report, "date_receipt");
  const Value* resolutions = date_receipt != nullptr ? json_util::find_member(*date_receipt, "resolutions") : nullptr;

  Value receipt = Value::object();
  json_util::append_member(receipt, "marker", std::string(RECEIPT_MARKER));
  json_util::append_member(receipt, "root", util::path_string(in.root));
  json_util::append_member(receipt, "inputs", in.inputs);
  json_util::append_member(receipt, "state", "isolated-installed");
  json_util::append_member(receipt, "system_modified", false);
  json_util::append_member(receipt, "registration_source", "built-in catalog; verified payload fingerprints");
  json_util::append_member(receipt, "banks", std::move(bank_ids));
  json_util::append_member(receipt, "files", std::move(*files));
  json_util::append_member(receipt, "directories", std::move(directories));
  json_util::append_member(receipt, "date_actions", resolutions != nullptr ? *resolutions : Value());
  return write_new_file_synced(build / RECEIPT_NAME, json_util::to_pretty(receipt) + "\n");
}

}  // namespace

Result<Value> install_into_staging(const InstallInputs& in, const dates::DateEncoder& encoder,
                                   const FileCopier& copier) {
  const auto bank_count = static_cast<std::uint64_t>(in.banks.size());
  if (util::exists_following(in.root)) {
    auto receipt = verify_owned(in.root);
    if (!receipt) return fail(receipt.error());
    const Value* inputs = json_util::find_member(*receipt, "inputs");
    if (!json_util::json_equal(inputs != nullptr ? *inputs : Value(), in.inputs)) {
      return fail_message("Existing sandbox has different inputs; no overwrite");
    }
    Value reused = Value::object();
    json_util::append_member(reused, "state", "already-installed");
    json_util::append_member(reused, "root", util::path_string(in.root));
    json_util::append_member(reused, "bank_count", bank_count);
    return reused;
  }

  // The root is absent and will be this run's: the build folders that
  // dead runs left for it go first. An existing root, refused or reused,
  // changes nothing.
  remove_dead_builds(in.root);
  auto made = create_build_folder(in.root);
  if (!made) return fail(made.error());
  const fs::path& build = made->path;
  const auto remove_build = [&] { made->discard(); };
  // An end that memory or a library forces removes it as a failure does.
  abnormal_end::Cleanup on_abnormal_end([&](std::string_view) { remove_build(); });
  auto discard = [&](Error error) -> Result<Value> {
    remove_build();
    return fail(std::move(error));
  };
  if (auto assembled = assemble(in, build, encoder, copier); !assembled) return discard(assembled.error());
  // The last point where an interrupt stops the install: after the rename the
  // sandbox is complete and the run ends as a success.
  if (auto go = cancel::check(); !go) return discard(go.error());
  if (util::exists_nofollow(in.root)) return discard(Error::message(std::string(TARGET_APPEARED)));
  on_abnormal_end.dismiss();
  // The one step that makes the sandbox visible; it never replaces what
  // appeared at the root meanwhile, not even an empty folder.
  if (sysio::rename_exclusive(build.c_str(), in.root.c_str()) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return discard(Error::message(std::string(TARGET_APPEARED)));
    // The build folder stays for inspection, until the next run that holds
    // the root's lock sweeps it.
    return fail(Error::last_io());
  }
  // Reported installed only once the root's entry is on the disk; should
  // this fail, the root holds the complete sandbox all the same.
  if (auto flushed = durable::sync_dir(in.parent); !flushed) return fail(flushed.error());

  Value built = Value::object();
  json_util::append_member(built, "state", "isolated-installed");
  json_util::append_member(built, "root", util::path_string(in.root));
  json_util::append_member(built, "bank_count", bank_count);
  json_util::append_member(built, "system_modified", false);
  return built;
}

Result<Value> sandbox_install_with(const fs::path& manifest, const std::optional<fs::path>& template_path,
                                   const fs::path& root, const dates::DateEncoder& encoder,
                                   const std::optional<catalog::Catalog>& catalog,
                                   const artwork::ArtworkTable& artwork_table, const FileCopier& copier) {
  auto in = verify_inputs(manifest, template_path, root, catalog, artwork_table);
  if (!in) return fail(in.error());
  RootLock lock(in->root);
  if (auto locked = lock.acquire(); !locked) return fail(locked.error());
  auto result = install_into_staging(*in, encoder, copier);
  lock.release();
  return result;
}

Result<Value> sandbox_install(const fs::path& manifest, const std::optional<fs::path>& template_path,
                              const fs::path& root, const dates::DateEncoder& encoder,
                              const std::optional<catalog::Catalog>& catalog) {
  return sandbox_install_with(manifest, template_path, root, encoder, catalog, artwork::default_artwork(),
                              file_copier);
}

}  // namespace liftcore::sandbox
