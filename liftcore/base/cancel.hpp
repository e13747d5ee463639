// Cancellation of the running operation. One process-wide request, raised by
// the programs' signal handling (SIGINT, SIGTERM, and SIGHUP when the
// terminal closes) or by any thread (a cancel button), and observed by the core's process runner and its long steps: the
// runner refuses to start a tool once cancellation is requested and kills the
// running tool's process group within one poll of its wait; copying and
// hashing loops stop between blocks. Each of them then fails with
// `cancelled()`, which callers pass on as any other failure, so the normal
// clean-up of an operation (detaching, removing its work folder) runs.
//
// Clean-up that must still run tools after a request (detaching an image)
// does so under a `Shield`, which makes the calling thread ignore the request.
//
// `request` and `requested` are async-signal-safe and callable from any
// thread; `reset` only while no operation runs. A Shield belongs to the thread
// that made it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "liftcore/base/error.hpp"

namespace liftcore::cancel {

// Asks the running operation to stop.
void request() noexcept;
// Whether a request is pending.
bool requested() noexcept;
// Forgets a pending request, so that the next operation runs.
void reset() noexcept;

// The error of a step that stopped because of a request: an input-output
// error carrying ECANCELED whose text says plainly that the run was
// interrupted.
Error cancelled();
bool is_cancelled(const Error& error);

// Whether the calling thread must stop now: a request is pending and no
// Shield lives on this thread.
bool should_stop() noexcept;
// Fails with `cancelled()` when the calling thread must stop now.
Status check();

// Kills the process groups of the tools still running, as a second signal
// does, and returns; their runs then end as cancelled.
void kill_running_tools() noexcept;

// While one lives, the calling thread's runs and steps ignore a request.
class Shield {
 public:
  Shield() noexcept;
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;
};

// SIGINT, SIGTERM and SIGHUP request cancellation. A second SIGINT or
// SIGTERM kills the process groups of the tools still running and ends the
// process at once, by that signal; SIGHUP never does, as a closed terminal
// may send it twice for one close (from the shell, then at the session's
// end), and a run told only that its terminal went away still cleans up. A
// SIGHUP ignored when this is called (a run started under nohup) stays
// ignored. Interrupted system calls restart.
//
// With a `wake_fd` (the write end of a non-blocking pipe), the first
// interrupt also writes one byte there, the signal's number, so that an
// event loop can wake up and end its program in order; the second signal
// does not wait for that loop.
Status install_signal_handlers(int wake_fd = -1);

// The process group of a running tool, known to the signal handling for as
// long as the object lives, so that a second signal can kill it before the
// process ends. The runner reserves the slot before it starts the tool and
// records the group as soon as the start returns, with the interrupts held
// back from its thread in between (`HeldSignals`): a second signal
// handled on another thread meanwhile waits for the slot to be filled, so no
// started tool can outlive the program unkilled. The runner keeps the slot
// until just before it reaps the child (so the group id cannot name another
// group).
class GroupRegistration {
 public:
  // A free slot, or an Io error when every slot is taken (nothing may be
  // started then).
  static Result<GroupRegistration> reserve();
  GroupRegistration(GroupRegistration&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  GroupRegistration& operator=(GroupRegistration&&) = delete;
  GroupRegistration(const GroupRegistration&) = delete;
  GroupRegistration& operator=(const GroupRegistration&) = delete;
  ~GroupRegistration() { release(); }
  // The started tool's process group.
  void record(pid_t group) noexcept;
  // Forgets the slot now; the destructor then does nothing.
  void release() noexcept;

 private:
  explicit GroupRegistration(int slot) noexcept : slot_(slot) {}
  int slot_ = -1;
};

// While one lives, SIGINT, SIGTERM and SIGHUP are held back from the calling
// thread; what arrived meanwhile is handled when it ends.
class HeldSignals {
 public:
  HeldSignals() noexcept;
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t previous_{};
};

// For an end that leaves the calling thread where it stands, its stack never
// unwound (liftcore::abnormal_end): what a tool start in progress on this
// thread holds is given back. A slot reserved and not yet filled is freed
// (no tool was started into it), then the signals that HeldSignals held
// back reach the thread again as before the start, so that the end's steps
// run with the run's own signal handling and no handler waits for the slot.
// Async-signal-safe.
void abandon_start() noexcept;

}  // namespace liftcore::cancel
