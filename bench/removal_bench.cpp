// Benchmark of the sweep of a dead run's work folder, against `rm -rf` of
// the same tree measured in the same run. Rows:
//
// - depth: a chain of N folders, a small file at every level;
// - width: one folder of N files;
// - deep and wide: a chain of 5,000 folders with 50,000 or 200,000 files
//   at its bottom and an empty folder bound (a mount of the same file
//   system, which the sweep must not enter) beside the chain 3,000 levels
//   down, or higher where that path would reach PATH_MAX. The sweep leaves
//   the mount and the folders above it; `rm -rf` is given the same tree
//   without the mount (it would enter one).
//
// Each row runs at a limit of 1,024 descriptors and at 16. Both sides run
// in a child of this process with that limit; each round makes a fresh tree
// for each side, and the best round of each counts, in wall-clock time and
// in processor time (user and system: what the removal itself costs, less
// moved by other work on the disk). The sweep is the product's
// (owned_folder::sweep with the product's detach), on a folder with the
// proof a dead run leaves. The trees are made in the temporary folder
// (TMPDIR), so that a run on a memory file system shows the removal's own
// cost without the disk's.
//
//   removal_bench [scale, default 1] [rounds, default 3]
//
// At scale 1 the depths are 1,000, 2,000 and 4,000, the widths 50,000,
// 100,000 and 200,000; a smaller scale divides them.
// The mount rows need a private mount namespace (root, or an unprivileged
// user namespace); without one they are left out, saying why.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_media.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/base/util_files.hpp"

namespace {

namespace fs = std::filesystem;
using bench::die;

constexpr const char* DEAD_NAME = "work-Dead01";

void write_small(int folder_fd, const char* name) {
  const int fd = ::openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, "x", 1) != 1) die(std::string("cannot write ") + name);
  ::close(fd);
}

// A tree: a chain of `depth` folders "d" (a file "f" at every level when
// `file_per_level`), `width` files at its bottom, and an empty folder
// `mount_name` beside the chain at `mount_level` (when given), whose path
// is returned.
struct Shape {
  int depth = 0;
  bool file_per_level = false;
  int width = 0;
  std::optional<int> mount_level;
  std::string mount_name;
};

std::optional<fs::path> make_tree(const fs::path& top, const Shape& shape) {
  if (::mkdir(top.c_str(), 0755) != 0) die("cannot make " + top.string());
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + top.string());
  std::optional<fs::path> mount_point;
  fs::path at = top;
  for (int level = 0; level < shape.depth; ++level) {
    if (shape.file_per_level) write_small(fd, "f");
    if (shape.mount_level && *shape.mount_level == level) {
      if (::mkdirat(fd, shape.mount_name.c_str(), 0755) != 0) die("cannot make the mount point");
      mount_point = at / shape.mount_name;
    }
    if (::mkdirat(fd, "d", 0755) != 0) die("cannot make level " + std::to_string(level));
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) die("cannot open level " + std::to_string(level));
    ::close(fd);
    fd = next;
    if (shape.mount_level && level < *shape.mount_level) at /= "d";
  }
  for (int i = 0; i < shape.width; ++i) write_small(fd, ("file-" + std::to_string(i)).c_str());
  ::close(fd);
  return mount_point;
}

// A dead run's work folder `parent`/DEAD_NAME with its proof beside it.
std::optional<fs::path> make_dead_folder(const fs::path& parent, const Shape& shape) {
  fs::create_directories(parent);
  const std::optional<fs::path> mount_point = make_tree(parent / DEAD_NAME, shape);
  const int proof = ::open((parent / (std::string(".") + DEAD_NAME + ".lock")).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (proof < 0) die("cannot make the proof");
  ::close(proof);
  return mount_point;
}

// The time one side took: wall-clock, and the processor time (user and
// system) of the child that ran it.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

// A child with the given descriptor limit that runs `step` (its exit status
// is the step's); dies when the step failed.
Timing in_child(rlim_t descriptors, const std::function<int()>& step) {
  ::sync();
  const auto start = bench::Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const rlimit limit{descriptors, descriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
    ::_exit(step());
  }
  int status = 0;
  rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait failed");
  }
  const double wall = bench::seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("a side failed with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

int rm_rf(const fs::path& tree) {
  const int null_out = ::open("/dev/null", O_WRONLY);
  ::dup2(null_out, 1);
  ::close(null_out);
  const char* const argv[] = {"/bin/rm", "-rf", "--", tree.c_str(), nullptr};
  ::execv(argv[0], const_cast<char* const*>(argv));
  return 127;
}

// Sees `from` at `at` too, in this process's private mount namespace.
void bind(const fs::path& from, const fs::path& at) {
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) die("cannot bind at " + at.string());
}

void unmount(const fs::path& at) { (void)::umount2(at.c_str(), MNT_DETACH); }

// A mount namespace of this process's own, its mounts private, so that
// nothing it mounts is seen elsewhere or outlives it. Root makes one
// directly; another user in a user namespace of its own, as root there.
std::optional<std::string> private_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "no private mount namespace: " + std::string(strerror(errno));
    const auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map this user into its namespace";
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make the mounts private";
  return std::nullopt;
}

