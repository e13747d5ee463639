#include "liftcore/media/package_registration.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "liftcore/base/util_hash.hpp"
#include "liftcore/records/vvd.hpp"

namespace liftcore::package_registration {
namespace {

// Byte patterns of the compiled calls, in file order.
// The call that hands over display name, component identifier and key.
constexpr std::string_view KEY_CALL_PREFIX{"\x21\x00\x0D\x00\x04\x00\x07\x01\x00\x00\x00", 11};
// A string operand of 32 characters: the key's own header.
constexpr std::string_view KEY_OPERAND_HEADER{"\x06\x20\x00", 3};
// The two registry writes of "TIME" that enclose the date stamping.
constexpr std::string_view FIRST_WRITE_CALL{"\x21\x00\x08\x00\x06\x00\x07\x02\x00\x00\x80\x04\x95\xFF", 14};
constexpr std::string_view SECOND_WRITE_CALL{"\x21\x00\x09\x00\x07\x00\x07\x02\x00\x00\x80\x04\x95\xFF", 14};
// The calls that turn the current time into the stamped value.
constexpr std::string_view DATE_WRITE_SEQUENCE_HEX = "2100170001000497ff21001a0002000497ff0496ff";

constexpr std::string_view SCRIPT_MAGIC = "aLuZ";
constexpr std::string_view REGISTRY_KEY = "SOFTWARE\\VOCALOID2\\DATABASE\\VOICE";
constexpr std::string_view TIME_VALUE = "TIME";
constexpr std::string_view DISPLAY_PREFIX = "VOCALOID2 Voice DB (";
constexpr std::string_view DISPLAY_SUFFIX = ")";
constexpr std::size_t KEY_LENGTH = 32;
// The two writes of one bank's time value lie this close together at most.
constexpr std::size_t MAX_WRITE_DISTANCE = 1024;
// The scrambling restarts its position offset every this many bytes.
constexpr std::size_t SCRAMBLE_PERIOD = 71;

constexpr const char* INVALID_SIZE = "Invalid registration script size";
constexpr const char* INVALID_ID = "Invalid registration component ID";
constexpr const char* UNSUPPORTED_SCRIPT = "Unsupported installation script";
constexpr const char* KEY_NOT_UNIQUE = "Missing or ambiguous component registration key";
constexpr const char* NO_WRITE_SEQUENCE = "Component installation-time write sequence not found";

// Voice names under which a bank's display text was compiled differently from
// its VVD voice name: (component identifier, voice name, display name).
struct DisplayAlias {
  std::string_view component_id;
  std::string_view voice_name;
  std::string_view display_name;
};
constexpr std::array<DisplayAlias, 2> DISPLAY_ALIASES{{
    {"BDEN8AP2FLTKTDBA", "Sweet_Ann", "SweetANN"},
    {"BEGP8BT3FMXLTEBD", "Big AL", "BigAL"},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Decodes a built-in constant; a malformed one is a programming error.
std::string decode_constant_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) std::abort();
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) std::abort();
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  return bytes;
}

const std::string& date_write_sequence() {
  static const std::string bytes = decode_constant_hex(DATE_WRITE_SEQUENCE_HEX);
  return bytes;
}

// The plain form of the stored script: per byte XOR 0xF1, rotate right by
// two bits, minus the position modulo 71.
std::string descramble(std::string_view stored) {
  std::string plain(stored.size(), '\0');
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(static_cast<std::uint8_t>(stored[i]) ^ 0xF1u);
    const auto rotated = static_cast<std::uint8_t>((x >> 2) | (x << 6));
    plain[i] = static_cast<char>(static_cast<std::uint8_t>(rotated - i % SCRAMBLE_PERIOD));
  }
  return plain;
}

std::vector<std::string_view> candidate_names(std::string_view component_id, std::string_view voice_name) {
  std::vector<std::string_view> names{voice_name};
  for (const auto& alias : DISPLAY_ALIASES) {
    if (alias.component_id == component_id && alias.voice_name == voice_name) {
      names.push_back(alias.display_name);
    }
  }
  return names;
}

