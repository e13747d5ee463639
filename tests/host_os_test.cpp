// The system seam in whichever branch this build takes (the Linux one, or the
// plain POSIX one when BANKLIFT_FORCE_POSIX is set): each call keeps the
// contract the rest of the core relies on.
#include "liftcore/base/host_os.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"
#include "support/private_mounts.hpp"
#include "support/python_child.hpp"
#include "support/short_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

extern char** environ;

namespace liftcore {
namespace {

namespace fs = std::filesystem;
using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::write_file;

TEST(HostOs, BranchFollowsTheBuildOption) {
#if defined(BANKLIFT_FORCE_POSIX)
  EXPECT_EQ(host_os::branch(), "posix");
#elif defined(__linux__)
  EXPECT_EQ(host_os::branch(), "linux");
#endif
}

TEST(HostOs, ErrorTexts) {
  EXPECT_EQ(host_os::error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(host_os::error_text(EACCES), "Permission denied");
  EXPECT_FALSE(host_os::error_text(99999).empty());
  EXPECT_EQ(Error::io(ENOENT).text(), "No such file or directory (os error 2)");
}

TEST(HostOs, PipeEndsAreCloseOnExec) {
  int fds[2];
  ASSERT_EQ(host_os::pipe_cloexec(fds), 0);
  for (const int fd : fds) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
  }
}

TEST(HostOs, ExecutablePathIsThisTestProgram) {
  const auto path = host_os::executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), "host_os_test");
  EXPECT_TRUE(path->is_absolute());
}

// Starting a child, in the caller's folder and in another one (which the
// POSIX branch does without posix_spawn), and within an address-space limit
// (which every branch but the Mac's does without it): the outcome, and
// refusals as input-output errors rather than as the child's exit code.
TEST(HostOs, SpawnInAFolderWithinALimitAndItsFailures) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 0);
  // What `ulimit -v` prints for the limits this test runs with.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
  const auto kib = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value / 1024);
  };
  constexpr std::uint64_t LIMIT = std::uint64_t{256} << 20;
  struct Case {
    std::string label;
    fs::path program;
    std::optional<fs::path> cwd;
    std::uint64_t memory_limit;
    int error;  // 0: runs
  };
  const std::vector<Case> cases = {
      {"here", "/bin/sh", std::nullopt, 0, 0},
      {"in a folder", "/bin/sh", dir.path(), 0, 0},
      {"within a limit", "/bin/sh", std::nullopt, LIMIT, 0},
      {"in a folder within a limit", "/bin/sh", dir.path(), LIMIT, 0},
      {"missing program", dir / "absent", std::nullopt, 0, ENOENT},
      {"missing program in a folder", dir / "absent", dir.path(), 0, ENOENT},
      {"missing program within a limit", dir / "absent", std::nullopt, LIMIT, ENOENT},
      {"not executable in a folder", dir / "not-executable", dir.path(), 0, EACCES},
      {"missing folder", "/bin/sh", dir / "absent", 0, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string script = "pwd -P; ulimit -S -v; ulimit -H -v; echo $$ $(cut -d' ' -f5 /proc/$$/stat); ls /dev/fd";
    util::Command command{c.program, {"-c", script}, std::nullopt, c.cwd};
    command.memory_limit = c.memory_limit;
    auto outcome = util::run_with_timeout(command, std::chrono::seconds(60));
    if (c.error != 0) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().os_error(), c.error) << outcome.error().text();
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    const auto& finished = std::get<util::Finished>(*outcome);
    EXPECT_EQ(util::exit_code(finished.wait_status), 0) << finished.stderr_bytes;
    const std::vector<std::string> lines = util::py_splitlines(finished.stdout_bytes);
    ASSERT_GE(lines.size(), 5u) << finished.stdout_bytes;
    EXPECT_EQ(fs::path(lines[0]), fs::canonical(c.cwd.value_or(fs::current_path())));
    // The limit holds for both the soft and the hard value, so the program
    // cannot raise it either.
    const bool limited = c.memory_limit != 0 && host_os::enforces_address_space_limit();
    EXPECT_EQ(lines[1], limited ? std::to_string(c.memory_limit / 1024) : kib(own.rlim_cur));
    EXPECT_EQ(lines[2], limited ? std::to_string(c.memory_limit / 1024) : kib(own.rlim_max));
    // The child leads a group of its own, and only the three streams (and
    // ls's own listing descriptor) are open.
    const std::string& ids = lines[3];
    const std::string pid = ids.substr(0, ids.find(' '));
    EXPECT_EQ(util::py_strip(ids.substr(ids.find(' '))), pid);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()), (std::vector<std::string>{"0", "1", "2", "3"}));
  }
  ::close(leaked);
}

