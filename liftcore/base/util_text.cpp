// Text with fixed semantics, whatever the locale: hexadecimal, lossy UTF-8
// and its cut, lines, white space, the quoted form of names, lower-casing,
// code points and the UTC time.
#include "liftcore/base/util_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

namespace liftcore::util {

// Each byte gives two digits, the high four bits first, so 0x0A becomes "0a" with its leading zero
// kept. A size of zero gives an empty text without reading `bytes`.
std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += HEX_DIGITS[bytes[i] >> 4];
    out += HEX_DIGITS[bytes[i] & 0x0f];
  }
  return out;
}

// The first byte is read unchecked, so an empty view must never get here. Every return has a size
// of at least one and no greater than the bytes given, which is what lets the loops of callers
// advance by `size` and still end.
Utf8Step decode_utf8(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t size = 0;
  // The second byte's range excludes overlong forms, surrogates and code
  // points above U+10FFFF; later bytes are any continuation byte.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards only values past U+10FFFF, so
  // they fall to the last branch together with stray continuation bytes: one invalid byte each.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is U+D7FF, the
    // last before the surrogates.
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    // F0 90 80 80 is U+10000, the first code point that needs four bytes; F4 8F BF BF is U+10FFFF,
    // the last there is.
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {0, 1, false};
  }
  // The shift leaves just the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For E2 82 AC the code goes 0x2, 0x82, 0x20AC, six bits added at each step.
  char32_t code = lead & (0x7F >> size);
  for (std::size_t k = 1; k < size; ++k) {
    // The maximal subpart ends before the first byte that cannot continue
    // the sequence; that byte is looked at again as a new start.
    if (k >= bytes.size()) return {0, k, false};
    const auto next = static_cast<unsigned char>(bytes[k]);
    if (next < lower || next > upper) return {0, k, false};
    // The narrowed range holds for the second byte alone; kept longer, it would refuse well-formed
    // characters such as E0 A0 80.
    lower = 0x80;
    upper = 0xBF;
    code = (code << 6) | (next & 0x3F);
  }
  return {code, size, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8(bytes.substr(i));
    if (!step.valid) return false;
    i += step.size;
  }
  return true;
}

Status require_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return {};
  return fail(Error::io_text("stream did not contain valid UTF-8"));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A hint, not a bound: a single invalid byte grows to the three of the replacement.
  out.reserve(bytes.size());
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      // A run of ASCII in one piece: listings are mostly that.
      std::size_t end = i + 1;
      while (end < n && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    const Utf8Step step = decode_utf8(bytes.substr(i));
    if (step.valid) {
      out.append(bytes.substr(i, step.size));
    } else {
      out += REPLACEMENT;
    }
    i += step.size;
  }
  return out;
}

bool cut_text(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return false;
  // The first byte dropped may continue a character: that character goes too.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // `end` now stands on a byte that starts a character, or at zero. With the bytes 61 E2 82 AC and
  // a limit of 3, it steps back over AC and 82 to E2, and only "a" is kept.
  text.resize(end);
  return true;
}

// Testing single bytes is enough, since an ASCII value never occurs inside a multi-byte UTF-8
// character. Empty lines between terminators are kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> py_splitlines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\x1c' || c == '\x1d' ||
        c == '\x1e') {
      lines.emplace_back(text.substr(start, i - start));
      // The check on the length comes first, so a CR as the last byte is a terminator by itself
      // and nothing past the end is read.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_strip_char(char32_t c) { return is_white_space(c) || (c >= 0x1C && c <= 0x1F); }

// The well-formed character starting at `pos`; size 0 when the bytes there
// are not one.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const Utf8Step step = decode_utf8(text.substr(pos));
  if (!step.valid) return {0, 0};
  return {step.code, step.size};
}

// `text` without the whole, well-formed characters at either end for which
// `strip` holds.
template <class Predicate>
std::string strip_ends(std::string_view text, Predicate strip) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, size] = decode_at(text, begin);
    if (size == 0 || !strip(c)) break;
    begin += size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, the most a character has, and never before
    // `begin`, so the front already stripped is not looked at again.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const auto [c, size] = decode_at(text, start);
    // The character must end exactly at `end`. In the bytes 20 80 the space decodes with size 1
    // while two bytes are left, so both stay: a stray byte is never removed along with its
    // neighbour.
    if (size != end - start || !strip(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string py_strip(std::string_view text) { return strip_ends(text, is_strip_char); }

std::string trim_white_space(std::string_view text) { return strip_ends(text, is_white_space); }

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they spare an escape: it's becomes "it's", while a text with
  // both kinds takes single quotes and has its own single ones escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += HEX_DIGITS[u >> 4];
      out += HEX_DIGITS[u & 0x0F];
    } else {
      // Bytes from 0x80 up are copied as they are, so UTF-8 characters stay whole and malformed
      // bytes stay malformed.
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string unicode_lower(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The text is lowered as a whole, not character by character, because some mappings depend on
  // the neighbours (a final sigma) or change the length.
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

// The thresholds pick the shortest form, the one `decode_utf8` accepts: U+20AC is below 0x10000
// and gives E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool is_upper_alnum(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string format_utc_iso(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the fraction from going negative before 1970: a quarter
  // of a second before the epoch is second -1 with 750000 microseconds.
  const auto whole = floor<seconds>(when);
  const auto micros = duration_cast<microseconds>(when - whole).count();
  const std::time_t t = system_clock::to_time_t(whole);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[32];
  // Padded with zeros to six digits, so that 42 microseconds read ".000042" and not ".42".
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
  return std::string(text, n) + fraction + "+00:00";
}

std::string now_utc_iso() { return format_utc_iso(std::chrono::system_clock::now()); }

}  // namespace liftcore::util