// Every key handed over by a key call for this display name and identifier.
// A broken key (too short, not hexadecimal, cut off by the end) is skipped,
// and the search goes on one byte after that call's start.
Status collect_keys(std::string_view plain, std::string_view display_name, std::string_view component_id,
                    std::vector<std::string>& keys) {
  std::string display(DISPLAY_PREFIX);
  display += display_name;
  display += DISPLAY_SUFFIX;
  auto display_operand = encode_script_string(display);
  if (!display_operand) return fail(display_operand.error());
  auto id_operand = encode_script_string(component_id);
  if (!id_operand) return fail(id_operand.error());
  std::string pattern(KEY_CALL_PREFIX);
  pattern += *display_operand;
  pattern += *id_operand;
  pattern += KEY_OPERAND_HEADER;

  std::size_t position = 0;
  while (const auto match = find_from(plain, pattern, position)) {
    const std::size_t key_at = *match + pattern.size();
    bool valid = KEY_LENGTH <= plain.size() - key_at;
    for (std::size_t i = 0; valid && i < KEY_LENGTH; ++i) valid = is_hex_digit(plain[key_at + i]);
    if (valid) {
      keys.emplace_back(plain.substr(key_at, KEY_LENGTH));
      position = key_at + KEY_LENGTH;
    } else {
      position = *match + 1;
    }
  }
  return {};
}

// Whether the script writes the bank's "TIME" value twice, close together,
// with the date stamping calls between the two writes.
Result<bool> writes_install_time(std::string_view plain, std::string_view component_id) {
  auto registry = encode_script_string(REGISTRY_KEY);
  if (!registry) return fail(registry.error());
  auto id_operand = encode_script_string(component_id);
  if (!id_operand) return fail(id_operand.error());
  auto time_operand = encode_script_string(TIME_VALUE);
  if (!time_operand) return fail(time_operand.error());
  // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict)
  // for the same text built with operator+.
  const auto write_call = [&](std::string_view call) {
    std::string text = *registry;
    text.append(*id_operand).append(call).append(*time_operand);
    return text;
  };
  const std::string first_write = write_call(FIRST_WRITE_CALL);
  const std::string second_write = write_call(SECOND_WRITE_CALL);

  const auto p1 = find_from(plain, first_write, 0);
  if (!p1) return false;
  const auto p2 = find_from(plain, second_write, *p1 + first_write.size());
  if (!p2 || *p2 - *p1 > MAX_WRITE_DISTANCE) return false;
  return find_from(plain.substr(*p1, *p2 - *p1), date_write_sequence(), 0).has_value();
}

}  // namespace

std::optional<std::size_t> find_from(std::string_view bytes, std::string_view pattern, std::size_t start) {
  if (pattern.empty() || start > bytes.size() || bytes.size() - start < pattern.size()) return std::nullopt;
  const std::size_t found = bytes.find(pattern, start);
  if (found == std::string_view::npos) return std::nullopt;
  return found;
}

Result<std::string> encode_script_string(std::string_view text) {
  for (const char c : text) {
    if (static_cast<std::uint8_t>(c) >= 0x80) return fail_message("Unsupported registration string encoding");
  }
  if (text.size() > 0xFFFF) return fail_message("Registration string too long");
  std::string operand;
  operand.reserve(3 + text.size());
  operand.push_back('\x06');
  operand.push_back(static_cast<char>(text.size() & 0xFF));
  operand.push_back(static_cast<char>(text.size() >> 8));
  operand += text;
  return operand;
}

Result<RegistrationFacts> inspect_registration(std::string_view script, std::string_view component_id,
                                               std::string_view voice_name) {
  if (script.empty() || script.size() > MAX_SCRIPT_BYTES) return fail_message(INVALID_SIZE);
  std::string sha256 = util::sha256_hex(script);
  if (!vvd::is_component_id(component_id)) return fail_message(INVALID_ID);

  const std::string plain = descramble(script);
  if (plain.size() < SCRIPT_MAGIC.size() || std::string_view(plain).substr(0, SCRIPT_MAGIC.size()) != SCRIPT_MAGIC) {
    return fail_message(UNSUPPORTED_SCRIPT);
  }

  std::vector<std::string> keys;
  for (const std::string_view name : candidate_names(component_id, voice_name)) {
    if (auto collected = collect_keys(plain, name, component_id, keys); !collected) {
      return fail(collected.error());
    }
  }
  if (keys.size() != 1) return fail_message(KEY_NOT_UNIQUE);

  const auto writes = writes_install_time(plain, component_id);
  if (!writes) return fail(writes.error());
  if (!*writes) return fail_message(NO_WRITE_SEQUENCE);

  return RegistrationFacts{std::move(keys.front()), std::move(sha256), std::string(DATE_EVIDENCE)};
}

}  // namespace liftcore::package_registration
