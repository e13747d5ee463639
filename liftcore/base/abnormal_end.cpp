#include "liftcore/base/abnormal_end.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "liftcore/base/cancel.hpp"

namespace liftcore::abnormal_end {

namespace {

// Filled before anything can end the run: the end must not allocate.
std::array<char, 64> prefix_text{};
std::size_t prefix_size = 0;
int end_code = 127;

// Address space set aside for the clean-up of an end that memory forced:
// detaching an image starts a tool with two reader threads, whose stacks
// alone take 16 MiB of address space under the usual 8 MiB stack limit.
constexpr std::size_t RESERVE_BYTES = std::size_t{32} << 20;
void* reserve = MAP_FAILED;

std::atomic<bool> guarded{false};
std::thread::id guarded_thread;
std::atomic<bool> ending{false};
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

void release_reserve() noexcept {
  if (reserve != MAP_FAILED) ::munmap(reserve, RESERVE_BYTES);
  reserve = MAP_FAILED;
}

// The files and folders the ended step held open go: files on an image the
// clean-up detaches, a folder it was walking, and with them the descriptors
// the clean-up needs when they ran out. Pipes and sockets stay with the
// threads that read them.
void close_files_and_folders() noexcept {
  rlimit limit{};
  rlim_t highest = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) highest = limit.rlim_cur;
  highest = std::min<rlim_t>(highest, 65536);
  for (int fd = 3; static_cast<rlim_t>(fd) < highest; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) ::close(fd);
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

void on_allocation_failure() {
  if (guarded.load() && std::this_thread::get_id() == guarded_thread) end_run(OUT_OF_MEMORY);
  // A helper thread (a tool's output reader) handles its own failure; the
  // run it serves stops at its next step and says why.
  starved_elsewhere.store(true);
  cancel::request();
  throw std::bad_alloc();
}

}  // namespace

struct Registry {
  // Recursive: a clean-up step may make and drop registrations of its own
  // while the end holds the list.
  static std::recursive_mutex& mutex() {
    static std::recursive_mutex lock;
    return lock;
  }
  static Cleanup*& newest() {
    static Cleanup* head = nullptr;
    return head;
  }
  static void add(Cleanup& cleanup) {
    std::lock_guard lock(mutex());
    cleanup.older_ = newest();
    if (newest() != nullptr) newest()->newer_ = &cleanup;
    newest() = &cleanup;
    cleanup.registered_ = true;
  }
  static void remove(Cleanup& cleanup) noexcept {
    std::lock_guard lock(mutex());
    if (!cleanup.registered_) return;
    if (cleanup.newer_ != nullptr) cleanup.newer_->older_ = cleanup.older_;
    if (cleanup.older_ != nullptr) cleanup.older_->newer_ = cleanup.newer_;
    if (newest() == &cleanup) newest() = cleanup.older_;
    cleanup.older_ = cleanup.newer_ = nullptr;
    cleanup.registered_ = false;
  }
  // Each step once, newest first; a step's own registrations are run too.
  static void run_all(std::string_view reason) {
    std::lock_guard lock(mutex());
    while (Cleanup* cleanup = newest()) {
      remove(*cleanup);
      try {
        cleanup->step_(reason);
      } catch (...) {
        // One step that cannot finish keeps none of the others from running.
      }
    }
  }
};

Cleanup::Cleanup(Step step) : step_(std::move(step)) { Registry::add(*this); }

Cleanup::~Cleanup() { Registry::remove(*this); }

void Cleanup::dismiss() noexcept { Registry::remove(*this); }

void end_run(std::string_view reason) {
  if (ending_here) {
    // The clean-up itself could not go on: say so and stop.
    write_line(reason);
    ::_exit(end_code);
  }
  ending_here = true;
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  release_reserve();
  // Nothing of the run goes on: its tools end, other threads stop at their
  // next step, and the clean-up runs tools of its own regardless.
  cancel::request();
  cancel::kill_running_tools();
  close_files_and_folders();
  {
    const cancel::Shield shield;
    Registry::run_all(reason);
  }
  write_line(reason);
  ::_exit(end_code);
}

int run_guarded(std::string_view prefix, int code, const std::function<int()>& body) {
  prefix_size = std::min(prefix.size(), prefix_text.size());
  std::copy_n(prefix.data(), prefix_size, prefix_text.data());
  end_code = code;
  // A write past the file-size limit fails with EFBIG instead of killing
  // the program, so the run cleans up as after any failed write.
  ::signal(SIGXFSZ, SIG_IGN);
  reserve = ::mmap(nullptr, RESERVE_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  guarded_thread = std::this_thread::get_id();
  guarded.store(true);
  std::set_terminate(on_terminate);
  std::set_new_handler(on_allocation_failure);
  return body();
}

void print_failure(std::string_view text) {
  write_line(starved_elsewhere.load() ? OUT_OF_MEMORY : text);
}

}  // namespace liftcore::abnormal_end
