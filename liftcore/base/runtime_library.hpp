// A shared library loaded while the program runs, its functions bound by
// name: for the libraries the core loads when it first needs them instead of
// linking them (libcrypto, libgsf; cmake/runtime_libraries.cmake finds each
// one's file when the program is built).
//
// Only an absolute path is opened. A bare name would be searched for along
// LD_LIBRARY_PATH and the other places the environment names, and the
// program must load the file it was built against, nothing a caller's
// environment puts first. The library is bound now (RTLD_NOW) and its
// symbols stay local to it (RTLD_LOCAL); it stays loaded for the life of the
// process, also when a function is missing.
//
// Load once per process, from a function-local static (C++ makes its
// initialisation thread-safe); the Binder itself belongs to one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "liftcore/base/error.hpp"

namespace liftcore::runtime_library {

class Binder {
 public:
  // Opens the library at `path`; `label` names it in the error ("libgsf").
  Binder(std::string_view label, std::string_view path);
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // Sets `function` to the library's function `symbol`, or to null when the
  // library did not open, the symbol is missing or an earlier one was:
  // after the first failure nothing more is looked up.
  template <class Function>
  void bind(Function*& function, const char* symbol) {
    function = reinterpret_cast<Function*>(address(symbol));
  }

  // Nothing when the library opened and every function was found; else
  // "<label> cannot be loaded (<the loader's reason>)".
  Status status() const;

 private:
  void* address(const char* symbol);
  void loader_failed();

  std::string label_;
  std::string path_;
  void* handle_ = nullptr;
  std::optional<std::string> failure_;
};

}  // namespace liftcore::runtime_library
