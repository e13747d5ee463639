// Mounts a test makes without root: in a user and mount namespace of its own
// (`unshare -rm`), where the process may mount a tmpfs or bind a folder
// elsewhere, and where those mounts vanish with it, seen by nobody else.
// Where the system allows no such namespace (no unshare, user namespaces
// turned off), the tests that need one skip, saying why.
//
// A shell script can run inside one (run_unshared); so can a test case of
// its own, run again alone in a new process of its test program:
//
//   if (!banklift_test::in_private_mounts()) return;
//   ... the case, mounting through PrivateMounts ...
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/banklift_cli.hpp"

namespace banklift_test {

// `/bin/sh -c script args...` inside a private user and mount namespace;
// code -1 with the reason when it cannot start or does not end within two
// minutes.
cli::ProgramRun run_unshared(const std::string& script, const std::vector<std::string>& args);

// Why no private mount can be made here, or nothing when one can.
std::optional<std::string> no_private_mounts();

// The start of a test case that makes mounts of its own: true in its run
// inside a private namespace, where the case goes on. Elsewhere it runs the
// case again, alone, in a new process of this test program inside one, and
// fails the test unless that run passed it (a skip there is a skip here,
// and one here where no such namespace can be made, saying why); then it
// gives false, and the case returns.
bool in_private_mounts();

// Why a case whose mount is a folder of the same file system bound
// elsewhere proves nothing here, or nothing when it does: the plain POSIX
// branch of the system seam tells mounts by device number only, and such a
// mount has the device number of the folders around it.
std::optional<std::string> no_bind_mount_identity();

// The mounts one test case makes inside its private namespace, taken down
// (lazily, newest first) when the object goes: before the folders they
// cover are removed, so that a removal never reaches through one of them.
// A mount that the system refuses fails the test.
class PrivateMounts {
 public:
  PrivateMounts() = default;
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;
  ~PrivateMounts();

  // `from` (a folder of the same file system, say) seen at `at` too.
  void bind(const std::filesystem::path& from, const std::filesystem::path& at);
  // A small new tmpfs at `at`.
  void tmpfs(const std::filesystem::path& at);

 private:
  std::vector<std::filesystem::path> points_;
};

}  // namespace banklift_test
