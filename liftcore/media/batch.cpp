/*
 * Checks a queue of installer packages one at a time and collects the new voice banks they hold in
 * a single batch folder, together with a JSON manifest. check_batch sweeps old folders, creates
 * the new one and hands it to Batch, whose run() drops repeated paths and calls check_one for each
 * remaining package. A package that fails its check becomes a failed item and the queue goes on,
 * while a failure in the batch's own steps removes the folder and ends the run. The set `seen`
 * starts as the installed IDs and grows with each bank taken, so no component is collected twice.
 */
#include "liftcore/media/batch.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "liftcore/base/durable.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/vvd.hpp"

namespace liftcore::batch {

namespace fs = std::filesystem;

namespace {

// A bank with this status is listed in its package's item but never collected.
constexpr std::string_view UNKNOWN_IDENTITY = "unknown-identity";


std::string bank_status(const types::CheckedBank& bank, const std::set<std::string>& installed,
                        const std::set<std::string>& seen) {
  // The installed set must be tested first: `seen` starts as a copy of it, so in the other order
  // every installed bank would be reported as a duplicate.
  if (installed.contains(bank.component_id)) return "batch_installed";
  if (seen.contains(bank.component_id)) return "batch_duplicate";
  return bank.status;
}

// The first three members are references to objects that check_batch owns, so a Batch must not
// outlive that call.
struct Batch {
  const fs::path& cache_folder;
  owned_folder::OwnedFolder& folder;
  BatchOptions& options;
  BatchReport report;
  std::set<std::string> seen;

  // One installer's turn; fails only for the batch's own steps.
  Status check_one(const std::string& source, std::size_t index, std::size_t total) {
    const std::string name = util::file_name(fs::path(source));
    if (options.line_sink) {
      options.line_sink(std::to_string(index) + "/" + std::to_string(total) + " \u00b7 " + name);
    }
    json_util::Value step = json_util::Value::object();
    step["index"] = index;
    step["total"] = total;
    step["name"] = name;
    if (options.progress_sink) {
      json_util::Value reading = step;
      reading["phase"] = package_check::PHASE_READING_PACKAGE;
      options.progress_sink(reading);
    }
    json_util::Value item = json_util::Value::object();
    item["source"] = source;
    item["banks"] = json_util::Value::array();

    // Removed when the installer's turn ends.
    auto turn = owned_folder::OwnedFolder::create(cache_folder, PACKAGE_PREFIX);
    if (!turn) return fail(turn.error());

    const check_cache::Checker& checker = *options.checker;
    const package_check::Progress progress = forward_phase(options.progress_sink, step);
    // Only a starting value; both branches below replace it.
    Result<package_check::PackageReport> checked = fail_message("");
    fs::path staging;
    const bool cached = options.cache != nullptr;
    bool reused = false;
    if (cached) {
      auto answer = options.cache->inspect(source, cache_folder, checker, progress);
      if (answer) {
        staging = answer->folder;
        reused = answer->reused;
        checked = std::move(answer->report);
      } else {
        checked = fail(answer.error());
      }
    } else {
      checked = checker(source, turn->path(), progress);
      staging = turn->path();
    }

    // A failed check is a result, not an error of the batch: it is recorded and success is
    // returned, so run() goes on to the next package.
    if (!checked) {
      item["state"] = "batch_failed";
      item["error"] = checked.error().text();
      report.items.push_back(std::move(item));
      return {};
    }
    if (cached) item["reused"] = reused;
    item["state"] = "package_passed";
    item["source_status"] = checked->source_status.empty() ? "source-unverified" : checked->source_status;
    item["installer_files"] = types::fingerprints_to_value(checked->installer_files);

    for (const types::CheckedBank& bank : checked->banks) {
      // The status is worked out before the ID is added to `seen`. The first copy of a bank
      // therefore shows its own status, and a second one, even in the same package, shows
      // "batch_duplicate".
      item["banks"].push_back({{"name", bank.name}, {"status", bank_status(bank, options.installed, seen)}});
      if (seen.contains(bank.component_id) || bank.status == UNKNOWN_IDENTITY) continue;
      // The ID is about to become a folder name in two paths, so it is checked before it is joined
      // to either. A bad one ends the whole batch.
      if (!vvd::is_component_id(bank.component_id)) return fail_message("Invalid component ID");
      const fs::path from = staging / bank.component_id;
      const fs::path to = folder.path() / bank.component_id;
      if (cached) {
        // The cache keeps its folder to offer it again: copy, never move.
        if (auto copied = check_cache::copy_tree(from, to); !copied) return copied;
      } else {
        std::error_code ec;
        // A plain rename is enough here, as both folders were created under cache_folder.
        fs::rename(from, to, ec);
        if (ec) return fail(Error::io(ec.value()));
      }
      report.banks.push_back(bank);
      seen.insert(bank.component_id);
    }
    report.items.push_back(std::move(item));
    return {};
  }

