/*
 * Compiles a pattern once and matches subjects against it, with fresh match data for each call, so
 * the compiled code is only read after construction.
 */
#include "liftcore/base/regex.hpp"

// Must come before the include: it maps the generic names to the 8-bit functions, whose code type
// the header declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>

namespace liftcore::regex {

Pattern::Pattern(std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset,
                        nullptr);
  if (code_ == nullptr) std::abort();
}

Pattern::~Pattern() { pcre2_code_free(code_); }

std::optional<std::vector<std::string_view>> Pattern::match(std::string_view subject) const {
  const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
  if (!data) return std::nullopt;
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             0, data.get(), nullptr);
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // Counted from the pattern, not from rc, which stops at the last group that matched: for (a)|(b)
  // on "a", rc is 2 but three groups are returned.
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  std::vector<std::string_view> groups;
  groups.reserve(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const PCRE2_SIZE begin = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    // A \K inside a lookahead can put the start past the end.
    if (begin == PCRE2_UNSET || end < begin) {
      groups.emplace_back();
    } else {
      groups.push_back(subject.substr(begin, end - begin));
    }
  }
  return groups;
}

}  // namespace liftcore::regex
