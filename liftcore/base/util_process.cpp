// The one primitive that runs external programs (own process group, output
// on pipes read by two threads, a deadline, cancellation, a memory bound)
// and the commands that a plain argument list makes.
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/host_os.hpp"

extern char** environ;

namespace liftcore::util {

int exit_code(int wait_status) {
  const int low = wait_status & 0x7F;
  if (low == 0) return (wait_status >> 8) & 0xFF;
  if (low != 0x7F) return -low;
  return -1;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(15);
// How long readers may still drain after the group was killed because the
// program finished but something kept its pipes open past the deadline.
constexpr auto DRAIN_GRACE = std::chrono::milliseconds(250);
// The room a clean-up tool's output first goes into: a detach says a line.
constexpr std::size_t CLEAN_UP_OUTPUT_ROOM = 4096;

// A close-on-exec descriptor numbered 3 or above: when the caller runs with
// a standard stream closed, a pipe must not land on 0, 1 or 2, where the
// child's stream set-up would mistake it for its own stream.
Result<UniqueFd> above_standard(int fd) {
  if (fd > 2) return UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return fail(Error::io(err));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (host_os::pipe_cloexec(fds) != 0) return fail(Error::last_io());
  UniqueFd guard_write(fds[1]);
  auto read = above_standard(fds[0]);
  if (!read) return fail(read.error());
  auto write = above_standard(guard_write.release());
  if (!write) return fail(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// Completion of the reader threads, so that waiting for them can be bounded.
struct ReaderSync {
  std::mutex mutex;
  std::condition_variable done_cv;
  int running = 0;

  void finished() {
    std::lock_guard lock(mutex);
    --running;
    done_cv.notify_all();
  }
  // True when every reader has finished by the time point (nullopt: no bound).
  bool wait_until(std::optional<Clock::time_point> until) {
    std::unique_lock lock(mutex);
    if (!until) {
      done_cv.wait(lock, [&] { return running == 0; });
      return true;
    }
    return done_cv.wait_until(lock, *until, [&] { return running == 0; });
  }
};

struct Reader {
  int fd = -1;       // owned: closed by the thread when it ends
  int stop_fd = -1;  // readable once the caller wants the readers gone
  pid_t group = 0;
  std::size_t limit = 0;
  std::string buffer;
  bool truncated = false;
  ReaderSync* sync = nullptr;

  void run() {
    std::array<char, 65536> chunk;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    try {
      while (true) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          break;
        }
        if (got == 0) break;
        const std::size_t room = limit - buffer.size();
        if (static_cast<std::size_t>(got) > room) {
          buffer.append(chunk.data(), room);
          truncated = true;
          // The child is not reaped before the readers are joined, so the
          // group id still names this run's group.
          ::kill(-group, SIGKILL);
          break;
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(got));
      }
    } catch (...) {
      // Out of memory while growing the buffer: what was read is lost.
      buffer.clear();
    }
    ::close(fd);
    sync->finished();
  }
};

// Everything a running child holds on the parent's side.
class Run {
 public:
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() { stop_and_join(); }

  Reader out;
  Reader err;
  ReaderSync sync;
  Pipe stop;
  std::thread out_thread;
  std::thread err_thread;

  void stop_readers() {
    if (stop.write.get() >= 0) {
      const char byte = 1;
      while (::write(stop.write.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      stop.write.reset();
    }
  }
  void stop_and_join() {
    stop_readers();
    join();
  }
  void join() {
    if (out_thread.joinable()) out_thread.join();
    if (err_thread.joinable()) err_thread.join();
  }
};

void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// The wait status that waitpid would have given for what waitid saw; used
// only if the child can no longer be reaped by us.
int status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xFF) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7F;
    case CLD_DUMPED:
      return (info.si_status & 0x7F) | 0x80;
    default:
      return 0x7F;  // neither exited nor killed: maps to code -1
  }
}

Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<pid_t> spawn(const Command& command, const fs::path& program, int stdout_fd, int stderr_fd) {
  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.args.size() + 1);
  argv_storage.push_back(command.program.native());
  for (const std::string& arg : command.args) argv_storage.push_back(arg);
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (command.env) {
    env_storage = *command.env;
    for (std::string& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  host_os::SpawnRequest request;
  request.program = program.c_str();
  request.argv = argv.data();
  request.envp = env;
  request.cwd = command.cwd ? command.cwd->c_str() : nullptr;
  request.stdout_fd = stdout_fd;
  request.stderr_fd = stderr_fd;
  request.address_space_limit = command.memory_limit;
  pid_t pid = 0;
  if (const int rc = host_os::spawn(request, pid); rc != 0) return fail(Error::io(rc));
  return pid;
}

// One output of a clean-up tool, read on the calling thread.
struct Drained {
  Drained() = default;
  Drained(const Drained&) = delete;
  Drained& operator=(const Drained&) = delete;
  ~Drained() {
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;  // owned; -1 once at its end
  std::size_t limit = 0;
  std::string bytes;
  bool truncated = false;

  // Reads what the pipe holds now; false once the output passed its limit
  // (what fits is kept, and the output is read no further).
  bool take(std::array<char, 4096>& chunk) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) {
      ::close(std::exchange(fd, -1));
      return true;
    }
    const std::size_t room = limit - bytes.size();
    if (static_cast<std::size_t>(got) > room) {
      bytes.append(chunk.data(), room);
      truncated = true;
      ::close(std::exchange(fd, -1));
      return false;
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
    return true;
  }
};

// The wait of a clean-up tool: the calling thread itself reads both outputs
// between its looks at the program, with the deadline, the cancellation and
// the memory watch of the threaded wait, so that nothing has to start or be
// mapped for the run. A program that closed its outputs is looked at again
// quickly for one interval, as in the threaded wait.
struct CallingThreadWait {
  pid_t pid = 0;
  Drained out;
  Drained err;
  std::optional<Clock::time_point> deadline;
  MemoryWatch* watch = nullptr;
  // How the wait ended besides the program's end: a cancellation, a failed
  // look at the program (its errno).
  bool cancelled = false;
  int failure = 0;
  siginfo_t info{};

  bool open() const { return out.fd >= 0 || err.fd >= 0; }

  // Reads whatever is ready within `wait`; an output past its limit kills
  // the group, as the threaded readers do.
  void read_for(Clock::duration wait) {
    std::array<char, 4096> chunk;
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration::zero()));
    if (::poll(fds, 2, static_cast<int>(milliseconds.count())) <= 0) return;
    bool within = true;
    if (fds[0].revents != 0) within = out.take(chunk) && within;
    if (fds[1].revents != 0) within = err.take(chunk) && within;
    if (!within) kill_group(pid);
  }

