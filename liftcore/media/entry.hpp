// What the user selected, and the cabinet volume set of an installer.
// `resolve_entry` turns the chosen path (a setup program beside its cabinet
// files, an ISO image, or an installer folder) into the canonical installer
// folder or image; `cabinet_files` finds the complete InstallShield cabinet
// set of an installer root and refuses sets that are incomplete, ambiguous or
// made of links; `inspect_entry` reports what the two found, names and sizes
// only. All three only read (nothing beyond the first two bytes of a program
// is opened) and keep no state: callable from any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcore::entry {

// Names of cabinet volumes and headers; group 1 is the volume number.
inline constexpr std::string_view CAB = R"((?i)^data(\d+)\.(cab|hdr)$)";
// Names of disc folders ("Disk1", "DISK2", "disk10").
inline constexpr std::string_view DISK = R"((?i)^disk\d+$)";
// The refusal of an installer whose first volume or header is not there,
// whoever looks for the set.
inline constexpr std::string_view MISSING_FIRST = "Missing data1.cab/data1.hdr";

// The canonical installer folder or ISO image for the user's path.
Result<std::filesystem::path> resolve_entry(std::string_view user_path);

// Every volume and header of the set in `root` and its disc folders, sorted
// by path text.
Result<std::vector<std::filesystem::path>> cabinet_files(const std::filesystem::path& root);

// What the user's path resolves to, without opening a cabinet or running
// anything: "entry" (its real path), "container", "kind" ("iso" for an image,
// else "installshield-companion-files" with the volume count, total size and
// each volume file), "integrity" and "system_modified" false.
Result<json_util::Value> inspect_entry(std::string_view source);

// Whether a single file name matches CAB or DISK (names as text, invalid
// UTF-8 replaced).
bool is_cabinet_name(std::string_view name);
bool is_disk_name(std::string_view name);

}  // namespace liftcore::entry
