// Binary property lists written object by object, with four-byte offsets and
// references, for tests that need files of many objects: hostile sharing
// above all, which no ordinary writer produces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace banklift_test {

namespace binary_plist_detail {
inline void put(std::string& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
}  // namespace binary_plist_detail

// The file of the objects (raw object bytes), the first one the top object.
inline std::string wide_bplist(const std::vector<std::string>& objects) {
  using binary_plist_detail::put;
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const std::size_t table = out.size();
  for (std::size_t offset : offsets) put(out, offset, 4);
  out.append(6, '\0');
  out.push_back(4);
  out.push_back(4);
  put(out, objects.size(), 8);
  put(out, 0, 8);
  put(out, table, 8);
  return out;
}

// An array object of the given object references.
inline std::string wide_array(const std::vector<std::uint32_t>& refs) {
  using binary_plist_detail::put;
  std::string out = "\xAF\x12";
  put(out, refs.size(), 4);
  for (std::uint32_t ref : refs) put(out, ref, 4);
  return out;
}

// `links` arrays, each referring `fan_out` times to the next, the last to an
// integer: about links * fan_out * 4 bytes on disk, fan_out ^ links values
// when expanded.
inline std::string chained_arrays(std::uint32_t links, std::uint32_t fan_out) {
  std::vector<std::string> objects;
  for (std::uint32_t i = 0; i < links; ++i) objects.push_back(wide_array(std::vector<std::uint32_t>(fan_out, i + 1)));
  objects.push_back("\x10\x07");
  return wide_bplist(objects);
}

}  // namespace banklift_test
