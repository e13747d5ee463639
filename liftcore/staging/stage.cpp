// The staging run: path checks and the directory skeleton, the stage body
// with its fixed order of steps, the manifest, the install plan and the
// comparison with reference folders.
#include "liftcore/staging/stage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_output.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_removal.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/vvd.hpp"
#include "liftcore/media/cab.hpp"
#include "liftcore/install/system_install.hpp"
#include "liftcore/staging/artwork.hpp"

namespace liftcore::stage {
namespace {

using json_util::Value;

// Both folder names serve twice: as the file group handed to unshield with -g, and as the first
// path part a listed name must have. That second use is a case-sensitive prefix test on the
// normalised path.
constexpr std::string_view VOICE_FOLDER = "Voice2";
constexpr std::string_view LICENCE_FOLDER = "DBM2";
// A fixed text, not computed from results. It holds because run_stage reaches it only after every
// group passed its unshield test and verify_bank, so dropping one of those steps means changing
// this text too.
constexpr std::string_view INTEGRITY_TEXT = "outer cabinet and selected inner cabinets tested; voice hashes matched catalog";

// The returned text is the tool's output, which goes straight to the parsers, as with the
// listings. Callers put the group's name in front of a group's log names, so that groups do not
// share a log.
Result<std::string> tool_run(const StageRun& run, std::vector<std::string> argv, const std::string& log) {
  return util::run_logged(argv, run.logs / log);
}

Value staged_file_json(const StagedFile& file) {
  Value v = Value::object();
  v["path"] = file.path;
  v["size"] = file.size;
  v["sha256"] = file.sha256;
  return v;
}

Value staged_files_json(const std::vector<StagedFile>& files) {
  Value list = Value::array();
  for (const StagedFile& file : files) list.push_back(staged_file_json(file));
  return list;
}

// ---- One group of the profile ---------------------------------------------------

struct Group {
  // References, not copies: a Group lives for one pass of the loop in run_stage, and the run, the
  // profile's group name and the id set all outlive it.
  const StageRun& run;
  const std::string& name;
  // Shared by every group of the run. stage() adds each component id here, which is how a later
  // group learns that an earlier one already took it.
  std::set<std::string>& staged_ids;

  std::string message(std::string_view text) const { return name + ": " + std::string(text); }

  // Searches the whole extraction, since the cabinet's depth below the folder is not assumed. The
  // name is compared exactly, case included.
  Result<fs::path> nested_cabinet(const fs::path& extracted) const {
    auto entries = util::walk_sorted(extracted);
    if (!entries) return fail(entries.error());
    std::vector<fs::path> found;
    for (const fs::path& entry : *entries) {
      if (entry.filename() == "data1.cab") found.push_back(entry);
    }
    // None and several are refused alike: with two cabinets nothing here could tell which one
    // holds the bank.
    if (found.size() != 1) return fail_message(message("expected one nested cabinet"));
    return found.front();
  }

  // The listed Voice2 files by normalised path, with their listed sizes.
  Result<std::map<std::string, std::uint64_t>> voice_layout(const std::vector<std::string>& names,
                                                            const std::vector<cab::ListedFile>& listing) const {
    // names[i] and listing[i] describe the same file, because stage() pushes one normalised name
    // for each listing entry, in order. Filtering or sorting one list without the other would pair
    // paths with wrong sizes.
    std::map<std::string, std::uint64_t> voice;
    for (std::size_t i = 0; i < listing.size(); ++i) {
      if (names[i].starts_with(std::string(VOICE_FOLDER) + "/")) voice[names[i]] = listing[i].size;
    }
    // A multiset keeps repeats, which a set would hide: a.ddb, b.ddb and c.ddi are three files but
    // give {.ddb, .ddb, .ddi}, which is refused. Suffixes are lower-cased first, so A.DDI counts
    // as .ddi.
    std::multiset<std::string> suffixes;
    for (const auto& [path, size] : voice) suffixes.insert(util::suffix_lower(util::basename(path)));
    if (voice.size() != 3 || suffixes != std::multiset<std::string>{".ddb", ".ddi", ".vvd"}) {
      return fail_message(message("unsupported voice payload layout"));
    }
    return voice;
  }

