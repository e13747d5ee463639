// The XML form of property lists: the scalar texts (integers, reals, dates,
// base64 data), the reader on top of expat, and the writer in Apple's layout.
#include "liftcore/base/plist_util.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include <expat.h>
#include <fmt/format.h>

#include "liftcore/base/util_text.hpp"

namespace liftcore::plist_util {

namespace {

// ---- Scalar texts -----------------------------------------------------------------

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips only the four XML whitespace characters, at both ends, and returns a view into the same
// text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z"
std::optional<Date> parse_date(std::string_view text) {
  text = trim(text);
  // Reads exactly width decimal digits at a fixed position. Signs, spaces and text that is too
  // short give nullopt.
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
  // The digit fields prove that 19 characters exist, so the separators can be indexed. The length
  // test of 20 guarantees the character at 19, where the fraction or the Z must stand.
  if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 ||
      text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  // The month is checked before days_in_month() is called with it. A second of 60 is refused.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 ||
      *day > detail::days_in_month(*year, *month) || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Nanoseconds hold nine digits. Further digits are accepted but dropped, not rounded, and
      // the loop after this one scales shorter fractions: ".5" gives 5, then eight multiplications
      // by ten make it 500000000.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  // The Z must be the last character. The length is compared first, so text[at] is not read when
  // the digits run to the end of the text.
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  Date date;
  date.seconds = detail::days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                 *minute * 60 + *second;
  date.nanoseconds = nanos;
  return date;
}

// The sign comes off before the 0x prefix, so "-0x10" is read as -16. The rest is parsed as an
// unsigned magnitude, which covers the whole range from -2^63 to 2^64 - 1.
std::optional<Integer> parse_integer(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" stays decimal and fails, because parsing stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The whole text has to be consumed, so "12a", a lone sign and a second sign are all refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative) return Integer::from_unsigned(magnitude);
  // 2^63 itself is allowed, as the magnitude of the lowest signed value. Negating in unsigned
  // arithmetic avoids the overflow that signed negation would have there.
  if (magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  return Integer::from_signed(static_cast<std::int64_t>(0 - magnitude));
}

std::optional<double> parse_real(std::string_view text) {
  text = trim(text);
  // std::from_chars takes no leading plus. With it removed, "+infinity" as written by real_text()
  // reads back, since from_chars knows "infinity" and "nan".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The position of a character is its 6-bit value. decode_base64() searches the table with strchr,
// so it needs the terminating zero of the literal.
constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Collects 6 bits per character and emits a byte once 8 are there. For "TQ==", T is 19 and Q is
// 16, so bits is 19 * 64 + 16 = 1232 with 12 bits held, and 1232 >> 4 = 77 gives "M". Old bits
// shift out of the top of the word harmlessly, as only the lowest ones are still read.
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
    const char* at = std::strchr(BASE64, c);
    // strchr also matches the terminator, so a zero byte has to be refused explicitly. Data after
    // a padding sign is refused too.
    if (padding || c == '\0' || at == nullptr) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at - BASE64);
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
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += {BASE64[n >> 18], BASE64[(n >> 12) & 63], BASE64[(n >> 6) & 63], BASE64[n & 63]};
  }
  // One leftover byte becomes two characters and "==", two become three characters and "=". The
  // missing low bits are zero: "M" is 0x4D0000, whose first two groups are 19 and 16, giving
  // "TQ==".
  if (i + 1 == bytes.size()) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out += {BASE64[n >> 18], BASE64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                      (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out += {BASE64[n >> 18], BASE64[(n >> 12) & 63], BASE64[(n >> 6) & 63], '='};
  }
  return out;
}

// ---- XML reader -------------------------------------------------------------------

class XmlReader {
 public:
  // The encoding comes from the document (UTF-8 unless it declares another); values are UTF-8.
  XmlReader() : parser_(XML_ParserCreate(nullptr)) {}
  ~XmlReader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  // The parser handle is freed in the destructor, so a copy would free it twice.
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Meant for one call per reader, because the frame stack, the failure text and the expat parser
  // all keep their state. Expat calls the static handlers while XML_Parse runs, and they build the
  // value on frames_.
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
    // The bottom frame stands for the document. No element closes it, so start() and end() can
    // rely on a parent frame, and the root's value ends up in it.
    frames_.push_back(Frame{Element::Document, {}, {}, {}, {}, {}});

