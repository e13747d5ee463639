// The value model (integers, dictionaries), the calendar arithmetic behind
// dates, and the module's entry points: reading a file or bytes, sorting,
// the conversions to and from JSON, and deep comparison. The XML form lives
// in plist_util_xml.cpp, the binary reader in plist_util_binary.cpp.
#include "liftcore/base/plist_util.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "liftcore/base/util_descriptors.hpp"

namespace liftcore::plist_util {

// ---- Integer ------------------------------------------------------------------

Integer Integer::from_signed(std::int64_t value) {
  Integer result;
  // The sign is stored apart from the bits, since -1 and the largest unsigned 64-bit value share
  // one bit pattern. A value of 0 or more leaves the flag false, so from_signed(5) and
  // from_unsigned(5) hold the same fields and the defaulted comparison finds them equal.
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
  // The signed range ends at 2^63 - 1, so a larger non-negative value gives nothing. A negative
  // one came from an int64_t and casts back to the same number.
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

// A linear search in insertion order. The pointer leads into the member vector, so a later set
// that adds a key, or a remove, can leave it dangling or on another member.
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

// The returned reference has the same short life as a pointer from find. Replacing a value keeps
// the member's position; only a new key grows the vector.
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
    // Moving the last member down avoids shifting the rest: removing a from a, b, c leaves c, b.
    // The check keeps the last member from being moved onto itself.
    if (i + 1 != members_.size()) members_[i] = std::move(members_.back());
    members_.pop_back();
    return true;
  }
  return false;
}

// Iteration gives writable members. A key changed this way skips the search in set, so the caller
// must keep keys unique.
std::vector<Dictionary::Member>::iterator Dictionary::begin() { return members_.begin(); }
std::vector<Dictionary::Member>::iterator Dictionary::end() { return members_.end(); }
std::vector<Dictionary::Member>::const_iterator Dictionary::begin() const { return members_.begin(); }
std::vector<Dictionary::Member>::const_iterator Dictionary::end() const { return members_.end(); }

namespace detail {

void DictionaryBuilder::set(std::string key, Value value) {
  // The key goes in as an lvalue, so the index takes a copy and the original can still be moved
  // into the member. The size before the push is the new member's position, and it stays right
  // because the builder only appends or replaces.
  auto [it, inserted] = positions_.try_emplace(key, dictionary_.members_.size());
  if (inserted) {
    dictionary_.members_.push_back(Dictionary::Member{std::move(key), std::move(value)});
  } else {
    dictionary_.members_[it->second].value = std::move(value);
  }
}

Dictionary DictionaryBuilder::take() {
  // The index is cleared along with the members it points to, so a set after take starts a new
  // dictionary instead of writing to positions that are gone.
  positions_.clear();
  return std::move(dictionary_);
}

}  // namespace detail

// ---- Calendar -------------------------------------------------------------------

namespace {

constexpr std::int64_t APPLE_EPOCH = 978'307'200;  // 2001-01-01T00:00:00Z in Unix seconds
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years the four-digit form can show.
constexpr std::int64_t FIRST_SECOND = -62'135'596'800;
constexpr std::int64_t LAST_SECOND = 253'402'300'799;

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Turns days since 1970-01-01 into a date by counting years from 1 March, which puts the leap day
// at the end of the year. Day 0 becomes 719468, in era 4 at day 135080; that is year 369 of the
// era, day 306, month index 10, which comes out as 1 January 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // An era is 400 years, or 146097 days. Integer division rounds toward zero, so the shift for a
  // negative z makes it round down and keeps the day of the era from 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days passed so far, so that dividing by 365 gives a year
  // from 0 to 399 even on the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end a year that began in March, so they belong to the next calendar year.
  return {y + (m <= 2), m, d};
}

}  // namespace

namespace detail {

// The inverse of civil_from_days, with the same March-based year. For 2000-03-01 the era is 5 and
// the day of the era 0, so the result is 5 * 146097 - 719468 = 11017.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must be 1 to 12, because it indexes the table unchecked. 2000 is a leap year and 1900
// is not.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

std::string whole_seconds_text(std::int64_t seconds) {
  // Rounds down for times before 1970 so that the rest stays from 0 to 86399. For -1 the day is -1
  // and the rest 86399, which prints as 1969-12-31T23:59:59.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rest = seconds - days * 86400;
  Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::optional<Date> date_from_apple_seconds(double value) {
  // NaN must be refused here: both range comparisons below are false for it, and converting it to
  // an integer is undefined.
  if (!std::isfinite(value)) return std::nullopt;
  // Rounding down keeps the fraction non-negative before 2001 too: -0.25 becomes second -1 plus
  // 0.75.
  double whole = std::floor(value);
  double unix_seconds = whole + static_cast<double>(APPLE_EPOCH);
  // The range is checked while the value is still a double, because converting one outside the
  // int64_t range is undefined.
  if (unix_seconds < static_cast<double>(FIRST_SECOND) ||
      unix_seconds > static_cast<double>(LAST_SECOND)) {
    return std::nullopt;
  }
  Date date;
  date.seconds = static_cast<std::int64_t>(unix_seconds);
  // A double near 1e9 seconds holds no exact nanoseconds; take the fraction
  // with the fewest digits that gives back the same double.
  std::int64_t nanos = std::llround((value - whole) * 1e9);
  // Tries whole seconds first, then one more decimal digit each round. For 700000000.1 the stored
  // fraction gives 100,000,024 nanoseconds, but the second round finds that 100,000,000 yields the
  // same double and takes it. When no candidate matches, the plain rounding above stays.
  for (std::int64_t step = 1'000'000'000; step >= 1; step /= 10) {
    std::int64_t candidate = std::llround((value - whole) * 1e9 / static_cast<double>(step)) * step;
    if (whole + static_cast<double>(candidate) / 1e9 == value) {
      nanos = candidate;
      break;
    }
  }
  // A fraction just below one can round up to a full second. For -1e-12 the second is -1 and the
  // nanoseconds round to 1,000,000,000, so the carry gives second 0 and keeps the nanoseconds in
  // range.
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++date.seconds;
  }
  date.nanoseconds = static_cast<std::uint32_t>(nanos);
  // The carry comes after the first range check, so the upper limit is tested again.
  if (date.seconds > LAST_SECOND) return std::nullopt;
  return date;
}

}  // namespace detail

