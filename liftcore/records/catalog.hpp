// The built-in catalog of the VOCALOID2 voice components that can be
// registered in VOCALOID5: registration metadata per component identifier and
// the installer payloads (voice file names, sizes, digests) known to be good.
//
// The catalog is a JSON text compiled into the program; every load parses
// and validates it anew and returns an independent value, so loads may run on
// any threads at once. A Catalog is read-only after loading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/records/types.hpp"

namespace liftcore::catalog {

struct Payload {
  std::string profile;  // the installer edition these files come from
  // The bank's voice files by lower-case name, in ascending byte order.
  std::map<std::string, types::FileFingerprint> files;
};

struct Component {
  std::string bank_name;     // "BankName": also what the VVD voice name must equal
  std::string name;          // "Name": the display name registered with the component
  std::string drp;           // "DRP": six-character code; not unique across components
  std::string verification;  // "installer-payload-verified" or "mapping-only"
  std::vector<Payload> accepted_payloads;
  // Further members of the component object, in their order (a JSON object).
  json_util::Value other_members = json_util::Value::object();
};

struct Catalog {
  std::int64_t schema_version = 0;
  std::optional<std::string> scope;
  std::optional<std::string> provenance;
  // Components in the order of the text; identifiers are unique.
  std::vector<std::pair<std::string, Component>> components;

  // The component stored under exactly this identifier (byte for byte), or
  // nullptr. The pointer lives as long as this Catalog.
  const Component* get(std::string_view component_id) const;
};

// The catalog text this program carries: the embedded layout with the
// official payload digests in place. Built once; the same bytes every call.
std::string_view builtin_catalog_text();

// Reads and validates a catalog text: a Json error when it does not read as
// a catalog, else "Unsupported catalog version", "Invalid catalog component
// ID" or "Invalid catalog registration metadata".
Result<Catalog> load_catalog_with(std::string_view text);

// load_catalog_with(builtin_catalog_text()).
Result<Catalog> load_catalog();

// Whether two voice-file maps are the same payload: the same names, and for
// each equal sizes and byte-equal digest texts (letter case counts). Nothing
// else is compared; an entry that only one side has is a mismatch.
bool match_payload(const std::map<std::string, types::FileFingerprint>& left,
                   const std::map<std::string, types::FileFingerprint>& right);

// The catalog as the command line lists it: one object per component
// {"component_id", "name" (BankName), "status" (the verification level),
// "profiles" (distinct payload profiles, ascending)}, ordered by the
// Unicode-lowered bank name, ties kept in catalog order. Cannot fail.
json_util::Value summary(Catalog catalog);

// Six ASCII capital letters or digits: the form of every DRP code.
bool is_drp(std::string_view text);

// The catalog written member by member: "schema_version", "scope" and
// "provenance" when set, "components" (identifier -> "BankName", "Name",
// "DRP", "verification", "accepted_payloads" [{"profile", "files"}], then
// the further members as read). Cannot fail.
json_util::Value to_json(const Catalog& catalog);

// True when the voice name (from a VVD descriptor or a manifest) belongs to
// the component: its exact bank name, or the one alias "BigAL" for "Big AL".
bool voice_name_matches(std::string_view component_id, std::string_view voice_name,
                        const Component& component);

}  // namespace liftcore::catalog
