// How a run ends when it cannot go on where it stands: an allocation that
// fails, or a library the run needs that cannot be loaded. Such an end takes
// the road of an error as far as it can: what the run's operations hold (a
// lock, a mounted image, a work folder, a failure marker still to write) is
// given back by the clean-up each of them registered for it, newest first,
// and the program then prints its one error line and ends with its error
// code. Nothing of the failing step's own stack is needed for that.
//
// A program runs its whole road inside `run_guarded`, which sets the line's
// prefix and the code, ignores SIGXFSZ (a write past the file-size limit
// then fails with EFBIG and takes the ordinary error road), keeps a reserve
// of address space for the clean-up, and makes a failed allocation end the
// run this way. An operation registers a `Cleanup` for as long as it holds
// what that clean-up gives back; its own error road does the same work and
// lets the registration go.
//
// Threads: a Cleanup may be made and dropped on any thread; the end runs
// every registered clean-up on the thread that ends the run, and any other
// thread that changes the registrations meanwhile waits. An allocation that
// fails on a thread other than the guarded road's (a tool's output reader)
// is that thread's own failure: the run is cancelled (liftcore::cancel), its
// own clean-up runs as on any error, and its line names the lack of memory.
#pragma once

#include <functional>
#include <string_view>

namespace liftcore::abnormal_end {

// What a program says when memory runs out.
inline constexpr std::string_view OUT_OF_MEMORY = "Out of memory: the run needed more memory than it could get";

// A clean-up step of an abnormal end, registered while the object lives.
// The step gets the text of the end, for a failure marker to hold.
class Cleanup {
 public:
  using Step = std::function<void(std::string_view reason)>;
  explicit Cleanup(Step step);
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // The step no longer applies (what it gives back was handed on, or the
  // point past which the run keeps it has come); the object may stay.
  void dismiss() noexcept;

 private:
  friend struct Registry;
  Step step_;
  Cleanup* older_ = nullptr;
  Cleanup* newer_ = nullptr;
  bool registered_ = false;
};

// Runs every registered clean-up step (newest first, each once, with
// cancellation held off so that a detach still runs), prints the program's
// prefix and `reason` as one line on standard error and ends the process
// with the program's error code. A second end on the same thread (during
// that clean-up) prints at once and ends; one on another thread waits for
// the first. Outside `run_guarded` the line has no prefix and the code is
// 127, as when the loader cannot find a linked library.
[[noreturn]] void end_run(std::string_view reason);

// Runs a program's whole road (`body` gives its exit code) with failure
// lines prefixed by `prefix` and abnormal ends exiting with `code`.
int run_guarded(std::string_view prefix, int code, const std::function<int()>& body);

// Prints the line of a failed run: the prefix and `text`, or, when another
// thread ran out of memory and the run was stopped for it, that reason.
void print_failure(std::string_view text);

}  // namespace liftcore::abnormal_end
