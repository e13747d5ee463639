// Which fault points a crash matrix runs. With BANKLIFT_FAULT_SAMPLE unset
// (or empty), every point from 1 to the count. Set to a number N, at most N
// of them: the first, the last, and points picked from the rest by a
// generator seeded from BANKLIFT_FAULT_SEED (a decimal number), or, when
// that is unset, from a fresh random seed; the pick of one matrix depends
// only on the seed and the matrix's name. The seed and the chosen points are
// printed on standard output, so that a failure can be replayed with
// BANKLIFT_FAULT_SEED=<seed>.
//
// The matrix is named after the running test (suite, test and parameter).
// Beside the choice, the one way a matrix runs a child that dies at a point.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "liftcore/base/sysio.hpp"

namespace banklift_test {

// The points to run of a matrix with points 1 to `count`, in ascending order.
std::vector<std::uint64_t> fault_points(std::uint64_t count);

// The cases to run of a matrix whose cases are more than one number (a point
// of a sequence and a point of the recovery that follows it): all of them,
// or a sample chosen as fault_points chooses points, the case's place in the
// list standing for its point.
template <class Case>
std::vector<Case> fault_cases(const std::vector<Case>& all) {
  std::vector<Case> chosen;
  for (const std::uint64_t n : fault_points(all.size())) chosen.push_back(all[n - 1]);
  return chosen;
}

// The exit code of a child that died at its fault point.
inline constexpr int CRASH_EXIT = 86;

// Runs `body` in a forked child that dies there (_exit with CRASH_EXIT, no
// clean-up) when it reaches fault point `k`; every other point answers as
// `inject` says (none: the call runs). The child exits 0 when `body`
// succeeded and 1 when it failed. Gives the child's exit code; one that
// ended otherwise, or still ran after the wait bound, fails the test and
// gives nothing.
std::optional<int> run_dying_at(std::uint64_t k, const std::function<bool()>& body,
                                liftcore::sysio::FaultHook inject = {});

}  // namespace banklift_test
