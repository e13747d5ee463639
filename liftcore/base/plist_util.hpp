// Property lists: the value model, the reader of XML and binary property
// lists, the XML writer (Apple's layout, keys sorted), and the conversions to
// and from JSON. Every module reads and writes property lists through here.
//
// Values are plain data owned by the caller; the functions keep no state and
// may be called from any thread.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"

namespace liftcore::plist_util {

// Arrays and dictionaries nested deeper than this are refused by the reader.
inline constexpr std::size_t MAX_DEPTH = 128;

// Any value in the range of signed or unsigned 64-bit integers. Negative
// values are held as signed, all others as unsigned, so equal numbers are
// equal however they were made.
class Integer {
 public:
  static Integer from_signed(std::int64_t value);
  static Integer from_unsigned(std::uint64_t value);
  bool negative() const { return negative_; }
  std::optional<std::int64_t> as_signed() const;
  std::optional<std::uint64_t> as_unsigned() const;
  std::string to_string() const;
  bool operator==(const Integer&) const = default;

 private:
  bool negative_ = false;
  std::uint64_t bits_ = 0;  // the two's-complement bits of a negative value
};

// A point in time: whole seconds since 1970-01-01T00:00:00Z plus nanoseconds
// (0 to 999,999,999). Readers keep dates within the years 1 to 9999.
struct Date {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Date&) const = default;
};

struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};

struct Uid {
  std::uint64_t value = 0;
  bool operator==(const Uid&) const = default;
};

class Value;
using Array = std::vector<Value>;

namespace detail {
class DictionaryBuilder;
}

// Text keys mapped to values, keys unique, in insertion order. Setting a key
// that exists replaces its value in place; removing a key moves the last
// member into the freed place (callers rely on both).
class Dictionary {
 public:
  struct Member;

  // Defined where Member is complete (some compilers need that).
  Dictionary();
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();

  std::size_t size() const;
  bool empty() const;
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts at the end, or replaces the value of an existing key in place.
  Value& set(std::string key, Value value);
  // Removes the key; the last member takes its place. False when absent.
  bool remove(std::string_view key);

  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;

 private:
  friend class detail::DictionaryBuilder;  // readers: many keys without quadratic look-ups
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind { Array, Dictionary, Boolean, Data, Date, Real, Integer, String, Uid };

  // The empty string (what JSON null becomes).
  Value() : storage_(std::string()) {}
  Value(Array value) : storage_(std::move(value)) {}
  Value(Dictionary value) : storage_(std::move(value)) {}
  Value(bool value) : storage_(value) {}
  Value(Data value) : storage_(std::move(value)) {}
  Value(Date value) : storage_(value) {}
  Value(double value) : storage_(value) {}
  Value(Integer value) : storage_(value) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T value)
      : storage_(std::is_signed_v<T> ? Integer::from_signed(static_cast<std::int64_t>(value))
                                     : Integer::from_unsigned(static_cast<std::uint64_t>(value))) {}
  Value(std::string value) : storage_(std::move(value)) {}
  Value(std::string_view value) : storage_(std::string(value)) {}
  Value(const char* value) : storage_(std::string(value)) {}
  Value(Uid value) : storage_(value) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&storage_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&storage_);
  }
  const Dictionary* dict() const { return get_if<Dictionary>(); }
  Dictionary* dict() { return get_if<Dictionary>(); }
  const std::string* string() const { return get_if<std::string>(); }

 private:
  // Alternatives in the order of Kind.
  std::variant<Array, Dictionary, bool, Data, Date, double, Integer, std::string, Uid> storage_;
};

struct Dictionary::Member {
  std::string key;
  Value value;
};

// An XML or binary ("bplist00") property list. Errors are of kind Plist and
// carry the byte offset where the reader knows it.
Result<Value> from_bytes(std::string_view bytes);

// The refusal of a property-list file larger than its reader allows.
inline constexpr std::string_view TOO_LARGE = "Property list too large";

// The property list in a file on disk (XML or binary). The file must be a
// regular file (a link to one is followed); reading errors are of kind Io. A
// file of more than `limit` bytes is refused unread with the Message
// `too_large`: each caller knows what its file can hold, so there is no
// default.
Result<Value> read_file(const std::filesystem::path& path, std::size_t limit, std::string_view too_large);

// The XML property list of the value with the keys of every dictionary
// sorted; one element per line, one tab per level. A text that XML cannot
// carry (control characters, invalid UTF-8, U+FFFE, U+FFFF) is refused with an
// error of kind Plist; a carriage return is written as a character reference
// so that it survives a re-read.
Result<std::string> to_xml(const Value& value);

// A deep copy with the keys of every dictionary in the byte order of their
// UTF-8 texts; arrays keep their order.
Value sorted(const Value& value);

Value json_to_plist(const json_util::Value& value);
json_util::Value plist_to_json(const Value& value);

// The dictionary under `key`, added empty at the end when absent; when the key
// holds anything else, "<key> must be a dictionary" and nothing changes. The
// pointer stays valid until the parent dictionary changes.
Result<Dictionary*> setdefault_dict(Dictionary& dictionary, std::string_view key);

// The same kind of value at every level, equal texts, numbers, booleans,
// dates, data and UIDs, arrays equal in order, dictionaries with the same keys
// and equal values whatever their order. An integer never equals a real;
// reals compare by value (-0.0 equals 0.0), except that NaN equals NaN.
bool deep_equal(const Value& a, const Value& b);

// The XML date form used by plist_to_json: "2001-01-01T12:00:00.5Z", the
// fraction only when there is one, without trailing zeros.
std::string date_text(const Date& date);

// ---- Shared by the module's own sources ---------------------------------------
// Shared by plist_util's sources (the value model, the XML form, the binary
// reader); not for other modules.
namespace detail {

// Builds a dictionary member by member with a hash index of its keys, so that
// a reader given many keys stays linear. A repeated key replaces the value in
// its first place, as Dictionary::set does.
class DictionaryBuilder {
 public:
  void set(std::string key, Value value);
  Dictionary take();

 private:
  Dictionary dictionary_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
unsigned days_in_month(std::int64_t year, unsigned month);
// "YYYY-MM-DDTHH:MM:SS" of whole seconds since 1970 (UTC).
std::string whole_seconds_text(std::int64_t seconds);
// Seconds since 2001 as a binary property list stores them; nothing outside
// the years 1 to 9999.
std::optional<Date> date_from_apple_seconds(double value);

// The two readers behind from_bytes.
Result<Value> read_xml(std::string_view bytes);
Result<Value> read_binary(std::string_view bytes);

}  // namespace detail

}  // namespace liftcore::plist_util
