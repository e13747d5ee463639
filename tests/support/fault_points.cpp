/*
 * Picks which numbered fault points a crash test visits, and runs a body in a child process that
 * dies at one of them. The choice is every point from 1 to the count, or a random sample when the
 * environment sets a smaller size. A sample depends on one seed per process and on the running
 * test's name, and both are printed so that a failing choice can be repeated.
 */
#include "support/fault_points.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "liftcore/base/util_text.hpp"
#include "support/waits.hpp"

namespace banklift_test {

namespace {

std::optional<std::uint64_t> number_from(const char* variable) {
  const char* text = std::getenv(variable);
  // An empty variable counts as unset; text that does not parse ends the whole program with code
  // 2, so a typo cannot quietly change which points run.
  if (text == nullptr || *text == '\0') return std::nullopt;
  auto value = liftcore::util::parse_ascii_unsigned<std::uint64_t>(text);
  if (!value) {
    std::cerr << variable << " must be a decimal number, not \"" << text << "\"\n";
    std::exit(2);
  }
  return value;
}

// One seed for the whole run: given, or drawn once.
std::uint64_t run_seed() {
  static const std::uint64_t seed = [] {
    if (auto given = number_from("BANKLIFT_FAULT_SEED")) return *given;
    std::random_device device;
    // Each draw gives 32 bits, so two fill the seed.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

// FNV-1a: the same on every machine, unlike std::hash.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string matrix_name() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "matrix";
  return std::string(test->test_suite_name()) + "." + test->name();
}

}  // namespace

std::vector<std::uint64_t> fault_points(std::uint64_t count) {
  std::vector<std::uint64_t> points;
  const std::optional<std::uint64_t> sample = number_from("BANKLIFT_FAULT_SAMPLE");
  const std::string name = matrix_name();
  // A sample as large as the count needs no seed: 10 of 10 is simply every point.
  if (!sample || *sample >= count) {
    for (std::uint64_t k = 1; k <= count; ++k) points.push_back(k);
    std::cout << name << ": all " << count << " fault points\n";
    return points;
  }
  if (*sample == 0 || count == 0) {
    std::cout << name << ": no fault point of " << count << "\n";
    return points;
  }
  const std::uint64_t seed = run_seed();
  points.push_back(1);
  if (*sample > 1) points.push_back(count);
  // A partial shuffle of the points between the first and the last.
  std::vector<std::uint64_t> middle;
  for (std::uint64_t k = 2; k < count; ++k) middle.push_back(k);
  std::mt19937_64 pick(seed ^ name_hash(name));
  // The ends already taken count towards the sample: 4 of 10 gives 1, 10 and two different points
  // from 2 to 9.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*sample - points.size(), middle.size()));
  for (std::size_t i = 0; i < wanted; ++i) {
    // Drawing from i onwards leaves earlier picks alone, so no point comes twice.
    std::uniform_int_distribution<std::size_t> from(i, middle.size() - 1);
    std::swap(middle[i], middle[from(pick)]);
    points.push_back(middle[i]);
  }
  std::sort(points.begin(), points.end());
  std::cout << name << ": BANKLIFT_FAULT_SEED=" << seed << ", " << points.size() << " of " << count
            << " fault points:";
  for (const std::uint64_t k : points) std::cout << " " << k;
  std::cout << "\n";
  return points;
}

std::optional<int> run_dying_at(std::uint64_t k, const std::function<bool()>& body,
                                liftcore::sysio::FaultHook inject) {
  const std::optional<int> status = run_in_child([&] {
    liftcore::sysio::set_fault_hook([&](std::uint64_t point, liftcore::sysio::Op op, std::string_view path) {
      // _exit runs no destructors or exit handlers and flushes no streams, so nothing tidies up
      // after the point, as in a crash.
      if (point == k) ::_exit(CRASH_EXIT);
      return inject ? inject(point, op, path) : 0;
    });
    // 0 or 1 means the body returned before reaching point k.
    return body() ? 0 : 1;
  });
  if (!status) {
    ADD_FAILURE() << "the child running to fault point " << k << " did not start, or did not end in time";
    return std::nullopt;
  }
  if (!WIFEXITED(*status)) {
    ADD_FAILURE() << "the child running to fault point " << k << " ended with wait status " << *status;
    return std::nullopt;
  }
  return WEXITSTATUS(*status);
}

}  // namespace banklift_test
