// Whether an inspected installer is one of the reference packages whose
// contents are known: the voice files of every bank and the installer
// programs, compared with each reference package of a built-in list (empty in
// this build, so every check is "source-unverified"). Pure functions; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/json_util.hpp"
#include "liftcore/records/types.hpp"

namespace liftcore::provenance {

inline constexpr std::string_view SOURCE_MATCHED = "source-matched";
inline constexpr std::string_view SOURCE_UNVERIFIED = "source-unverified";

// The packages of the built-in reference list, in order; empty when the list
// does not read as an object with a "packages" array.
std::vector<json_util::Value> reference_packages();

// "source-matched" when a reference package with a truthy "provenance" has
// "voices" and "installer_files" equal to what the check observed, else
// "source-unverified". Without `references` the built-in list is used.
std::string classify_source(const std::vector<types::CheckedBank>& banks,
                            const types::RecordedFingerprints& installer_files,
                            const std::optional<std::vector<json_util::Value>>& references = std::nullopt);

// The comparison uses json_util's order-insensitive equality.
using json_util::json_equal;

}  // namespace liftcore::provenance
