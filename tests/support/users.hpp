// Running something as an ordinary user from a test that runs as root (CI
// does): the refusals and limits a developer meets, which root never does
// (root reads every folder and may give files away).
#pragma once

#include <string>
#include <vector>

namespace banklift_test {

// setpriv's words that run the command after them as the user and group
// "nobody", without supplementary groups.
inline const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"};

// Runs the current test case again, alone, in a new process of this test
// program started through kAsNobody, and fails the test unless that run
// passed it. For root only: a case calls it and returns when it finds itself
// root, and makes its checks when not. The test program must be readable and
// executable by "nobody".
void rerun_as_ordinary_user();

}  // namespace banklift_test