    constexpr std::size_t CHUNK = std::size_t{1} << 20;
    std::size_t at = 0;
    // XML_Parse takes an int length, so large input goes in pieces of 1 MiB. The loop body runs
    // once even for empty input, so that expat gets its final call and reports the absence of an
    // element.
    do {
      std::size_t length = std::min(CHUNK, bytes.size() - at);
      bool last = at + length == bytes.size();
      if (XML_Parse(parser_, bytes.data() + at, static_cast<int>(length), last) != XML_STATUS_OK) {
        return fail(error_here());
      }
      at += length;
    } while (at < bytes.size());

    // A lone <key> as root gets this far: it is well-formed, but it leaves a key in the document
    // frame and no value.
    if (frames_.size() != 1 || !frames_.front().value) {
      return fail(Error::plist("XML property list holds no value"));
    }
    return std::move(*frames_.front().value);
  }

 private:
  enum class Element { Document, Plist, Dict, Array, Key, String, Integer, Real, Date, Data, True, False };

  // One open element. Which fields are in use depends on the element, and the finished value moves
  // to the parent frame when the element ends.
  struct Frame {
    Element element;
    detail::DictionaryBuilder members;  // Dict
    Array items;                      // Array
    std::string text;                 // scalar elements
    std::optional<std::string> key;   // Dict: the key waiting for its value
    std::optional<Value> value;       // Document and Plist: the one value
  };

  static std::optional<Element> element_of(std::string_view name) {
    static constexpr std::pair<std::string_view, Element> NAMES[] = {
        {"plist", Element::Plist},     {"dict", Element::Dict},     {"array", Element::Array},
        {"key", Element::Key},         {"string", Element::String}, {"integer", Element::Integer},
        {"real", Element::Real},       {"date", Element::Date},     {"data", Element::Data},
        {"true", Element::True},       {"false", Element::False},
    };
    for (const auto& [text, element] : NAMES) {
      if (text == name) return element;
    }
    return std::nullopt;
  }

  static bool holds_text(Element e) {
    return e == Element::Key || e == Element::String || e == Element::Integer ||
           e == Element::Real || e == Element::Date || e == Element::Data;
  }

  // A message left by stop() takes precedence, since expat itself would only report that parsing
  // was aborted. Expat returns a negative byte index when it has no position, and the offset is
  // then left out.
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

  // Keeps the first message. Stopping doesn't unwind the current handler, so callers return at
  // once, and expat may still deliver a few callbacks afterwards.
  void stop(std::string message) {
    if (!failure_) failure_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  void start(std::string_view name) {
    std::optional<Element> element = element_of(name);
    if (!element) return stop(fmt::format("unknown element <{}> in property list", name));
    // A reference into frames_, which the push_back at the end may invalidate, so it is not used
    // after that.
    Frame& parent = frames_.back();
    bool container = *element == Element::Dict || *element == Element::Array;
    // Counts open arrays and dictionaries only, so <plist> and scalars don't use up the limit. As
    // in the binary reader, MAX_DEPTH containers may be nested and one more is refused.
    if (container && containers_open_ >= MAX_DEPTH) return stop("property list nested too deeply");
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
        // Keys and values must alternate. The equality rejects both wrong cases: a <key> while
        // another key waits for its value, and a value while no key waits.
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
        // Scalars, keys, <true> and <false> can't have child elements.
        return stop(fmt::format("unexpected <{}> inside a value", name));
    }
    if (container) ++containers_open_;
    frames_.push_back(Frame{*element, {}, {}, {}, {}, {}});
  }

  void text(std::string_view data) {
    Frame& frame = frames_.back();
    if (holds_text(frame.element)) {
      // Expat may split one run of text over several calls, for instance at an entity or a chunk
      // border, so the pieces are appended and only parsed in end().
      frame.text.append(data);
    } else if (!std::all_of(data.begin(), data.end(), is_xml_space)) {
      stop("unexpected text in property list");
    }
  }

