// What the kernel has counted of this process's input and output so far
// (/proc/self/io): for tests that bound the work a step does, such as the
// read calls a reader makes or the bytes an extraction writes, anonymous
// temporary files included. A test takes the count before and after.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace banklift_test {

// The counter named `key` ("syscr:", "wchar:", ...).
inline std::uint64_t io_count(std::string_view key) {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == key) return value;
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/io";
  return 0;
}

// The read calls made so far.
inline std::uint64_t read_calls() { return io_count("syscr:"); }
// The bytes handed to write calls so far.
inline std::uint64_t bytes_written() { return io_count("wchar:"); }

}  // namespace banklift_test
