#include "liftcore/base/abnormal_end.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "liftcore/base/cancel.hpp"

namespace liftcore::abnormal_end {

namespace {

// The line is written from fixed storage with one system call, so that it
// gets out however short memory is by then (the steps before it allocate,
// and may have failed for want of memory themselves).
std::array<char, 64> prefix_text{};
std::size_t prefix_size = 0;
int end_code = 127;

// Address space set aside for the clean-up of an end that memory forced:
// the steps may start tools with two reader threads, whose stacks alone take
// 16 MiB of address space under the usual 8 MiB stack limit. A run whose
// limit leaves no room for that keeps the least its steps need instead: a
// detach starts and reads its tool without threads or mappings of its own
// (util::Command::clean_up), but a removal lists each folder into a buffer
// of 32 KiB, for which the C library, once the heap cannot grow in place,
// maps 1 MiB at a time. Without even that, nothing could be given back, and
// the run ends before its road begins.
constexpr std::size_t RESERVE_BYTES = std::size_t{32} << 20;
constexpr std::size_t LEAST_RESERVE_BYTES = std::size_t{2} << 20;
void* reserve = MAP_FAILED;
std::size_t reserve_size = 0;

// Descriptors set aside for the clean-up of a run that had used up its own
// (a library that could not be loaded for want of them): a detach takes
// three pipes, then the log of its step; a removal falls back to one folder
// at a time; a failure marker takes its file and its folder.
constexpr std::size_t RESERVED_DESCRIPTORS = 8;
std::array<int, RESERVED_DESCRIPTORS> reserved_descriptors = [] {
  std::array<int, RESERVED_DESCRIPTORS> none{};
  none.fill(-1);
  return none;
}();

// How long the thread that ends the run waits for the other threads to give
// back what they hold (they stop at their next step: a cancelled tool run
// ends within a poll, a copy between two blocks), and how long a thread that
// stands still waits for that end before it ends the process itself. A
// thread that does not come back in time leaves its work folder to a later
// run's sweep: the process's end lets its lock go.
constexpr auto OTHERS_WAIT = std::chrono::seconds(60);

std::atomic<bool> guarded{false};
std::thread::id guarded_thread;
// This thread's own steps are running (or have run): an end now is final.
thread_local bool ending_here = false;
// Another thread ran out of memory and the run was stopped for it.
std::atomic<bool> starved_elsewhere{false};

void write_line(std::string_view reason) noexcept {
  char newline = '\n';
  iovec parts[3] = {{prefix_text.data(), prefix_size},
                    {const_cast<char*>(reason.data()), reason.size()},
                    {&newline, 1}};
  (void)!::writev(STDERR_FILENO, parts, 3);
}

void keep_descriptors() noexcept {
  if (reserved_descriptors[0] >= 0) return;
  const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_device < 0) return;
  // Above the standard streams, whichever of them the run was started without.
  for (int& kept : reserved_descriptors) kept = ::fcntl(null_device, F_DUPFD_CLOEXEC, 3);
  ::close(null_device);
}

// Whichever reserve the limit leaves room for; false when not even the least.
bool keep_reserve() noexcept {
  for (const std::size_t size : {RESERVE_BYTES, LEAST_RESERVE_BYTES}) {
    reserve = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserve != MAP_FAILED) {
      reserve_size = size;
      return true;
    }
  }
  return false;
}

void release_reserves() noexcept {
  if (reserve != MAP_FAILED) ::munmap(reserve, reserve_size);
  reserve = MAP_FAILED;
  for (int& kept : reserved_descriptors) {
    if (kept >= 0) ::close(kept);
    kept = -1;
  }
}

bool out_of_memory(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    return true;  // a size no allocation could meet
  } catch (...) {
    return false;
  }
}

// An exception nothing caught: memory running out takes the end of this
// module; anything else is a fault of the program, which aborts as before.
[[noreturn]] void on_terminate() {
  if (out_of_memory(std::current_exception())) end_run(OUT_OF_MEMORY);
  std::abort();
}

void on_allocation_failure() { memory_ran_out(); }

}  // namespace

struct Registry {
  std::mutex mutex;
  // Told when a registration goes while an end runs.
  std::condition_variable changed;
  Cleanup* newest = nullptr;
  // An end has begun; `reason` is its line (its thread never returns, so
  // the text it points at stays).
  bool ending = false;
  std::string_view reason;
  // A failure line is out already: the run has said why it ends.
  bool line_written = false;
  // Threads running their steps now (a step taken off the list still runs).
  int running = 0;

  static Registry& get() {
    static Registry registry;
    return registry;
  }

  void add(Cleanup& cleanup) {
    const std::lock_guard lock(mutex);
    cleanup.owner_ = std::this_thread::get_id();
    cleanup.older_ = newest;
    if (newest != nullptr) newest->newer_ = &cleanup;
    newest = &cleanup;
    cleanup.registered_ = true;
  }
  void remove(Cleanup& cleanup) noexcept {
    const std::lock_guard lock(mutex);
    unlink(cleanup);
    if (ending) changed.notify_all();
  }
  // Under the mutex.
  void unlink(Cleanup& cleanup) noexcept {
    if (!cleanup.registered_) return;
    if (cleanup.newer_ != nullptr) cleanup.newer_->older_ = cleanup.older_;
    if (cleanup.older_ != nullptr) cleanup.older_->newer_ = cleanup.newer_;
    if (newest == &cleanup) newest = cleanup.older_;
    cleanup.older_ = cleanup.newer_ = nullptr;
    cleanup.registered_ = false;
  }
  // The calling thread's newest registration, taken off the list.
  Cleanup* take_own() noexcept {
    const std::lock_guard lock(mutex);
    const std::thread::id self = std::this_thread::get_id();
    for (Cleanup* cleanup = newest; cleanup != nullptr; cleanup = cleanup->older_) {
      if (cleanup->owner_ == self) {
        unlink(*cleanup);
        return cleanup;
      }
    }
    return nullptr;
  }
  // Under the mutex: a registration of another thread is left.
  bool others_hold() const noexcept {
    const std::thread::id self = std::this_thread::get_id();
    for (const Cleanup* cleanup = newest; cleanup != nullptr; cleanup = cleanup->older_) {
      if (cleanup->owner_ != self) return true;
    }
    return false;
  }

