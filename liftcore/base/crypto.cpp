#include "liftcore/base/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "build_config.hpp"
#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/runtime_library.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftcore::crypto {

namespace {

struct Library {
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
  decltype(&::RAND_bytes) rand_bytes;
};

struct Loaded {
  std::optional<Library> calls;
  std::string failure;  // "libcrypto cannot be loaded (...)" when there are none
};

// Tried once: a load that failed is not tried again in the middle of the
// clean-up it causes.
Loaded load() {
  runtime_library::Binder binder("libcrypto", build_config::CRYPTO_LIBRARY);
  Library calls{};
  binder.bind(calls.md_ctx_new, "EVP_MD_CTX_new");
  binder.bind(calls.md_ctx_free, "EVP_MD_CTX_free");
  binder.bind(calls.sha256, "EVP_sha256");
  binder.bind(calls.digest_init, "EVP_DigestInit_ex");
  binder.bind(calls.digest_update, "EVP_DigestUpdate");
  binder.bind(calls.digest_final, "EVP_DigestFinal_ex");
  binder.bind(calls.rand_bytes, "RAND_bytes");
  if (auto bound = binder.status(); !bound) return Loaded{std::nullopt, bound.error().text()};
  return Loaded{calls, {}};
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

// The functions of a library that is there: a run that needs them and
// cannot have them ends, as one that runs out of memory does.
const Library& library() {
  const Loaded& lib = loaded();
  if (!lib.calls) abnormal_end::end_run(lib.failure);
  return *lib.calls;
}

}  // namespace

Sha256::Sha256() {
  const Library& lib = library();
  context_ = lib.md_ctx_new();
  // Both allocate, and fail for nothing else with these arguments.
  if (context_ == nullptr || lib.digest_init(static_cast<EVP_MD_CTX*>(context_), lib.sha256(), nullptr) != 1) {
    abnormal_end::end_run(abnormal_end::OUT_OF_MEMORY);
  }
}

Sha256::~Sha256() { library().md_ctx_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(const void* data, std::size_t size) {
  if (library().digest_update(static_cast<EVP_MD_CTX*>(context_), data, size) != 1) std::abort();
}

std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (library().digest_final(static_cast<EVP_MD_CTX*>(context_), out, &size) != 1) std::abort();
  return util::hex_lower(out, size);
}

bool random_bytes(unsigned char* out, std::size_t count) {
  const Loaded& lib = loaded();
  return lib.calls && lib.calls->rand_bytes(out, static_cast<int>(count)) == 1;
}

}  // namespace liftcore::crypto
