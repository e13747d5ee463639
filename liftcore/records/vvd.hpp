// Reader of VOCALOID2 VVD voice descriptors: the small XOR-ed text file that
// names a voicebank and carries its 16-character component identifier. The
// reader validates strictly and never writes a descriptor.
// Stateless; the compiled field pattern is built once and then shared, so
// parse_vvd may run on any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcore::vvd {

// The fields of one descriptor in file order; keys are unique.
struct VvdFields {
  std::vector<std::pair<std::string, std::string>> fields;

  // The value under exactly this key (byte for byte), or nothing.
  std::optional<std::string> get(std::string_view key) const;
  // "VOICENAME", or "" when the list has none.
  std::string voice_name() const;
  // "VOICEIDSTR" (the component identifier), or "" when the list has none.
  std::string voice_id() const;
  // The first "FORMAT" value (exact key), or "" when there is none.
  std::string format() const;
  // One member per field, in file order, each value as a text.
  json_util::Value to_json() const;
};

// True when the text is exactly 16 ASCII capital letters or digits: the form
// of component identifiers and of date tokens alike.
bool is_component_id(std::string_view text);

// Descriptors larger than this are refused unread.
inline constexpr std::size_t MAX_VVD_BYTES = 65536;

// Reads a descriptor from the file's bytes. Every refusal is a Message error.
Result<VvdFields> parse_vvd(std::string_view bytes);

}  // namespace liftcore::vvd
