// The users a test deals with besides its own. Root (CI runs the suite as
// root) may give files to another user and run things as an ordinary one; a
// developer who runs the suite as themself may do neither, so the checks that
// need it skip there, saying why, and a fixture never pretends it gave a file
// away when the system refused.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace banklift_test {

// A Mac's first user and its group: the owner of VOCALOID5's registration and
// of other files "of another user" in the fixtures.
inline constexpr uid_t OTHER_USER = 501;
inline constexpr gid_t OTHER_GROUP = 20;

// Whether this process may give files to another user (only root may), and
// what a test that needs such files says when it skips:
//   if (!may_give_files_away()) GTEST_SKIP() << GIVING_FILES_AWAY_NEEDS_ROOT;
inline bool may_give_files_away() { return ::geteuid() == 0; }
inline constexpr const char* GIVING_FILES_AWAY_NEEDS_ROOT =
    "needs files owned by another user, which only root can give away";

// Gives the file to the user and group. When the system refuses, the calling
// test fails (a fatal failure in this function: a caller that must not go on
// wraps the call in ASSERT_NO_FATAL_FAILURE).
void give_away(const std::filesystem::path& path, uid_t user = OTHER_USER, gid_t group = OTHER_GROUP);

// For a fixture shared by tests of which only some check the owner: gives the
// file to OTHER_USER where this process may, and leaves it the test's own
// where it may not (the tests that check the owner skip there).
inline void give_away_where_allowed(const std::filesystem::path& path) {
  if (may_give_files_away()) give_away(path);
}

// setpriv's words that run the command after them as the user and group
// "nobody", without supplementary groups.
inline const std::vector<std::string> AS_NOBODY = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"};

// Runs the current test case again, alone, in a new process of this test
// program started through AS_NOBODY, and fails the test unless that run
// passed it. For root only: a case calls it and returns when it finds itself
// root, and makes its checks when not. The test program must be readable and
// executable by "nobody".
void rerun_as_ordinary_user();

}  // namespace banklift_test