  // The extracted voice files in path order, each exactly as listed.
  Result<std::vector<fs::path>> extracted_voice(const fs::path& folder,
                                                const std::map<std::string, std::uint64_t>& listed) const {
    // Compares the extraction with the listing in both directions: `differs` catches a file that
    // is unlisted, linked or of another size, and the comparison of the key sets at the end
    // catches a listed file that was not extracted.
    auto entries = util::walk_sorted(folder);
    if (!entries) return fail(entries.error());
    std::vector<fs::path> files;
    bool differs = false;
    std::set<std::string> keys;
    for (const fs::path& entry : *entries) {
      struct stat st {};
      // stat follows links, so a link to a regular file passes this test and is then refused by
      // the is_symlink test below; with lstat it would be skipped here instead. Folders are
      // skipped.
      if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string key = util::relative_string(entry, folder);
      keys.insert(key);
      const auto it = listed.find(key);
      // The order of the terms matters: an unlisted file must be recognised by it == listed.end()
      // before it->second is read.
      differs = differs || util::is_symlink(entry) || it == listed.end() ||
                static_cast<std::uint64_t>(st.st_size) != it->second;
      files.push_back(entry);
    }
    std::set<std::string> listed_keys;
    for (const auto& [key, size] : listed) listed_keys.insert(key);
    if (differs || keys != listed_keys) return fail_message(message("extracted files differ from manifest"));
    return files;
  }

  // Called with the files that passed voice_layout and extracted_voice, so the list holds exactly
  // one .vvd file. The failure after the loop covers a list without one.
  Result<vvd::VvdFields> descriptor(const std::vector<fs::path>& files) const {
    for (const fs::path& file : files) {
      if (util::suffix_lower(util::file_name(file)) != ".vvd") continue;
      // The size was checked against the listing; a descriptor too large to
      // be one is refused unread, by the size of the file that is read.
      auto bytes = util::read_regular(file, /*follow_links=*/false, vvd::MAX_VVD_BYTES, "VVD metadata too large");
      if (!bytes) return fail(bytes.error());
      return vvd::parse_vvd(*bytes);
    }
    return fail_message(message("unsupported voice payload layout"));
  }

  // Copies each file into a new folder under its own name; the copies are
  // created new, so nothing staged is ever replaced.
  Result<std::vector<StagedFile>> stage_voice(const std::vector<fs::path>& files, const std::string& id) const {
    // The component id names the folder. stage() has already checked that no earlier group of this
    // run used it, so two banks do not meet in one folder.
    const fs::path folder = run.voices / id;
    if (auto made = durable::make_folder(folder); !made) return fail(made.error());
    std::vector<StagedFile> staged;
    for (const fs::path& file : files) {
      const fs::path copy = folder / file.filename();
      if (auto copied = util::copy_new(file, copy, false, util::CopyFor::Keeping); !copied) return fail(copied.error());
      // Size and digest are taken from the copy, not from the extracted file, so the manifest
      // describes the bytes that stay in the output after the work folder is gone.
      auto record = staged_file(copy, run.root);
      if (!record) return fail(record.error());
      staged.push_back(std::move(*record));
    }
    return staged;
  }

