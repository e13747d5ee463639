/*
 * Sends the file-system calls that change something through one template, which runs them directly
 * or lets an installed observer refuse them first and see their result afterwards. Each wrapper
 * describes its call in a Call and passes the real call as a lambda. The active observer and the
 * running number are shared by the whole process and are set together. A fault hook is wrapped in
 * an observer that is owned here.
 */
#include "liftcore/base/sysio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "liftcore/base/host_os.hpp"

namespace liftcore::sysio {
namespace {

std::atomic<Observer*> active{nullptr};
std::uint64_t points = 0;

// The observer behind set_fault_hook.
class HookObserver final : public Observer {
 public:
  explicit HookObserver(FaultHook hook) : hook_(std::move(hook)) {}
  int before(std::uint64_t point, const Call& call) override {
    return hook_(point, call.op, call.op == Op::Rename ? call.target : call.path);
  }

 private:
  FaultHook hook_;
};

HookObserver*& hook_observer() {
  static HookObserver* instance = nullptr;
  return instance;
}

// Runs one call: straight to the system without an observer; else the fault
// point first, then the call, then the observer's look at its outcome with
// the call's errno kept for the caller.
template <class Run>
auto through(const Call& call, Run run) -> decltype(run()) {
  // Relaxed order publishes nothing about the observer's contents, so this relies on observers
  // being changed only while no wrapper runs.
  Observer* observer = active.load(std::memory_order_relaxed);
  if (observer == nullptr) return run();
  // Incremented before use, so the first call is point 1. If before() returns ENOSPC, the caller
  // sees -1 with errno ENOSPC, and neither the system call nor after() runs.
  if (const int injected = observer->before(++points, call)) {
    errno = injected;
    return -1;
  }
  const auto result = run();
  const int saved = errno;
  observer->after(call, static_cast<long>(result));
  errno = saved;
  return result;
}

}  // namespace

std::string_view op_name(Op op) {
  switch (op) {
    case Op::Create: return "create";
    case Op::Write: return "write";
    case Op::Flush: return "flush";
    case Op::Rename: return "rename";
    case Op::Unlink: return "unlink";
    case Op::Mkdir: return "mkdir";
    case Op::Rmdir: return "rmdir";
    case Op::Chmod: return "chmod";
    case Op::Chown: return "chown";
  }
  return "?";
}

void set_observer(Observer* observer) {
  active.store(observer, std::memory_order_relaxed);
  points = 0;
}

void set_fault_hook(FaultHook hook) {
  HookObserver*& held = hook_observer();
  // Detach first, so that the active pointer never refers to a deleted observer. This also
  // restarts the numbering, and is all that an empty hook needs.
  set_observer(nullptr);
  delete held;
  held = nullptr;
  if (!hook) return;
  held = new HookObserver(std::move(hook));
  set_observer(held);
}

// Calls made without an observer are not counted and set_observer zeroes the count, so read it
// before removing the observer.
std::uint64_t fault_points_passed() { return points; }

int open(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0) return ::open(path, flags, mode);
  return through({Op::Create, path, {}, -1}, [&] { return ::open(path, flags, mode); });
}

int openat(int dir_fd, const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0) return ::openat(dir_fd, name, flags, mode);
  return through({Op::Create, name, {}, dir_fd}, [&] { return ::openat(dir_fd, name, flags, mode); });
}

ssize_t write(int fd, const void* bytes, std::size_t count) {
  // A short write is still one point; a caller that loops to write the rest passes another point
  // each time round.
  return through({Op::Write, {}, {}, fd}, [&] { return ::write(fd, bytes, count); });
}

int full_sync(int fd) {
  return through({Op::Flush, {}, {}, fd}, [&] { return host_os::full_sync(fd); });
}

int rename(const char* from, const char* to) {
  return through({Op::Rename, from, to, -1}, [&] { return ::rename(from, to); });
}

int rename_exclusive(const char* from, const char* to) {
  return through({Op::Rename, from, to, -1}, [&] { return host_os::rename_exclusive(from, to); });
}

int unlink(const char* path) {
  return through({Op::Unlink, path, {}, -1}, [&] { return ::unlink(path); });
}

int unlinkat(int dir_fd, const char* name, int flags) {
  const Op op = (flags & AT_REMOVEDIR) ? Op::Rmdir : Op::Unlink;
  return through({op, name, {}, dir_fd}, [&] { return ::unlinkat(dir_fd, name, flags); });
}

int mkdir(const char* path, mode_t mode) {
  return through({Op::Mkdir, path, {}, -1}, [&] { return ::mkdir(path, mode); });
}

int mkdirat(int dir_fd, const char* name, mode_t mode) {
  return through({Op::Mkdir, name, {}, dir_fd}, [&] { return ::mkdirat(dir_fd, name, mode); });
}

int rmdir(const char* path) {
  return through({Op::Rmdir, path, {}, -1}, [&] { return ::rmdir(path); });
}

int chmod(const char* path, mode_t mode) {
  return through({Op::Chmod, path, {}, -1}, [&] { return ::chmod(path, mode); });
}

int fchmod(int fd, mode_t mode) {
  return through({Op::Chmod, {}, {}, fd}, [&] { return ::fchmod(fd, mode); });
}

int fchown(int fd, uid_t user, gid_t group) {
  // The Call carries neither the user nor the group, so an observer learns only which descriptor
  // changes owner.
  return through({Op::Chown, {}, {}, fd}, [&] { return ::fchown(fd, user, group); });
}

}  // namespace liftcore::sysio
