// Reading of a voicebank's compiled InstallShield registration script
// ("setup.inx") as plain bytes, never run: which registration key the script
// hands over with the bank's display name and component identifier, whether
// it stamps the bank's installation time through the fixed write sequence,
// and the script's digest. The package check calls it for every bank it
// finds; the install calls it again on the staged copy to take the key.
// Pure functions without state: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "liftcore/base/error.hpp"

namespace liftcore::package_registration {

// What the inspection of one bank's script yields.
struct RegistrationFacts {
  std::string key;            // 32 ASCII hexadecimal digits, in the script's own case
  std::string sha256;         // of the bytes as stored (scrambled), lowercase hexadecimal
  std::string date_evidence;  // always DATE_EVIDENCE

  bool operator==(const RegistrationFacts&) const = default;
};

// Scripts from 1 byte up to this size (inclusive) are examined.
inline constexpr std::uint64_t MAX_SCRIPT_BYTES = 4194304;
inline constexpr std::string_view DATE_EVIDENCE = "installscript-static-write-sequence";

// Inspects the script's stored bytes for the bank with this component
// identifier and VVD voice name. Every refusal is a Message error whose text
// callers pass on unchanged.
Result<RegistrationFacts> inspect_registration(std::string_view script, std::string_view component_id,
                                               std::string_view voice_name);

// The form in which a compiled script holds a text constant: 0x06, the
// length as 16-bit little-endian, the ASCII bytes (no terminator).
Result<std::string> encode_script_string(std::string_view text);

// First position at or after `start` where `pattern` occurs in `bytes`;
// nothing for an empty pattern or when fewer bytes than the pattern remain.
std::optional<std::size_t> find_from(std::string_view bytes, std::string_view pattern, std::size_t start);

}  // namespace liftcore::package_registration
