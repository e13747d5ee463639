#include "liftcore/install/registration.hpp"

namespace liftcore::registration {
namespace {

constexpr std::string_view VERSION_KEYS[] = {"Major", "Minor", "Revision"};

bool non_negative_integer(const plist_util::Value* value) {
  if (value == nullptr) return false;
  const auto* integer = value->get_if<plist_util::Integer>();
  return integer != nullptr && !integer->negative();
}

// A "Version" the plan may rewrite: a dictionary whose three numbers are
// non-negative integers (other keys are allowed and kept).
bool well_formed_version(const plist_util::Value& version) {
  const plist_util::Dictionary* dict = version.dict();
  if (dict == nullptr) return false;
  for (std::string_view key : VERSION_KEYS) {
    if (!non_negative_integer(dict->find(key))) return false;
  }
  return true;
}

Status check_destination(const plist_util::Dictionary& components,
                         const std::vector<std::string>& component_ids) {
  for (const std::string& id : component_ids) {
    const plist_util::Value* record = components.find(id);
    if (record == nullptr) continue;
    if (record->dict() == nullptr) return fail_message("Invalid destination component");
    const plist_util::Value* version = record->dict()->find("Version");
    if (version != nullptr && !well_formed_version(*version)) {
      return fail_message("Malformed Version; manual review required");
    }
  }
  return {};
}

// The policy applied to a record's current "Version": its keys keep their
// place, missing ones are appended in policy order.
plist_util::Value new_version(const plist_util::Value* current) {
  if (current == nullptr) return version_value();
  plist_util::Dictionary version = *current->dict();
  version.set("Major", 5);
  version.set("Minor", 0);
  version.set("Revision", 0);
  return version;
}

json_util::Value unresolved() {
  json_util::Value list = json_util::Value::array();
  for (const char* item : {"DRP", "Key", "Name/BankName integration", "destination Path",
                           "installation transaction"}) {
    list.push_back(item);
  }
  return list;
}

}  // namespace

plist_util::Value version_value() {
  plist_util::Dictionary version;
  version.set("Major", 5);
  version.set("Minor", 0);
  version.set("Revision", 0);
  return version;
}

Result<PlannedRegistration> plan_registration_metadata(
    const plist_util::Value& destination, const plist_util::Value& source,
    const std::vector<std::string>& component_ids, const dates::DateEncoder& encoder,
    std::optional<std::chrono::year_month_day> date) {
  auto components = dates::components(destination);
  if (!components) return fail(components.error());
  if (auto checked = check_destination(**components, component_ids); !checked) {
    return fail(checked.error());
  }

  auto planned = dates::plan_dates(destination, source, component_ids, encoder, date);
  if (!planned) return fail(planned.error());
  plist_util::Value working = std::move(planned->root);
  auto working_components = dates::components_for_writing(working);
  if (!working_components) return fail(working_components.error());

  json_util::Value changes = json_util::Value::array();
  for (const std::string& id : component_ids) {
    auto record = plist_util::setdefault_dict(**working_components, id);
    if (!record) return fail(record.error());
    const plist_util::Value* current = (*record)->find("Version");
    plist_util::Value updated = new_version(current);
    if (current != nullptr && plist_util::deep_equal(*current, updated)) continue;

    json_util::Value change = json_util::Value::object();
    json_util::append_member(change, "component_id", id);
    json_util::append_member(change, "existed", current != nullptr);
    json_util::append_member(change, "before",
                             current != nullptr ? plist_util::plist_to_json(*current) : json_util::Value());
    json_util::append_member(change, "after", plist_util::plist_to_json(updated));
    changes.push_back(std::move(change));
    (*record)->set("Version", std::move(updated));
  }

  json_util::Value report = json_util::Value::object();
  json_util::append_member(report, "schema_version", 1);
  json_util::append_member(report, "scope", "v2-v5-metadata-preview");
  json_util::append_member(report, "system_modified", false);
  json_util::append_member(report, "executable_install_plan", false);
  json_util::append_member(report, "version_policy", plist_util::plist_to_json(version_value()));
  json_util::append_member(report, "date_receipt", std::move(planned->report));
  json_util::append_member(report, "version_changes", std::move(changes));
  json_util::append_member(report, "unresolved", unresolved());
  json_util::append_member(report, "warning",
                           "Date + Version only; not a complete voice registration. Version "
                           "replacements are explicit in receipt.");
  return PlannedRegistration{std::move(working), std::move(report)};
}

Result<plist_util::Value> rollback_registration_metadata(const plist_util::Value& plist,
                                                         const json_util::Value& receipt) {
  constexpr std::string_view REFUSED = "Version changed since preview; rollback refused";
  if (!dates::is_receipt_of(receipt, "v2-v5-metadata-preview")) return fail_message("Invalid metadata receipt");
  auto current = dates::components(plist);
  if (!current) return fail(current.error());
  const json_util::Value* listed = json_util::find_member(receipt, "version_changes");
  const json_util::Value changes = listed != nullptr && listed->is_array() ? *listed : json_util::Value::array();
  auto id_of = [](const json_util::Value& change) {
    const json_util::Value* id = json_util::find_member(change, "component_id");
    return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
  };

  for (const json_util::Value& change : changes) {
    const plist_util::Value* record = (*current)->find(id_of(change));
    const plist_util::Value* version =
        record != nullptr && record->dict() != nullptr ? record->dict()->find("Version") : nullptr;
    const json_util::Value* after = json_util::find_member(change, "after");
    if (version == nullptr ||
        !json_util::json_equal(plist_util::plist_to_json(*version), after != nullptr ? *after : json_util::Value())) {
      return fail_message(std::string(REFUSED));
    }
  }

  plist_util::Value copy = plist;
  for (const json_util::Value& change : changes) {
    plist_util::Dictionary* records = dates::existing_components(copy);
    plist_util::Value* record = records != nullptr ? records->find(id_of(change)) : nullptr;
    if (record == nullptr || record->dict() == nullptr) return fail_message(std::string(REFUSED));
    const json_util::Value* existed = json_util::find_member(change, "existed");
    if (existed != nullptr && existed->is_boolean() && existed->get<bool>()) {
      const json_util::Value* before = json_util::find_member(change, "before");
      record->dict()->set("Version", plist_util::json_to_plist(before != nullptr ? *before : json_util::Value()));
    } else {
      record->dict()->remove("Version");
    }
  }
  const json_util::Value* date_receipt = json_util::find_member(receipt, "date_receipt");
  return dates::rollback_preview(copy, date_receipt != nullptr ? *date_receipt : json_util::Value());
}

}  // namespace liftcore::registration
