// Regular expressions with Unicode semantics (PCRE2, UTF and UCP): `\d`, `\s`
// and `(?i)` are Unicode-aware and `$` matches only at the very end of the
// subject. A Pattern is compiled once, in its constructor; hold it in a
// function-local static so it is built on first use. Matching has no shared
// mutable state: one Pattern may be used by many threads at once.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace liftcore::regex {

class Pattern {
 public:
  // A pattern that does not compile is a programming error: the process stops.
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Group 0 and every capture group (empty when unset) of the leftmost match
  // in `subject`, or nothing when there is none. Subjects that are not valid
  // UTF-8 never match.
  std::optional<std::vector<std::string_view>> match(std::string_view subject) const;

 private:
  pcre2_real_code_8* code_;
};

}  // namespace liftcore::regex
