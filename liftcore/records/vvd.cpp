#include "liftcore/records/vvd.hpp"

#include "liftcore/base/regex.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftcore::vvd {
namespace {

// A constant of the VOCALOID2 format; line ends are stored as they are.
constexpr unsigned char VVD_XOR = 0x1A;

// One whole line: "key":=:"value", nothing before or after.
constexpr std::string_view FIELD_PATTERN = R"re(^"([^"\r\n]+)":=:"([^"\r\n]*)"$)re";
static_assert(FIELD_PATTERN.size() == 31);

const regex::Pattern& field_re() {
  static const regex::Pattern pattern(FIELD_PATTERN);
  return pattern;
}

// Key and value of a field line, or nothing when the line is not one field.
std::optional<std::pair<std::string, std::string>> match_field(std::string_view line) {
  const auto groups = field_re().match(line);
  if (!groups || groups->size() < 3) return std::nullopt;
  return std::pair{std::string((*groups)[1]), std::string((*groups)[2])};
}

std::string plain_text(std::string_view bytes) {
  std::string plain(bytes);
  for (char& c : plain) {
    if (c != '\n' && c != '\r') c = static_cast<char>(static_cast<unsigned char>(c) ^ VVD_XOR);
  }
  return plain;
}

const std::string* find_value(const VvdFields& vvd, std::string_view key) {
  for (const auto& [k, v] : vvd.fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace

bool is_component_id(std::string_view text) { return text.size() == 16 && util::is_upper_alnum(text); }

std::optional<std::string> VvdFields::get(std::string_view key) const {
  if (const std::string* v = find_value(*this, key)) return *v;
  return std::nullopt;
}

std::string VvdFields::voice_name() const { return get("VOICENAME").value_or(""); }

std::string VvdFields::voice_id() const { return get("VOICEIDSTR").value_or(""); }

std::string VvdFields::format() const { return get("FORMAT").value_or(""); }

json_util::Value VvdFields::to_json() const {
  json_util::Value object = json_util::Value::object();
  // parse_vvd refuses repeated keys, so every field is a new member; a list
  // built by hand that repeats one keeps its first place.
  for (const auto& [key, value] : fields) {
    if (object.contains(key)) {
      object[key] = value;
    } else {
      json_util::append_member(object, key, value);
    }
  }
  return object;
}

Result<VvdFields> parse_vvd(std::string_view bytes) {
  if (bytes.size() > MAX_VVD_BYTES) return fail_message("VVD metadata too large");
  const std::string plain = plain_text(bytes);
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
  if (!is_component_id(vvd.voice_id())) return fail_message("Invalid voice component ID");
  if (vvd.voice_name().empty()) return fail_message("Missing voice name");
  return vvd;
}

}  // namespace liftcore::vvd
