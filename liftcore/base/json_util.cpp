/*
 * Turns JSON text into a list of events in one pass, builds or skips values by walking that list,
 * and compares and writes finished values. The EventReader constructor runs nlohmann's SAX parser
 * over iterators that count the bytes they hand out, and Collector stamps its events with that
 * count. Later calls only move an index over the finished list, which ends in an End or Fault
 * event that next() does not pass. parse() shows the whole order of calls: construct, take_value,
 * then finish.
 */
#include "liftcore/base/json_util.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace liftcore::json_util {

namespace {

// A byte iterator that counts how far the parser has advanced it, so that
// every SAX callback knows how much of the text has been read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter belongs to the caller and is shared by all copies of the iterator, so it must
  // outlive them and keeps counting whichever copy the parser advances.
  CountingIterator(const char* position, std::size_t* consumed)
      : position_(position), consumed_(consumed) {}
  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    ++position_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the positions are compared; the end iterator carries the same counter but serves just as
  // the mark to stop at.
  bool operator==(const CountingIterator& other) const { return position_ == other.position_; }
  bool operator!=(const CountingIterator& other) const { return position_ != other.position_; }

 private:
  const char* position_;
  std::size_t* consumed_;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Collects the parser's callbacks as events.
class Collector {
 public:
  // Holds references to the running byte count and the event list, so both must outlive the parse.
  // The parser finds the callbacks below by name and signature; one that returns false stops it.
  Collector(std::string_view text, const std::size_t& consumed, std::vector<Event>& events)
      : text_(text), consumed_(consumed), events_(events) {}

  bool null() { return push(Event::Kind::Null, consumed_); }
  bool boolean(bool value) {
    Event& e = add(Event::Kind::Boolean, consumed_);
    e.boolean = value;
    return true;
  }
  bool number_integer(Value::number_integer_t value) {
    Event& e = add(Event::Kind::Signed, number_end());
    e.signed_value = value;
    return true;
  }
  bool number_unsigned(Value::number_unsigned_t value) {
    Event& e = add(Event::Kind::Unsigned, number_end());
    e.unsigned_value = value;
    return true;
  }
  bool number_float(Value::number_float_t value, const Value::string_t&) {
    Event& e = add(Event::Kind::Float, number_end());
    e.float_value = value;
    return true;
  }
  bool string(Value::string_t& value) {
    Event& e = add(Event::Kind::String, consumed_);
    // The parser hands its own buffer over by non-const reference, so the text can be moved out
    // instead of copied.
    e.text = std::move(value);
    return true;
  }
  bool binary(Value::binary_t&) { return true; }  // JSON text has no binary values
  bool start_object(std::size_t) { return open(Event::Kind::BeginObject); }
  bool key(Value::string_t& name) {
    Event& e = add(Event::Kind::Key, consumed_);
    e.text = std::move(name);
    return true;
  }
  bool end_object() {
    --depth_;
    return push(Event::Kind::EndObject, consumed_);
  }
  bool start_array(std::size_t) { return open(Event::Kind::BeginArray); }
  bool end_array() {
    --depth_;
    return push(Event::Kind::EndArray, consumed_);
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The parser counts the end of the text as one more read, so its position can lie one past the
    // last byte; the clamp keeps it inside the text.
    Event& e = add(Event::Kind::Fault, std::min(position, text_.size()));
    e.text = reword(ex.what());
    return false;
  }

