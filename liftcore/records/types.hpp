// The plain records of a package check (file fingerprints, staged files, the
// registration script's fingerprint, one voicebank) and the check manifest
// "manifest.json": its JSON forms, its reader and the derived payload map.
//
// The manifest is read back by the privileged install, from a file that a
// user can write. The reader checks the type of every member it knows and
// refuses a known member given twice, a bank or file without a member it
// needs, and text that is not JSON, each with a JSON error naming the place.
// Beyond that it is lenient, as the manifests already written rely on: no
// top-level member is required (an empty object reads as a manifest without
// banks), unknown top-level members are dropped, and a bank's unknown
// members are kept, in their order, and written back after the known ones.
//
// Records are plain values; copy them freely between threads.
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
#include "liftcore/base/util_hash.hpp"

namespace liftcore::types {

// The size and digest of one file, as the helpers that copy and hash give it.
using FileFingerprint = util::FileFingerprint;

// File names to fingerprints in ascending byte order of the names.
using SortedFingerprints = std::map<std::string, FileFingerprint>;
// File names to fingerprints in the order recorded; each name once.
using RecordedFingerprints = std::vector<std::pair<std::string, FileFingerprint>>;

struct CheckedFile {
  std::string name;  // inside the bank's staging folder, no folder part
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const CheckedFile&) const = default;
};

// The compiled registration script ("setup.inx") that registers a bank.
struct ScriptMeta {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const ScriptMeta&) const = default;
};

struct CheckedBank {
  std::string name;
  std::string component_id;
  std::vector<CheckedFile> files;  // the voice files (".ddb", ".ddi", ".vvd")
  std::string status;              // "verified-version", "unverified-version", "unknown-identity"
  std::optional<std::vector<CheckedFile>> extras;  // artwork, then licence texts
  std::optional<ScriptMeta> registration_script;
  std::optional<std::string> date_evidence;
  // Further members a manifest held for this bank, in their order (an object).
  json_util::Value other_members = json_util::Value::object();

  // The voice files (never the extras) by Unicode-lower-cased name, in
  // ascending byte order; of names equal after lower-casing, the last listed wins.
  SortedFingerprints payload_map() const;
  // The bank object: "name", "component_id", "files", "status", the present
  // optional members, then the other members.
  json_util::Value to_value() const;

  bool operator==(const CheckedBank&) const = default;
};

// What the installer takes from "manifest.json"; other members are dropped.
struct Manifest {
  std::string integrity;
  std::vector<CheckedBank> banks;
};

// A check manifest names at most 35 banks, each with its three voice files
// and at most 40 other entries: even with the longest file names, well under
// this bound. Its readers (the installer and the desktop's
// install preparation) refuse a larger file unread, with MANIFEST_TOO_LARGE.
inline constexpr std::size_t MAX_CHECK_MANIFEST_BYTES = 1048576;
// The refusal of a "manifest.json" larger than its reader allows.
inline constexpr std::string_view MANIFEST_TOO_LARGE = "Manifest too large";

// Reads a manifest's bytes (the caller has limited their size). Errors are of
// kind Json: "missing field `name`", "duplicate field `integrity`",
// "invalid type: ..., expected struct CheckedBank" and the like, each followed
// by " at line L column C".
Result<Manifest> read_manifest(std::string_view bytes);

// Adds the member "banks" to an object being written: one bank object per
// bank, in list order.
void write_banks(json_util::Value& object, const std::vector<CheckedBank>& banks);
// The array of file objects {"name", "size", "sha256"}.
json_util::Value write_checked_files(const std::vector<CheckedFile>& files);

// An object mapping each name, in the map's order, to {"size", "sha256"}.
json_util::Value fingerprints_to_value(const RecordedFingerprints& fingerprints);
json_util::Value fingerprints_to_value(const SortedFingerprints& fingerprints);

}  // namespace liftcore::types
