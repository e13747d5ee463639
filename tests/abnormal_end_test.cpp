// The abnormal end of a run, in forked children that run a guarded road: an
// allocation that fails on the road's thread or on a helper thread, an end
// during the clean-up itself, a write past the file-size limit, and what a
// sandbox install that runs out of memory or file size leaves (no lock, no
// build folder).
#include "liftcore/base/abnormal_end.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "liftcore/base/cancel.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "support/staged_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace ae = liftcore::abnormal_end;
using banklift_test::read_file;
using banklift_test::TempDir;

// How a forked child ended, and what it printed on standard error.
struct ChildEnd {
  int code = -1;  // exit code; -1 when it did not exit
  std::string err;
};

template <class Body>
ChildEnd in_child(const TempDir& dir, Body body) {
  const fs::path err = dir / "stderr";
  const std::optional<int> status = banklift_test::run_in_child([&] {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) return 125;
    return body();
  });
  ChildEnd end;
  if (status && WIFEXITED(*status)) end.code = WEXITSTATUS(*status);
  end.err = read_file(err);
  return end;
}

// Appends one line to the record of the clean-up steps.
void record(const fs::path& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << "\n";
}

[[maybe_unused]] void* impossible_allocation() {
  volatile std::size_t size = std::size_t{1} << 62;
  return ::operator new(size);
}

const std::string OUT_OF_MEMORY = std::string(ae::OUT_OF_MEMORY);

TEST(AbnormalEnd, AFailedAllocationRunsTheRegisteredCleanUpNewestFirst) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the program itself on an impossible allocation";
#else
  TempDir dir;
  const fs::path steps = dir / "steps";
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("ERROR: ", 2, [&] {
      ae::Cleanup first([&](std::string_view reason) { record(steps, "first: " + std::string(reason)); });
      ae::Cleanup handed_on([&](std::string_view) { record(steps, "handed on"); });
      ae::Cleanup second([&](std::string_view) {
        // The clean-up may make and drop registrations of its own.
        ae::Cleanup inner([&](std::string_view) { record(steps, "inner"); });
        record(steps, "second");
      });
      handed_on.dismiss();
      (void)impossible_allocation();
      return 0;
    });
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: " + OUT_OF_MEMORY + "\n");
  EXPECT_EQ(read_file(steps), "second\nfirst: " + OUT_OF_MEMORY + "\n");
#endif
}

// An end while the clean-up runs (memory that runs out again) stops at once
// with the line; the rest of the clean-up is given up.
TEST(AbnormalEnd, AnEndDuringTheCleanUpStopsAtOnce) {
  TempDir dir;
  const fs::path steps = dir / "steps";
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("", 1, [&]() -> int {
      ae::Cleanup last([&](std::string_view) { record(steps, "not reached"); });
      ae::Cleanup failing([&](std::string_view) {
        record(steps, "failing");
        ae::end_run("libx cannot be loaded (again)");
      });
      ae::end_run("libx cannot be loaded (gone)");
    });
  });
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.err, "libx cannot be loaded (again)\n");
  EXPECT_EQ(read_file(steps), "failing\n");
}

// A helper thread that cannot allocate keeps its own failure; the run is
// stopped and its failure line names the lack of memory.
TEST(AbnormalEnd, AHelperThreadThatRunsOutStopsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the program itself on an impossible allocation";
#else
  TempDir dir;
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("ERROR: ", 2, [&] {
      bool caught = false;
      std::thread helper([&] {
        try {
          (void)impossible_allocation();
        } catch (const std::bad_alloc&) {
          caught = true;
        }
      });
      helper.join();
      if (!caught || !liftcore::cancel::requested()) return 3;
      ae::print_failure(liftcore::cancel::cancelled().text());
      return 2;
    });
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: " + OUT_OF_MEMORY + "\n");
#endif
}

// Past the file-size limit a write fails with EFBIG; the program is not
// killed by SIGXFSZ.
TEST(AbnormalEnd, AWritePastTheFileSizeLimitFails) {
  TempDir dir;
  const fs::path file = dir / "big";
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("", 1, [&] {
      const rlimit limit{4096, 4096};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 125;
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const std::string bytes(8192, 'x');
      ssize_t written = ::write(fd, bytes.data(), bytes.size());  // cut at the limit
      if (written == 4096) written = ::write(fd, bytes.data(), bytes.size());
      return written < 0 && errno == EFBIG ? 0 : 4;
    });
  });
  EXPECT_EQ(end.code, 0) << end.err;
}

// ---- a sandbox install that runs short ------------------------------------------------

class SandboxInstallRunningShort : public ::testing::Test {
 protected:
  // Installs the staged folder in a guarded child whose copier does `then`
  // after each copy; gives how the child ended.
  template <class Then>
  ChildEnd install(Then then) {
    return in_child(dir, [&] {
      return ae::run_guarded("ERROR: ", 2, [&] {
        const auto copier = [&](const fs::path& from, const fs::path& to) {
          auto copied = liftcore::sandbox::file_copier(from, to);
          then();
          return copied;
        };
        auto built = liftcore::sandbox::sandbox_install_with(
            staged.manifest_path(), std::nullopt, root(),
            [](std::chrono::year_month_day) -> liftcore::Result<std::string> { return std::string("PROCESSTOKEN0001"); },
            staged.catalog(), staged.artwork_table(), copier);
        if (!built) {
          ae::print_failure(built.error().text());
          return 2;
        }
        return 0;
      });
    });
  }
  // Nothing of the install is left: no root, no build folder, no lock.
  void expect_nothing_left() {
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_FALSE(fs::exists(liftcore::sandbox::lock_path(root())));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".sandbox.")) << entry.path();
    }
  }
  fs::path root() const { return dir / "sandbox"; }
  TempDir dir;
  banklift_test::StagedFolder staged{dir.path()};
};

// Memory runs out in the middle of the copies (address space limited to
// what the child has, plus less than the copier asks for).
TEST_F(SandboxInstallRunningShort, OutOfMemoryReleasesTheLockAndRemovesTheBuild) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here leaves";
#else
  const ChildEnd end = install([] {
    static bool limited = false;
    if (!limited) {
      limited = true;
      std::ifstream status("/proc/self/status");
      std::string key;
      rlim_t kib = 0;
      while (status >> key && key != "VmSize:") status.ignore(256, '\n');
      status >> kib;
      const rlimit limit{kib * 1024 + (rlim_t{64} << 20), RLIM_INFINITY};
      (void)::setrlimit(RLIMIT_AS, &limit);
    }
    std::string buffer(std::size_t{256} << 20, '\0');  // a copier that reads whole files
    (void)buffer;
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: " + OUT_OF_MEMORY + "\n");
  expect_nothing_left();
#endif
}

// The file-size limit is reached while the copies are written: the copy
// fails with EFBIG and the install ends as any failure does.
TEST_F(SandboxInstallRunningShort, AFileSizeLimitReleasesTheLockAndRemovesTheBuild) {
  const ChildEnd end = install([] {
    const rlimit limit{1024, RLIM_INFINITY};
    (void)::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: File too large (os error 27)\n");
  expect_nothing_left();
}

}  // namespace
