#include "liftcore/vvd.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>

#include "liftcore/util.hpp"

namespace liftcore::vvd {
namespace {

// A constant of the VOCALOID2 format; line ends are stored as they are.
constexpr unsigned char VVD_XOR = 0x1A;

// One whole line: "key":=:"value", nothing before or after.
constexpr std::string_view FIELD_PATTERN = R"re(^"([^"\r\n]+)":=:"([^"\r\n]*)"$)re";
static_assert(FIELD_PATTERN.size() == 31);

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// The function-local static compiles the pattern on the first call and keeps it for the life of
// the program; callers borrow the pointer and must not free it.
const pcre2_code* field_re() {
  // Compiling a fixed pattern cannot fail; if it did the build is broken.
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(FIELD_PATTERN.data()), FIELD_PATTERN.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset, nullptr);
    if (compiled == nullptr) std::abort();
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  return code.get();
}

// Key and value of a field line, or nothing when the line is not one field.
std::optional<std::pair<std::string, std::string>> match_field(std::string_view line) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(field_re(), nullptr), &pcre2_match_data_free);
  if (!match) return std::nullopt;
  const int rc = pcre2_match(field_re(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                             match.get(), nullptr);
  // A match returns the highest captured group plus one, so 3 means key and value were both
  // captured, even if the value is empty. No match and errors are negative.
  if (rc < 3) return std::nullopt;
  // Offsets come in start/end pairs, with pair 0 the whole match. For "ID":=:"X" the key spans 1
  // to 3 and the value 8 to 9.
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
  return std::pair{std::string(line.substr(ovector[2], ovector[3] - ovector[2])),
                   std::string(line.substr(ovector[4], ovector[5] - ovector[4]))};
}

std::string plain_text(std::string_view bytes) {
  std::string plain(bytes);
  for (char& c : plain) {
    // XOR is its own inverse: a stored '*' (0x2A) becomes '0' (0x30).
    if (c != '\n' && c != '\r') c = static_cast<char>(static_cast<unsigned char>(c) ^ VVD_XOR);
  }
  return plain;
}

// The pointer refers into vvd.fields, so a later push_back may invalidate it.
const std::string* find_value(const VvdFields& vvd, std::string_view key) {
  for (const auto& [k, v] : vvd.fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace

bool is_component_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<std::string> VvdFields::get(std::string_view key) const {
  if (const std::string* v = find_value(*this, key)) return *v;
  return std::nullopt;
}

std::string VvdFields::voice_name() const { return get("VOICENAME").value_or(""); }

std::string VvdFields::voice_id() const { return get("VOICEIDSTR").value_or(""); }

Result<VvdFields> parse_vvd(std::string_view bytes) {
  if (bytes.size() > MAX_VVD_BYTES) return fail_message("VVD metadata too large");
  const std::string plain = plain_text(bytes);
  // The XOR leaves the top bit alone, so this rejects exactly the inputs that held a byte of 0x80
  // or above.
  for (const char c : plain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail_message("Unsupported VVD encoding");
  }
  VvdFields vvd;
  for (const std::string& line : util::py_splitlines(plain)) {
    if (util::py_strip(line).empty()) continue;
    auto field = match_field(line);
    if (!field || find_value(vvd, field->first) != nullptr) {
      return fail_message("Malformed/duplicate VVD field");
    }
    vvd.fields.push_back(std::move(*field));
  }
  const std::string* id = find_value(vvd, "ID");
  if (id == nullptr || *id != "VOCALOID:VIRTUAL:VOICE") return fail_message("Not supported V2 voice metadata");
  const std::string* format = find_value(vvd, "FORMAT");
  if (format == nullptr || *format != "2.0.0.0") return fail_message("Not supported V2 voice metadata");
  // A missing VOICEIDSTR reads as "" and fails the 16-character length test here.
  if (!is_component_id(vvd.voice_id())) return fail_message("Invalid voice component ID");
  if (vvd.voice_name().empty()) return fail_message("Missing voice name");
  return vvd;
}

}  // namespace liftcore::vvd