  // Chooses the texts from the listing, lets unshield extract them, then copies exactly the chosen
  // ones. The listing decides: a file that the extraction yields beyond the selection is never
  // looked at.
  Result<std::vector<StagedFile>> stage_licences(const fs::path& nested, const std::vector<std::string>& names,
                                                 const std::vector<cab::ListedFile>& listing,
                                                 const std::string& id) const {
    std::vector<std::pair<std::string, std::uint64_t>> selected;
    for (std::size_t i = 0; i < listing.size(); ++i) {
      const std::string file = util::basename(names[i]);
      // The name must begin with LICENSES in capitals, while the suffix may have either case, and
      // the folder may be nested: DBM2/en/LICENSES_a.TXT is selected, DBM2/licenses.txt is not.
      if (names[i].starts_with(std::string(LICENCE_FOLDER) + "/") && file.starts_with("LICENSES") &&
          util::suffix_lower(file) == ".txt") {
        selected.emplace_back(names[i], listing[i].size);
      }
    }
    // A bank without a single licence text is not staged at all; the whole run fails.
    if (selected.empty()) return fail_message(message("missing license texts"));
    const fs::path extracted = run.work / (name + "-licenses");
    // The pattern LICENSES* is wider than the selection above, which also asks for the .txt
    // suffix, so the extraction may hold more files than the loop below uses.
    auto ran = tool_run(run,
                        {run.unshield, "-R", "-d", util::path_string(extracted), "-g", std::string(LICENCE_FOLDER),
                         "x", util::path_string(nested), "LICENSES*"},
                        name + "-licenses.txt");
    if (!ran) return fail(ran.error());

    const fs::path folder = run.root / "licenses" / id;
    // Makes both levels, since the licenses folder is not among the folders that extract_with
    // creates, unlike voices.
    if (auto made = durable::make_folders(folder); !made) return fail(made.error());
    std::vector<StagedFile> staged;
    std::map<std::string, std::string> sources;  // lower-cased staged name -> listed path
    for (const auto& [path, size] : selected) {
      const fs::path file = extracted / path;
      struct stat st {};
      // lstat looks at the entry itself, so a link in place of a text fails the regular-file test
      // below, even when its target has the listed size.
      if (::lstat(file.c_str(), &st) != 0) {
        // ENOENT and ENOTDIR both mean that the listed path was not extracted, the second when a
        // part of the path is a file. Other errors, such as a refused permission, are reported as
        // the I/O errors they are.
        if (errno != ENOENT && errno != ENOTDIR) return fail(Error::last_io());
        return fail_message("License extraction mismatch");
      }
      if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
        return fail_message("License extraction mismatch");
      }
      const std::string file_name = util::basename(path);
      const fs::path copy = folder / file_name;
      if (auto copied = util::copy_new(file, copy, false, util::CopyFor::Keeping); !copied) {
        // Two texts of one name in different folders would overwrite each
        // other: refused, naming both.
        const auto earlier = sources.find(util::unicode_lower(file_name));
        // copy_new reports a taken name as EEXIST. On a volume that ignores case this also happens
        // for LICENSES.txt after LICENSES.TXT, which is why `sources` is keyed by the lower-cased
        // name: the message can still name the earlier listed path.
        if (copied.error().os_error() == EEXIST) {
          const std::string first = earlier != sources.end() ? earlier->second : util::path_string(copy);
          return fail_message("License texts share a file name: " + util::py_repr(first) + " and " +
                              util::py_repr(path));
        }
        return fail(copied.error());
      }
      // Entered only after the copy succeeded, so the map lists only texts that are really in the
      // folder.
      sources.emplace(util::unicode_lower(file_name), path);
      auto record = staged_file(copy, run.root);
      if (!record) return fail(record.error());
      // The record carries the size from the listing, the one the extracted file was checked
      // against before it was copied.
      record->size = size;
      staged.push_back(std::move(*record));
    }
    return staged;
  }

