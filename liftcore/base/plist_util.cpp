#include "liftcore/base/plist_util.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include <expat.h>
#include <fmt/format.h>

#include "liftcore/base/util.hpp"

namespace liftcore::plist_util {

// ---- Integer ------------------------------------------------------------------

Integer Integer::from_signed(std::int64_t value) {
  Integer result;
  result.negative_ = value < 0;
  result.bits_ = static_cast<std::uint64_t>(value);
  return result;
}

Integer Integer::from_unsigned(std::uint64_t value) {
  Integer result;
  result.bits_ = value;
  return result;
}

std::optional<std::int64_t> Integer::as_signed() const {
  if (!negative_ && bits_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(bits_);
}

std::optional<std::uint64_t> Integer::as_unsigned() const {
  if (negative_) return std::nullopt;
  return bits_;
}

std::string Integer::to_string() const {
  return negative_ ? std::to_string(static_cast<std::int64_t>(bits_)) : std::to_string(bits_);
}

// ---- Dictionary ---------------------------------------------------------------

Dictionary::Dictionary() = default;
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

std::size_t Dictionary::size() const { return members_.size(); }
bool Dictionary::empty() const { return members_.empty(); }

Value* Dictionary::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const Value* Dictionary::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Dictionary::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

bool Dictionary::remove(std::string_view key) {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key != key) continue;
    if (i + 1 != members_.size()) members_[i] = std::move(members_.back());
    members_.pop_back();
    return true;
  }
  return false;
}

std::vector<Dictionary::Member>::iterator Dictionary::begin() { return members_.begin(); }
std::vector<Dictionary::Member>::iterator Dictionary::end() { return members_.end(); }
std::vector<Dictionary::Member>::const_iterator Dictionary::begin() const { return members_.begin(); }
std::vector<Dictionary::Member>::const_iterator Dictionary::end() const { return members_.end(); }

// Builds a dictionary member by member with a hash index of its keys, so that
// a reader given many keys stays linear. A repeated key replaces the value in
// its first place, as Dictionary::set does.
class DictionaryBuilder {
 public:
  void set(std::string key, Value value) {
    auto [it, inserted] = positions_.try_emplace(key, dictionary_.members_.size());
    if (inserted) {
      dictionary_.members_.push_back(Dictionary::Member{std::move(key), std::move(value)});
    } else {
      dictionary_.members_[it->second].value = std::move(value);
    }
  }
  Dictionary take() {
    positions_.clear();
    return std::move(dictionary_);
  }

 private:
  Dictionary dictionary_;
  std::unordered_map<std::string, std::size_t> positions_;
};

