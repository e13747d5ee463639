// A Python program as a child in a process group of its own, started through
// the system seam, for tests that look at a running child from outside (its
// memory, its group).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "liftcore/base/host_os.hpp"
#include "support/exec_vector.hpp"

namespace banklift_test {

// Starts `script` with the build's Python, its standard output on
// `stdout_fd` (the null device when -1) and its standard error on the null
// device, within `address_space_limit` bytes when that is not 0. Gives the
// child's id, which also names its group, or -1.
inline pid_t start_python(std::string script, int stdout_fd = -1, std::uint64_t address_space_limit = 0) {
  std::vector<std::string> argv_text{BANKLIFT_PYTHON, "-c", std::move(script)};
  const ExecVector argv(std::move(argv_text));
  char* no_env[] = {nullptr};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return -1;
  liftcore::host_os::SpawnRequest request;
  request.program = argv[0];
  request.argv = argv.data();
  request.envp = no_env;
  request.stdout_fd = stdout_fd >= 0 ? stdout_fd : null;
  request.stderr_fd = null;
  request.address_space_limit = address_space_limit;
  pid_t child = -1;
  const int failed = liftcore::host_os::spawn(request, child);
  ::close(null);
  return failed == 0 ? child : -1;
}

}  // namespace banklift_test
