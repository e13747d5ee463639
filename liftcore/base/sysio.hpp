// The one door of the core's durable writers to the file-system calls that
// change something: create, write, flush, rename (plain or exclusive),
// unlink, mkdir, rmdir, chmod and chown. Each wrapper behaves like the system
// call it names (returns -1 and sets errno on failure) and passes a numbered
// fault point first, so that tests can make any single call fail, fail from
// some call on, or end the process there; an observer also learns how each
// call ended, which is what lets the crash tests keep a model of what a
// power loss would leave on the disk.
//
// Reads go straight to the system: they change nothing, and a crash between
// two reads leaves nothing to recover.
//
// The observer is process-wide and meant for tests; both programs leave it
// unset, in which case each wrapper costs one relaxed branch. Set and clear
// it only while no operation that writes through the seam runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace liftcore::sysio {

enum class Op { Create, Write, Flush, Rename, Unlink, Mkdir, Rmdir, Chmod, Chown };

std::string_view op_name(Op op);

// One call as the seam hands it to an observer.
struct Call {
  Op op;
  // The path the call concerns ("" when it has only a descriptor); for the
  // `at` calls relative to `fd`.
  std::string_view path;
  // Rename: the new name.
  std::string_view target;
  // The descriptor written, flushed or changed; for openat, mkdirat and
  // unlinkat the folder the path is relative to. -1 when the call takes none.
  int fd = -1;
};

class Observer {
 public:
  virtual ~Observer() = default;
  // Before each call, with its running number (from 1 since the observer was
  // set). Returns 0 to let the call run, or an errno value to make it fail
  // with that error without running it. It may also end the process (`_exit`)
  // to stand for a crash at that point.
  virtual int before(std::uint64_t point, const Call& call) = 0;
  // After a call that ran, with what it returned (the new descriptor of a
  // Create; -1 when it failed, errno then telling why, which the seam keeps
  // for its caller whatever the observer does).
  virtual void after(const Call& call, long result) {
    (void)call;
    (void)result;
  }
};

// Installs the observer (null removes it; not owned: it must outlive its
// use) and restarts the numbering.
void set_observer(Observer* observer);

// The simple form of an observer: a function told each call before it runs,
// with the path it concerns (for a rename, the new name).
using FaultHook = std::function<int(std::uint64_t point, Op op, std::string_view path)>;
// Installs an observer made of the hook (an empty function removes it).
void set_fault_hook(FaultHook hook);
// Fault points passed since the observer was last set.
std::uint64_t fault_points_passed();

// open(2); a fault point only when O_CREAT is among the flags.
int open(const char* path, int flags, mode_t mode = 0);
int openat(int dir_fd, const char* name, int flags, mode_t mode = 0);
ssize_t write(int fd, const void* bytes, std::size_t count);
// The full flush of one descriptor to the disk: F_FULLFSYNC where the system
// has it (falling back to fsync on file systems that refuse it), fsync
// elsewhere. Not repeated here when interrupted; callers loop on EINTR.
int full_sync(int fd);
int rename(const char* from, const char* to);
// rename(2) that never replaces anything at `to`, not even an empty folder:
// fails with EEXIST (or ENOTEMPTY) when something is there. Where the system
// or the file system lacks such a rename, it falls back to plain calls
// (host_os::rename_exclusive): a file is linked and then unlinked, a folder
// renamed over an empty placeholder folder. That fallback is not one step: a
// crash inside it can leave a file under both names or the empty placeholder,
// never lose either side; and a file system without hard links answers with
// the link's own error. One fault point, counted as Rename.
int rename_exclusive(const char* from, const char* to);
int unlink(const char* path);
// unlinkat(2); counted as Rmdir when AT_REMOVEDIR is given, else Unlink.
int unlinkat(int dir_fd, const char* name, int flags);
int mkdir(const char* path, mode_t mode);
int mkdirat(int dir_fd, const char* name, mode_t mode);
int rmdir(const char* path);
int chmod(const char* path, mode_t mode);
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t user, gid_t group);

}  // namespace liftcore::sysio
