// Text with fixed semantics, whatever the user's locale: hexadecimal, UTF-8
// decoding, Unicode white space and lower-casing, line splitting, quoting
// for messages, and the UTC time. Callable from any thread.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"

namespace liftcore::util {

namespace fs = std::filesystem;

// Lower-case hexadecimal digits, for every text that writes bytes in hex.
inline constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// Lower-case hexadecimal form of the bytes.
std::string hex_lower(const unsigned char* bytes, std::size_t size);

// One step of UTF-8 decoding at the start of `bytes` (which is not empty):
// a well-formed character (the shortest form of a scalar value) with its
// code point and length, or else the length of the bytes that form none, the
// maximal subpart of a broken or cut sequence (at least one byte), which
// lossy decoding replaces by one U+FFFD. Every decoder of the core goes
// through this one.
struct Utf8Step {
  char32_t code = 0;  // the code point when `valid`
  std::size_t size = 1;
  bool valid = false;
};
Utf8Step decode_utf8(std::string_view bytes);
// True when the bytes are well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);
// Bytes read from a file as text: nothing when they are well-formed UTF-8,
// else the Io error "stream did not contain valid UTF-8".
Status require_utf8(std::string_view bytes);
// Lossy UTF-8 decoding: one U+FFFD per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);
// Cuts UTF-8 text to at most `limit` bytes, on a character boundary; true
// when it was longer.
bool cut_text(std::string& text, std::size_t limit);
// Lines ended by LF, VT, FF, CR, U+001C, U+001D, U+001E (CR LF once); no empty last line.
std::vector<std::string> py_splitlines(std::string_view text);
// Removes Unicode white space and U+001C..U+001F from both ends.
std::string py_strip(std::string_view text);
// Removes characters with the Unicode White_Space property (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);
// True when every character is an ASCII capital letter or digit (and the
// text is not empty): the alphabet of component identifiers and DRP codes.
bool is_upper_alnum(std::string_view text);
// The whole text as an unsigned number of ASCII digits 0 to 9 (a pattern's
// `\d` also takes other scripts' digits); none for an empty text, any other
// character, or a value that does not fit.
template <std::unsigned_integral T>
std::optional<T> parse_ascii_unsigned(std::string_view digits) {
  T value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}
// The quoted form of a name in messages.
std::string py_repr(std::string_view text);
// Full Unicode lower-casing with the root locale (language-neutral), so the
// same name lowers the same way whatever the user's locale.
std::string unicode_lower(std::string_view text);
// Appends the UTF-8 bytes of a code point; the caller passes a Unicode scalar
// value (no surrogate, nothing above U+10FFFF).
void append_utf8(std::string& out, char32_t code);
// UTC as 2025-01-31T08:05:09.123456+00:00 (always six fractional digits).
std::string now_utc_iso();
std::string format_utc_iso(std::chrono::system_clock::time_point when);

}  // namespace liftcore::util