  // Works from the outside in: extract the group from the outer cabinet, find the nested one, list
  // and test it, check the layout, and only then extract and copy. The id that names the output
  // folders is known only once the descriptor is parsed, so nothing is written to voices or
  // licenses before that.
  Result<StagedBank> stage(const fs::path& outer) {
    const fs::path extracted = run.work / name;
    auto ran = tool_run(run,
                        {run.unshield, "-R", "-d", util::path_string(extracted), "-g", name, "x",
                         util::path_string(outer)},
                        name + "-outer-extract.txt");
    if (!ran) return fail(ran.error());
    auto nested = nested_cabinet(extracted);
    if (!nested) return fail(nested.error());
    const std::string nested_text = util::path_string(*nested);

    auto listed = tool_run(run, {run.unshield, "l", nested_text}, name + "-inner-list.txt");
    if (!listed) return fail(listed.error());
    auto listing = cab::parse_cab_listing(*listed);
    if (!listing) return fail(listing.error());
    // The test comes before the voice files are extracted, so a damaged nested cabinet ends the
    // run without anything being taken from it.
    auto tested = tool_run(run, {run.unshield, "-D", "1", "t", nested_text}, name + "-inner-integrity.txt");
    if (!tested) return fail(tested.error());

    std::vector<std::string> names;
    for (const cab::ListedFile& file : *listing) {
      // Every listed name must normalise, also those that are not staged: one bad name refuses the
      // group. Skipping it instead would shift names against the listing, which voice_layout and
      // stage_licences read by the same index.
      auto normalised = util::safe_relative(file.name);
      if (!normalised) return fail(normalised.error());
      names.push_back(std::move(*normalised));
    }
    auto layout = voice_layout(names, *listing);
    if (!layout) return fail(layout.error());

    const fs::path voice_folder = run.work / (name + "-voice");
    // With -R unshield leaves file and folder names unconverted. extracted_voice compares the
    // resulting paths with the listed ones, so a converted name would make it report a difference.
    auto voice_ran = tool_run(run,
                              {run.unshield, "-R", "-d", util::path_string(voice_folder), "-g",
                               std::string(VOICE_FOLDER), "x", nested_text},
                              name + "-voice-extract.txt");
    if (!voice_ran) return fail(voice_ran.error());
    auto files = extracted_voice(voice_folder, *layout);
    if (!files) return fail(files.error());

    auto fields = descriptor(*files);
    if (!fields) return fail(fields.error());
    const std::string id = fields->voice_id();
    const std::string voice_name = fields->voice_name();
    // Both checks come before the id is recorded and before any output folder is made. The name
    // inside the descriptor must equal the profile's group name exactly, which ties the nested
    // cabinet's content to the group it was extracted from.
    if (staged_ids.contains(id) || voice_name != name) {
      return fail_message("Duplicate component or unexpected voice name");
    }
    staged_ids.insert(id);

    StagedBank bank;
    bank.name = voice_name;
    bank.component_id = id;
    // A descriptor without FORMAT is accepted: vvd_format stays empty and staged_banks_json leaves
    // the member out.
    if (auto format = fields->get("FORMAT")) bank.vvd_format = *format;
    auto voice = stage_voice(*files, id);
    if (!voice) return fail(voice.error());
    bank.files = std::move(*voice);
    auto licences = stage_licences(*nested, names, *listing, id);
    if (!licences) return fail(licences.error());
    bank.licenses = std::move(*licences);
    return bank;
  }
};

// An empty result means that the path is not a regular file, for example a folder given as the
// source, and text_or_null turns it into null in the manifest. A file that exists but cannot be
// digested is an error.
Result<std::optional<std::string>> digest_if_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<std::string>();
  auto digest = util::digest(path);
  if (!digest) return fail(digest.error());
  return std::optional<std::string>(std::move(*digest));
}

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Takes the entries in the sorted order of the walk, so the same cabinets give the same list on
// every run. Only the last part of each path is recorded, not where the cabinets lay.
Result<Value> cabinet_record(const fs::path& cabs) {
  auto entries = util::walk_sorted(cabs);
  if (!entries) return fail(entries.error());
  Value list = Value::array();
  for (const fs::path& entry : *entries) {
    auto digest = util::digest(entry);
    if (!digest) return fail(digest.error());
    Value record = Value::object();
    record["name"] = util::file_name(entry);
    record["sha256"] = *digest;
    list.push_back(std::move(record));
  }
  return list;
}

// A description for readers, not instructions for a program: "executable" is false. check_finished
// later requires the saved plan to parse as an object but looks at none of its members.
Value install_plan(const std::vector<StagedBank>& banks, const fs::path& voices) {
  Value plan = Value::object();
  plan["executable"] = false;
  plan["reason"] = "Built-in metadata + verified payload gate available; system writer not implemented";
  plan["target"] = "macOS VOCALOID5";
  plan["banks"] = plan_bank_records(banks, voices);
  plan["date"] = "Use registration-plan; preserve destination, inherit source, otherwise encode current local date";
  Value version = Value::object();
  version["Major"] = 5;
  version["Minor"] = 0;
  version["Revision"] = 0;
  plan["version"] = std::move(version);
  plan["activation"] = "External official Authorizer; no activation-state writes";
  plan["uninstall"] = "Not implemented; staged data only, no installed ownership claimed";
  return plan;
}

}  // namespace