  void end() {
    // The frame is taken off the stack first, so that frames_.back() is the parent when the
    // finished value is handed over.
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
        // The key waits in the parent until the next value ends. start() has already refused a
        // second key in a dictionary, so none is overwritten there.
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
      // start() lets a value into a dictionary only while a key is waiting, so parent.key is set
      // here. Resetting it makes the next element have to be a <key>.
      parent.members.set(std::move(*parent.key), std::move(*value));
      parent.key.reset();
    } else if (parent.element == Element::Array) {
      parent.items.push_back(std::move(*value));
    } else {
      // The parent is the document or <plist>, and start() has made sure that it holds no value
      // yet.
      parent.value = std::move(value);
    }
  }

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<XmlReader*>(self)->start(name);
  }
  static void XMLCALL on_end(void* self, const XML_Char*) {
    auto* reader = static_cast<XmlReader*>(self);
    // After a stop expat can still report the end of an empty element. start() may have pushed no
    // frame for it, so running end() would pop the parent instead.
    if (!reader->failure_) reader->end();
  }
  static void XMLCALL on_text(void* self, const XML_Char* data, int length) {
    auto* reader = static_cast<XmlReader*>(self);
    if (!reader->failure_) reader->text(std::string_view(data, static_cast<std::size_t>(length)));
  }
  static void XMLCALL on_entity_declaration(void* self, const XML_Char*, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*,
                                            const XML_Char*) {
    // With declarations refused, only XML's predefined entities and character references remain,
    // and no entity can be made to expand into large text.
    static_cast<XmlReader*>(self)->stop("entity declarations are not allowed in property lists");
  }
  static void XMLCALL on_skipped_entity(void* self, const XML_Char* name, int) {
    static_cast<XmlReader*>(self)->stop(fmt::format("undefined entity &{};", name));
  }

  XML_Parser parser_;
  // The innermost open element is at the back.
  std::vector<Frame> frames_;
  std::size_t containers_open_ = 0;
  std::optional<std::string> failure_;
};

// ---- XML writer ---------------------------------------------------------------------

class XmlWriter {
 public:
  // Appends the value to out_ and recurses with level + 1 for children. line() can't fail, so its
  // status is ignored in places. The statuses that matter come from text_element(), which refuses
  // text that XML can't carry.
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
        return line(level,
                    "<date>" + detail::whole_seconds_text(v.get_if<Date>()->seconds) + "Z</date>");
      }
      case Value::Kind::Real: return line(level, "<real>" + real_text(*v.get_if<double>()) + "</real>");
      case Value::Kind::Integer:
        return line(level, "<integer>" + v.get_if<Integer>()->to_string() + "</integer>");
      case Value::Kind::String: return text_element(level, "string", *v.string());
      case Value::Kind::Uid: {
        // The format has no element of its own for a UID, so it is spelled as a dictionary with
        // the single key CF$UID.
        line(level, "<dict>");
        line(level + 1, "<key>CF$UID</key>");
        line(level + 1, "<integer>" + std::to_string(v.get_if<Uid>()->value) + "</integer>");
        return line(level, "</dict>");
      }
    }
    return {};
  }

  // Moves the text out, so it is to be called once, after value() has succeeded.
  std::string take() { return std::move(out_); }

 private:
  Status line(std::size_t level, std::string_view text) {
    out_.append(level, '\t');
    out_.append(text);
    out_.push_back('\n');
    return {};
  }

  // The name goes in unescaped and has to be a plain tag name. Only the text is checked and
  // escaped.
  Status text_element(std::size_t level, std::string_view name, std::string_view text) {
    Result<std::string> escaped = escape(text);
    if (!escaped) return fail(escaped.error());
    return line(level, fmt::format("<{0}>{1}</{0}>", name, *escaped));
  }

  // Base64 in lines as wide as Apple's writer makes them at this depth.
  Status data(std::size_t level, std::string_view bytes) {
    line(level, "<data>");
    // At level 0 a line has 76 characters, at level 3 it has 52, and from level 8 on the minimum
    // of 16 applies. The signed type matters, as 76 - 8 * level goes negative from level 10.
    std::size_t width = std::max<std::ptrdiff_t>(16, 76 - 8 * static_cast<std::ptrdiff_t>(level));
    // Every width is a multiple of 4, so chunk is a multiple of 3: 76 characters hold 57 bytes.
    // Otherwise encode_base64() would put padding at the end of each line, and decode_base64()
    // refuses data after padding.
    std::size_t chunk = width * 3 / 4;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      line(level, encode_base64(bytes.substr(at, chunk)));
    }
    return line(level, "</data>");
  }

  // The spellings for non-finite values are ones parse_real() accepts. Finite values use fmt's
  // shortest form that reads back as the same double.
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
      const util::Utf8Step step = util::decode_utf8(text.substr(i));
      // Has to come before the step's code and size are used, since the size drives the loop.
      if (!step.valid) {
        return fail(Error::plist("text is not valid UTF-8 and cannot be written to a property list"));
      }
      const auto cp = static_cast<std::uint32_t>(step.code);
      const std::size_t length = step.size;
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

Result<Value> detail::read_xml(std::string_view bytes) { return XmlReader().read(bytes); }

Result<std::string> to_xml(const Value& value) {
  XmlWriter writer;
  // The writer keeps the member order it is given, so any ordering comes from sorted(). On failure
  // the partial text is dropped with the writer. Level 0 leaves the top value unindented inside
  // <plist>.
  if (Status s = writer.value(sorted(value), 0); !s) return fail(s.error());
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         writer.take() + "</plist>\n";
}

}  // namespace liftcore::plist_util
