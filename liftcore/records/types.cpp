#include "liftcore/records/types.hpp"

#include <unordered_map>

#include "liftcore/base/util_text.hpp"

namespace liftcore::types {

namespace {

using json_util::Event;
using json_util::EventReader;
using json_util::Value;
using Kind = Event::Kind;

Value file_value(const CheckedFile& file) {
  Value object = Value::object();
  object["name"] = file.name;
  object["size"] = file.size;
  object["sha256"] = file.sha256;
  return object;
}

Value fingerprint_value(const FileFingerprint& fingerprint) {
  Value object = Value::object();
  object["size"] = fingerprint.size;
  object["sha256"] = fingerprint.sha256;
  return object;
}

// ---- Reading ------------------------------------------------------------------------
//
// Each reader consumes exactly one value from the event stream. Faults of
// the text (syntax, nesting) surface where the reader meets them, so the
// first fault in reading order is the one reported.

Result<std::string> read_text(EventReader& reader) {
  const Event& e = reader.next();
  if (e.kind != Kind::String) return fail(reader.invalid_type(e, "a string"));
  return e.text;
}

// A size: a non-negative integer without fraction or exponent, at most 2^64 - 1.
Result<std::uint64_t> read_size(EventReader& reader) {
  const Event& e = reader.next();
  if (e.kind == Kind::Unsigned) return e.unsigned_value;
  if (e.kind == Kind::Signed) {
    if (e.signed_value >= 0) return static_cast<std::uint64_t>(e.signed_value);  // "-0"
    return fail(reader.error_at(e, "invalid value: " + EventReader::describe(e) + ", expected u64"));
  }
  return fail(reader.invalid_type(e, "u64"));
}

// Members of one record, each allowed once.
class SeenMembers {
 public:
  explicit SeenMembers(std::initializer_list<std::string_view> names) : names_(names) {
    seen_.assign(names_.size(), false);
  }
  // The index of a named member (nullopt for unknown ones); a repeat is an error.
  Result<std::optional<std::size_t>> note(EventReader& reader, const Event& key) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] != key.text) continue;
      if (seen_[i]) return fail(reader.error_at(key, "duplicate field `" + key.text + "`"));
      seen_[i] = true;
      return std::optional<std::size_t>(i);
    }
    return std::optional<std::size_t>();
  }
  bool seen(std::size_t i) const { return seen_[i]; }
  // The first needed member (by index, in order) that was not seen.
  Status check_needed(EventReader& reader, const Event& end, std::size_t needed_count) const {
    for (std::size_t i = 0; i < needed_count; ++i) {
      if (!seen_[i]) return fail(reader.error_at(end, "missing field `" + std::string(names_[i]) + "`"));
    }
    return {};
  }

 private:
  std::vector<std::string_view> names_;
  std::vector<bool> seen_;
};

// Opens a record: the next event must begin an object.
Status open_record(EventReader& reader, std::string_view expected) {
  const Event& e = reader.next();
  if (e.kind != Kind::BeginObject) return fail(reader.invalid_type(e, expected));
  return {};
}

// The next member's key, or nullopt (with `end` set) when the object closes.
Result<std::optional<Event>> next_key(EventReader& reader, Event& end) {
  const Event& e = reader.next();
  if (e.kind == Kind::EndObject) {
    end = e;
    return std::optional<Event>();
  }
  if (e.kind == Kind::Fault) return fail(reader.fault(e));
  return std::optional<Event>(e);  // the event reader only yields keys here
}

// Whether an optional member holds null (which counts as absent); consumed then.
bool take_null(EventReader& reader) {
  if (reader.peek().kind != Kind::Null) return false;
  reader.next();
  return true;
}

template <class Record>
using RecordReader = Result<Record> (*)(EventReader&);

template <class Record>
Result<std::vector<Record>> read_list(EventReader& reader, RecordReader<Record> read_element) {
  const Event& e = reader.next();
  if (e.kind != Kind::BeginArray) return fail(reader.invalid_type(e, "a sequence"));
  std::vector<Record> records;
  while (reader.peek().kind != Kind::EndArray) {
    Result<Record> record = read_element(reader);
    if (!record) return fail(record.error());
    records.push_back(std::move(*record));
  }
  reader.next();
  return records;
}

// Skips a member the record does not name.
struct SkipOther {
  template <class Record>
  Status operator()(EventReader& reader, Record& /*record*/, const Event& /*key*/) const {
    return reader.skip_value();
  }
};

// Reads one record: opens it, then hands each named member's index to
// `read_member` and every other member's key to `read_other`, each of which
// consumes the member's value; once the record closes, the first `needed`
// names must have been seen.
template <class Record, class ReadMember, class ReadOther = SkipOther>
Result<Record> read_record(EventReader& reader, std::string_view expected,
                           std::initializer_list<std::string_view> names, std::size_t needed,
                           ReadMember&& read_member, ReadOther&& read_other = {}) {
  SeenMembers members(names);
  Record record;
  if (Status s = open_record(reader, expected); !s) return fail(s.error());
  Event end;
  while (true) {
    Result<std::optional<Event>> key = next_key(reader, end);
    if (!key) return fail(key.error());
    if (!*key) break;
    Result<std::optional<std::size_t>> which = members.note(reader, **key);
    if (!which) return fail(which.error());
    Status read = *which ? read_member(reader, record, **which) : read_other(reader, record, **key);
    if (!read) return fail(read.error());
  }
  if (Status s = members.check_needed(reader, end, needed); !s) return fail(s.error());
  return record;
}

