// Memory made short for the process that calls these, as a run at its
// address-space limit finds it: for tests of what a run does with whatever
// memory is left. Meant for a forked child; the limits stay for its life.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

namespace banklift_test {

// The address space this process holds now, in bytes.
inline rlim_t address_space_held() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key && key != "VmSize:") status.ignore(256, '\n');
  rlim_t kib = 0;
  status >> kib;
  return kib * 1024;
}

// The address space may grow by `bytes` at most from now on (the soft limit;
// the process could raise it, the code under test never does). False when
// the limit cannot be set.
inline bool let_address_space_grow_by(rlim_t bytes) {
  const rlimit limit{address_space_held() + bytes, RLIM_INFINITY};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// From now on memory and thread starts are short: the address space may grow
// by one MiB at most (not enough for a thread's stack, nor for the stack that
// posix_spawn maps for its child when there is no more room than that), and
// every new thread asks for a stack larger than any address space, so that
// none starts, not even on a stack the C library kept from an earlier thread.
inline void keep_memory_short() {
  pthread_attr_t unmappable;
  if (::pthread_attr_init(&unmappable) != 0 || ::pthread_attr_setstacksize(&unmappable, std::size_t{1} << 62) != 0 ||
      ::pthread_setattr_default_np(&unmappable) != 0 || !let_address_space_grow_by(rlim_t{1} << 20)) {
    std::abort();
  }
}

}  // namespace banklift_test