  // True once the program has ended (its status in `info`) and both outputs
  // are at their end, or the deadline or a cancellation came after its end;
  // false when it did not end (the deadline, a cancellation, a failure).
  bool wait() {
    bool exited = false;
    auto quick_until = Clock::time_point::min();
    while (true) {
      if (!exited) {
        info = siginfo_t{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
          if (errno == EINTR) continue;
          failure = errno;
          return false;
        }
        exited = info.si_pid == pid;
      }
      if (exited && !open()) return true;
      if (cancel::should_stop()) {
        cancelled = true;
        return exited;
      }
      if (watch != nullptr) watch->look();
      const auto now = Clock::now();
      if (deadline && now >= *deadline) return exited;
      const Clock::duration slice =
          deadline ? std::min<Clock::duration>(POLL_INTERVAL, *deadline - now) : Clock::duration(POLL_INTERVAL);
      if (open()) {
        read_for(slice);
        if (!open()) quick_until = Clock::now() + POLL_INTERVAL;
      } else {
        std::this_thread::sleep_for(now < quick_until ? std::chrono::milliseconds(1) : slice);
      }
    }
  }

  // What is left in the outputs of a group just killed, for a short grace.
  void drain() {
    const auto until = Clock::now() + DRAIN_GRACE;
    for (auto now = Clock::now(); open() && now < until; now = Clock::now()) read_for(until - now);
  }
};

}  // namespace

bool MemoryWatch::look() {
  if (killed_) return true;
  // A group the system cannot measure is not guessed at.
  const std::optional<std::uint64_t> held = host_os::group_memory(group_);
  if (held && *held > limit_) {
    kill_group(group_);
    killed_ = true;
  }
  return killed_;
}

