// The JSON layer of the core: ordered values, reading with positions and a
// nesting limit, and the two written forms (pretty and compact).
//
// Reading goes through nlohmann's SAX interface. `EventReader` turns a text
// into a flat list of events, each with the byte offset where it ended, so
// that readers of typed records can walk the events, refuse what they do not
// accept and report the fault as "<message> at line L column C" at the place
// where reading stopped. A syntax error becomes the last event of the list,
// so a fault found earlier in the text is still reported first.
//
// Everything here is stateless or owned by one caller; any thread may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "liftcore/base/error.hpp"

namespace liftcore::json_util {

using Value = nlohmann::ordered_json;

// More nested arrays and objects than this are refused while reading.
inline constexpr std::size_t MAX_DEPTH = 128;

// What a reader does with an object member whose name it has already seen.
enum class Duplicates {
  Refuse,          // "duplicate field `<name>`"
  KeepFirstPlace,  // the later value replaces the earlier one in its first place
};

// One whole JSON text (white space around it allowed, nothing else) as a
// value. Errors are of kind Json with their position.
Result<Value> parse(std::string_view text, Duplicates duplicates);

// Appends a member to an object without looking for the name (ordered_json's
// own look-up is linear); the caller knows that the name is new.
void append_member(Value& object, std::string name, Value member);
// The value of the object's member at a place (0 for the first member).
Value& member_at(Value& object, std::size_t place);
// The member of that name, or nullptr (also when the value is no object).
const Value* find_member(const Value& object, std::string_view name);

// Equality of JSON values as documents mean it: objects equal whatever the
// order of their members, arrays in order, an integer never equal to a
// floating-point number (nlohmann's `==` differs on both counts).
bool json_equal(const Value& a, const Value& b);

// Two-space indentation, one member or element per line, ": " between key and
// value, "[]" and "{}" for empty containers, non-ASCII as UTF-8, no final line
// feed. Invalid UTF-8 in texts is written as U+FFFD.
std::string to_pretty(const Value& value);
// No white space between tokens; otherwise as `to_pretty`.
std::string to_compact(const Value& value);
// Rust-style debug quoting: the text in double quotes, with '"', '\\', LF,
// CR and tab escaped by a backslash and other control bytes as "\u{hex}".
std::string debug_quoted(std::string_view text);

struct Event {
  enum class Kind {
    Null,
    Boolean,
    Signed,    // a negative integer (or -0)
    Unsigned,  // a non-negative integer written without sign
    Float,     // a number with fraction or exponent, or one beyond 64 bits
    String,
    BeginObject,
    Key,
    EndObject,
    BeginArray,
    EndArray,
    End,    // end of the text, after the one value
    Fault,  // a syntax error or the nesting limit; `text` holds the description
  };
  Kind kind = Kind::End;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;  // String, Key, Fault
  // Bytes of the input read up to the end of this event's token.
  std::size_t end_offset = 0;
};

class EventReader {
 public:
  // Reads the whole text into events; never fails (faults are events). The
  // text must outlive the reader: positions are computed from it.
  explicit EventReader(std::string_view text);

  const Event& peek() const { return events_[index_]; }
  // Consumes one event; the End or Fault event is never consumed past.
  const Event& next();

  // "<message> at line L column C", placed at the end of the given event.
  Error error_at(const Event& event, std::string_view message) const;
  // The error of a Fault event, at its place.
  Error fault(const Event& event) const { return error_at(event, event.text); }
  // "invalid type: <what event is>, expected <expected>" at the event.
  Error invalid_type(const Event& event, std::string_view expected) const;

  // Reads one whole value (the next event starts it) into a JSON value.
  Result<Value> take_value(Duplicates duplicates);
  // Reads past one whole value.
  Status skip_value();
  // Consumes the End event, or reports why the text goes on (or was faulty).
  Status finish();

  // How the unexpected value is named in "invalid type" texts:
  // "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
  // "null", "sequence", "map".
  static std::string describe(const Event& event);

 private:
  std::string_view text_;
  std::vector<Event> events_;
  std::size_t index_ = 0;
};

// Line (from 1) and column (bytes from 1) of the last of the first `offset`
// bytes of the text; column 0 when nothing of that line has been read.
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset);

}  // namespace liftcore::json_util
