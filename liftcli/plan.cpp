// The two plan subcommands: a preview of what an installation would write
// into a VOCALOID5 registration, proven undoable by its receipt before any
// file is written.
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/types.hpp"
#include "liftcore/install/registration.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "liftcore/staging/stage.hpp"
#include "liftcli/commands.hpp"
#include "liftcli/output.hpp"

namespace liftcli {

namespace {

namespace fs = std::filesystem;
namespace plist = liftcore::plist_util;
using liftcore::fail;
using liftcore::fail_message;

struct Plan {
  plist::Value preview;
  Json receipt;
  plist::Value undone;
};

Result<plist::Value> read_plist_or_empty(const std::optional<fs::path>& path) {
  if (!path) return plist::Value(plist::Dictionary());
  return liftcore::dates::read_registration(*path);
}

Result<Plan> plan_and_undo(bool registration, const plist::Value& destination, const plist::Value& source,
                           const std::vector<std::string>& ids, const liftcore::dates::DateEncoder& encoder) {
  Plan plan;
  if (registration) {
    auto planned = liftcore::registration::plan_registration_metadata(destination, source, ids, encoder);
    if (!planned) return fail(planned.error());
    auto undone = liftcore::registration::rollback_registration_metadata(planned->root, planned->report);
    if (!undone) return fail(undone.error());
    plan = {std::move(planned->root), std::move(planned->report), std::move(*undone)};
  } else {
    auto planned = liftcore::dates::plan_dates(destination, source, ids, encoder);
    if (!planned) return fail(planned.error());
    auto undone = liftcore::dates::rollback_preview(planned->root, planned->report);
    if (!undone) return fail(undone.error());
    plan = {std::move(planned->root), std::move(planned->report), std::move(*undone)};
  }
  if (!plist::deep_equal(plan.undone, destination)) return fail_message("Internal rollback verification failed");
  return plan;
}

// A new output folder: its missing parents are made, then the folder itself
// by one mkdir, so that nothing that appears there meanwhile is used.
Result<fs::path> create_output(const fs::path& output) {
  auto absolute = liftcore::util::output_path(output.native());
  if (!absolute) return fail(absolute.error());
  if (Status made = liftcore::util::create_new_folder(*absolute, "Output must be a new directory"); !made) {
    return fail(made.error());
  }
  return std::move(*absolute);
}

Status write_plist(const fs::path& path, const plist::Value& value) {
  auto xml = plist::to_xml(value);
  if (!xml) return fail(xml.error());
  return write_new_file(path, *xml);
}

Result<Json> input_record(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return fail(Error::io(ec.value()));
  auto digest = liftcore::util::digest(path);
  if (!digest) return fail(digest.error());
  Json record = Json::object();
  record["path"] = liftcore::util::path_string(real);
  record["sha256"] = std::move(*digest);
  return record;
}

std::size_t list_size(const Json& object, std::string_view name) {
  const Json* list = liftcore::json_util::find_member(object, name);
  return list != nullptr && list->is_array() ? list->size() : 0;
}

}  // namespace

Status run_plan_with(std::string_view kind, const fs::path& manifest, const std::optional<fs::path>& destination_path,
                     const std::optional<fs::path>& source_path, const liftcore::dates::DateEncoder& encoder,
                     const fs::path& output) {
  const bool registration = kind == "registration-plan";
  // A folder whose staging failed has no manifest, and is refused for that
  // before the manifest is looked for; a manifest of a staging run's form in
  // a folder that no finished run left, once its form is known.
  if (Status refused = liftcore::stage::check_folder_without_manifest(manifest); !refused) return refused;
  auto text = liftcore::stage::read_manifest_bytes(manifest, liftcore::stage::MAX_MANIFEST_BYTES,
                                                   liftcore::types::MANIFEST_TOO_LARGE);
  if (!text) return fail(text.error());
  if (Status utf8 = liftcore::util::require_utf8(*text); !utf8) return utf8;
  auto staged = liftcore::json_util::parse(*text, liftcore::json_util::Duplicates::KeepFirstPlace);
  if (!staged) return fail(staged.error());
  const Json* state = liftcore::json_util::find_member(*staged, "state");
  if (state == nullptr || *state != "staged-not-installed") return fail_message("Expected a successfully staged manifest");
  if (Status refused = liftcore::stage::check_manifest_folder(manifest); !refused) return refused;
  const Json* banks = liftcore::json_util::find_member(*staged, "banks");
  if (banks == nullptr || !banks->is_array() || banks->empty() || !all_banks_have_ids(*banks)) {
    return fail_message("Manifest has invalid bank entries");
  }
  const std::vector<std::string> ids = bank_ids(*banks);

  auto destination = read_plist_or_empty(destination_path);
  if (!destination) return fail(destination.error());
  auto source = read_plist_or_empty(source_path);
  if (!source) return fail(source.error());
  if (registration) {
    const Json* profile = liftcore::json_util::find_member(*staged, "profile");
    if (profile == nullptr || !profile->is_string() || !is_tested_profile(profile->get_ref<const std::string&>())) {
      return fail_message("Registration policy is limited to tested V2 profiles");
    }
  }

  auto plan = plan_and_undo(registration, *destination, *source, ids, encoder);
  if (!plan) return fail(plan.error());

  // An interrupt stops the run between two of its files, never inside one:
  // each is written whole or not at all, and what was written stays.
  if (Status go_on = liftcore::cancel::check(); !go_on) return go_on;
  auto folder = create_output(output);
  if (!folder) return fail(folder.error());
  const std::string preview = registration ? "registration-preview.plist" : "date-preview.plist";
  for (const auto& [name, value] : {std::pair<std::string, const plist::Value*>{"before.plist", &*destination},
                                    {preview, &plan->preview},
                                    {"rollback-check.plist", &plan->undone}}) {
    if (Status go_on = liftcore::cancel::check(); !go_on) return go_on;
    if (Status written = write_plist(*folder / name, *value); !written) return written;
  }

  auto manifest_digest = liftcore::util::digest(manifest);
  if (!manifest_digest) return fail(manifest_digest.error());
  Json inputs = Json::object();
  for (const auto& [name, path] : {std::pair<const char*, const std::optional<fs::path>*>{"destination", &destination_path},
                                   {"source", &source_path}}) {
    if (!*path) continue;
    auto record = input_record(**path);
    if (!record) return fail(record.error());
    inputs[name] = std::move(*record);
  }
  Json& receipt = plan->receipt;
  receipt["input_manifest_sha256"] = std::move(*manifest_digest);
  receipt["input_plists"] = std::move(inputs);
  receipt["rollback_verified"] = true;
  // The last point at which an interrupt stops the run: the receipt is its
  // commit point, and once it is being written the plan is complete and is
  // reported so.
  if (Status go_on = liftcore::cancel::check(); !go_on) return go_on;
  if (Status saved = liftcore::util::save_json(*folder / (std::string(kind) + ".json"), receipt); !saved) return saved;

  const Json* date_receipt = registration ? liftcore::json_util::find_member(receipt, "date_receipt") : &receipt;
  const Json* resolutions =
      date_receipt != nullptr ? liftcore::json_util::find_member(*date_receipt, "resolutions") : nullptr;
  Json report = Json::object();
  report["output"] = liftcore::util::path_string(*folder);
  report["date_changes"] = date_receipt != nullptr ? list_size(*date_receipt, "changes") : 0;
  report["version_changes"] = list_size(receipt, "version_changes");
  report["resolutions"] = resolutions != nullptr ? *resolutions : Json();
  report["rollback_verified"] = true;
  report["system_modified"] = false;
  return print_json(report);
}

Status run_plan(std::string_view kind, const fs::path& manifest, const std::optional<fs::path>& destination,
                const std::optional<fs::path>& source, const std::optional<fs::path>& date_helper,
                const fs::path& output) {
  return run_plan_with(kind, manifest, destination, source, require_date_helper(date_helper), output);
}

}  // namespace liftcli
