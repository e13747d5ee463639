// SHA-256 digests of bytes, descriptors and files.
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/crypto.hpp"

namespace liftcore::util {

std::string sha256_hex(std::string_view bytes) {
  crypto::Sha256 ctx;
  ctx.update(bytes.data(), bytes.size());
  return ctx.finish();
}

// Hashing starts at the descriptor's current offset and moves it to the end, so a second call on
// the same file gives the digest of no bytes unless the caller seeks back.
Result<std::string> sha256_reader(int fd) {
  constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
  // The block may stay uninitialised, since only the `got` bytes that a read has filled are
  // hashed.
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(BLOCK_BYTES);
  crypto::Sha256 ctx;
  while (true) {
    if (auto go_on = cancel::check(); !go_on) return fail(go_on.error());
    const ssize_t got = ::read(fd, buffer.get(), BLOCK_BYTES);
    if (got < 0) return fail(Error::last_io());
    if (got == 0) break;
    ctx.update(buffer.get(), static_cast<std::size_t>(got));
  }
  return ctx.finish();
}

Result<std::string> digest(const fs::path& path) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  // Non-blocking open: a FIFO in place of a file must not hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::last_io());
  // The result is held until the descriptor is closed, so a failed or cancelled read closes it
  // too.
  auto result = sha256_reader(fd);
  ::close(fd);
  return result;
}

}  // namespace liftcore::util
