// SHA-256 and random bytes, from OpenSSL's libcrypto. The library is loaded
// when first used rather than linked: many runs of the command-line program
// print a few lines without hashing anything, and a linked libcrypto is
// bound and relocated at every start. It is loaded by the absolute path
// found when the program was built, never through the environment. When it
// cannot be loaded (missing, or no memory or descriptor left to map it),
// hashing ends the run as memory running out does (liftcore::abnormal_end:
// the run's clean-up, one error line); random bytes are then refused and
// their callers fall back to the system's source. Callable from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace liftcore::crypto {

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal digits; the object is spent.
  std::string finish();

 private:
  void* context_;
};

// Fills `out` with bytes from libcrypto's generator; false when it fails.
bool random_bytes(unsigned char* out, std::size_t count);

}  // namespace liftcore::crypto
