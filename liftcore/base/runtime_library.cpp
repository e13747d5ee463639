#include "liftcore/base/runtime_library.hpp"

#include <dlfcn.h>

namespace liftcore::runtime_library {

Binder::Binder(std::string_view label, std::string_view path) : label_(label), path_(path) {
  if (!path_.starts_with('/')) {
    failure_ = "no absolute path: \"" + path_ + "\"";
    return;
  }
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) loader_failed();
}

void* Binder::address(const char* symbol) {
  if (failure_) return nullptr;
  void* found = ::dlsym(handle_, symbol);
  if (found == nullptr) loader_failed();
  return found;
}

// The loader's own reason, read at once: its next call in this thread
// replaces it. The path stands in where it gives none.
void Binder::loader_failed() {
  const char* reason = ::dlerror();
  failure_ = reason != nullptr ? std::string(reason) : path_;
}

Status Binder::status() const {
  if (failure_) return fail(Error::message(label_ + " cannot be loaded (" + *failure_ + ")"));
  return {};
}

}  // namespace liftcore::runtime_library
