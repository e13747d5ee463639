#include "liftcore/base/cancel.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>

namespace liftcore::cancel {

namespace {

// Only lock-free atomics may be touched from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

std::atomic<bool> pending{false};
// SIGINT and SIGTERM received since the handlers were installed: the second
// of them ends the process. SIGHUP is not counted, as a closed terminal may
// send it twice for the one close.
std::atomic<int> signals_received{0};
// An interrupt of any kind has been announced on the wake pipe.
std::atomic<bool> announced{false};
// Where the first interrupt is announced; -1 for nowhere.
std::atomic<int> wake{-1};

// The signals that interrupt a run. The order matters to nothing.
constexpr std::array<int, 3> INTERRUPTS{SIGINT, SIGTERM, SIGHUP};

sigset_t interrupt_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : INTERRUPTS) sigaddset(&set, signal_number);
  return set;
}

// Tools run one or two at a time; a few spare slots are plenty.
constexpr std::size_t GROUP_SLOTS = 64;
// A slot taken for a tool that is being started: its group follows at once.
constexpr pid_t RESERVED = -1;
std::array<std::atomic<pid_t>, GROUP_SLOTS> groups{};

thread_local int shield_depth = 0;

// A tool start in progress on this thread, for abandon_start: how deep its
// HeldSignals are, the mask before the outermost, and the slot it reserved
// and has not filled yet (-1: none).
thread_local int held_depth = 0;
thread_local sigset_t mask_before_held;
thread_local int unfilled_slot = -1;

// A thread that is starting a tool holds these signals back, so the handler
// never runs on it between its reservation and its record; on any other
// thread the handler waits for the record (bounded: a start takes far less).
void wait_for_reserved_slots() noexcept {
  for (int round = 0; round < 2000; ++round) {
    bool reserved = false;
    for (const auto& slot : groups) reserved = reserved || slot.load() == RESERVED;
    if (!reserved) return;
    struct timespec millisecond {0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  }
}

void kill_known_groups() noexcept {
  wait_for_reserved_slots();
  for (auto& slot : groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

extern "C" void on_termination_signal(int signal_number) {
  const int saved_errno = errno;
  pending.store(true);
  if (signal_number != SIGHUP && signals_received.fetch_add(1) >= 1) {
    // The second signal: nothing waits for clean-up any more.
    kill_known_groups();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    ::raise(signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    // Only reached if the default action did not end the process.
    ::_exit(128 + signal_number);
  }
  if (const int fd = wake.load(); fd >= 0 && !announced.exchange(true)) {
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe already holds a wake-up; nothing more to say.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

void request() noexcept { pending.store(true); }

bool requested() noexcept { return pending.load(std::memory_order_relaxed); }

void reset() noexcept {
  pending.store(false);
  signals_received.store(0);
  announced.store(false);
}

// The system's "Operation canceled" tells the user nothing about what happened.
Error cancelled() { return Error::io_text("Interrupted: the run was stopped before it finished", ECANCELED); }

bool is_cancelled(const Error& error) {
  return error.kind() == error::Kind::Io && error.os_error() == ECANCELED;
}

void kill_running_tools() noexcept { kill_known_groups(); }

bool should_stop() noexcept { return shield_depth == 0 && requested(); }

Status check() {
  if (should_stop()) return fail(cancelled());
  return {};
}

Shield::Shield() noexcept { ++shield_depth; }
Shield::~Shield() { --shield_depth; }

Status install_signal_handlers(int wake_fd) {
  wake.store(wake_fd);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  // The thread a handler runs on holds every interrupt back until it
  // returns, so no thread enters the handler twice. The mask is per thread:
  // another thread may take another signal at the same time, which is why
  // the count of received signals is one atomic step that gives each signal
  // its place.
  action.sa_mask = interrupt_set();
  action.sa_flags = SA_RESTART;
  for (const int signal_number : INTERRUPTS) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) return fail(Error::last_io());
    // A program started under nohup was told to outlive its terminal: a
    // hang-up ignored at the start stays ignored.
    if (signal_number == SIGHUP && current.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal_number, &action, nullptr) != 0) return fail(Error::last_io());
  }
  return {};
}

Result<GroupRegistration> GroupRegistration::reserve() {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    pid_t empty = 0;
    if (groups[i].compare_exchange_strong(empty, RESERVED)) {
      unfilled_slot = static_cast<int>(i);
      return GroupRegistration(static_cast<int>(i));
    }
  }
  return fail(Error::io_text("Too many tools are running at once to start another"));
}

void GroupRegistration::record(pid_t group) noexcept {
  if (slot_ >= 0 && group > 0) groups[static_cast<std::size_t>(slot_)].store(group);
  if (slot_ == unfilled_slot) unfilled_slot = -1;
}

void GroupRegistration::release() noexcept {
  if (slot_ < 0) return;
  groups[static_cast<std::size_t>(slot_)].store(0);
  if (slot_ == unfilled_slot) unfilled_slot = -1;
  slot_ = -1;
}

HeldSignals::HeldSignals() noexcept {
  const sigset_t held = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  if (held_depth++ == 0) mask_before_held = previous_;
}

HeldSignals::~HeldSignals() {
  if (held_depth > 0) --held_depth;
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void abandon_start() noexcept {
  if (unfilled_slot >= 0) {
    pid_t reserved = RESERVED;
    groups[static_cast<std::size_t>(unfilled_slot)].compare_exchange_strong(reserved, 0);
    unfilled_slot = -1;
  }
  if (held_depth > 0) {
    held_depth = 0;
    ::pthread_sigmask(SIG_SETMASK, &mask_before_held, nullptr);
  }
}

}  // namespace liftcore::cancel