  // Paths are compared after resolving, and the first of each is kept in queue order. Three
  // entries of which two resolve to the same path give a total of 2, numbered 1 and 2.
  Status run(const std::vector<std::string>& queue) {
    seen = options.installed;
    std::vector<std::string> kept;
    std::set<std::string> known;
    for (const std::string& queued : queue) {
      std::string text = util::path_string(util::resolve_lenient(fs::path(queued)));
      if (known.insert(text).second) kept.push_back(std::move(text));
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (auto done = check_one(kept[i], i + 1, kept.size()); !done) return done;
    }
    // With nothing collected the folder is removed and `manifest` stays unset, which tells
    // check_batch that there is no folder to hand over.
    if (report.banks.empty()) return folder.remove();
    const fs::path manifest = folder.path() / "manifest.json";
    // Written after all banks are in place and before report.manifest is set, so the file does not
    // contain its own path, while a later to_value() does.
    if (auto written = durable::create_file(manifest, json_util::to_pretty(report.to_value()) + "\n",
                                            durable::FileMode::less_umask(0644));
        !written) {
      return written;
    }
    report.manifest = util::path_string(manifest);
    return {};
  }
};

}  // namespace

json_util::Value BatchReport::to_value() const {
  json_util::Value value = json_util::Value::object();
  value["integrity"] = integrity;
  types::write_banks(value, banks);
  value["items"] = json_util::Value::array();
  for (const json_util::Value& item : items) value["items"].push_back(item);
  if (manifest) value["manifest"] = *manifest;
  return value;
}

Result<package_check::PackageReport> package_checker(std::string_view installer, const fs::path& stage,
                                                     const package_check::Progress& progress) {
  return package_check::check_package_with(installer, progress, std::nullopt, stage, exec::SYSTEM, std::nullopt);
}

// The returned function holds its own copies of the sink and the step, so it may outlive both
// arguments. Each call adds the phase to a fresh copy of the step.
package_check::Progress forward_phase(const ProgressSink& sink, const json_util::Value& step) {
  return [sink, step](std::string_view phase) {
    if (!sink) return;
    json_util::Value with_phase = step;
    with_phase["phase"] = std::string(phase);
    sink(with_phase);
  };
}

Result<BatchReport> check_batch(const std::vector<std::string>& queue, const fs::path& cache_folder,
                                BatchOptions options) {
  if (!options.checker) options.checker = check_cache::Checker(package_checker);
  std::error_code ec;
  fs::create_directories(cache_folder, ec);
  if (ec) return fail(Error::io(ec.value()));
  // Runs before this batch creates its own folder, whose name begins with one of the prefixes
  // being swept.
  sweep_cache_folder(cache_folder);
  auto batch_folder = owned_folder::OwnedFolder::create(cache_folder, BATCH_PREFIX);
  if (!batch_folder) return fail(batch_folder.error());

  Batch batch{cache_folder, *batch_folder, options, {}, {}};
  if (auto done = batch.run(queue); !done) {
    (void)batch_folder->remove();
    return fail(done.error());
  }
  // Ownership of the folder passes to the report, so the folder's owner lives as long as any copy
  // of that shared pointer. This must come after run(), which still uses the folder through a
  // reference.
  if (batch.report.manifest) {
    batch.report.folder = std::make_shared<owned_folder::OwnedFolder>(std::move(*batch_folder));
  }
  return std::move(batch.report);
}

void sweep_cache_folder(const fs::path& cache_folder) {
  // Nothing is mounted in these folders: one that holds a mount is left.
  owned_folder::sweep(cache_folder, {BATCH_PREFIX, PACKAGE_PREFIX, check_cache::REUSE_PREFIX}, {});
}

// Returns the union of three sources: the registration's records, the receipt's top-level keys and
// the names in the Voice folder. A source that does not exist adds nothing, but one that exists
// and cannot be read fails the call, so the caller never gets a partial set. Registration records
// that hold only a date do not count as installed.
Result<std::set<std::string>> installed_ids(const fs::path& registration, const fs::path& state_root) {
  std::set<std::string> ids;
  if (util::exists_following(registration)) {
    auto root = dates::read_registration(registration);
    if (!root) return fail(root.error());
    if (const plist_util::Dictionary* records = dates::existing_components(*root)) {
      for (const auto& member : *records) {
        if (!dates::date_only_record(member.value)) ids.insert(member.key);
      }
    }
  }
  const fs::path receipt = state_root / "owned.plist";
  if (util::exists_following(receipt)) {
    auto root = plist_util::read_file(receipt, dates::MAX_OWNED_RECEIPT_BYTES, plist_util::TOO_LARGE);
    if (!root) return fail(root.error());
    if (const plist_util::Dictionary* top = root->dict()) {
      for (const auto& member : *top) ids.insert(member.key);
    }
  }
  const fs::path voice_folder = state_root / "Voice";
  if (util::exists_following(voice_folder)) {
    std::error_code ec;
    fs::directory_iterator listing(voice_folder, ec);
    if (ec) return fail(Error::io(ec.value()));
    for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
      ids.insert(util::lossy_utf8(listing->path().filename().native()));
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop as if the
    // listing were complete; only this check tells the two apart.
    if (ec) return fail(Error::io(ec.value()));
  }
  return ids;
}

}  // namespace liftcore::batch
