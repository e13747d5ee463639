#include "liftcore/base/runtime_library.hpp"

#include <string>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/temp_dir.hpp"

namespace liftcore {
namespace {

using banklift_test::TempDir;
using runtime_library::Binder;

// A function every libcrypto has, and whose answer shows that the call went
// through to the library.
using VersionNumber = unsigned long();

TEST(RuntimeLibrary, BindsTheFunctionsOfALibraryByItsAbsolutePath) {
  Binder binder("libcrypto", build_config::CRYPTO_LIBRARY);
  VersionNumber* version = nullptr;
  binder.bind(version, "OpenSSL_version_num");
  ASSERT_TRUE(binder.status()) << binder.status().error().text();
  ASSERT_NE(version, nullptr);
  EXPECT_NE(version(), 0u);
}

// Each failure names the library and the loader's reason; the first one
// stops the binding, so a later function that exists stays unbound.
TEST(RuntimeLibrary, RefusesWhatCannotBeLoadedAndStopsAtTheFirstFailure) {
  TempDir dir;
  banklift_test::write_file(dir / "garbage.so", "not a shared library");
  const std::string crypto(build_config::CRYPTO_LIBRARY);
  struct Case {
    std::string path;
    const char* first;
    std::string text;  // in the error after "libx cannot be loaded ("
  };
  const Case cases[] = {
      // A bare name that the search along LD_LIBRARY_PATH would find.
      {"libc.so.6", "getpid", "no absolute path: \"libc.so.6\")"},
      {"", "getpid", "no absolute path: \"\")"},
      {"lib/libcrypto.so", "getpid", "no absolute path: \"lib/libcrypto.so\")"},
      {(dir / "absent.so").string(), "getpid", (dir / "absent.so").string()},
      {(dir / "garbage.so").string(), "getpid", (dir / "garbage.so").string()},
      {crypto, "no_such_function_in_libcrypto", "no_such_function_in_libcrypto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Binder binder("libx", c.path);
    void (*first)() = nullptr;
    VersionNumber* version = nullptr;
    binder.bind(first, c.first);
    binder.bind(version, "OpenSSL_version_num");
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(version, nullptr);
    const Status status = binder.status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), error::Kind::Message);
    EXPECT_TRUE(status.error().text().starts_with("libx cannot be loaded (")) << status.error().text();
    EXPECT_NE(status.error().text().find(c.text), std::string::npos) << status.error().text();
    EXPECT_TRUE(status.error().text().ends_with(")")) << status.error().text();
  }
}

}  // namespace
}  // namespace liftcore