// When memory is too short for the stack that posix_spawn maps for its
// child, the child still starts (by vfork), set up as every start sets it
// up: in its folder, leading its own group, its output where asked, no
// other descriptor open.
TEST(HostOs, SpawnWhenMemoryIsTooShortForTheOrdinaryStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here leaves";
#else
  TempDir dir;
  const fs::path out = dir / "out";
  for (const std::optional<fs::path>& cwd : {std::optional<fs::path>(), std::optional<fs::path>(dir.path())}) {
    SCOPED_TRACE(cwd ? "in a folder" : "here");
    const std::optional<int> status = banklift_test::run_in_child([&] {
      const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
      if (output <= 2 || leaked < 0) return 125;
      char shell[] = "/bin/sh";
      char option[] = "-c";
      char script[] = "pwd -P; echo $$ $(cut -d' ' -f5 /proc/$$/stat); ls /dev/fd";
      char* argv[] = {shell, option, script, nullptr};
      host_os::SpawnRequest request;
      request.program = shell;
      request.argv = argv;
      request.envp = environ;
      request.cwd = cwd ? cwd->c_str() : nullptr;
      request.stdout_fd = output;
      request.stderr_fd = output;
      // Two pages more, and no more.
      if (!banklift_test::let_address_space_grow_by(8192)) return 125;
      pid_t pid = 0;
      if (const int error = host_os::spawn(request, pid); error != 0) return 100 + std::min(error, 20);
      int child_status = 0;
      while (::waitpid(pid, &child_status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 99;
    });
    ASSERT_TRUE(status && WIFEXITED(*status));
    ASSERT_EQ(WEXITSTATUS(*status), 0) << "100 + the start's error, or the child's code";
    const std::vector<std::string> lines = util::py_splitlines(read_file(out));
    ASSERT_EQ(lines.size(), 6u) << read_file(out);
    EXPECT_EQ(fs::path(lines[0]), fs::canonical(cwd.value_or(fs::current_path())));
    const std::string& ids = lines[1];
    EXPECT_EQ(util::py_strip(ids.substr(ids.find(' '))), ids.substr(0, ids.find(' ')));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), (std::vector<std::string>{"0", "1", "2", "3"}));
  }
#endif
}

// The memory of a process group: what its processes hold, and nothing for
// a group without processes.
TEST(HostOs, GroupMemoryCountsItsProcesses) {
  TempDir dir;
  const fs::path said = dir / "said";
  const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 3);
  const pid_t child = banklift_test::start_python(
      "import time\nheld = b'x' * (96 << 20)\nprint('holding', flush=True)\ntime.sleep(60)\n", out);
  ::close(out);
  ASSERT_GT(child, 0);
  const bool holding = banklift_test::wait_until([&] { return read_file(said) == "holding\n"; });
  const std::optional<std::uint64_t> held = host_os::group_memory(child);
  ::kill(-child, SIGKILL);
  ASSERT_TRUE(banklift_test::reap_child(child).has_value());
  ASSERT_TRUE(holding);
  ASSERT_TRUE(held.has_value());
  EXPECT_GE(*held, std::uint64_t{96} << 20);
  EXPECT_EQ(host_os::group_memory(std::numeric_limits<pid_t>::max()), std::optional<std::uint64_t>(0));
}