namespace {

// ---- Calendar -------------------------------------------------------------------

constexpr std::int64_t kAppleEpoch = 978'307'200;  // 2001-01-01T00:00:00Z in Unix seconds
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years the four-digit form can show.
constexpr std::int64_t kFirstSecond = -62'135'596'800;
constexpr std::int64_t kLastSecond = 253'402'300'799;

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string whole_seconds_text(std::int64_t seconds) {
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rest = seconds - days * 86400;
  Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

// Seconds since 2001 as a binary property list stores them.
std::optional<Date> date_from_apple_seconds(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double whole = std::floor(value);
  double unix_seconds = whole + static_cast<double>(kAppleEpoch);
  if (unix_seconds < static_cast<double>(kFirstSecond) ||
      unix_seconds > static_cast<double>(kLastSecond)) {
    return std::nullopt;
  }
  Date date;
  date.seconds = static_cast<std::int64_t>(unix_seconds);
  // A double near 1e9 seconds holds no exact nanoseconds; take the fraction
  // with the fewest digits that gives back the same double.
  std::int64_t nanos = std::llround((value - whole) * 1e9);
  for (std::int64_t step = 1'000'000'000; step >= 1; step /= 10) {
    std::int64_t candidate = std::llround((value - whole) * 1e9 / static_cast<double>(step)) * step;
    if (whole + static_cast<double>(candidate) / 1e9 == value) {
      nanos = candidate;
      break;
    }
  }
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++date.seconds;
  }
  date.nanoseconds = static_cast<std::uint32_t>(nanos);
  if (date.seconds > kLastSecond) return std::nullopt;
  return date;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z"
std::optional<Date> parse_date(std::string_view text) {
  text = trim(text);
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<unsigned> {
    if (at + width > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
       minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 ||
      text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
      *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  Date date;
  date.seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  date.nanoseconds = nanos;
  return date;
}

std::optional<Integer> parse_integer(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative) return Integer::from_unsigned(magnitude);
  if (magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  return Integer::from_signed(static_cast<std::int64_t>(0 - magnitude));
}

std::optional<double> parse_real(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int bit_count = 0;
  bool padding = false;
  for (char c : text) {
    if (is_xml_space(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const char* at = std::strchr(kBase64, c);
    if (padding || c == '\0' || at == nullptr) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kBase64);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], kBase64[(n >> 6) & 63], kBase64[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out += {kBase64[n >> 18], kBase64[(n >> 12) & 63], kBase64[(n >> 6) & 63], '='};
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- XML reader -------------------------------------------------------------------

class XmlReader {
 public:
  // The encoding comes from the document (UTF-8 unless it declares another); values are UTF-8.
  XmlReader() : parser_(XML_ParserCreate(nullptr)) {}
  ~XmlReader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  Result<Value> read(std::string_view bytes) {
    if (parser_ == nullptr) return fail(Error::plist("XML reader could not be created"));
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReader::on_text);
    XML_SetEntityDeclHandler(parser_, &XmlReader::on_entity_declaration);
    // With a DOCTYPE naming an external DTD, expat reports references to
    // undeclared entities here instead of failing; they are errors to us.
    XML_SetSkippedEntityHandler(parser_, &XmlReader::on_skipped_entity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    frames_.push_back(Frame{Element::Document, {}, {}, {}, {}, {}});

    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::size_t at = 0;
    do {
      std::size_t length = std::min(kChunk, bytes.size() - at);
      bool last = at + length == bytes.size();
      if (XML_Parse(parser_, bytes.data() + at, static_cast<int>(length), last) != XML_STATUS_OK) {
        return fail(error_here());
      }
      at += length;
    } while (at < bytes.size());

    if (frames_.size() != 1 || !frames_.front().value) {
      return fail(Error::plist("XML property list holds no value"));
    }
    return std::move(*frames_.front().value);
  }

 private:
  enum class Element { Document, Plist, Dict, Array, Key, String, Integer, Real, Date, Data, True, False };

  struct Frame {
    Element element;
    DictionaryBuilder members;        // Dict
    Array items;                      // Array
    std::string text;                 // scalar elements
    std::optional<std::string> key;   // Dict: the key waiting for its value
    std::optional<Value> value;       // Document and Plist: the one value
  };

  static std::optional<Element> element_of(std::string_view name) {
    static constexpr std::pair<std::string_view, Element> kNames[] = {
        {"plist", Element::Plist},     {"dict", Element::Dict},     {"array", Element::Array},
        {"key", Element::Key},         {"string", Element::String}, {"integer", Element::Integer},
        {"real", Element::Real},       {"date", Element::Date},     {"data", Element::Data},
        {"true", Element::True},       {"false", Element::False},
    };
    for (const auto& [text, element] : kNames) {
      if (text == name) return element;
    }
    return std::nullopt;
  }

  static bool holds_text(Element e) {
    return e == Element::Key || e == Element::String || e == Element::Integer ||
           e == Element::Real || e == Element::Date || e == Element::Data;
  }

  Error error_here() {
    if (!failure_) {
      failure_ = fmt::format("XML property list is not well-formed: {} (line {})",
                             XML_ErrorString(XML_GetErrorCode(parser_)),
                             XML_GetCurrentLineNumber(parser_));
    }
    XML_Index index = XML_GetCurrentByteIndex(parser_);
    std::optional<std::uint64_t> offset;
    if (index >= 0) offset = static_cast<std::uint64_t>(index);
    return Error::plist(*failure_, offset);
  }

  void stop(std::string message) {
    if (!failure_) failure_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  void start(std::string_view name) {
    std::optional<Element> element = element_of(name);
    if (!element) return stop(fmt::format("unknown element <{}> in property list", name));
    Frame& parent = frames_.back();
    bool container = *element == Element::Dict || *element == Element::Array;
    if (container && containers_open_ >= kMaxDepth) return stop("property list nested too deeply");
    switch (parent.element) {
      case Element::Document:
        if (parent.value) return stop("more than one root element");
        break;
      case Element::Plist:
        if (*element == Element::Plist || *element == Element::Key || parent.value) {
          return stop(fmt::format("unexpected <{}> in <plist>", name));
        }
        break;
      case Element::Dict:
        if ((*element == Element::Key) == parent.key.has_value() || *element == Element::Plist) {
          return stop(fmt::format("unexpected <{}> in <dict>", name));
        }
        break;
      case Element::Array:
        if (*element == Element::Key || *element == Element::Plist) {
          return stop(fmt::format("unexpected <{}> in <array>", name));
        }
        break;
      default:
        return stop(fmt::format("unexpected <{}> inside a value", name));
    }
    if (container) ++containers_open_;
    frames_.push_back(Frame{*element, {}, {}, {}, {}, {}});
  }

  void text(std::string_view data) {
    Frame& frame = frames_.back();
    if (holds_text(frame.element)) {
      frame.text.append(data);
    } else if (!std::all_of(data.begin(), data.end(), is_xml_space)) {
      stop("unexpected text in property list");
    }
  }

  void end() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.element == Element::Dict || frame.element == Element::Array) --containers_open_;
    std::optional<Value> value;
    switch (frame.element) {
      case Element::Document: return;
      case Element::Plist:
        if (!frame.value) return stop("empty <plist>");
        value = std::move(frame.value);
        break;
      case Element::Dict:
        if (frame.key) return stop("key without value in <dict>");
        value = Value(frame.members.take());
        break;
      case Element::Array: value = Value(std::move(frame.items)); break;
      case Element::Key:
        frames_.back().key = std::move(frame.text);
        return;
      case Element::String: value = Value(std::move(frame.text)); break;
      case Element::Integer: {
        std::optional<Integer> parsed = parse_integer(frame.text);
        if (!parsed) return stop("invalid <integer> value");
        value = Value(*parsed);
        break;
      }
      case Element::Real: {
        std::optional<double> parsed = parse_real(frame.text);
        if (!parsed) return stop("invalid <real> value");
        value = Value(*parsed);
        break;
      }
      case Element::Date: {
        std::optional<Date> parsed = parse_date(frame.text);
        if (!parsed) return stop("invalid <date> value");
        value = Value(*parsed);
        break;
      }
      case Element::Data: {
        std::optional<std::string> parsed = decode_base64(frame.text);
        if (!parsed) return stop("invalid <data> value");
        value = Value(Data{std::move(*parsed)});
        break;
      }
      case Element::True: value = Value(true); break;
      case Element::False: value = Value(false); break;
    }
    Frame& parent = frames_.back();
    if (parent.element == Element::Dict) {
      parent.members.set(std::move(*parent.key), std::move(*value));
      parent.key.reset();
    } else if (parent.element == Element::Array) {
      parent.items.push_back(std::move(*value));
    } else {
      parent.value = std::move(value);
    }
  }

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<XmlReader*>(self)->start(name);
  }
  static void XMLCALL on_end(void* self, const XML_Char*) {
    auto* reader = static_cast<XmlReader*>(self);
    if (!reader->failure_) reader->end();
  }
  static void XMLCALL on_text(void* self, const XML_Char* data, int length) {
    auto* reader = static_cast<XmlReader*>(self);
    if (!reader->failure_) reader->text(std::string_view(data, static_cast<std::size_t>(length)));
  }
  static void XMLCALL on_entity_declaration(void* self, const XML_Char*, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*,
                                            const XML_Char*) {
    static_cast<XmlReader*>(self)->stop("entity declarations are not allowed in property lists");
  }
  static void XMLCALL on_skipped_entity(void* self, const XML_Char* name, int) {
    static_cast<XmlReader*>(self)->stop(fmt::format("undefined entity &{};", name));
  }

  XML_Parser parser_;
  std::vector<Frame> frames_;
  std::size_t containers_open_ = 0;
  std::optional<std::string> failure_;
};

// ---- Binary reader ----------------------------------------------------------------

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : in_(bytes) {
    // Shared objects are copied each time they are referenced; bound the
    // total so a small file cannot ask for an enormous tree.
    budget_ = 64 * static_cast<std::uint64_t>(bytes.size()) + (std::uint64_t{1} << 20);
  }

  Result<Value> read() {
    constexpr std::size_t kTrailer = 32;
    if (in_.size() < 8 + kTrailer + 1) {
      return fail(Error::plist("binary property list too short", in_.size()));
    }
    std::size_t trailer = in_.size() - kTrailer;
    offset_size_ = byte(trailer + 6);
    ref_size_ = byte(trailer + 7);
    count_ = uint_at(trailer + 8, 8);
    std::uint64_t top = uint_at(trailer + 16, 8);
    table_ = uint_at(trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
      return fail(Error::plist("binary property list has an invalid trailer", trailer + 6));
    }
    if (count_ == 0 || top >= count_) {
      return fail(Error::plist("binary property list has an invalid object count", trailer + 8));
    }
    if (table_ < 9 || table_ > trailer || count_ > (trailer - table_) / offset_size_) {
      return fail(Error::plist("binary property list offset table lies outside the file",
                               trailer + 24));
    }
    on_path_.assign(count_, false);
    return object(top, 0);
  }

 private:
  std::uint8_t byte(std::uint64_t at) const { return static_cast<std::uint8_t>(in_[at]); }
  std::uint64_t uint_at(std::uint64_t at, std::size_t width) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | byte(at + i);
    return value;
  }

  // The bytes [at, at + length) must lie in the object area.
  bool fits(std::uint64_t at, std::uint64_t length) const {
    return at <= table_ && length <= table_ - at;
  }

  Status spend(std::uint64_t amount, std::uint64_t at) {
    if (amount > budget_) return fail(Error::plist("binary property list expands too much", at));
    budget_ -= amount;
    return {};
  }

  // The count in the marker's low nibble, or the integer object after it.
  Result<std::uint64_t> length(std::uint64_t& at) {
    std::uint8_t low = byte(at) & 0x0F;
    ++at;
    if (low != 0x0F) return low;
    if (!fits(at, 1)) return fail(Error::plist("binary property list length runs past its end", at));
    std::uint8_t marker = byte(at);
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) {
      return fail(Error::plist("binary property list has an invalid length", at));
    }
    std::size_t width = std::size_t{1} << (marker & 0x0F);
    if (!fits(at + 1, width)) {
      return fail(Error::plist("binary property list length runs past its end", at));
    }
    std::uint64_t value = uint_at(at + 1, width);
    at += 1 + width;
    return value;
  }

  Result<std::uint64_t> reference(std::uint64_t at) {
    std::uint64_t index = uint_at(at, ref_size_);
    if (index >= count_) return fail(Error::plist("binary property list object reference out of range", at));
    return index;
  }

  Result<Value> object(std::uint64_t index, std::size_t depth) {
    std::uint64_t at = uint_at(table_ + index * offset_size_, offset_size_);
    if (at < 8 || at >= table_) {
      return fail(Error::plist("binary property list object offset out of range",
                               table_ + index * offset_size_));
    }
    if (Status s = spend(1, at); !s) return fail(s.error());
    std::uint8_t marker = byte(at);
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        return fail(Error::plist("binary property list holds an unsupported object", at));
      case 0x1: return integer(at, marker);
      case 0x2: return real(at, marker);
      case 0x3: {
        if (marker != 0x33 || !fits(at + 1, 8)) {
          return fail(Error::plist("binary property list has an invalid date", at));
        }
        std::optional<Date> date =
            date_from_apple_seconds(std::bit_cast<double>(uint_at(at + 1, 8)));
        if (!date) return fail(Error::plist("binary property list date out of range", at));
        return Value(*date);
      }
      case 0x4:
      case 0x5:
      case 0x6: return text(at, marker);
      case 0x8: {
        std::size_t width = (marker & 0x0F) + 1u;
        if (width > 8 || !fits(at + 1, width)) {
          return fail(Error::plist("binary property list has an invalid UID", at));
        }
        return Value(Uid{uint_at(at + 1, width)});
      }
      case 0xA:
      case 0xD: return container(index, at, marker, depth);
      default: return fail(Error::plist("binary property list holds an unsupported object", at));
    }
  }

  Result<Value> integer(std::uint64_t at, std::uint8_t marker) {
    unsigned power = marker & 0x0F;
    if (power > 4) return fail(Error::plist("binary property list has an invalid integer", at));
    std::size_t width = std::size_t{1} << power;
    if (!fits(at + 1, width)) {
      return fail(Error::plist("binary property list integer runs past its end", at));
    }
    if (width < 8) return Value(Integer::from_unsigned(uint_at(at + 1, width)));
    if (width == 8) {
      return Value(Integer::from_signed(static_cast<std::int64_t>(uint_at(at + 1, 8))));
    }
    // 128-bit two's complement: representable only within the 64-bit ranges.
    std::uint64_t high = uint_at(at + 1, 8), low = uint_at(at + 9, 8);
    if (high == 0) return Value(Integer::from_unsigned(low));
    if (high == ~std::uint64_t{0} && (low >> 63) != 0) {
      return Value(Integer::from_signed(static_cast<std::int64_t>(low)));
    }
    return fail(Error::plist("binary property list integer out of range", at));
  }

  Result<Value> real(std::uint64_t at, std::uint8_t marker) {
    if (marker == 0x22 && fits(at + 1, 4)) {
      return Value(static_cast<double>(
          std::bit_cast<float>(static_cast<std::uint32_t>(uint_at(at + 1, 4)))));
    }
    if (marker == 0x23 && fits(at + 1, 8)) return Value(std::bit_cast<double>(uint_at(at + 1, 8)));
    return fail(Error::plist("binary property list has an invalid real", at));
  }

  Result<Value> text(std::uint64_t at, std::uint8_t marker) {
    std::uint64_t start = at;
    Result<std::uint64_t> count = length(at);
    if (!count) return fail(count.error());
    std::uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
    if (*count > table_ / unit || !fits(at, *count * unit)) {
      return fail(Error::plist("binary property list object runs past its end", start));
    }
    if (Status s = spend(*count * unit, start); !s) return fail(s.error());
    std::string_view bytes = in_.substr(at, *count * unit);
    switch (marker >> 4) {
      case 0x4: return Value(Data{std::string(bytes)});
      case 0x5:
        if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; })) {
          return fail(Error::plist("binary property list ASCII string holds a non-ASCII byte", start));
        }
        return Value(std::string(bytes));
      default: {
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
          std::uint32_t unit_value = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 8) |
                                     static_cast<unsigned char>(bytes[i + 1]);
          if (unit_value >= 0xD800 && unit_value <= 0xDBFF && i + 3 < bytes.size()) {
            std::uint32_t low = (std::uint32_t{static_cast<unsigned char>(bytes[i + 2])} << 8) |
                                static_cast<unsigned char>(bytes[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              append_utf8(out, 0x10000 + ((unit_value - 0xD800) << 10) + (low - 0xDC00));
              i += 2;
              continue;
            }
          }
          if (unit_value >= 0xD800 && unit_value <= 0xDFFF) {
            return fail(Error::plist("binary property list string holds an unpaired surrogate", start));
          }
          append_utf8(out, unit_value);
        }
        return Value(std::move(out));
      }
    }
  }

  Result<Value> container(std::uint64_t index, std::uint64_t at, std::uint8_t marker,
                          std::size_t depth) {
    std::uint64_t start = at;
    if (depth >= kMaxDepth) return fail(Error::plist("binary property list nested too deeply", start));
    if (on_path_[index]) return fail(Error::plist("binary property list holds a cycle", start));
    Result<std::uint64_t> count = length(at);
    if (!count) return fail(count.error());
    bool is_dict = (marker >> 4) == 0xD;
    std::uint64_t refs = is_dict ? 2 : 1;
    if (*count > table_ / (refs * ref_size_) || !fits(at, *count * refs * ref_size_)) {
      return fail(Error::plist("binary property list object runs past its end", start));
    }
    on_path_[index] = true;
    Result<Value> result = is_dict ? dictionary(at, *count, depth) : array(at, *count, depth);
    on_path_[index] = false;
    return result;
  }

  Result<Value> array(std::uint64_t at, std::uint64_t count, std::size_t depth) {
    Array items;
    for (std::uint64_t i = 0; i < count; ++i) {
      Result<std::uint64_t> ref = reference(at + i * ref_size_);
      if (!ref) return fail(ref.error());
      Result<Value> item = object(*ref, depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }

  Result<Value> dictionary(std::uint64_t at, std::uint64_t count, std::size_t depth) {
    DictionaryBuilder members;
    for (std::uint64_t i = 0; i < count; ++i) {
      Result<std::uint64_t> key_ref = reference(at + i * ref_size_);
      if (!key_ref) return fail(key_ref.error());
      Result<Value> key = object(*key_ref, depth + 1);
      if (!key) return key;
      if (key->kind() != Value::Kind::String) {
        return fail(Error::plist("binary property list dictionary key is not a string",
                                 at + i * ref_size_));
      }
      Result<std::uint64_t> value_ref = reference(at + (count + i) * ref_size_);
      if (!value_ref) return fail(value_ref.error());
      Result<Value> value = object(*value_ref, depth + 1);
      if (!value) return value;
      members.set(std::move(*key->get_if<std::string>()), std::move(*value));
    }
    return Value(members.take());
  }

  std::string_view in_;
  std::uint8_t offset_size_ = 0, ref_size_ = 0;
  std::uint64_t count_ = 0, table_ = 0, budget_ = 0;
  std::vector<bool> on_path_;
};

// ---- XML writer ---------------------------------------------------------------------

class XmlWriter {
 public:
  Status value(const Value& v, std::size_t level) {
    switch (v.kind()) {
      case Value::Kind::Array: {
        const Array& items = *v.get_if<Array>();
        if (items.empty()) return line(level, "<array/>");
        line(level, "<array>");
        for (const Value& item : items) {
          if (Status s = value(item, level + 1); !s) return s;
        }
        return line(level, "</array>");
      }
      case Value::Kind::Dictionary: {
        const Dictionary& members = *v.dict();
        if (members.empty()) return line(level, "<dict/>");
        line(level, "<dict>");
        for (const auto& member : members) {
          if (Status s = text_element(level + 1, "key", member.key); !s) return s;
          if (Status s = value(member.value, level + 1); !s) return s;
        }
        return line(level, "</dict>");
      }
      case Value::Kind::Boolean: return line(level, *v.get_if<bool>() ? "<true/>" : "<false/>");
      case Value::Kind::Data: return data(level, v.get_if<Data>()->bytes);
      case Value::Kind::Date: {
        // Apple's form carries whole seconds only.
        return line(level, "<date>" + whole_seconds_text(v.get_if<Date>()->seconds) + "Z</date>");
      }
      case Value::Kind::Real: return line(level, "<real>" + real_text(*v.get_if<double>()) + "</real>");
      case Value::Kind::Integer:
        return line(level, "<integer>" + v.get_if<Integer>()->to_string() + "</integer>");
      case Value::Kind::String: return text_element(level, "string", *v.string());
      case Value::Kind::Uid: {
        line(level, "<dict>");
        line(level + 1, "<key>CF$UID</key>");
        line(level + 1, "<integer>" + std::to_string(v.get_if<Uid>()->value) + "</integer>");
        return line(level, "</dict>");
      }
    }
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  Status line(std::size_t level, std::string_view text) {
    out_.append(level, '\t');
    out_.append(text);
    out_.push_back('\n');
    return {};
  }

  Status text_element(std::size_t level, std::string_view name, std::string_view text) {
    Result<std::string> escaped = escape(text);
    if (!escaped) return fail(escaped.error());
    return line(level, fmt::format("<{0}>{1}</{0}>", name, *escaped));
  }

  // Base64 in lines as wide as Apple's writer makes them at this depth.
  Status data(std::size_t level, std::string_view bytes) {
    line(level, "<data>");
    std::size_t width = std::max<std::ptrdiff_t>(16, 76 - 8 * static_cast<std::ptrdiff_t>(level));
    std::size_t chunk = width * 3 / 4;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      line(level, encode_base64(bytes.substr(at, chunk)));
    }
    return line(level, "</data>");
  }

  static std::string real_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "+infinity" : "-infinity";
    return fmt::format("{}", value);
  }

  // XML 1.0 carries #x9, #xA, #xD, #x20-#xD7FF, #xE000-#xFFFD, #x10000-#x10FFFF.
  static Result<std::string> escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      auto c = static_cast<unsigned char>(text[i]);
      std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      std::uint32_t cp = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
      bool valid = length != 0 && i + length <= text.size();
      for (std::size_t k = 1; valid && k < length; ++k) {
        auto next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xC0) == 0x80;
        cp = (cp << 6) | (next & 0x3F);
      }
      static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
      if (!valid || cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return fail(Error::plist("text is not valid UTF-8 and cannot be written to a property list"));
      }
      bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
      if (!allowed) {
        return fail(Error::plist(
            fmt::format("character U+{:04X} cannot be written to an XML property list", cp)));
      }
      switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;  // a raw CR would come back as LF
        default: out.append(text.substr(i, length));
      }
      i += length;
    }
    return out;
  }

  std::string out_;
};

}  // namespace

