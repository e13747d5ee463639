#include "liftcore/base/sysio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "liftcore/base/host_os.hpp"

namespace liftcore::sysio {
namespace {

FaultHook& hook() {
  static FaultHook instance;
  return instance;
}

std::uint64_t& points() {
  static std::uint64_t count = 0;
  return count;
}

// 0 when the call may run; else the errno it must fail with.
int pass(Op op, std::string_view path) {
  FaultHook& h = hook();
  if (!h) return 0;
  return h(++points(), op, path);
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

void set_fault_hook(FaultHook new_hook) {
  hook() = std::move(new_hook);
  points() = 0;
}

std::uint64_t fault_points_passed() { return points(); }

#define BANKLIFT_FAULT(op, path)          \
  do {                                    \
    if (int injected = pass(op, path)) {  \
      errno = injected;                   \
      return -1;                          \
    }                                     \
  } while (false)

int open(const char* path, int flags, mode_t mode) {
  if (flags & O_CREAT) BANKLIFT_FAULT(Op::Create, path);
  return ::open(path, flags, mode);
}

int openat(int dir_fd, const char* name, int flags, mode_t mode) {
  if (flags & O_CREAT) BANKLIFT_FAULT(Op::Create, name);
  return ::openat(dir_fd, name, flags, mode);
}

ssize_t write(int fd, const void* bytes, std::size_t count) {
  BANKLIFT_FAULT(Op::Write, "");
  return ::write(fd, bytes, count);
}

int full_sync(int fd) {
  BANKLIFT_FAULT(Op::Flush, "");
  return host_os::full_sync(fd);
}

int rename(const char* from, const char* to) {
  BANKLIFT_FAULT(Op::Rename, to);
  return ::rename(from, to);
}

int rename_exclusive(const char* from, const char* to) {
  BANKLIFT_FAULT(Op::Rename, to);
  return host_os::rename_exclusive(from, to);
}

int unlink(const char* path) {
  BANKLIFT_FAULT(Op::Unlink, path);
  return ::unlink(path);
}

int unlinkat(int dir_fd, const char* name, int flags) {
  BANKLIFT_FAULT((flags & AT_REMOVEDIR) ? Op::Rmdir : Op::Unlink, name);
  return ::unlinkat(dir_fd, name, flags);
}

int mkdir(const char* path, mode_t mode) {
  BANKLIFT_FAULT(Op::Mkdir, path);
  return ::mkdir(path, mode);
}

int rmdir(const char* path) {
  BANKLIFT_FAULT(Op::Rmdir, path);
  return ::rmdir(path);
}

int chmod(const char* path, mode_t mode) {
  BANKLIFT_FAULT(Op::Chmod, path);
  return ::chmod(path, mode);
}

int fchmod(int fd, mode_t mode) {
  BANKLIFT_FAULT(Op::Chmod, "");
  return ::fchmod(fd, mode);
}

int fchown(int fd, uid_t user, gid_t group) {
  BANKLIFT_FAULT(Op::Chown, "");
  return ::fchown(fd, user, group);
}

#undef BANKLIFT_FAULT

}  // namespace liftcore::sysio
