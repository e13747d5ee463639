// SHA-256 digests of bytes, descriptors and files, and the fingerprint
// (size and digest) of a file's bytes. Callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "liftcore/base/error.hpp"

namespace liftcore::util {

namespace fs = std::filesystem;

// The size of a file's bytes and their SHA-256.
struct FileFingerprint {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hexadecimal
  bool operator==(const FileFingerprint&) const = default;
};

std::string sha256_hex(std::string_view bytes);
// SHA-256 of everything left to read on the descriptor, in 1 MiB reads. Not
// closed here. A cancellation stops it between reads.
Result<std::string> sha256_reader(int fd);
// SHA-256 of a file opened read-only.
Result<std::string> digest(const fs::path& path);

}  // namespace liftcore::util
