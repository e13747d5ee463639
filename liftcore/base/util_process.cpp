// The one primitive that runs external programs (own process group, output
// on pipes read by two threads, a deadline, cancellation, a memory bound)
// and the commands that a plain argument list makes.
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_files.hpp"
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
  auto stop_pipe = make_pipe();
  if (!stop_pipe) return fail(stop_pipe.error());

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
