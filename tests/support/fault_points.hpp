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
// Beside the choice, what every matrix shares: the one way it runs a child
// that dies at a point, its folders in memory, and the row of a matrix run
// over several sequences. Only crash matrices include this header.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liftcore/base/sysio.hpp"

namespace banklift_test {

// Flushes to a real disk would only slow a matrix down: its folders live in
// memory (TMPDIR on /dev/shm, where the machine has one), and a power loss
// is the model's. Set as the matrix's program starts, before its first test
// makes a folder.
inline const bool MATRIX_FOLDERS_IN_MEMORY = [] {
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

// A row of a matrix run over several sequences (an install, an uninstall,
// ...): which one, and the name its tests carry.
template <class Sequence>
struct MatrixCase {
  Sequence sequence;
  const char* name;
};

// The name generator of such a matrix's INSTANTIATE_TEST_SUITE_P.
template <class Sequence>
std::string matrix_case_name(const ::testing::TestParamInfo<MatrixCase<Sequence>>& info) {
  return info.param.name;
}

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