 private:
  bool open(Event::Kind kind) {
    // Depth counts open containers, and end_object and end_array take it down again. The 128th
    // nested container still passes and the 129th becomes a Fault. Returning false here ends the
    // parse without a call to parse_error, so the Fault must be added first.
    if (++depth_ > MAX_DEPTH) {
      add(Event::Kind::Fault, consumed_).text = "recursion limit exceeded";
      return false;
    }
    return push(kind, consumed_);
  }
  bool push(Event::Kind kind, std::size_t end) {
    add(kind, end);
    return true;
  }
  // The returned reference holds only until the next event is added, since the vector may then
  // move its elements.
  Event& add(Event::Kind kind, std::size_t end) {
    Event& e = events_.emplace_back();
    e.kind = kind;
    e.end_offset = end;
    return e;
  }
  // The lexer reads one byte past a number before it reports it (unless the
  // text ended); that byte is not part of the number.
  std::size_t number_end() const {
    // In "[12]" the count is 4 when 12 is reported, and the last byte read is "]", so the number
    // ends at 3. For the bare text "12" the count is 2 and the last byte is a digit, so it stays
    // 2.
    if (consumed_ > 0 && !is_number_byte(text_[consumed_ - 1])) return consumed_ - 1;
    return consumed_;
  }
  // nlohmann's text is "[json.exception...] parse error at line L, column C:
  // <what>; last read: '<bytes>'"; keep <what>, which carries no input bytes.
  // A number too large for a double is "[json.exception.out_of_range.406]
  // number overflow parsing '<number>'": neither the library's name nor the
  // number's text reaches the user.
  static std::string reword(std::string_view what) {
    if (what.find("number overflow") != std::string_view::npos) return "number out of range";
    std::size_t column = what.find("column ");
    if (column != std::string_view::npos) {
      std::size_t colon = what.find(": ", column);
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    std::size_t last_read = what.find("; last read:");
    if (last_read != std::string_view::npos) what = what.substr(0, last_read);
    // This test must come before the next one: "unexpected end of input" contains "expected end of
    // input", so in the other order a text cut short would be reported as having trailing
    // characters.
    if (what.find("unexpected end of input") != std::string_view::npos) {
      return "EOF while parsing a value";
    }
    if (what.find("expected end of input") != std::string_view::npos) return "trailing characters";
    if (what.starts_with("[json.exception.")) {
      const std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
  }

  std::string_view text_;
  const std::size_t& consumed_;
  std::vector<Event>& events_;
  std::size_t depth_ = 0;
};

std::string dump(const Value& value, int indent) {
  // With the replace handler, invalid UTF-8 does not make dump throw, as nlohmann's default
  // handler would.
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // A text of digits alone would read as an integer in a message, so 5 becomes "5.0"; 1.5 and
  // 1e+30 hold other characters and stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position position;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  position.column = offset - line_start;
  return position;
}

EventReader::EventReader(std::string_view text) : text_(text) {
  std::size_t consumed = 0;
  // A byte-order mark is not white space; nlohmann would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) {
    Event& e = events_.emplace_back();
    e.kind = Event::Kind::Fault;
    e.text = "expected value";
    e.end_offset = 1;
    return;
  }
  Collector collector(text, consumed, events_);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  // The first flag makes the parser refuse anything but white space after the value, the second
  // leaves comments as syntax errors. End is added only on success; otherwise the Fault that
  // stopped the parse is already last.
  if (Value::sax_parse(first, last, &collector, nlohmann::detail::input_format_t::json, true, false)) {
    Event& e = events_.emplace_back();
    e.kind = Event::Kind::End;
    e.end_offset = text.size();
  }
  if (events_.empty() || (events_.back().kind != Event::Kind::End &&
                          events_.back().kind != Event::Kind::Fault)) {
    // The parser stopped without saying why; never leave the list open.
    Event& e = events_.emplace_back();
    e.kind = Event::Kind::Fault;
    e.text = "EOF while parsing a value";
    e.end_offset = consumed;
  }
}

const Event& EventReader::next() {
  const Event& e = events_[index_];
  // The index stays on the last event, so callers may go on asking after the end or a fault and
  // get the same event again. The list does not change after construction, which keeps returned
  // references valid.
  if (e.kind != Event::Kind::End && e.kind != Event::Kind::Fault) ++index_;
  return e;
}

Error EventReader::error_at(const Event& event, std::string_view message) const {
  Position p = position_of(text_, event.end_offset);
  return Error::json(std::string(message), p.line, p.column);
}

Error EventReader::invalid_type(const Event& event, std::string_view expected) const {
  // A syntax error met where a value was expected is reported as itself, not as a wrong type.
  if (event.kind == Event::Kind::Fault) return fault(event);
  return error_at(event, "invalid type: " + describe(event) + ", expected " + std::string(expected));
}

std::string EventReader::describe(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Null: return "null";
    case Event::Kind::Boolean: return event.boolean ? "boolean `true`" : "boolean `false`";
    case Event::Kind::Signed: return fmt::format("integer `{}`", event.signed_value);
    case Event::Kind::Unsigned: return fmt::format("integer `{}`", event.unsigned_value);
    case Event::Kind::Float: return "floating point `" + float_text(event.float_value) + "`";
    case Event::Kind::String: return "string " + debug_quoted(event.text);
    case Event::Kind::BeginObject: return "map";
    case Event::Kind::BeginArray: return "sequence";
    default: return "end of input";
  }
}

// Uses its own stack instead of recursion. For {"a":[1]} the object and then the array are pushed,
// 1 goes into the array, the closed array is popped and stored under "a", and the closed object is
// returned because the stack is empty.
Result<Value> EventReader::take_value(Duplicates duplicates) {
  // Containers under construction; the pending key of each object.
  struct Open {
    Value value;
    std::string key;
    std::unordered_map<std::string, std::size_t> positions;  // objects: member places
  };
  std::vector<Open> stack;
  while (true) {
    const Event& e = next();
    bool closes = e.kind == Event::Kind::Key || e.kind == Event::Kind::EndObject ||
                  e.kind == Event::Kind::EndArray;
    // A closing event or a key with nothing open here belongs to a container the caller is
    // walking, so no value starts at this point. The event has been consumed by then.
    if (closes && stack.empty()) return fail(error_at(e, "expected value"));
    Value scalar;
    switch (e.kind) {
      case Event::Kind::Fault: return fail(fault(e));
      case Event::Kind::End: return fail(error_at(e, "EOF while parsing a value"));
      case Event::Kind::BeginObject:
        stack.push_back({Value::object(), {}, {}});
        continue;
      case Event::Kind::BeginArray:
        stack.push_back({Value::array(), {}, {}});
        continue;
      case Event::Kind::Key:
        // Checked at the key, so the error points at the repeated name and comes before any fault
        // inside its value.
        if (duplicates == Duplicates::Refuse && stack.back().positions.contains(e.text)) {
          return fail(error_at(e, "duplicate field `" + e.text + "`"));
        }
        stack.back().key = e.text;
        continue;
      case Event::Kind::EndObject:
      case Event::Kind::EndArray:
        // A finished container is treated from here on like a scalar: it is returned or attached
        // to its parent below.
        scalar = std::move(stack.back().value);
        stack.pop_back();
        break;
      case Event::Kind::Null: break;
      case Event::Kind::Boolean: scalar = e.boolean; break;
      case Event::Kind::Signed: scalar = e.signed_value; break;
      case Event::Kind::Unsigned: scalar = e.unsigned_value; break;
      case Event::Kind::Float: scalar = e.float_value; break;
      case Event::Kind::String: scalar = e.text; break;
    }
    if (stack.empty()) return scalar;
    Open& parent = stack.back();
    if (parent.value.is_object()) {
      // The object's size is the place the new member will get. With {"a":1,"b":2,"a":3}, "a" is
      // recorded at 0 and "b" at 1; the second "a" is not added and overwrites place 0, giving
      // {"a":3,"b":2}. The map gets its own copy of the name, so the key can be moved afterwards.
      auto [place, added] = parent.positions.try_emplace(parent.key, parent.value.size());
      if (added) {
        append_member(parent.value, std::move(parent.key), std::move(scalar));
      } else {
        // A repeated name keeps its first place and takes the later value.
        member_at(parent.value, place->second) = std::move(scalar);
      }
    } else {
      parent.value.push_back(std::move(scalar));
    }
  }
}

// The next event must be the first of the value, not its key: at a Key only the name would be
// consumed. A scalar ends the loop after one event, a container when its depth is back at 0.
// Member names are not compared, so duplicates inside pass.
Status EventReader::skip_value() {
  std::size_t depth = 0;
  do {
    const Event& e = next();
    switch (e.kind) {
      case Event::Kind::Fault: return fail(fault(e));
      case Event::Kind::End: return fail(error_at(e, "EOF while parsing a value"));
      case Event::Kind::BeginObject:
      case Event::Kind::BeginArray: ++depth; break;
      case Event::Kind::EndObject:
      case Event::Kind::EndArray:
        if (depth > 0) --depth;
        break;
      default: break;
    }
  } while (depth > 0);
  return {};
}

Status EventReader::finish() {
  const Event& e = peek();
  if (e.kind == Event::Kind::End) return {};
  if (e.kind == Event::Kind::Fault) return fail(fault(e));
  // Bytes after the value already arrive as a Fault, so this is reached when the caller stopped
  // before the events of the value were used up.
  return fail(error_at(e, "trailing characters"));
}

void append_member(Value& object, std::string name, Value member) {
  // The cast reaches the plain vector beneath ordered_json's map, whose emplace_back does not look
  // for the name. A name already present would end up in the object twice. Growth may move the
  // members, so earlier references and pointers to them are void. A value that is no object makes
  // get_ref throw.
  auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
  members.emplace_back(std::move(name), std::move(member));
}

Value& member_at(Value& object, std::size_t place) {
  // The place is not checked and must be below the object's size.
  return (object.get_ref<Value::object_t&>().begin() + static_cast<std::ptrdiff_t>(place))->second;
}

const Value* find_member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  // A member whose value is null gives a pointer to that null, so it stays distinct from a missing
  // member.
  return it == object.end() ? nullptr : &*it;
}

