// How a run ends when it cannot go on where it stands: an allocation that
// fails, a thread that cannot start for want of memory, or a library the run
// needs that cannot be loaded. Such an end takes the road of an error as far
// as it can: what the run's operations hold (a lock, a mounted image, a work
// folder, a failure marker still to write) is given back by the clean-up each
// of them registered for it, newest first, and the program then prints its
// one error line and ends with its error code. The thread that ends never
// returns, so what its stack holds stays as it was for the steps: no object
// is destroyed, and a lock is held until the step that removes what it
// guards lets it go. The only descriptors closed under them are the few the
// road kept in reserve for its steps, and those a detach step closes on the
// image it detaches (close_descriptors_on_mount), which the ended thread
// alone had open and never returns to.
//
// A program runs its whole road inside `run_guarded`, which sets the line's
// prefix and the code, ignores SIGXFSZ and SIGPIPE (a write past the
// file-size limit or into a pipe nobody reads then fails with EFBIG or
// EPIPE and takes the ordinary error road), keeps a reserve of address
// space (smaller where the limit leaves no room for the whole) and a few
// descriptors that the end gives back to its steps, and makes a failed
// allocation end the run this way. The steps may allocate and start tools
// (a tool they start is not stopped by the run's cancellation); only the
// line itself is written without allocating, so that it gets out when a
// step ran out again. A step that runs out of memory itself ends there
// (std::bad_alloc), giving back what it took on its way out, and the next
// step runs; a detach, which must get through with whatever is left, starts
// and reads its tool without threads or mappings of its own
// (util::Command::clean_up). An operation registers a `Cleanup` for as long
// as it holds what that clean-up gives back; its own error road does the
// same work and lets the registration go only then.
//
// Threads: a registration belongs to the thread that makes it (which also
// drops it), and its step runs on that thread alone, once that thread no
// longer uses what the step gives back: when the thread ends the run itself,
// or when it stops for an end that another thread began (in `print_failure`
// or at the end of `run_guarded`'s road). The thread that ends the run first
// cancels it, so that every other thread stops at its next step and takes
// its error road (liftcore::cancel), kills the running tools, runs its own
// steps, and ends the process once no other thread holds a registration or
// runs its steps, or after a bounded wait (a later run's sweep then finds
// what a thread that did not stop in time held). A thread that ends
// meanwhile runs its own steps beside the first one's and stands still, so
// a step may wait for what another thread's step does, but not for a thread
// to return. No step runs twice, and none runs while its owner still runs.
// An allocation that fails on a thread other than the guarded road's (a
// tool's output reader) is that thread's own failure: the run is cancelled,
// its own clean-up runs as on any error, and its line names the lack of
// memory.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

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
  std::thread::id owner_;
  Cleanup* older_ = nullptr;
  Cleanup* newer_ = nullptr;
  bool registered_ = false;
};

// Runs the calling thread's clean-up steps (newest first, each once, with
// cancellation held off so that a detach still runs), waits for the other
// threads' clean-up (see above), prints the program's prefix and `reason` as
// one line on standard error and ends the process with the program's error
// code. A second end on the same thread (during that clean-up) prints at
// once and ends, unless it is memory running out, which ends only the step
// (see above); one on another thread runs that thread's steps and leaves
// the line and the process's end to the first. A tool start that the
// calling thread left half done (liftcore::cancel::abandon_start) is given
// back first, so that the steps run with the run's own signal handling.
// Outside `run_guarded` the line has no prefix and the code is 127, as when
// the loader cannot find a linked library.
[[noreturn]] void end_run(std::string_view reason);

// What a failed allocation does, for a want of memory found otherwise (a
// thread that cannot start): on the guarded road's thread, end_run with
// OUT_OF_MEMORY; on any other thread the run is cancelled, its failure line
// becomes OUT_OF_MEMORY (print_failure) and std::bad_alloc is thrown; in a
// thread's own clean-up steps std::bad_alloc is thrown, ending that step.
[[noreturn]] void memory_ran_out();

// For a clean-up step that detaches the image mounted at `mount_point`:
// closes this process's descriptors of files on the image, which the ended
// step may have held open (none when nothing is mounted there). Only the
// ended thread's own files lie there, as an image is read by the operation
// that attached it alone, and that thread never returns to them; a lock
// lies on its folder's device, not the image's, and is never closed.
void close_descriptors_on_mount(const std::filesystem::path& mount_point);

// Runs a program's whole road (`body` gives its exit code) with failure
// lines prefixed by `prefix` and abnormal ends exiting with `code`. A limit
// that leaves no room for even the smallest reserve ends the run at once,
// as memory running out, before `body` makes anything the end would have to
// give back.
int run_guarded(std::string_view prefix, int code, const std::function<int()>& body);

// Prints the line of a failed run: the prefix and `text`, or, when another
// thread ran out of memory and the run was stopped for it, that reason. When
// another thread is ending the run, prints nothing: the calling thread's
// steps run and it stands still until that end prints its line.
void print_failure(std::string_view text);

}  // namespace liftcore::abnormal_end