// The path is stored relative to the root, so the record still fits when the output folder is
// moved. Size and digest come from two separate reads, so the file must already be complete and no
// longer change.
Result<StagedFile> staged_file(const fs::path& file, const fs::path& root) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(Error::io(ec.value()));
  auto digest = util::digest(file);
  if (!digest) return fail(digest.error());
  return StagedFile{util::relative_string(file, root), static_cast<std::uint64_t>(size), std::move(*digest)};
}

Result<Value> staged_banks_json(const std::vector<StagedBank>& banks) {
  Value list = Value::array();
  for (const StagedBank& bank : banks) {
    Value v = Value::object();
    v["name"] = bank.name;
    v["component_id"] = bank.component_id;
    // Optional members are left out when they are empty, not written as null, so a reader has to
    // test for their presence.
    if (bank.vvd_format) v["vvd_format"] = *bank.vvd_format;
    v["files"] = staged_files_json(bank.files);
    v["licenses"] = staged_files_json(bank.licenses);
    if (bank.artwork) v["artwork"] = staged_file_json(*bank.artwork);
    if (bank.extra.is_object()) {
      // Copied after the fixed members, so an extra member with the same key, such as "files",
      // replaces the value set above.
      for (const auto& [key, value] : bank.extra.items()) v[key] = value;
    } else if (!bank.extra.is_null()) {
      return fail(Error::json("further members of a staged bank must form an object"));
    }
    list.push_back(std::move(v));
  }
  return list;
}

Value plan_bank_records(const std::vector<StagedBank>& banks, const fs::path& voices) {
  Value list = Value::array();
  for (const StagedBank& bank : banks) {
    Value record = Value::object();
    record["component_id"] = bank.component_id;
    record["BankName"] = bank.name;
    // The same folder that stage_voice filled: the voices folder joined with the component id.
    // Changing the layout there means changing it here too.
    record["payload"] = util::path_string(voices / bank.component_id);
    record["required_unresolved_fields"] = Value::array({"system destination/transaction"});
    record["metadata_source"] = "built-in v2_catalog.json";
    list.push_back(std::move(record));
  }
  return list;
}

// A difference is a finding, not a failure: a bank folder or file missing from the reference gives
// a null reference and false, and a different digest gives false. Only an I/O error ends the run.
Result<Value> compare_banks(const std::vector<StagedBank>& banks, const fs::path& reference_root) {
  Value records = Value::array();
  for (const StagedBank& bank : banks) {
    // Reference entries by lower-cased name; of two names equal after
    // lower-casing, the later one in byte order of the names wins.
    std::map<std::string, fs::path> index;
    const fs::path folder = reference_root / bank.component_id;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
      std::map<std::string, fs::path> entries;
      // An error in opening or advancing ends the loop just as the end of the folder does; the
      // test of `ec` after it tells the two apart, so a half-read folder is not taken for a
      // complete one.
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.emplace(it->path().filename().native(), it->path());
      }
      if (ec) return fail(Error::io(ec.value()));
      // The directory's own order is unspecified, so the names go through a sorted map first. With
      // A.ddb and a.ddb present, 'A' (65) sorts before 'a' (97), so a.ddb is written to the index
      // last and is the one compared.
      for (const auto& [name, path] : entries) {
        std::error_code status_ec;
        if (fs::is_regular_file(path, status_ec)) index[util::unicode_lower(util::path_string(name))] = path;
      }
    }
    for (const StagedFile& file : bank.files) {
      const std::string name = util::basename(file.path);
      Value record = Value::object();
      record["bank"] = bank.name;
      record["file"] = name;
      const auto it = index.find(util::unicode_lower(name));
      if (it == index.end()) {
        record["reference"] = nullptr;
        record["same_sha256"] = false;
      } else {
        auto digest = util::digest(it->second);
        if (!digest) return fail(digest.error());
        record["reference"] = util::path_string(it->second);
        record["same_sha256"] = *digest == file.sha256;
      }
      records.push_back(std::move(record));
    }
  }
  return records;
}