Result<RunOutcome> run_with_timeout(const Command& command,
                                    std::optional<std::chrono::nanoseconds> timeout) {
  // A NUL byte would silently cut an argument or path short.
  bool has_nul_byte = has_nul(command.program) || (command.cwd && has_nul(*command.cwd));
  for (const std::string& arg : command.args) has_nul_byte = has_nul_byte || holds_nul(arg);
  if (command.env) {
    for (const std::string& entry : *command.env) has_nul_byte = has_nul_byte || holds_nul(entry);
  }
  if (has_nul_byte) return fail(Error::io(EINVAL));
  if (auto go_on = cancel::check(); !go_on) return fail(go_on.error());

  fs::path program = command.program;
  if (program.native().find('/') == std::string::npos) {
    auto found = which(program.native());
    if (!found) return fail(Error::io(ENOENT));
    program = *found;
  }

  auto stdout_pipe = make_pipe();
  if (!stdout_pipe) return fail(stdout_pipe.error());
  auto stderr_pipe = make_pipe();
  if (!stderr_pipe) return fail(stderr_pipe.error());
  // The readers' stop pipe; a clean-up tool, read on this thread, has none.
  Result<Pipe> stop_pipe = Pipe{};
  if (!command.clean_up) stop_pipe = make_pipe();
  if (!stop_pipe) return fail(stop_pipe.error());
  // A clean-up tool's output goes first into room set aside before it
  // starts: it says a line or two.
  std::string kept_out;
  std::string kept_err;
  if (command.clean_up) {
    kept_out.reserve(std::min(command.stdout_limit, CLEAN_UP_OUTPUT_ROOM));
    kept_err.reserve(std::min(command.stderr_limit, CLEAN_UP_OUTPUT_ROOM));
  }

  // Known to the signal handling from before the start until the child is
  // reaped, so that a second termination signal can kill the group before the
  // process ends: the slot is taken first (a full table starts nothing), and
  // the signals wait on this thread until the group is in it.
  // A reserved slot is never left unfilled while the signals can reach this
  // thread: the handler would wait for it in vain.
  std::optional<cancel::GroupRegistration> registration;
  pid_t pid = 0;
  {
    const cancel::HeldSignals held;
    auto reserved = cancel::GroupRegistration::reserve();
    if (!reserved) return fail(reserved.error());
    auto spawned = spawn(command, program, stdout_pipe->write.get(), stderr_pipe->write.get());
    if (!spawned) return fail(spawned.error());
    pid = *spawned;
    reserved->record(pid);
    registration.emplace(std::move(*reserved));
  }
  stdout_pipe->write.reset();
  stderr_pipe->write.reset();
  const auto reap_child = [&registration, pid] {
    registration->release();
    return reap(pid);
  };

  const std::optional<Clock::time_point> deadline =
      timeout ? std::optional(deadline_after(*timeout)) : std::nullopt;
  // Where the system ignores the address-space limit, the group's memory is
  // looked at while the program runs.
  std::optional<MemoryWatch> watch;
  if (command.memory_limit != 0 && !host_os::enforces_address_space_limit()) watch.emplace(pid, command.memory_limit);

  if (command.clean_up) {
    CallingThreadWait waiting;
    waiting.pid = pid;
    waiting.out.fd = stdout_pipe->read.release();
    waiting.out.limit = command.stdout_limit;
    waiting.out.bytes = std::move(kept_out);
    waiting.err.fd = stderr_pipe->read.release();
    waiting.err.limit = command.stderr_limit;
    waiting.err.bytes = std::move(kept_err);
    waiting.deadline = deadline;
    waiting.watch = watch ? &*watch : nullptr;
    if (!waiting.wait()) {
      kill_group(pid);
      reap_child();
      if (waiting.failure != 0) return fail(Error::io(waiting.failure));
      if (waiting.cancelled) return fail(cancel::cancelled());
      return RunOutcome{TimedOut{}};
    }
    // Something the program started still holds an output.
    if (waiting.open()) {
      kill_group(pid);
      waiting.drain();
    }
    const int status = reap_child().value_or(status_from(waiting.info));
    if (waiting.cancelled) return fail(cancel::cancelled());
    Finished finished;
    finished.stdout_bytes = std::move(waiting.out.bytes);
    finished.stderr_bytes = std::move(waiting.err.bytes);
    finished.wait_status = status;
    finished.output_truncated = waiting.out.truncated || waiting.err.truncated;
    return RunOutcome{std::move(finished)};
  }

  Run run;
  run.stop = std::move(*stop_pipe);
  run.out = Reader{stdout_pipe->read.release(), run.stop.read.get(), pid, command.stdout_limit,
                   {}, false, &run.sync};
  run.err = Reader{stderr_pipe->read.release(), run.stop.read.get(), pid, command.stderr_limit,
                   {}, false, &run.sync};
  run.sync.running = 2;
  int started = 0;
  try {
    run.out_thread = std::thread([&run] { run.out.run(); });
    ++started;
    run.err_thread = std::thread([&run] { run.err.run(); });
    ++started;
  } catch (const std::system_error& e) {
    // No thread for a pipe: end the run cleanly rather than leave a child
    // writing into a pipe nobody reads.
    {
      std::lock_guard lock(run.sync.mutex);
      run.sync.running -= 2 - started;
    }
    if (started == 0) ::close(run.out.fd);
    ::close(run.err.fd);
    kill_group(pid);
    run.stop_and_join();
    reap_child();
    // A thread that cannot start for want of memory (its stack cannot be
    // mapped) is memory running out, and ends the run as such.
    if (e.code().value() == EAGAIN || e.code().value() == 0) abnormal_end::memory_ran_out();
    return fail(Error::io(e.code().value()));
  }

  // The child is only looked at (WNOWAIT) until the readers are done, so its
  // process id and group id stay reserved and cannot name another process
  // when the group is killed.
  bool exited = false;
  bool cancelled = false;
  siginfo_t info{};
  // A program that ends closes its pipes, and the readers see that first:
  // while they run, the wait between two looks ends as soon as both are
  // done, so the end is seen at once rather than up to a poll interval
  // late. The program becomes reapable a moment after its pipes close, and a
  // program may also close them and go on: the looks that follow come
  // quickly for one interval, then at the usual pace.
  bool readers_done = false;
  auto quick_until = Clock::time_point::min();
  while (true) {
    info = siginfo_t{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      kill_group(pid);
      run.stop_and_join();
      return fail(Error::io(err));
    }
    if (info.si_pid == pid) {
      exited = true;
      break;
    }
    if (cancel::should_stop()) {
      cancelled = true;
      break;
    }
    // A group killed for its memory is reaped at one of the next looks.
    if (watch) watch->look();
    const auto now = Clock::now();
    if (deadline && now >= *deadline) break;
    if (!readers_done) {
      const auto until = deadline ? std::min(now + POLL_INTERVAL, *deadline) : now + POLL_INTERVAL;
      readers_done = run.sync.wait_until(until);
      if (readers_done) quick_until = Clock::now() + POLL_INTERVAL;
    } else if (now < quick_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(POLL_INTERVAL);
    }
  }

  if (!exited) {
    kill_group(pid);
    run.stop_and_join();
    reap_child();
    if (cancelled) return fail(cancel::cancelled());
    return RunOutcome{TimedOut{}};
  }

  // The program has ended; whatever else still holds its pipes gets until
  // the deadline (or a cancellation), then the group is killed and the
  // readers stopped.
  bool drained = false;
  while (!cancelled) {
    const auto slice = Clock::now() + POLL_INTERVAL;
    const bool last_slice = deadline && *deadline <= slice;
    drained = run.sync.wait_until(last_slice ? *deadline : slice);
    if (drained || last_slice) break;
    cancelled = cancel::should_stop();
  }
  if (!drained) {
    kill_group(pid);
    run.sync.wait_until(Clock::now() + DRAIN_GRACE);
  }
  run.stop_and_join();
  const int status = reap_child().value_or(status_from(info));
  if (cancelled) return fail(cancel::cancelled());
  Finished finished;
  finished.stdout_bytes = std::move(run.out.buffer);
  finished.stderr_bytes = std::move(run.err.buffer);
  finished.wait_status = status;
  finished.output_truncated = run.out.truncated || run.err.truncated;
  return RunOutcome{std::move(finished)};
}

