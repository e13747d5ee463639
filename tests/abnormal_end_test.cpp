// The abnormal end of a run, in forked children that run a guarded road: an
// allocation that fails on the road's thread or on a helper thread, a thread
// that cannot start, an end during the clean-up itself, ends with more than
// one thread (each step on its owner's thread, never while the owner still
// uses what it gives back), what the end leaves open for the steps (an owned
// folder's lock, a step's own descriptor; a detach step closes only the files
// on its image, and nothing when none is mounted; the descriptors kept in
// reserve go to the steps of a run that had used up its own), a write past
// the file-size limit, and what a sandbox install that runs out of memory or
// file size leaves (no lock, no build folder; its lock removed once, even
// when memory runs out while it is released).
#include "liftcore/base/abnormal_end.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "liftcore/staging/sandbox_ownership.hpp"
#include "support/fuse.hpp"
#include "support/media.hpp"
#include "support/short_memory.hpp"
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

// Memory runs out on the calling thread: an allocation that fails, or,
// where the address sanitizer ends the program on one itself, the end such
// an allocation takes.
[[noreturn]] void run_out_of_memory() {
#if defined(__SANITIZE_ADDRESS__)
  ae::end_run(ae::OUT_OF_MEMORY);
#else
  (void)impossible_allocation();
  std::abort();
#endif
}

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

// A thread that cannot start for want of memory (its stack cannot be mapped)
// ends the run as a failed allocation does: the clean-up, then the line.
TEST(AbnormalEnd, AThreadThatCannotStartIsMemoryRunningOut) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the default stack of new threads is set through the GNU C library";
#else
  TempDir dir;
  const fs::path steps = dir / "steps";
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("ERROR: ", 2, [&] {
      ae::Cleanup step([&](std::string_view reason) { record(steps, std::string(reason)); });
      // Every new thread asks for a stack larger than any address space.
      pthread_attr_t unmappable;
      if (::pthread_attr_init(&unmappable) != 0 || ::pthread_attr_setstacksize(&unmappable, std::size_t{1} << 62) != 0 ||
          ::pthread_setattr_default_np(&unmappable) != 0) {
        return 3;
      }
      const auto ran = liftcore::util::run_with_timeout(
          liftcore::util::Command{"/bin/true", {}, std::nullopt, std::nullopt}, std::chrono::seconds(10));
      ae::print_failure(ran ? "the tool ran" : ran.error().text());
      return 4;
    });
  });
  EXPECT_EQ(end.code, 2) << end.err;
  EXPECT_EQ(end.err, "ERROR: " + OUT_OF_MEMORY + "\n");
  EXPECT_EQ(read_file(steps), OUT_OF_MEMORY + "\n");
#endif
}

