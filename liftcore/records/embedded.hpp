// Data files compiled into the library (catalog, string tables, notices,
// reference lists, official values). Lookup by their path below liftcore/data.
// Immutable; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace liftcore::embedded {

// The bytes of the embedded file with this relative name ("strings/en.json"),
// or nothing when no such file was compiled in.
std::optional<std::string_view> find(std::string_view name);

}  // namespace liftcore::embedded
