#include "liftcore/records/catalog.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "liftcore/base/util_text.hpp"
#include "liftcore/records/embedded.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/records/vvd.hpp"

namespace liftcore::catalog {
namespace {

using json_util::Event;
using json_util::EventReader;
using EventKind = Event::Kind;

// ---- Reading ---------------------------------------------------------------
// The reading rules of the catalog text: needed members, defaults for absent
// ones, duplicates of a named member refused, unknown members dropped (kept
// for components), errors placed where reading stopped.

Result<const Event*> next_event(EventReader& reader) {
  const Event& event = reader.next();
  if (event.kind == EventKind::Fault) return fail(reader.fault(event));
  return &event;
}

Result<std::string> read_string(EventReader& reader) {
  auto event = next_event(reader);
  if (!event) return fail(event.error());
  if ((*event)->kind != EventKind::String) return fail(reader.invalid_type(**event, "a string"));
  return (*event)->text;
}

// null counts as absent.
Result<std::optional<std::string>> read_optional_string(EventReader& reader) {
  if (reader.peek().kind == EventKind::Null) {
    reader.next();
    return std::optional<std::string>();
  }
  auto text = read_string(reader);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> read_i64(EventReader& reader) {
  auto event = next_event(reader);
  if (!event) return fail(event.error());
  const Event& e = **event;
  if (e.kind == EventKind::Signed) return e.signed_value;
  if (e.kind == EventKind::Unsigned) {
    if (e.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(reader.error_at(e, "invalid value: integer `" + std::to_string(e.unsigned_value) +
                                         "`, expected i64"));
    }
    return static_cast<std::int64_t>(e.unsigned_value);
  }
  return fail(reader.invalid_type(e, "i64"));
}

Result<std::uint64_t> read_u64(EventReader& reader) {
  auto event = next_event(reader);
  if (!event) return fail(event.error());
  const Event& e = **event;
  if (e.kind == EventKind::Unsigned) return e.unsigned_value;
  if (e.kind == EventKind::Signed) {
    return fail(reader.error_at(e, "invalid value: integer `" + std::to_string(e.signed_value) +
                                       "`, expected u64"));
  }
  return fail(reader.invalid_type(e, "u64"));
}

// Walks the members of one object. `on_member` receives the key event and
// must consume the member's value; the closing event is returned so that a
// missing member can be reported there.
template <class OnMember>
Result<const Event*> read_members(EventReader& reader, std::string_view expected, OnMember&& on_member) {
  auto open = next_event(reader);
  if (!open) return fail(open.error());
  if ((*open)->kind != EventKind::BeginObject) return fail(reader.invalid_type(**open, expected));
  for (;;) {
    auto event = next_event(reader);
    if (!event) return fail(event.error());
    if ((*event)->kind == EventKind::EndObject) return *event;
    Status status = on_member(**event);
    if (!status) return fail(status.error());
  }
}

// Refuses a member that the record names when it comes a second time.
Status first_time(EventReader& reader, std::set<std::string>& seen, const Event& key) {
  if (!seen.insert(key.text).second) return fail(reader.error_at(key, "duplicate field `" + key.text + "`"));
  return {};
}

Error missing(EventReader& reader, const Event& end, std::string_view member) {
  return reader.error_at(end, "missing field `" + std::string(member) + "`");
}

Result<types::FileFingerprint> read_fingerprint(EventReader& reader) {
  types::FileFingerprint fingerprint;
  std::set<std::string> seen;
  auto end = read_members(reader, "struct FileFingerprint", [&](const Event& key) -> Status {
    if (key.text == "size" || key.text == "sha256") {
      if (auto ok = first_time(reader, seen, key); !ok) return ok;
      if (key.text == "size") return assign(read_u64(reader), fingerprint.size);
      return assign(read_string(reader), fingerprint.sha256);
    }
    return reader.skip_value();
  });
  if (!end) return fail(end.error());
  for (const char* member : {"size", "sha256"}) {
    if (!seen.contains(member)) return fail(missing(reader, **end, member));
  }
  return fingerprint;
}

Result<std::map<std::string, types::FileFingerprint>> read_files(EventReader& reader) {
  std::map<std::string, types::FileFingerprint> files;
  auto end = read_members(reader, "a map", [&](const Event& key) -> Status {
    auto fingerprint = read_fingerprint(reader);
    if (!fingerprint) return fail(fingerprint.error());
    files[key.text] = std::move(*fingerprint);  // a repeated name keeps the later fingerprint
    return {};
  });
  if (!end) return fail(end.error());
  return files;
}

Result<Payload> read_payload(EventReader& reader) {
  Payload payload;
  std::set<std::string> seen;
  auto end = read_members(reader, "struct Payload", [&](const Event& key) -> Status {
    if (key.text == "profile" || key.text == "files") {
      if (auto ok = first_time(reader, seen, key); !ok) return ok;
      if (key.text == "profile") return assign(read_string(reader), payload.profile);
      return assign(read_files(reader), payload.files);
    }
    return reader.skip_value();
  });
  if (!end) return fail(end.error());
  return payload;
}

Result<std::vector<Payload>> read_payloads(EventReader& reader) {
  auto open = next_event(reader);
  if (!open) return fail(open.error());
  if ((*open)->kind != EventKind::BeginArray) return fail(reader.invalid_type(**open, "a sequence"));
  std::vector<Payload> payloads;
  while (reader.peek().kind != EventKind::EndArray) {
    if (reader.peek().kind == EventKind::Fault) return fail(reader.fault(reader.peek()));
    auto payload = read_payload(reader);
    if (!payload) return fail(payload.error());
    payloads.push_back(std::move(*payload));
  }
  reader.next();
  return payloads;
}

Result<Component> read_component(EventReader& reader) {
  Component component;
  std::set<std::string> seen;
  auto end = read_members(reader, "struct Component", [&](const Event& key) -> Status {
    const std::string& name = key.text;
    if (name == "BankName" || name == "Name" || name == "DRP" || name == "verification" ||
        name == "accepted_payloads") {
      if (auto ok = first_time(reader, seen, key); !ok) return ok;
      if (name == "BankName") return assign(read_string(reader), component.bank_name);
      if (name == "Name") return assign(read_string(reader), component.name);
      if (name == "DRP") return assign(read_string(reader), component.drp);
      if (name == "verification") return assign(read_string(reader), component.verification);
      return assign(read_payloads(reader), component.accepted_payloads);
    }
    auto value = reader.take_value(json_util::Duplicates::KeepFirstPlace);
    if (!value) return fail(value.error());
    component.other_members[name] = std::move(*value);  // a repeat keeps its first place
    return {};
  });
  if (!end) return fail(end.error());
  if (!seen.contains("BankName")) return fail(missing(reader, **end, "BankName"));
  return component;
}

Result<std::vector<std::pair<std::string, Component>>> read_components(EventReader& reader) {
  std::vector<std::pair<std::string, Component>> components;
  auto end = read_members(reader, "a map", [&](const Event& key) -> Status {
    auto component = read_component(reader);
    if (!component) return fail(component.error());
    // An identifier given twice keeps its first place and takes the later component.
    for (auto& [id, existing] : components) {
      if (id == key.text) {
        existing = std::move(*component);
        return {};
      }
    }
    components.emplace_back(key.text, std::move(*component));
    return {};
  });
  if (!end) return fail(end.error());
  return components;
}

Result<Catalog> read_catalog(std::string_view text) {
  EventReader reader(text);
  Catalog catalog;
  std::set<std::string> seen;
  auto end = read_members(reader, "struct Catalog", [&](const Event& key) -> Status {
    const std::string& name = key.text;
    if (name == "schema_version" || name == "scope" || name == "provenance" || name == "components") {
      if (auto ok = first_time(reader, seen, key); !ok) return ok;
      if (name == "schema_version") return assign(read_i64(reader), catalog.schema_version);
      if (name == "scope") return assign(read_optional_string(reader), catalog.scope);
      if (name == "provenance") return assign(read_optional_string(reader), catalog.provenance);
      return assign(read_components(reader), catalog.components);
    }
    return reader.skip_value();
  });
  if (!end) return fail(end.error());
  if (auto done = reader.finish(); !done) return fail(done.error());
  return catalog;
}

// ---- The built-in text ----------------------------------------------------

// The embedded layout carries fail-closed placeholder digests; the official
// digests chosen at configure time replace them. Both are 64 characters
// (configure checks the official ones), and the text is written back in the
// layout it was read in, so the program's text keeps the embedded one's length.
std::string make_builtin_text() {
  const auto embedded_text = embedded::find("catalog.json");
  if (!embedded_text) return {};
  json_util::Value catalog = json_util::Value::parse(*embedded_text, nullptr, false);
  if (catalog.is_discarded() || !catalog.is_object() || !catalog.contains("components")) {
    return std::string(*embedded_text);  // then loading reports what is wrong with it
  }
  auto& components = catalog["components"];
  for (const auto& [component_id, digests] : official::values().catalog_payloads) {
    if (!components.contains(component_id)) continue;
    auto& component = components[component_id];
    if (!component.is_object() || !component.contains("accepted_payloads")) continue;
    for (auto& payload : component["accepted_payloads"]) {
      if (!payload.is_object() || !payload.contains("files")) continue;
      for (const auto& [file_name, sha256] : digests) {
        auto& files = payload["files"];
        if (files.contains(file_name) && files[file_name].is_object()) files[file_name]["sha256"] = sha256;
      }
    }
  }
  return json_util::to_pretty(catalog) + "\n";
}

}  // namespace

bool is_drp(std::string_view text) { return text.size() == 6 && util::is_upper_alnum(text); }

json_util::Value to_json(const Catalog& catalog) {
  json_util::Value out = json_util::Value::object();
  json_util::append_member(out, "schema_version", catalog.schema_version);
  if (catalog.scope) json_util::append_member(out, "scope", *catalog.scope);
  if (catalog.provenance) json_util::append_member(out, "provenance", *catalog.provenance);
  json_util::Value components = json_util::Value::object();
  for (const auto& [component_id, component] : catalog.components) {
    json_util::Value item = json_util::Value::object();
    json_util::append_member(item, "BankName", component.bank_name);
    json_util::append_member(item, "Name", component.name);
    json_util::append_member(item, "DRP", component.drp);
    json_util::append_member(item, "verification", component.verification);
    json_util::Value payloads = json_util::Value::array();
    for (const Payload& payload : component.accepted_payloads) {
      json_util::Value entry = json_util::Value::object();
      json_util::append_member(entry, "profile", payload.profile);
      json_util::append_member(entry, "files", types::fingerprints_to_value(payload.files));
      payloads.push_back(std::move(entry));
    }
    json_util::append_member(item, "accepted_payloads", std::move(payloads));
    // Further members come after the known ones; a name that repeats a known
    // one cannot occur (the reader takes those).
    for (auto it = component.other_members.begin(); it != component.other_members.end(); ++it) {
      item[it.key()] = it.value();
    }
    json_util::append_member(components, component_id, std::move(item));
  }
  json_util::append_member(out, "components", std::move(components));
  return out;
}

const Component* Catalog::get(std::string_view component_id) const {
  for (const auto& [id, component] : components) {
    if (id == component_id) return &component;
  }
  return nullptr;
}

std::string_view builtin_catalog_text() {
  static const std::string text = make_builtin_text();
  return text;
}

Result<Catalog> load_catalog_with(std::string_view text) {
  auto catalog = read_catalog(text);
  if (!catalog) return fail(catalog.error());
  if (catalog->schema_version != 1) return fail_message("Unsupported catalog version");
  for (const auto& [id, component] : catalog->components) {
    if (!vvd::is_component_id(id)) return fail_message("Invalid catalog component ID");
    if (!is_drp(component.drp)) return fail_message("Invalid catalog registration metadata");
  }
  return catalog;
}

Result<Catalog> load_catalog() { return load_catalog_with(builtin_catalog_text()); }

bool voice_name_matches(std::string_view component_id, std::string_view voice_name, const Component& component) {
  if (voice_name == component.bank_name) return true;
  return component_id == "BEGP8BT3FMXLTEBD" && component.bank_name == "Big AL" && voice_name == "BigAL";
}

bool match_payload(const std::map<std::string, types::FileFingerprint>& left,
                   const std::map<std::string, types::FileFingerprint>& right) {
  // Both maps are ordered by name, so equal maps pair every entry in turn.
  return left == right;
}

json_util::Value summary(Catalog catalog) {
  std::vector<std::pair<std::string, std::pair<std::string, Component>*>> keyed;
  keyed.reserve(catalog.components.size());
  for (auto& entry : catalog.components) keyed.emplace_back(util::unicode_lower(entry.second.bank_name), &entry);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  json_util::Value items = json_util::Value::array();
  for (auto& [key, entry] : keyed) {
    auto& [id, component] = *entry;
    std::set<std::string> profiles;
    for (const Payload& payload : component.accepted_payloads) profiles.insert(payload.profile);
    json_util::Value item = json_util::Value::object();
    item["component_id"] = std::move(id);
    item["name"] = std::move(component.bank_name);
    item["status"] = std::move(component.verification);
    item["profiles"] = json_util::Value(profiles);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace liftcore::catalog