// A limit that leaves no room for even the smallest reserve ends the run
// before its road makes anything that its clean-up would need memory for.
TEST(AbnormalEnd, NoRoomForAReserveEndsTheRunBeforeItsRoad) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here leaves";
#else
  TempDir dir;
  const fs::path steps = dir / "steps";
  const ChildEnd end = in_child(dir, [&] {
    if (!banklift_test::let_address_space_grow_by(rlim_t{1} << 20)) return 125;
    return ae::run_guarded("ERROR: ", 2, [&] {
      record(steps, "the road ran");
      return 0;
    });
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: " + OUT_OF_MEMORY + "\n");
  EXPECT_FALSE(fs::exists(steps));
#endif
}

// Memory that runs out inside a step ends that step alone: what it took is
// given back on its way out, and the older steps still run.
TEST(AbnormalEnd, AStepThatRunsOutOfMemoryEndsAlone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the program itself on an impossible allocation";
#else
  TempDir dir;
  const fs::path steps = dir / "steps";
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("ERROR: ", 2, [&]() -> int {
      ae::Cleanup older([&](std::string_view) { record(steps, "older"); });
      ae::Cleanup starving([&](std::string_view) {
        const std::string taken(4096, 'x');
        record(steps, "starving");
        (void)impossible_allocation();
        record(steps, "not reached");
      });
      (void)impossible_allocation();
      return 3;
    });
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: " + OUT_OF_MEMORY + "\n");
  EXPECT_EQ(read_file(steps), "starving\nolder\n");
#endif
}

// An allocation fails inside a tool's start, where the signals are held back
// from the thread and a process-group slot is reserved for the tool: the end
// gives both back before its steps. The steps find every slot free, and run
// with the run's own signal handling: a first interrupt is seen (and asks for
// nothing a step heeds), a second ends the run at once, by the signal, with
// the tool the step runs killed.
TEST(AbnormalEnd, AnEndInsideAToolStartRunsTheStepsWithTheRunsSignals) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here leaves";
#else
  TempDir dir;
  const fs::path steps = dir / "steps";
  const fs::path tool_pid = dir / "tool-pid";
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC | O_NONBLOCK), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(wake[0]);
    if (!liftcore::cancel::install_signal_handlers(wake[1])) ::_exit(125);
    const auto free_slots = [] {
      std::vector<liftcore::cancel::GroupRegistration> slots;
      while (auto slot = liftcore::cancel::GroupRegistration::reserve()) slots.push_back(std::move(*slot));
      return slots.size();
    };
    ::_exit(ae::run_guarded("ERROR: ", 2, [&]() -> int {
      const std::size_t before = free_slots();
      ae::Cleanup step([&](std::string_view) {
        const std::size_t now = free_slots();
        record(steps, now == before ? "every slot free" : std::to_string(before - now) + " slot(s) still taken");
        liftcore::util::Command tool{"/bin/sh", {"-c", "echo $$ > " + tool_pid.string() + "; exec sleep 30"},
                                     std::nullopt, std::nullopt};
        tool.clean_up = true;
        (void)liftcore::util::run_with_timeout(tool, std::chrono::seconds(60));
        record(steps, "the tool ran to its end");
      });
      // The start's own copy of its arguments cannot be made.
      const liftcore::util::Command large{"/bin/true", {std::string(std::size_t{16} << 20, 'x')}, std::nullopt,
                                          std::nullopt};
      if (!banklift_test::let_address_space_grow_by(rlim_t{4} << 20)) return 125;
      (void)liftcore::util::run_with_timeout(large, std::chrono::seconds(10));
      return 3;
    }));
  }
  ::close(wake[1]);
  const liftcore::util::UniqueFd woken(wake[0]);
  pid_t tool = 0;
  const auto tool_started = [&] {
    const std::string text = read_file(tool_pid);
    if (text.empty() || text.back() != '\n') return false;
    tool = std::stoi(text);
    return true;
  };
  const auto signal_seen = [&] {
    char byte = 0;
    return ::read(woken.get(), &byte, 1) == 1;
  };
  const bool running = banklift_test::wait_on_child(child, tool_started) == banklift_test::ChildWait::Reached;
  bool first_seen = false;
  if (running) {
    ::kill(child, SIGINT);
    first_seen = banklift_test::wait_until(signal_seen);
    ::kill(child, SIGINT);
  }
  const std::optional<int> status = banklift_test::reap_child(child);
  const bool tool_gone = tool != 0 && banklift_test::wait_until([&] { return ::kill(tool, 0) != 0; });
  if (!tool_gone && tool != 0) ::kill(tool, SIGKILL);
  ASSERT_TRUE(running) << read_file(steps);
  EXPECT_TRUE(first_seen) << "the first interrupt did not reach the steps";
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  EXPECT_EQ(read_file(steps), "every slot free\n");
  EXPECT_TRUE(tool_gone) << "the step's tool outlived the run";
#endif
}

// ---- what the end leaves open, and for whom ---------------------------------------

// Memory runs out while the run holds an owned folder: its lock is held
// until the folder's own step has removed it, so a sweep by another process
// during the clean-up (started by a newer step, which runs first) takes
// nothing; and a step's own descriptor is still open when the step runs.
TEST(AbnormalEnd, TheEndClosesNoLockOrDescriptorOfTheSteps) {
  TempDir dir;
  const fs::path parent = dir / "temp";
  fs::create_directories(parent);
  const fs::path steps = dir / "steps";
  const fs::path log = dir / "log";
  const std::string_view prefix = "work-";
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("ERROR: ", 2, [&]() -> int {
      auto made = liftcore::owned_folder::OwnedFolder::create(parent, prefix);
      if (!made) return 3;
      liftcore::owned_folder::OwnedFolder work = std::move(*made);
      record(work.path() / "file", "in use");
      ae::Cleanup remove_work([&](std::string_view) { record(steps, work.remove() ? "removed" : "not removed"); });
      const liftcore::util::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      ae::Cleanup sweep_meanwhile([&](std::string_view) {
        const std::optional<int> swept = banklift_test::run_in_child(
            [&] { return liftcore::owned_folder::sweep(parent, {prefix}, {}).empty() ? 0 : 1; });
        const bool took_nothing = swept && WIFEXITED(*swept) && WEXITSTATUS(*swept) == 0;
        record(steps, took_nothing ? "the sweep took nothing" : "the sweep took the folder");
        const std::string line = "written by the step\n";
        if (::write(log_fd.get(), line.data(), line.size()) < 0) record(steps, "its descriptor was closed");
      });
      run_out_of_memory();
    });
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: " + OUT_OF_MEMORY + "\n");
  EXPECT_EQ(read_file(steps), "the sweep took nothing\nremoved\n");
  EXPECT_EQ(read_file(log), "written by the step\n");
  EXPECT_TRUE(fs::is_empty(parent));
}