Result<CheckedFile> read_file(EventReader& reader) {
  return read_record<CheckedFile>(reader, "struct CheckedFile", {"name", "size", "sha256"}, 3,
                                  [](EventReader& reader, CheckedFile& file, std::size_t which) {
    if (which == 0) return assign(read_text(reader), file.name);
    if (which == 1) return assign(read_size(reader), file.size);
    return assign(read_text(reader), file.sha256);
  });
}

Result<ScriptMeta> read_script(EventReader& reader) {
  return read_record<ScriptMeta>(reader, "struct ScriptMeta", {"size", "sha256"}, 2,
                                 [](EventReader& reader, ScriptMeta& script, std::size_t which) {
    if (which == 0) return assign(read_size(reader), script.size);
    return assign(read_text(reader), script.sha256);
  });
}

enum BankMember : std::size_t {
  NAME, COMPONENT_ID, FILES, STATUS, EXTRAS, REGISTRATION_SCRIPT, DATE_EVIDENCE
};

Result<CheckedBank> read_bank(EventReader& reader) {
  // Places of the other members, so a repeated one replaces its value in place.
  std::unordered_map<std::string, std::size_t> other_places;
  auto read_other = [&other_places](EventReader& reader, CheckedBank& bank, const Event& key) -> Status {
    Result<Value> value = reader.take_value(json_util::Duplicates::KeepFirstPlace);
    if (!value) return fail(value.error());
    auto [place, added] = other_places.try_emplace(key.text, bank.other_members.size());
    if (added) {
      json_util::append_member(bank.other_members, key.text, std::move(*value));
    } else {
      json_util::member_at(bank.other_members, place->second) = std::move(*value);
    }
    return {};
  };
  auto read_member = [](EventReader& reader, CheckedBank& bank, std::size_t which) -> Status {
    switch (which) {
      case NAME: return assign(read_text(reader), bank.name);
      case COMPONENT_ID: return assign(read_text(reader), bank.component_id);
      case STATUS: return assign(read_text(reader), bank.status);
      case FILES: return assign(read_list<CheckedFile>(reader, read_file), bank.files);
      case EXTRAS:
        if (take_null(reader)) return {};
        return assign(read_list<CheckedFile>(reader, read_file), bank.extras);
      case REGISTRATION_SCRIPT:
        if (take_null(reader)) return {};
        return assign(read_script(reader), bank.registration_script);
      case DATE_EVIDENCE:
        if (take_null(reader)) return {};
        return assign(read_text(reader), bank.date_evidence);
      default: return {};
    }
  };
  return read_record<CheckedBank>(reader, "struct CheckedBank",
                                  {"name", "component_id", "files", "status", "extras", "registration_script",
                                   "date_evidence"},
                                  2, read_member, read_other);
}

}  // namespace

SortedFingerprints CheckedBank::payload_map() const {
  // Later files overwrite earlier ones of the same lower-cased name.
  SortedFingerprints map;
  for (const CheckedFile& file : files) {
    map[util::unicode_lower(file.name)] = FileFingerprint{file.size, file.sha256};
  }
  return map;
}

Value CheckedBank::to_value() const {
  Value object = Value::object();
  object["name"] = name;
  object["component_id"] = component_id;
  object["files"] = write_checked_files(files);
  object["status"] = status;
  if (extras) object["extras"] = write_checked_files(*extras);
  if (registration_script) {
    object["registration_script"] =
        fingerprint_value(FileFingerprint{registration_script->size, registration_script->sha256});
  }
  if (date_evidence) object["date_evidence"] = *date_evidence;
  if (other_members.is_object()) {
    for (const auto& [member, value] : other_members.items()) {
      // A name of the record itself cannot come from a read manifest; never
      // let one overwrite the record's own member.
      if (!object.contains(member)) json_util::append_member(object, member, value);
    }
  }
  return object;
}

Result<Manifest> read_manifest(std::string_view bytes) {
  EventReader reader(bytes);
  // No member is needed: a manifest without one reads as empty.
  Result<Manifest> manifest = read_record<Manifest>(reader, "struct Manifest", {"integrity", "banks"}, 0,
                                                    [](EventReader& reader, Manifest& into, std::size_t which) {
    if (which == 0) return assign(read_text(reader), into.integrity);
    return assign(read_list<CheckedBank>(reader, read_bank), into.banks);
  });
  if (!manifest) return fail(manifest.error());
  if (Status s = reader.finish(); !s) return fail(s.error());
  return manifest;
}

void write_banks(Value& object, const std::vector<CheckedBank>& banks) {
  Value list = Value::array();
  for (const CheckedBank& bank : banks) list.push_back(bank.to_value());
  object["banks"] = std::move(list);
}

Value write_checked_files(const std::vector<CheckedFile>& files) {
  Value list = Value::array();
  for (const CheckedFile& file : files) list.push_back(file_value(file));
  return list;
}

namespace {

// Each name comes once in both forms, so each member is appended as it
// comes: looking it up first would search every member already there.
template <class Fingerprints>
Value fingerprints_object(const Fingerprints& fingerprints) {
  Value object = Value::object();
  for (const auto& [name, fingerprint] : fingerprints) {
    json_util::append_member(object, name, fingerprint_value(fingerprint));
  }
  return object;
}

}  // namespace

Value fingerprints_to_value(const RecordedFingerprints& fingerprints) { return fingerprints_object(fingerprints); }

Value fingerprints_to_value(const SortedFingerprints& fingerprints) { return fingerprints_object(fingerprints); }

}  // namespace liftcore::types