std::string ToolRun::complaint() const { return py_strip(lossy_utf8(stderr_bytes)); }

Result<ToolRun> run_for_output(const Command& command, std::chrono::nanoseconds timeout) {
  auto outcome = run_with_timeout(command, timeout);
  if (!outcome) return fail(outcome.error());
  auto* finished = std::get_if<Finished>(&*outcome);
  if (finished == nullptr) return ToolRun{ToolEnd::TimedOut, {}, {}};
  ToolRun run{ToolEnd::Failed, std::move(finished->stdout_bytes), std::move(finished->stderr_bytes)};
  if (finished->output_truncated && run.stdout_bytes.size() >= command.stdout_limit) {
    run.end = ToolEnd::OutputCut;
  } else if (finished->wait_status == 0 && !finished->output_truncated) {
    // Output cut at a limit is no whole answer, even from a tool that ended
    // on its own just before the runner killed it.
    run.end = ToolEnd::Answered;
  }
  return run;
}

Command command_for(const std::vector<std::string>& argv) {
  Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  return command;
}

Command media_tool_command(const std::vector<std::string>& argv) {
  Command command = command_for(argv);
  command.memory_limit = MEDIA_TOOL_MEMORY;
  command.stdout_limit = MEDIA_TOOL_OUTPUT;
  command.stderr_limit = MEDIA_TOOL_OUTPUT;
  return command;
}

}  // namespace liftcore::util