Verification builtin_verification() { return {catalog::builtin_catalog_text(), artwork::default_artwork()}; }

// Every early return leaves a partly filled output folder behind; cleaning up is not done here, as
// extract_with puts the failure marker there. The steps before the loop decide which groups exist,
// and the loop stages them one by one in the profile's order.
Result<Value> run_stage(const StageRun& run, const Verification& verification) {
  auto outer = prepare_cabs(run.entry, run.work, run.logs);
  if (!outer) return fail(outer.error());
  auto outer_listed = tool_run(run, {run.unshield, "l", util::path_string(*outer)}, "outer-list.txt");
  if (!outer_listed) return fail(outer_listed.error());
  auto outer_listing = cab::parse_cab_listing(*outer_listed);
  if (!outer_listing) return fail(outer_listing.error());
  auto profile = cab::select_profile(*outer_listing);
  if (!profile) return fail(profile.error());

  std::vector<StagedBank> banks;
  std::set<std::string> staged_ids;
  for (const std::string& name : profile->groups) {
    // An interrupt is noticed here between two groups, before the next one starts its extraction.
    if (auto go = cancel::check(); !go) return fail(go.error());
    Group group{run, name, staged_ids};
    auto bank = group.stage(*outer);
    if (!bank) return fail(bank.error());
    banks.push_back(std::move(*bank));
  }

  auto catalog = catalog::load_catalog_with(verification.catalog_text);
  if (!catalog) return fail(catalog.error());
  for (const StagedBank& bank : banks) {
    // The banks are checked after they were copied, so a mismatch leaves their files in the
    // output. They do not pass for a finished staging, because the plan and the manifest are
    // written only further down.
    if (auto verified = catalog::verify_bank(bank, profile->id, *catalog); !verified) return fail(verified.error());
  }
  // Must come before staged_banks_json, which reads each bank's artwork and extra members; nothing
  // else in this source sets them.
  if (auto art = artwork::stage_artwork(run.entry, run.root, profile->id, banks, verification.artwork); !art) {
    return fail(art.error());
  }
  // Digested while the work folder still stands: prepare_cabs was given that folder to work in,
  // and it is removed further down unless keep_work is set.
  auto cabinets = cabinet_record(outer->parent_path());
  if (!cabinets) return fail(cabinets.error());

  Value manifest = Value::object();
  manifest["schema_version"] = 1;
  manifest["state"] = "staged-not-installed";
  manifest["created_at_utc"] = util::now_utc_iso();
  manifest["source"] = util::path_string(run.entry);
  manifest["entrypoint"] = util::path_string(run.source);
  auto entry_digest = digest_if_file(run.source);
  if (!entry_digest) return fail(entry_digest.error());
  // An image selected itself is both; it is read once.
  auto source_digest = run.entry == run.source ? entry_digest : digest_if_file(run.entry);
  if (!source_digest) return fail(source_digest.error());
  manifest["entry_sha256"] = text_or_null(*entry_digest);
  manifest["source_sha256"] = text_or_null(*source_digest);
  manifest["cabinet_files"] = std::move(*cabinets);
  manifest["profile"] = profile->id;
  auto banks_json = staged_banks_json(banks);
  if (!banks_json) return fail(banks_json.error());
  manifest["banks"] = std::move(*banks_json);
  auto version = tool_run(run, {run.unshield, "-V"}, "unshield-version.txt");
  if (!version) return fail(version.error());
  Value tools = Value::object();
  tools["unshield"] = util::trim_white_space(*version);
  manifest["tools"] = std::move(tools);
  manifest["system_modified"] = false;
  manifest["integrity"] = INTEGRITY_TEXT;

  if (run.compare_root) {
    auto expanded = util::expanduser(fs::path(*run.compare_root));
    if (!expanded) return fail(expanded.error());
    std::error_code ec;
    // canonical needs an existing path, so a mistyped reference folder fails the whole run,
    // whereas a bank missing inside an existing reference folder is merely recorded by
    // compare_banks.
    const fs::path reference_root = fs::canonical(*expanded, ec);
    if (ec) return fail(Error::io(ec.value()));
    auto comparison = compare_banks(banks, reference_root);
    if (!comparison) return fail(comparison.error());
    manifest["comparison"] = std::move(*comparison);
  }

  // The manifest is what every reader takes for a finished staging, so it is
  // written last, by one rename, once everything it stands for is on the
  // disk: the staged files (each flushed with its folder as it was made),
  // the install plan, and the removal of the work folder.
  if (auto saved = util::save_json(run.root / "install-plan.json", install_plan(banks, run.voices)); !saved) {
    return fail(saved.error());
  }
  if (!run.keep_work) {
    // A work folder that cannot be removed fails the run while there is still no manifest, so a
    // finished staging never carries an unwanted work folder.
    if (auto removed = system_install::remove_tree_nofollow(run.work); !removed) return fail(removed.error());
  }
  // The last point at which an interrupt stops the run. From here on the
  // run is finished: the manifest's rename is its one commit point, and once
  // the rename has happened the staging is complete and is reported so,
  // whatever signal arrives meanwhile. (A second signal still ends the
  // process at once; it then leaves no manifest, or a complete one.)
  if (auto go = cancel::check(); !go) return fail(go.error());
  if (auto saved = util::save_json(run.root / "manifest.json", manifest); !saved) return fail(saved.error());
  return manifest;
}