// A name that the file system lists after "d" in a folder made as the
// trees' are (the order is the same in each: a hash of the name on ext4,
// the order of making on tmpfs), so that the sweep, which stops at the
// first mount it cannot detach, has gone through the whole chain when it
// meets the mount.
std::string listed_after_chain(const fs::path& scratch) {
  const fs::path probe = scratch / "probe";
  // Made in the order the trees are made: the mount's folder, then the chain's.
  fs::create_directories(probe);
  for (int i = 0; i < 64; ++i) fs::create_directory(probe / ("m" + std::to_string(i)));
  fs::create_directory(probe / "d");
  std::vector<std::string> order;
  for (const auto& entry : fs::directory_iterator(probe)) order.push_back(entry.path().filename().string());
  fs::remove_all(probe);
  const auto chain = std::find(order.begin(), order.end(), "d");
  if (chain + 1 == order.end()) die("no name is listed after the chain's");
  return *(chain + 1);
}

struct Row {
  std::string label;
  Shape shape;
};

void run_row(const fs::path& scratch, const Row& row, rlim_t descriptors, int rounds) {
  std::vector<Timing> ours;
  std::vector<Timing> floor;
  const fs::path empty = scratch / "empty";
  fs::create_directories(empty);
  for (int round = 0; round < rounds; ++round) {
    // rm -rf of the tree without the mount.
    const fs::path plain = scratch / ("plain-" + std::to_string(round));
    Shape without = row.shape;
    without.mount_level.reset();
    (void)make_dead_folder(plain, without);
    floor.push_back(in_child(descriptors, [&] { return rm_rf(plain / DEAD_NAME); }));
    fs::remove_all(plain);

    const fs::path swept = scratch / ("swept-" + std::to_string(round));
    const std::optional<fs::path> mount_point = make_dead_folder(swept, row.shape);
    if (mount_point) bind(empty, *mount_point);
    ours.push_back(in_child(descriptors, [&] {
      const auto removed = liftcore::owned_folder::sweep(
          swept, {"work-"}, liftcore::owned_folder::detach_attached_images(liftcore::exec::SYSTEM));
      // With a mount inside, the folder stays (the mount and what holds it).
      return removed.empty() == mount_point.has_value() ? 0 : 1;
    }));
    if (mount_point) {
      // What the sweep left: the mount and the chain above it, no more.
      std::size_t left = 0;
      for (auto it = fs::recursive_directory_iterator(swept); it != fs::recursive_directory_iterator(); ++it) ++left;
      if (left > static_cast<std::size_t>(*row.shape.mount_level) + 3) die("the sweep stopped before the tree's end");
      unmount(*mount_point);
    }
    fs::remove_all(swept);
  }
  const auto best = [](const std::vector<Timing>& side, double Timing::*field) {
    double least = side.front().*field;
    for (const Timing& t : side) least = std::min(least, t.*field);
    return least;
  };
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i].wall / floor[i].wall);
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-40s %4llu fds  wall: sweep %7.3f s  rm -rf %7.3f s  ratio %5.2f (median %5.2f)  "
              "cpu: sweep %7.3f s  rm -rf %7.3f s  ratio %5.2f\n",
              row.label.c_str(), static_cast<unsigned long long>(descriptors), best(ours, &Timing::wall),
              best(floor, &Timing::wall), best(ours, &Timing::wall) / best(floor, &Timing::wall),
              ratios[ratios.size() / 2], best(ours, &Timing::cpu), best(floor, &Timing::cpu),
              best(ours, &Timing::cpu) / best(floor, &Timing::cpu));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::atoi(argv[1]) : 1;
  if (scale < 1) die("give a scale of at least 1");
  const int rounds = bench::rounds(argc, argv);
  const std::optional<std::string> no_mounts = private_mount_namespace();
  auto scratch = liftcore::util::mkdtemp("banklift-bench-", fs::temp_directory_path());
  if (!scratch) die(scratch.error().text());

  std::vector<Row> rows;
  for (const int depth : {1000, 2000, 4000}) {
    rows.push_back({"depth " + std::to_string(depth / scale), Shape{depth / scale, true, 0, std::nullopt, ""}});
  }
  for (const int width : {50000, 100000, 200000}) {
    rows.push_back({"width " + std::to_string(width / scale), Shape{0, false, width / scale, std::nullopt, ""}});
  }
  // The mount's path: the scratch folder, the dead folder, "d/" per level.
  const std::string mount_name = listed_after_chain(*scratch);
  const int room =
      static_cast<int>((PATH_MAX - 1 - (*scratch / "swept-0" / DEAD_NAME / mount_name).native().size()) / 2);
  for (const int width : {50000, 200000}) {
    const int depth = 5000 / scale;
    const int mount_level = std::min(depth * 3 / 5, room - 1);
    Shape shape{depth, false, width / scale, mount_level, mount_name};
    if (no_mounts) shape.mount_level.reset();
    rows.push_back({"depth " + std::to_string(depth) + " wide " + std::to_string(width / scale) + " mount at " +
                        (no_mounts ? std::string("none") : std::to_string(mount_level)),
                    shape});
  }
  if (no_mounts) std::printf("(mount rows without their mount: %s)\n", no_mounts->c_str());
  for (const Row& row : rows) {
    for (const rlim_t descriptors : {rlim_t{1024}, rlim_t{16}}) run_row(*scratch, row, descriptors, rounds);
  }
  fs::remove_all(*scratch);
  return 0;
}