// Descriptors ran out before the end (a library that could not be loaded
// for want of them): the reserve the guarded road kept goes back to the
// steps, enough for a step to run a tool, as a detach does, and to write
// down what it did; what the run held stays open all the same.
TEST(AbnormalEnd, TheStepsGetTheDescriptorsKeptInReserve) {
  TempDir dir;
  const fs::path steps = dir / "steps";
  const fs::path held = dir / "held";
  const ChildEnd end = in_child(dir, [&] {
    // A descriptor the run inherited above the limit it then runs under, as
    // a parent may pass one: a tool must start all the same.
    if (::fcntl(2, F_DUPFD, 200) < 0) return 125;
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 125;
    return ae::run_guarded("ERROR: ", 2, [&]() -> int {
      const liftcore::util::UniqueFd held_fd(::open(held.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      ae::Cleanup step([&](std::string_view) {
        const auto ran = liftcore::util::run_with_timeout(
            liftcore::util::Command{"/bin/true", {}, std::nullopt, std::nullopt}, std::chrono::seconds(30));
        const auto* finished = ran ? std::get_if<liftcore::util::Finished>(&*ran) : nullptr;
        record(steps, finished != nullptr && finished->wait_status == 0 ? "the tool ran" : "the tool did not run");
        const std::string line = "still held\n";
        if (::write(held_fd.get(), line.data(), line.size()) < 0) record(steps, "what the run held was closed");
      });
      // Every descriptor the limit allows is taken.
      while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
      }
      if (errno != EMFILE) return 3;
      ae::end_run("libx cannot be loaded");
    });
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: libx cannot be loaded\n");
  EXPECT_EQ(read_file(steps), "the tool ran\n");
  EXPECT_EQ(read_file(held), "still held\n");
}

// A detach step closes what the ended step held open on its image, and only
// that: the image then detaches without force, and a file beside the mount
// point (on the folder's device, where a lock would lie) stays open.
TEST(AbnormalEnd, ADetachStepClosesOnlyTheFilesOnItsImage) {
  if (const auto why = banklift_test::no_fuse()) GTEST_SKIP() << *why;
  if (!liftcore::util::which("mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
  TempDir dir;
  banklift_test::write_file(dir / "volume" / "inside", "on the image");
  const auto made = banklift_test::run_tool(
      "mksquashfs", {(dir / "volume").string(), (dir / "image.dmg").string(), "-quiet", "-noappend"});
  ASSERT_EQ(made.code, 0) << made.err;
  const fs::path mount_point = dir / "mount";
  fs::create_directories(mount_point);
  const fs::path steps = dir / "steps";
  const fs::path beside = dir / "beside";
  const std::string hdiutil(liftcore::build_config::HDIUTIL);
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("ERROR: ", 2, [&]() -> int {
      const auto attached = banklift_test::run_tool(
          hdiutil, {"attach", "-readonly", "-nobrowse", "-mountpoint", mount_point.string(), (dir / "image.dmg").string()});
      if (attached.code != 0) return 3;
      const liftcore::util::UniqueFd beside_fd(::open(beside.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      ae::Cleanup detach([&](std::string_view) {
        ae::close_descriptors_on_mount(mount_point);
        const auto detached = banklift_test::run_tool(hdiutil, {"detach", mount_point.string()});
        record(steps, detached.code == 0 ? "detached" : "not detached: " + detached.err);
        const std::string line = "still open\n";
        if (::write(beside_fd.get(), line.data(), line.size()) < 0) record(steps, "the file beside was closed");
      });
      // Held by the step that ends.
      const int on_image = ::open((mount_point / "inside").c_str(), O_RDONLY | O_CLOEXEC);
      if (on_image < 0) return 4;
      ae::end_run("libx cannot be loaded");
    });
  });
  const bool still_mounted = read_file("/proc/self/mountinfo").find(mount_point.string()) != std::string::npos;
  if (still_mounted) (void)banklift_test::run_tool(hdiutil, {"detach", "-force", mount_point.string()});
  EXPECT_EQ(end.code, 2) << end.err;
  EXPECT_EQ(end.err, "ERROR: libx cannot be loaded\n");
  EXPECT_EQ(read_file(steps), "detached\n");
  EXPECT_EQ(read_file(beside), "still open\n");
  EXPECT_FALSE(still_mounted);
}

// A detach step whose image was never mounted (the end came before the
// attach) closes nothing: every descriptor of the run lies on the folder's
// own file system then, its locks among them.
TEST(AbnormalEnd, ADetachStepWithNothingMountedClosesNothing) {
  TempDir dir;
  const fs::path mount_point = dir / "mount";
  fs::create_directories(mount_point);
  const fs::path beside = dir / "beside";
  const ChildEnd end = in_child(dir, [&] {
    const int beside_fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (beside_fd < 0) return 3;
    ae::close_descriptors_on_mount(mount_point);
    const std::string line = "still open\n";
    return ::write(beside_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 4;
  });
  EXPECT_EQ(end.code, 0) << "the descriptor beside the mount point was closed";
  EXPECT_EQ(read_file(beside), "still open\n");
}

// Memory runs out on the road's thread while another thread works in an
// owned folder of its own: that thread's step is not run from the ending
// thread while it still uses the folder. It stops at its next step and takes
// its error road, which removes the folder and lets the registration go,
// and the run ends after that. (The other thread works on until the road's
// own clean-up has run, a step registered before its own: an end that ran
// every step newest first would come to its step while it is still at work.)
TEST(AbnormalEnd, AnotherThreadGivesBackItsFolderBeforeTheRunEnds) {
  TempDir dir;
  const fs::path parent = dir / "temp";
  fs::create_directories(parent);
  const fs::path steps = dir / "steps";
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("ERROR: ", 2, [&]() -> int {
      std::atomic<bool> road_cleaned{false};
      const ae::Cleanup road_step([&](std::string_view) { road_cleaned = true; });
      std::atomic<bool> holding{false};
      std::thread worker([&] {
        auto work = liftcore::owned_folder::OwnedFolder::create(parent, "work-");
        if (!work) return;
        const std::thread::id owner = std::this_thread::get_id();
        std::atomic<bool> in_use{true};
        ae::Cleanup on_end([&](std::string_view) {
          const bool own = std::this_thread::get_id() == owner && !in_use;
          record(steps, own ? "the step ran on its stopped owner" : "the step ran while its owner used the folder");
          (void)work->remove();
        });
        holding = true;
        (void)banklift_test::wait_until([&] {
          record(work->path() / "file", "at work");
          return road_cleaned.load();
        });
        if (!liftcore::cancel::should_stop()) record(steps, "the run was not cancelled");
        in_use = false;
        if (!work->remove()) record(steps, "the error road could not remove the folder");
        on_end.dismiss();
      });
      if (!banklift_test::wait_until([&] { return holding.load(); })) {
        worker.detach();
        return 3;
      }
      run_out_of_memory();
    });
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: " + OUT_OF_MEMORY + "\n");
  EXPECT_FALSE(fs::exists(steps)) << read_file(steps);
  EXPECT_TRUE(fs::is_empty(parent));
}

// Two threads end the run at once: each runs its own steps on itself, beside
// the other's (the road's step here waits for the other thread's), none
// twice, and the run ends once, with the first end's line.
TEST(AbnormalEnd, TwoThreadsEndingAtOnceEachRunTheirOwnSteps) {
  TempDir dir;
  const fs::path steps = dir / "steps";
  const auto where = [](std::thread::id owner) {
    return std::this_thread::get_id() == owner ? "" : " on another thread";
  };
  const ChildEnd end = in_child(dir, [&] {
    return ae::run_guarded("ERROR: ", 2, [&]() -> int {
      std::atomic<bool> registered{false};
      std::atomic<bool> go{false};
      std::thread worker([&] {
        const std::thread::id owner = std::this_thread::get_id();
        ae::Cleanup own([&](std::string_view reason) {
          record(steps, "worker's step (" + std::string(reason) + ")" + where(owner));
        });
        registered = true;
        if (banklift_test::wait_until([&] { return go.load(); })) ae::end_run("libworker cannot be loaded");
      });
      if (!banklift_test::wait_until([&] { return registered.load(); })) {
        worker.detach();
        return 3;
      }
      const std::thread::id owner = std::this_thread::get_id();
      ae::Cleanup own([&](std::string_view reason) {
        go = true;
        const bool beside = banklift_test::wait_until([&] { return read_file(steps).ends_with("\n"); });
        record(steps, std::string(beside ? "" : "alone: ") + "road's step (" + std::string(reason) + ")" + where(owner));
      });
      ae::end_run("libroad cannot be loaded");
    });
  });
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.err, "ERROR: libroad cannot be loaded\n");
  EXPECT_EQ(read_file(steps), "worker's step (libroad cannot be loaded)\nroad's step (libroad cannot be loaded)\n");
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

// Memory runs out at one point of the lock's release at the end of an
// install: just before its rmdir, or just after it, when the parent is
// flushed, with the lock taken meanwhile by another run. It stands for any
// allocation there; the end's step then runs. The lock is removed once, and
// another run's lock stays.
class LockReleaseStarved : public liftcore::sysio::Observer {
 public:
  enum class At { BeforeRmdir, AfterRmdir };
  LockReleaseStarved(fs::path lock, fs::path removals, At at)
      : lock_(std::move(lock)), removals_(std::move(removals)), at_(at) {}
  int before(std::uint64_t, const liftcore::sysio::Call& call) override {
    if (fired_) return 0;
    if (at_ == At::BeforeRmdir && call.op == liftcore::sysio::Op::Rmdir && call.path == lock_.native()) {
      fired_ = true;
      run_out_of_memory();
    }
    if (at_ == At::AfterRmdir && removed_ && call.op == liftcore::sysio::Op::Flush) {
      fired_ = true;
      if (::mkdir(lock_.c_str(), 0777) != 0) ::_exit(125);  // another run takes the lock
      run_out_of_memory();
    }
    return 0;
  }
  void after(const liftcore::sysio::Call& call, long result) override {
    if (call.op == liftcore::sysio::Op::Rmdir && call.path == lock_.native() && result == 0) {
      removed_ = true;
      record(removals_, "lock removed");
    }
  }

 private:
  fs::path lock_;
  fs::path removals_;
  At at_;
  bool fired_ = false;
  bool removed_ = false;
};

TEST_F(SandboxInstallRunningShort, TheLockIsRemovedOnceWhereverMemoryRunsOut) {
  using At = LockReleaseStarved::At;
  struct Case {
    const char* label;
    At at;
  };
  for (const Case& c : {Case{"before-rmdir", At::BeforeRmdir}, Case{"after-rmdir", At::AfterRmdir}}) {
    SCOPED_TRACE(c.label);
    const fs::path sandbox = dir / (std::string("sandbox-") + c.label);
    const fs::path lock = liftcore::sandbox::lock_path(sandbox);
    const fs::path removals = dir / (std::string("removals-") + c.label);
    const ChildEnd end = in_child(dir, [&] {
      LockReleaseStarved starved(lock, removals, c.at);
      liftcore::sysio::set_observer(&starved);
      return ae::run_guarded("ERROR: ", 2, [&] {
        auto built = liftcore::sandbox::sandbox_install_with(
            staged.manifest_path(), std::nullopt, sandbox,
            [](std::chrono::year_month_day) -> liftcore::Result<std::string> { return std::string("PROCESSTOKEN0001"); },
            staged.catalog(), staged.artwork_table(), liftcore::sandbox::file_copier);
        if (!built) {
          ae::print_failure(built.error().text());
          return 2;
        }
        return 0;
      });
    });
    EXPECT_EQ(end.code, 2);
    EXPECT_EQ(end.err, "ERROR: " + OUT_OF_MEMORY + "\n");
    EXPECT_EQ(read_file(removals), "lock removed\n");
    EXPECT_EQ(fs::exists(lock), c.at == At::AfterRmdir) << "the lock another run took meanwhile went";
  }
}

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
      (void)banklift_test::let_address_space_grow_by(rlim_t{64} << 20);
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