namespace {

// "failure.json" with the reason of the run's end beside what it wrote so
// far; a failure of that write is ignored. A manifest is in place only when
// its folder could not be flushed after the rename: the run failed all the
// same, so it goes again.
void mark_failed(const fs::path& root, std::string_view reason) {
  (void)sysio::unlink((root / "manifest.json").c_str());
  // check_finished refuses a folder on the mere presence of this file; the members are there to
  // tell a reader why the run ended.
  Value failure = Value::object();
  failure["state"] = "failed-do-not-install";
  failure["error"] = std::string(reason);
  (void)util::save_json(root / "failure.json", failure);
}

}  // namespace

// Falls into two phases. Until the output folder is created, a refusal leaves nothing behind. Once
// the cleanup below is armed, each failure is recorded in the folder, which then cannot be used
// again, since a run accepts only a new one.
Result<Value> extract_with(std::string_view source, std::string_view output, bool keep_work,
                           const std::optional<std::string>& compare_root, const Verification& verification) {
  std::error_code ec;
  auto expanded_source = util::expanduser(fs::path(std::string(source)));
  if (!expanded_source) return fail(expanded_source.error());
  const fs::path real_source = fs::canonical(*expanded_source, ec);
  if (ec) return fail(Error::io(ec.value()));
  auto entry = entry::resolve_entry(source);
  if (!entry) return fail(entry.error());

  auto output_root = util::output_path(output);
  if (!output_root) return fail(output_root.error());
  const fs::path root = std::move(*output_root);
  const bool entry_is_folder = fs::is_directory(*entry, ec);
  // Checked before anything is created, so a refused output leaves no folder in the source: with
  // the source folder /a/src, the output /a/src/out is refused. The output does not exist yet,
  // hence the lenient resolving. A source that is a file needs only the comparison for equality.
  if (root == *entry || (entry_is_folder && util::path_within(util::resolve_lenient(root), *entry))) {
    return fail_message("Output must not be inside source");
  }
  constexpr std::string_view NOT_NEW = "Output must be a new directory (no overwrite/resume)";
  struct stat st {};
  // The NUL test has to come first: c_str() ends at the first NUL, so stat would examine a shorter
  // path than the one given. A successful stat means that the name is taken, by a file as well as
  // by a folder.
  if (util::has_nul(root) || ::stat(root.c_str(), &st) == 0) return fail_message(std::string(NOT_NEW));
  if (auto made = util::create_new_folder(root, NOT_NEW); !made) return fail(made.error());
  // The values are given by position, so they must follow the order of StageRun's members. The
  // empty one is the path of unshield, filled in below once the tool has been looked up.
  StageRun run{real_source, *entry, root, root / "logs", root / "work", root / "voices", {}, compare_root, keep_work};
  for (const fs::path& folder : {run.logs, run.work, run.voices}) {
    if (auto made = durable::make_folder(folder); !made) return fail(made.error());
  }

  // From here on every end that is not a success leaves the failure marker,
  // an end that memory or a library forces as well.
  abnormal_end::Cleanup on_abnormal_end([&](std::string_view reason) { mark_failed(root, reason); });
  // The lambda joins the search for unshield and the staging itself into one result, so a missing
  // tool is marked as a failure in the same way as a failed step.
  Result<Value> manifest = [&]() -> Result<Value> {
    auto unshield = util::dependency("unshield");
    if (!unshield) return fail(unshield.error());
    run.unshield = *unshield;
    return run_stage(run, verification);
  }();
  if (!manifest) mark_failed(root, manifest.error().text());
  return manifest;
}

