// The report on which catalogued VOCALOID2 components VOCALOID5's Windows
// registration refers to, with the files missing for them. On macOS nothing
// is examined: the programs build it in the state "not_applicable" with
// empty lists and no error; the report keeps its full shape.
// Formats its inputs and loads the built-in catalog for the bank names; any
// thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/json_util.hpp"
#include "liftcore/records/catalog.hpp"

namespace liftcore::windows_voice_refs {

// One VOCALOID2 component reference.
struct VoiceReference {
  std::string component_id;
  std::string view;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> path;
  std::vector<std::string> missing_extensions;
};

// The report object, with each entry's "name" from the built-in catalog
// (null when the catalog has no such component or does not load). Never fails.
json_util::Value scan_report(std::string_view state, const std::vector<VoiceReference>& entries,
                             const std::vector<std::string>& view_errors, const std::optional<std::string>& error);
// The same with the catalog given; nullptr stands for one that did not load.
json_util::Value scan_report_with(std::string_view state, const std::vector<VoiceReference>& entries,
                                  const std::vector<std::string>& view_errors,
                                  const std::optional<std::string>& error, const catalog::Catalog* catalog);

}  // namespace liftcore::windows_voice_refs