  // Begins the end unless one has begun: the reserves go back, the run is
  // cancelled and its tools killed. Under the mutex, so that no thread's
  // steps start a tool before the kill.
  bool begin(std::string_view why) noexcept {
    const std::lock_guard lock(mutex);
    if (ending) return false;
    ending = true;
    reason = why;
    release_reserves();
    cancel::request();
    cancel::kill_running_tools();
    return true;
  }
  bool has_begun() {
    const std::lock_guard lock(mutex);
    return ending;
  }

  // The calling thread's steps, newest first, each once; a step's own
  // registrations are run too.
  void run_own(std::string_view why) {
    {
      const std::lock_guard lock(mutex);
      ++running;
    }
    {
      const cancel::Shield shield;
      while (Cleanup* cleanup = take_own()) {
        try {
          cleanup->step_(why);
        } catch (...) {
          // One step that cannot finish keeps none of the others from running.
        }
      }
    }
    const std::lock_guard lock(mutex);
    --running;
    changed.notify_all();
  }

  // The end that began first: once no other thread holds a registration (or
  // the wait is over), its line and the process's end.
  [[noreturn]] void finish(std::string_view why) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, OTHERS_WAIT, [&] { return running == 0 && !others_hold(); });
    if (!line_written) write_line(why);
    ::_exit(end_code);
  }

  // A thread whose steps have run while another thread ends the run: it
  // stands still until that end ends the process, and ends it itself
  // should that end not come (its steps stuck on what this thread holds).
  [[noreturn]] void stand_still() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, OTHERS_WAIT, [] { return false; });
    if (!line_written) write_line(reason);
    ::_exit(end_code);
  }

  // Where a thread would go on past an end that another thread began: it
  // gives back what it still holds and stands still.
  void stop_if_ending() {
    if (ending_here || !has_begun()) return;
    ending_here = true;
    run_own(reason);
    stand_still();
  }
};

Cleanup::Cleanup(Step step) : step_(std::move(step)) { Registry::get().add(*this); }

Cleanup::~Cleanup() { Registry::get().remove(*this); }

void Cleanup::dismiss() noexcept { Registry::get().remove(*this); }

void end_run(std::string_view reason) {
  if (ending_here) {
    // The clean-up itself could not go on: say so and stop.
    write_line(reason);
    ::_exit(end_code);
  }
  ending_here = true;
  cancel::abandon_start();
  Registry& registry = Registry::get();
  const bool first = registry.begin(reason);
  // Every step is told the line that the run ends with: the first end's.
  registry.run_own(registry.reason);
  if (!first) registry.stand_still();
  registry.finish(reason);
}

void memory_ran_out() {
  // In this thread's own steps: the step that ran out gives back what it
  // took on its way out, and the next one runs.
  if (ending_here) throw std::bad_alloc();
  if (guarded.load() && std::this_thread::get_id() == guarded_thread) end_run(OUT_OF_MEMORY);
  // A helper thread (a tool's output reader) handles its own failure; the
  // run it serves stops at its next step and says why.
  starved_elsewhere.store(true);
  cancel::request();
  throw std::bad_alloc();
}

void close_descriptors_on_mount(const std::filesystem::path& mount_point) {
  struct stat image {};
  struct stat folder {};
  if (::stat(mount_point.c_str(), &image) != 0 || ::stat(mount_point.parent_path().c_str(), &folder) != 0 ||
      image.st_dev == folder.st_dev) {
    return;
  }
  rlimit limit{};
  rlim_t highest = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) highest = limit.rlim_cur;
  highest = std::min<rlim_t>(highest, 65536);
  for (int fd = 3; static_cast<rlim_t>(fd) < highest; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == image.st_dev) ::close(fd);
  }
}

int run_guarded(std::string_view prefix, int code, const std::function<int()>& body) {
  prefix_size = std::min(prefix.size(), prefix_text.size());
  std::copy_n(prefix.data(), prefix_size, prefix_text.data());
  end_code = code;
  // A write past the file-size limit fails with EFBIG instead of killing
  // the program, and one into a pipe whose reader is gone (the output
  // piped to a program that went with its closed terminal) with EPIPE, so
  // the run cleans up as after any failed write.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const bool kept = keep_reserve();
  keep_descriptors();
  guarded_thread = std::this_thread::get_id();
  guarded.store(true);
  std::set_terminate(on_terminate);
  std::set_new_handler(on_allocation_failure);
  // Nothing has been made yet that the end would have to give back.
  if (!kept) end_run(OUT_OF_MEMORY);
  const int result = body();
  // The program's end is the end's to make, when one has begun elsewhere.
  Registry::get().stop_if_ending();
  return result;
}

void print_failure(std::string_view text) {
  Registry& registry = Registry::get();
  registry.stop_if_ending();
  const std::lock_guard lock(registry.mutex);
  write_line(starved_elsewhere.load() ? OUT_OF_MEMORY : text);
  registry.line_written = true;
}

}  // namespace liftcore::abnormal_end