// Accepts a link to a manifest, unlike the plan, which check_finished reads without following
// links. check_manifest_folder resolves such a link, so the folder it judges is the one that
// really holds the manifest.
Result<std::string> read_manifest_bytes(const fs::path& manifest, std::size_t limit, std::string_view too_large) {
  return util::read_regular(manifest, /*follow_links=*/true, limit, too_large);
}

Status check_finished(const fs::path& staging_dir) {
  struct stat st {};
  // The marker is looked for first and outweighs everything else: a run that failed after writing
  // its plan still has a readable plan. lstat also counts a dangling link of this name as a
  // marker.
  if (::lstat((staging_dir / "failure.json").c_str(), &st) == 0) {
    return fail_message("Staging failed; this folder must not be installed");
  }
  const Error unfinished = Error::message("Staging did not finish; this folder must not be installed");
  // The plan is a few hundred bytes per bank; one larger than a manifest
  // may be is no plan that staging wrote.
  auto plan = util::read_regular(staging_dir / "install-plan.json", false, MAX_MANIFEST_BYTES, "");
  // A plan that is missing, a link, too large or not an object gets the same answer, so the empty
  // text passed for a plan too large is never shown.
  if (!plan) return fail(unfinished);
  auto parsed = json_util::parse(*plan, json_util::Duplicates::KeepFirstPlace);
  if (!parsed || !parsed->is_object()) return fail(unfinished);
  return {};
}

Status check_folder_without_manifest(const fs::path& manifest) {
  std::error_code ec;
  (void)fs::canonical(manifest, ec);
  // The path exists, so there is nothing to explain here; judging the folder of an existing
  // manifest is left to check_manifest_folder. Success from this function therefore does not say
  // that a manifest is there or that it is complete.
  if (!ec) return {};
  // A bare name such as manifest.json has an empty parent path, which canonical could not resolve;
  // "." stands for the current folder instead.
  const fs::path folder = fs::canonical(manifest.has_parent_path() ? manifest.parent_path() : fs::path("."), ec);
  if (ec) return {};
  return check_finished(folder);
}

// Judges the folder of the link's target: with /x/m.json linked to /out/manifest.json, /out is
// checked and /x is not.
Status check_manifest_folder(const fs::path& manifest) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(manifest, ec);
  struct stat st {};
  // A path that is missing or no regular file is passed as success, since there is no staging
  // folder to judge; the caller's own read of the manifest has to report it.
  if (ec || ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return check_finished(resolved.parent_path());
}

// Runs with the built-in catalog and artwork; a caller that needs others goes to extract_with
// directly.
Result<Value> extract(std::string_view source, std::string_view output, bool keep_work,
                      const std::optional<std::string>& compare_root) {
  return extract_with(source, output, keep_work, compare_root, builtin_verification());
}

}  // namespace liftcore::stage