TEST(HostOs, CreateCloneMakesANewFileOnly) {
  TempDir dir;
  write_file(dir / "source", "payload bytes");
  const int source = ::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  bool cloned = true;
  const int copy = host_os::create_clone(source, (dir / "copy").c_str(), 0600, cloned);
  ASSERT_GE(copy, 0);
  if (!cloned) {
    ASSERT_TRUE(util::copy_bytes(source, copy).has_value());
  }
  ::close(copy);
  EXPECT_EQ(read_file(dir / "copy"), "payload bytes");
  EXPECT_EQ(fs::status(dir / "copy").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Never over an existing file, never through a link.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  for (const char* name : {"copy", "link"}) {
    EXPECT_EQ(host_os::create_clone(source, (dir / name).c_str(), 0600, cloned), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  ::close(source);
}

TEST(HostOs, UnnamedFilesOrTheirRefusal) {
  TempDir dir;
  const int fd = host_os::open_unnamed(dir.path().c_str(), O_WRONLY, 0600, true);
  if (fd < 0) {
    // The caller then takes a named temporary file.
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_NE(host_os::branch(), "linux");
    return;
  }
  ASSERT_TRUE(util::write_all(fd, "whole").has_value());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  write_file(dir / "taken", "old");
  EXPECT_EQ(host_os::link_unnamed(fd, (dir / "taken").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(host_os::link_unnamed(fd, (dir / "named").c_str()), 0);
  ::close(fd);
  EXPECT_EQ(read_file(dir / "named"), "whole");
  EXPECT_EQ(read_file(dir / "taken"), "old");
}

// Whatever is at the target survives; on success the source name is gone.
TEST(HostOs, RenameExclusiveNeverReplaces) {
  struct Case {
    std::string label;
    bool folder;           // what moves
    std::string existing;  // at the target: "", "file", "empty folder", "folder"
  };
  const std::vector<Case> cases = {
      {"file to a free name", false, ""},
      {"file over a file", false, "file"},
      {"file over an empty folder", false, "empty folder"},
      {"folder to a free name", true, ""},
      {"folder over a file", true, "file"},
      {"folder over an empty folder", true, "empty folder"},
      {"folder over a folder", true, "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path from = dir / "from";
    const fs::path to = dir / "to";
    if (c.folder) {
      write_file(from / "inside", "moved");
    } else {
      write_file(from, "moved");
    }
    if (c.existing == "file") write_file(to, "kept");
    if (c.existing == "empty folder") fs::create_directory(to);
    if (c.existing == "folder") write_file(to / "inside", "kept");

    const int rc = host_os::rename_exclusive(from.c_str(), to.c_str());
    if (c.existing.empty()) {
      ASSERT_EQ(rc, 0) << host_os::error_text(errno);
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(read_file(c.folder ? to / "inside" : to), "moved");
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(errno == EEXIST || errno == ENOTEMPTY || errno == EISDIR || errno == ENOTDIR)
        << host_os::error_text(errno);
    EXPECT_EQ(read_file(c.folder ? from / "inside" : from), "moved");
    if (c.existing == "file") {
      EXPECT_EQ(read_file(to), "kept");
    } else if (c.existing == "empty folder") {
      EXPECT_TRUE(fs::is_directory(to) && fs::is_empty(to));
    } else {
      EXPECT_EQ(read_file(to / "inside"), "kept");
    }
  }
}

// Whether a folder is where something is mounted, asked through the folder
// that holds it: a tmpfs, and (where the branch can tell one) a folder of
// the same file system bound there; never a plain folder, a file, a link to
// a mount point, or the mount's own contents.
TEST(HostOs, MountRootsByTheirOwnIdentity) {
  if (!banklift_test::in_private_mounts()) return;
  TempDir dir;
  banklift_test::PrivateMounts mounts;
  for (const char* name : {"plain", "tmpfs", "bound", "source"}) fs::create_directory(dir / name);
  write_file(dir / "file", "");
  mounts.tmpfs(dir / "tmpfs");
  fs::create_directory(dir / "tmpfs" / "inner");
  mounts.bind(dir / "source", dir / "bound");
  fs::create_directory_symlink(dir / "tmpfs", dir / "link");
  const util::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const util::UniqueFd on_tmpfs(::open((dir / "tmpfs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid() && on_tmpfs.valid());
  // The plain POSIX branch knows device numbers only.
  const int bound = banklift_test::no_bind_mount_identity() ? 0 : 1;
  struct Row {
    int folder_fd;
    const char* name;
    int expected;
  };
  for (const Row& row : {Row{folder.get(), "plain", 0}, Row{folder.get(), "file", 0}, Row{folder.get(), "link", 0},
                         Row{folder.get(), "tmpfs", 1}, Row{folder.get(), "bound", bound},
                         Row{on_tmpfs.get(), "inner", 0}}) {
    EXPECT_EQ(host_os::is_mount_root(row.folder_fd, row.name), row.expected) << row.name;
  }
  errno = 0;
  EXPECT_EQ(host_os::is_mount_root(folder.get(), "missing"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(HostOs, StatTimes) {
  TempDir dir;
  write_file(dir / "f", "x");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const struct timespec times[2] = {{1000, 5}, {1234567890, 123456789}};
  ASSERT_EQ(::futimens(fd, times), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  ::close(fd);
  const struct timespec modified = host_os::modified_time(info);
  EXPECT_EQ(modified.tv_sec, 1234567890);
  EXPECT_EQ(modified.tv_nsec, 123456789);
  // The change time is now, not what was set.
  EXPECT_GT(host_os::changed_time(info).tv_sec, 1234567890);
}

}  // namespace
}  // namespace liftcore