namespace {

bool integers_equal(const Value& a, const Value& b) {
  // The signs are settled first because an unsigned value above the signed range, such as
  // 18446744073709551615, would read as -1 through int64. Two non-negative numbers are compared as
  // uint64, so a signed 5 equals an unsigned 5.
  const bool a_negative = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const Value& a, const Value& b) {
  // is_number_integer: signed or unsigned.
  if (a.is_number_integer() || b.is_number_integer()) {
    // One integer is enough to decide here: 1 against 1.0 is unequal, as is 1 against "1".
    return a.is_number_integer() && b.is_number_integer() && integers_equal(a, b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      // With equal sizes and unique names, finding each member of one object in the other is
      // enough; no second pass the other way is needed.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case Value::value_t::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;  // null, booleans and strings (byte for byte)
  }
}

Result<Value> parse(std::string_view text, Duplicates duplicates) {
  EventReader reader(text);
  Result<Value> value = reader.take_value(duplicates);
  if (!value) return value;
  // The value is read before the end is checked, so a duplicate name is reported ahead of a syntax
  // error later in the text.
  if (Status end = reader.finish(); !end) return fail(end.error());
  return value;
}

std::string to_pretty(const Value& value) { return dump(value, 2); }

// An indent of -1 is nlohmann's setting for output without line breaks.
std::string to_compact(const Value& value) { return dump(value, -1); }

}  // namespace liftcore::json_util