// ---- Interfaces ---------------------------------------------------------------------

Result<Value> read_file(const std::filesystem::path& path) {
  auto bytes = util::read_regular(path, /*follow_links=*/true);
  if (!bytes) return fail(std::move(bytes).error());
  return from_bytes(*bytes);
}

Result<Value> from_bytes(std::string_view bytes) {
  if (bytes.empty()) return fail(Error::plist("property list is empty", 0));
  if (bytes.starts_with("bplist00")) return BinaryReader(bytes).read();
  return XmlReader().read(bytes);
}

Result<std::string> to_xml(const Value& value) {
  XmlWriter writer;
  if (Status s = writer.value(sorted(value), 0); !s) return fail(s.error());
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         writer.take() + "</plist>\n";
}

Value sorted(const Value& value) {
  if (const Array* items = value.get_if<Array>()) {
    Array copy;
    copy.reserve(items->size());
    for (const Value& item : *items) copy.push_back(sorted(item));
    return copy;
  }
  if (const Dictionary* members = value.dict()) {
    std::vector<const Dictionary::Member*> order;
    for (const auto& member : *members) order.push_back(&member);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->key < b->key; });
    DictionaryBuilder copy;
    for (const auto* member : order) copy.set(member->key, sorted(member->value));
    return copy.take();
  }
  return value;
}

