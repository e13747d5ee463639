// The main() of a test program that also stands in for the desktop
// program's privileged mode: run_system's request starts the running
// program again, as root, with "--system-operation" and the operation's
// words. Here that mode runs the operation on the private state root and
// registration named in the environment the test set (never on the system's
// folders: without both variables it refuses), and prints the answer as the
// programs do. Any other start runs the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/install/system_install.hpp"

namespace banklift_test {

inline constexpr const char* TEST_STATE_ROOT_VARIABLE = "BANKLIFT_TEST_STATE_ROOT";
inline constexpr const char* TEST_REGISTRATION_VARIABLE = "BANKLIFT_TEST_REGISTRATION";

inline int tests_or_privileged_mode(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--system-operation") {
    const char* state_root = std::getenv(TEST_STATE_ROOT_VARIABLE);
    const char* registration = std::getenv(TEST_REGISTRATION_VARIABLE);
    if (state_root == nullptr || registration == nullptr) return 2;
    const std::vector<std::string> words(argv + 2, argv + argc);
    return liftcore::system_install::print_entry_answer(
        liftcore::system_install::privileged_main_with(words, state_root, registration));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace banklift_test