// ---- Interfaces ---------------------------------------------------------------------

Result<Value> read_file(const std::filesystem::path& path, std::size_t limit, std::string_view too_large) {
  auto bytes = util::read_regular(path, /*follow_links=*/true, limit, too_large);
  if (!bytes) return fail(std::move(bytes).error());
  return from_bytes(*bytes);
}

Result<Value> from_bytes(std::string_view bytes) {
  // Anything without the exact binary signature goes to the XML reader, so input in neither form
  // is reported by that reader.
  if (bytes.empty()) return fail(Error::plist("property list is empty", 0));
  if (bytes.starts_with("bplist00")) return detail::read_binary(bytes);
  return detail::read_xml(bytes);
}

Value sorted(const Value& value) {
  if (const Array* items = value.get_if<Array>()) {
    Array copy;
    copy.reserve(items->size());
    for (const Value& item : *items) copy.push_back(sorted(item));
    return copy;
  }
  if (const Dictionary* members = value.dict()) {
    // Pointers are sorted instead of members, so the source stays untouched and each value is
    // copied only by the recursive call.
    std::vector<const Dictionary::Member*> order;
    for (const auto& member : *members) order.push_back(&member);
    // std::string compares its chars as unsigned, which gives the byte order of the UTF-8 text
    // even above 0x7F.
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->key < b->key; });
    detail::DictionaryBuilder copy;
    for (const auto* member : order) copy.set(member->key, sorted(member->value));
    return copy.take();
  }
  return value;
}

Value json_to_plist(const json_util::Value& value) {
  using json = json_util::Value;
  switch (value.type()) {
    // Null does not survive a round trip: it becomes an empty string, and plist_to_json gives that
    // back as "".
    case json::value_t::null: return Value(std::string());
    case json::value_t::boolean: return Value(value.get<bool>());
    // Unsigned and signed numbers are read by their own types, so values above 2^63 - 1 keep their
    // magnitude.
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
      detail::DictionaryBuilder members;
      for (const auto& [key, item] : value.items()) members.set(key, json_to_plist(item));
      return members.take();
    }
    case json::value_t::binary:  // never produced from JSON text
    case json::value_t::discarded: break;
  }
  return Value(std::string());
}

std::string date_text(const Date& date) {
  std::string text = detail::whole_seconds_text(date.seconds);
  if (date.nanoseconds != 0) {
    std::string fraction = fmt::format("{:09}", date.nanoseconds);
    // Nine padded digits keep the leading zeros: 5,000,000 nanoseconds become "005000000" and then
    // "005". The non-zero check above ensures that a digit remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

// Data turns into a hex string, a date into text and a UID into a plain number, so json_to_plist
// cannot restore those kinds from the result.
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
      // JSON has no form for NaN or infinity, so these become null.
      return std::isfinite(real) ? json(real) : json(nullptr);
    }
    case Value::Kind::Integer: {
      const Integer& integer = *value.get_if<Integer>();
      // Both dereferences hold a value: a negative integer fits the signed type, and any other
      // fits the unsigned one.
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
  // The new dictionary is already in its parent when its address is taken, so the caller fills it
  // in place.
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
      // With equal sizes and unique keys, finding every key of x in y is enough; y cannot hold an
      // extra one.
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
    case Value::Kind::Real: {
      // A NaN read from a file is still that value: the same list read
      // twice must compare equal. Every other real compares by value, so
      // -0.0 equals 0.0.
      const double x = *a.get_if<double>();
      const double y = *b.get_if<double>();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    // Compares sign flag and bits, which works because both factories store equal numbers alike.
    case Value::Kind::Integer: return *a.get_if<Integer>() == *b.get_if<Integer>();
    case Value::Kind::String: return *a.string() == *b.string();
    case Value::Kind::Uid: return *a.get_if<Uid>() == *b.get_if<Uid>();
  }
  return false;
}

}  // namespace liftcore::plist_util