Value json_to_plist(const json_util::Value& value) {
  using json = json_util::Value;
  switch (value.type()) {
    case json::value_t::null: return Value(std::string());
    case json::value_t::boolean: return Value(value.get<bool>());
    case json::value_t::number_unsigned: return Value(Integer::from_unsigned(value.get<std::uint64_t>()));
    case json::value_t::number_integer: return Value(Integer::from_signed(value.get<std::int64_t>()));
    case json::value_t::number_float: return Value(value.get<double>());
    case json::value_t::string: return Value(value.get<std::string>());
    case json::value_t::array: {
      Array items;
      for (const json& item : value) items.push_back(json_to_plist(item));
      return items;
    }
    case json::value_t::object: {
      DictionaryBuilder members;
      for (const auto& [key, item] : value.items()) members.set(key, json_to_plist(item));
      return members.take();
    }
    case json::value_t::binary:  // never produced from JSON text
    case json::value_t::discarded: break;
  }
  return Value(std::string());
}

std::string date_text(const Date& date) {
  std::string text = whole_seconds_text(date.seconds);
  if (date.nanoseconds != 0) {
    std::string fraction = fmt::format("{:09}", date.nanoseconds);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

json_util::Value plist_to_json(const Value& value) {
  using json = json_util::Value;
  switch (value.kind()) {
    case Value::Kind::Array: {
      json items = json::array();
      for (const Value& item : *value.get_if<Array>()) items.push_back(plist_to_json(item));
      return items;
    }
    case Value::Kind::Dictionary: {
      json members = json::object();
      for (const auto& member : *value.dict()) {
        json_util::append_member(members, member.key, plist_to_json(member.value));
      }
      return members;
    }
    case Value::Kind::Boolean: return *value.get_if<bool>();
    case Value::Kind::Data: {
      std::string hex;
      for (unsigned char c : value.get_if<Data>()->bytes) hex += fmt::format("{:02x}", c);
      return hex;
    }
    case Value::Kind::Date: return date_text(*value.get_if<Date>());
    case Value::Kind::Real: {
      double real = *value.get_if<double>();
      return std::isfinite(real) ? json(real) : json(nullptr);
    }
    case Value::Kind::Integer: {
      const Integer& integer = *value.get_if<Integer>();
      if (integer.negative()) return *integer.as_signed();
      return *integer.as_unsigned();
    }
    case Value::Kind::String: return *value.string();
    case Value::Kind::Uid: return value.get_if<Uid>()->value;
  }
  return nullptr;
}

Result<Dictionary*> setdefault_dict(Dictionary& dictionary, std::string_view key) {
  Value* existing = dictionary.find(key);
  if (existing == nullptr) existing = &dictionary.set(std::string(key), Dictionary());
  Dictionary* inner = existing->dict();
  if (inner == nullptr) return fail_message(std::string(key) + " must be a dictionary");
  return inner;
}

bool deep_equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Array: {
      const Array& x = *a.get_if<Array>();
      const Array& y = *b.get_if<Array>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!deep_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::Dictionary: {
      const Dictionary& x = *a.dict();
      const Dictionary& y = *b.dict();
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const Value* other = y.find(member.key);
        if (other == nullptr || !deep_equal(member.value, *other)) return false;
      }
      return true;
    }
    case Value::Kind::Boolean: return *a.get_if<bool>() == *b.get_if<bool>();
    case Value::Kind::Data: return *a.get_if<Data>() == *b.get_if<Data>();
    case Value::Kind::Date: return *a.get_if<Date>() == *b.get_if<Date>();
    case Value::Kind::Real: return *a.get_if<double>() == *b.get_if<double>();
    case Value::Kind::Integer: return *a.get_if<Integer>() == *b.get_if<Integer>();
    case Value::Kind::String: return *a.string() == *b.string();
    case Value::Kind::Uid: return *a.get_if<Uid>() == *b.get_if<Uid>();
  }
  return false;
}

}  // namespace liftcore::plist_util
