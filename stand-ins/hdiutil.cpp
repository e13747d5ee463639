// Stand-in for macOS `hdiutil` on Linux: the three uses Banklift makes of it.
//
//   hdiutil attach -readonly -nobrowse -mountpoint MP IMAGE
//       mounts IMAGE read-only at MP through FUSE: `fuseiso` for ISO 9660
//       images, `squashfuse` for the squashfs images the tests use as disk
//       images. The image path goes into the FUSE file-system name, so the
//       kernel's mount table tells which image is mounted where, read-only.
//       The FUSE server runs in the foreground as this program's child, and
//       the attach returns once the mount table shows the image at MP. An
//       attach that fails or is interrupted (SIGTERM, SIGINT, SIGHUP) ends
//       the server and unmounts what it mounted before it returns; one killed
//       with its process group takes the server along, and the mount goes
//       with the server (FUSE's auto_unmount).
//   hdiutil info -plist
//       the attached images as hdiutil's property list (images: image-path,
//       writeable, system-entities with mount-point and dev-entry), read from
//       /proc/self/mountinfo.
//   hdiutil detach [-force] MP   (or the dev-entry that `info` shows)
//       unmounts with `fusermount -u`; with -force lazily (`-z`), as hdiutil
//       detaches a volume whose files are still open.
//
// Failures print "hdiutil: <verb> failed - <reason>" on standard error and
// exit non-zero, as hdiutil does. Nothing from the environment changes what
// this program does (the copy the tests build has one test point, see
// stop_for_test): the tools run by absolute path with a fixed environment.
// Every path handed to a tool is absolute, so it never reads as an option.
//
// A compiled program rather than a script: every check of an image runs it
// three times, and an interpreter's start-up cost more than the mount itself.
// It needs nothing but the C++ runtime.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* FUSEISO = "/usr/bin/fuseiso";
constexpr const char* SQUASHFUSE = "/usr/bin/squashfuse";
constexpr const char* MOUNTINFO = "/proc/self/mountinfo";
constexpr int TOOL_TIMEOUT_SECONDS = 120;
// How long an attach that failed waits for its server's helpers to end.
constexpr int SERVER_END_SECONDS = 10;
// Between two looks at a server that is starting or ending.
constexpr int WAIT_LOOK_MILLISECONDS = 20;
// How much of what a server says on its error output is kept for the message.
constexpr std::size_t SAID_KEPT = 65536;
const char* const CHILD_ENV[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

// A failure: its message for standard error and the exit status.
struct Failure {
  std::string message;
  int status = 1;
};

std::string reason_of(int err) { return std::strerror(err); }

void write_out(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* fusermount() {
  for (const char* candidate : {"/usr/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount"}) {
    if (::access(candidate, F_OK) == 0) return candidate;
  }
  return "/usr/bin/fusermount";
}

// ---- paths -------------------------------------------------------------------

std::string current_folder() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// The absolute, lexically normalised path: "." and empty parts dropped, ".."
// taking away the part before it; nothing resolved.
std::string absolute(std::string_view path) {
  std::string joined = !path.empty() && path.front() == '/' ? std::string(path) : current_folder() + "/" + std::string(path);
  // POSIX leaves a leading "//" to the system; keep exactly two, as the
  // usual normalisation does.
  const bool two = joined.starts_with("//") && !joined.starts_with("///");
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = two ? "/" : "";
  for (const std::string_view part : parts) out += "/" + std::string(part);
  return out.empty() || out == "/" ? (two ? "//" : "/") : out;
}

// The real path where it can be had; else the absolute path, for the
// caller's own open or comparison to fail or differ.
std::string real_path(const std::string& path) {
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::string out(resolved);
    std::free(resolved);
    return out;
  }
  return absolute(path);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A mount point: not a link, and on another device than its parent (or the
// root itself).
bool is_mount(const std::string& path) {
  struct stat self {};
  struct stat parent {};
  if (::lstat(path.c_str(), &self) != 0 || S_ISLNK(self.st_mode)) return false;
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// ---- text ----------------------------------------------------------------------

// At the start of `bytes`: the length of a valid UTF-8 sequence (`valid`
// true), or of the maximal part of one that is cut short or broken (at
// least one byte).
std::pair<std::size_t, bool> utf8_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {i, false};
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return {i, false};
  }
  return {length, true};
}

// The bytes as valid text: every maximal invalid part becomes U+FFFD.
std::string as_text(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const auto [length, valid] = utf8_sequence(bytes);
    if (valid) {
      out.append(bytes.substr(0, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(length);
  }
  return out;
}

// A property-list string: markup characters escaped, line ends as "\n", and
// control characters, which XML cannot carry, shown as U+FFFD.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r':
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// ---- the mount table -----------------------------------------------------------

struct ImageType {
  std::string_view fs_type;
  std::string_view image_type;  // what `info` calls it
  std::string_view hint;        // its content hint
};
constexpr ImageType IMAGE_TYPES[] = {{"fuse.fuseiso", "CD/DVD-R image", "Apple_ISO"},
                                     {"fuse.squashfuse", "UDIF read-only compressed (zlib)", "Apple_HFS"}};

const ImageType* image_type(std::string_view fs_type) {
  for (const ImageType& type : IMAGE_TYPES) {
    if (type.fs_type == fs_type) return &type;
  }
  return nullptr;
}

struct Image {
  std::string image;        // bytes as the kernel holds them
  std::string mount_point;  // likewise
  bool read_only = false;
  std::string device;       // "major:minor"
  const ImageType* type = nullptr;
  std::string id;           // the mount's own id, never reused while it is mounted
};

// Fields of mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view octal = field.substr(i + 1, 3);
      if (std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(((octal[0] - '0') << 6) | ((octal[1] - '0') << 3) | (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool has_option(std::string_view options, std::string_view wanted) {
  const auto parts = split(options, ',');
  return std::find(parts.begin(), parts.end(), wanted) != parts.end();
}

std::string read_mount_table() {
  const int fd = ::open(MOUNTINFO, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"hdiutil: info failed - " + reason_of(errno)};
  std::string table;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw Failure{"hdiutil: info failed - " + reason_of(err)};
    }
    if (n == 0) break;
    table.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return table;
}

// Every image this stand-in mounts, from the kernel's mount table.
std::vector<Image> attached_images() {
  const std::string table = read_mount_table();
  std::vector<Image> images;
  for (const std::string_view line : split(table, '\n')) {
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash_at = std::find(fields.begin(), fields.end(), "-");
    if (dash_at == fields.end()) continue;
    const auto dash = static_cast<std::size_t>(dash_at - fields.begin());
    if (dash < 6 || fields.size() < dash + 4) continue;
    const ImageType* type = image_type(fields[dash + 1]);
    if (type == nullptr) continue;
    images.push_back(Image{unescape_mount_field(fields[dash + 2]), unescape_mount_field(fields[4]),
                           has_option(fields[5], "ro") || has_option(fields[dash + 3], "ro"), std::string(fields[2]),
                           type, std::string(fields[0])});
  }
  return images;
}

std::string dev_entry(const Image& image) {
  const std::size_t colon = image.device.rfind(':');
  return "/dev/disk" + (colon == std::string::npos ? image.device : image.device.substr(colon + 1)) + "s1";
}

// ---- running a tool ----------------------------------------------------------

struct ToolResult {
  int status = 1;
  std::string message;  // the last line of what it said
};

double now_seconds() {
  timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The last line of the tool's error output (else of its output), trimmed.
std::string last_line(const std::string& err, const std::string& out) {
  std::string text = as_text(err.empty() ? out : err);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text.erase(0, start);
  const std::size_t line = text.find_last_of("\n\r\v\f");
  return line == std::string::npos ? text : text.substr(line + 1);
}

// Starts the tool with standard input from the null device, `out_fd` and
// `err_fd` as its outputs, the fixed environment, the root as its current
// folder (a server started here must keep no folder of the caller busy) and
// no descriptor of ours beside those. A broken pipe is ignored in it: a
// server outlives the reader of its error output. Gives its process id, or
// 0 and the reason it could not start.
std::pair<pid_t, std::string> start_tool(const std::vector<std::string>& args, int out_fd, int err_fd) {
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return {0, reason_of(errno)};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return {0, reason_of(err)};
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_fd < 0 ? null : out_fd, 1) < 0 ||
        ::dup2(err_fd < 0 ? null : err_fd, 2) < 0 || ::chdir("/") != 0) {
      const int err = errno;
      (void)!::write(exec_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != exec_pipe[1]) ::close(fd);
    }
    ::execve(argv[0], argv.data(), const_cast<char* const*>(CHILD_ENV));
    const int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {0, reason_of(exec_error)};
  }
  return {pid, {}};
}

// Runs the tool as start_tool starts it, both outputs read to their end;
// kills it when it takes longer than the time-out.
ToolResult run_tool(const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {1, reason_of(errno)};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return {1, reason_of(err)};
  }
  const auto [pid, not_started] = start_tool(args, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid == 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return {1, not_started};
  }

  std::string out;
  std::string err;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  const double deadline = now_seconds() + TOOL_TIMEOUT_SECONDS;
  bool timed_out = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const double left = deadline - now_seconds();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char block[4096];
      const ssize_t n = ::read(fds[i].fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        sinks[i]->append(block, static_cast<std::size_t>(n));
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {1, reason_of(errno)};
  }
  if (timed_out) return {1, "timed out"};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return {code, last_line(err, out)};
}

// ---- the mount's server ------------------------------------------------------------

volatile sig_atomic_t interrupted = 0;

void note_interrupt(int) { interrupted = 1; }

// SIGTERM, SIGINT and SIGHUP send an attach down its failure road, which
// ends the server it started; their default action would leave the server
// and its mount behind.
void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// The topmost image mounted at `mount_point`, if any.
std::optional<Image> image_at(const std::string& mount_point) {
  std::optional<Image> found;
  for (Image& image : attached_images()) {
    if (image.mount_point == mount_point) found = std::move(image);
  }
  return found;
}

// A FUSE server that an attach started in the foreground, as its child and
// in its process group. Until the attach keeps it, the attach owns it:
// whatever ends the attach early (a failure, an interrupt, memory running
// out) ends the server, waits for every helper it started and takes away
// what it mounted, all before the attach returns. A kill of the whole group
// (the caller's time-out) ends the server with us; its auto_unmount helper
// then takes the mount away. A kept server stays as the mount's server
// after we exit, until the image is detached.
class Server {
 public:
  Server(const std::vector<std::string>& args, std::string mount_point) : mount_point_(std::move(mount_point)) {
    // The helpers the server starts come back to us when it ends, to be
    // waited for.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw Failure{"hdiutil: attach failed - " + reason_of(errno)};
    if (const std::optional<Image> there = image_at(mount_point_)) before_ = there->id;
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure{"hdiutil: attach failed - " + reason_of(errno)};
    errors_ = errors[0];
    const auto [pid, not_started] = start_tool(args, -1, errors[1]);
    ::close(errors[1]);
    if (pid == 0) {
      ::close(errors_);
      errors_ = -1;
      throw Failure{"hdiutil: attach failed - " + not_started};
    }
    pid_ = pid;
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (errors_ >= 0) ::close(errors_);
    if (!kept_) end();
  }

  // Waits until the image shows in the mount table at the mount point, its
  // own mount and not one that was there before. A Failure when the server
  // ends first, the time-out passes or an interrupt comes.
  Image wait_for_mount(const std::string& image, const ImageType& type) {
    const int table = ::open(MOUNTINFO, O_RDONLY | O_CLOEXEC);
    if (table < 0) throw Failure{"hdiutil: attach failed - " + reason_of(errno)};
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{table};
    const double deadline = now_seconds() + TOOL_TIMEOUT_SECONDS;
    for (;;) {
      read_errors();
      if (interrupted != 0) throw Failure{"hdiutil: attach failed - Interrupted"};
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        reaped_ = true;
        read_errors();
        const std::string said = last_line(said_, "");
        throw Failure{"hdiutil: attach failed - " + (said.empty() ? std::string("mount failed") : said)};
      }
      if (const std::optional<Image> there = image_at(mount_point_);
          there && there->id != before_ && there->image == image && there->type == &type) {
        return *there;
      }
      if (now_seconds() >= deadline) throw Failure{"hdiutil: attach failed - timed out"};
      // A change of the mount table or words from the server wake the wait
      // at once; the server's end is seen at the next look.
      pollfd fds[2] = {{table, POLLPRI, 0}, {errors_, POLLIN, 0}};
      (void)::poll(fds, 2, WAIT_LOOK_MILLISECONDS);
    }
  }

  void keep() { kept_ = true; }

 private:
  // What the server said on its error output, its last part kept.
  void read_errors() {
    char block[4096];
    for (;;) {
      const ssize_t n = ::read(errors_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      said_.append(block, static_cast<std::size_t>(n));
      if (said_.size() > SAID_KEPT) said_.erase(0, said_.size() - SAID_KEPT);
    }
  }

  // Ends the server, waits for it and for the helpers it started (bounded),
  // then unmounts what is still mounted of ours: a mount whose server was
  // killed before its auto_unmount helper ran stays otherwise, answering
  // nothing.
  void end() noexcept {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    const double deadline = now_seconds() + SERVER_END_SECONDS;
    for (;;) {
      const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped > 0) continue;
      if ((reaped < 0 && errno == ECHILD) || now_seconds() >= deadline) break;
      ::poll(nullptr, 0, WAIT_LOOK_MILLISECONDS);
    }
    try {
      if (const std::optional<Image> there = image_at(mount_point_); there && there->id != before_) {
        (void)run_tool({fusermount(), "-u", "-z", "--", mount_point_});
      }
    } catch (...) {
      // The mount table could not be read, or memory ran out: nothing more
      // can be done here; the caller's clean-up detaches what it finds.
    }
  }

  std::string mount_point_;
  std::string before_;  // id of the mount there before the server's, if any
  pid_t pid_ = 0;
  int errors_ = -1;
  std::string said_;
  bool reaped_ = false;
  bool kept_ = false;
};

#ifdef HDIUTIL_TEST_POINT
// Only in the copy of this program that the tests build, never in the one
// the core runs: with BANKLIFT_TEST_HDIUTIL_STOP naming a file, an attach
// whose server has mounted the image writes its process id there and waits
// for a signal, so that a test can end the attach at that moment.
void stop_for_test() {
  const char* marker = std::getenv("BANKLIFT_TEST_HDIUTIL_STOP");
  if (marker == nullptr || *marker == '\0') return;
  const std::string written = std::string(marker) + ".tmp";
  const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_out(fd, std::to_string(::getpid()));
  ::close(fd);
  if (::rename(written.c_str(), marker) != 0) return;
  while (interrupted == 0) ::poll(nullptr, 0, WAIT_LOOK_MILLISECONDS);
}
#endif

// ---- attach --------------------------------------------------------------------

enum class Kind { Iso, Squashfs };

// The image's kind from its magic numbers. Opened without blocking and
// checked to be a regular file, so a FIFO never hangs us.
Kind image_kind(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Failure{"hdiutil: attach failed - " + reason_of(errno)};
  struct stat st {};
  char head[4] = {};
  char descriptor[5] = {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool squashfs = regular && ::pread(fd, head, sizeof head, 0) == 4 && std::memcmp(head, "hsqs", 4) == 0;
  const bool iso = regular && ::pread(fd, descriptor, sizeof descriptor, 0x8001) == 5 &&
                   std::memcmp(descriptor, "CD001", 5) == 0;
  ::close(fd);
  if (squashfs) return Kind::Squashfs;
  if (iso) return Kind::Iso;
  throw Failure{"hdiutil: attach failed - image not recognized"};
}

// Inside a FUSE -o list a comma separates options; escape it (and the
// escape character) so an image name cannot add mount options.
std::string fuse_option_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == ',') out += '\\';
    out += c;
  }
  return out;
}

void attach(const std::vector<std::string>& args) {
  std::optional<std::string> mount_point;
  std::optional<std::string> image;
  bool read_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-readonly" || arg == "-rdonly") {
      read_only = true;
    } else if (arg == "-nobrowse" || arg == "-noverify" || arg == "-noautoopen" || arg == "-noautofsck" ||
               arg == "-quiet") {
    } else if (arg == "-mountpoint") {
      if (i + 1 >= args.size()) throw Failure{"hdiutil: attach: -mountpoint requires a value"};
      mount_point = args[++i];
    } else if (arg.starts_with("-")) {
      throw Failure{"hdiutil: attach: unknown option \"" + arg + "\""};
    } else if (!image) {
      image = arg;
    } else {
      throw Failure{"hdiutil: attach: only a single image may be attached at a time"};
    }
  }
  if (!image) throw Failure{"Usage: hdiutil attach [options] <image>"};
  if (!mount_point) throw Failure{"hdiutil: attach failed - this stand-in needs -mountpoint"};
  // The FUSE readers cannot write; say so rather than attach read-only silently.
  if (!read_only) throw Failure{"hdiutil: attach failed - this stand-in attaches images read-only only"};

  const std::string image_path = real_path(*image);
  const Kind kind = image_kind(image_path);
  const std::string mount_path = absolute(*mount_point);
  if (!is_folder(mount_path)) throw Failure{"hdiutil: attach failed - No such file or directory"};
  if (is_mount(mount_path)) throw Failure{"hdiutil: attach failed - Resource busy"};

  const std::string subtype = kind == Kind::Iso ? "fuseiso" : "squashfuse";
  const ImageType& type = *image_type("fuse." + subtype);
  // auto_unmount: a helper of the FUSE library that runs on in a session of
  // its own and takes the mount away once the server is gone, however it
  // went (SIGKILL, memory).
  const std::string options = "ro,fsname=" + fuse_option_value(image_path) + ",subtype=" + subtype + ",auto_unmount";
  catch_interrupts();
  // -f keeps the server in the foreground, our child. fuseiso: -n keeps no
  // ~/.mtab.fuseiso; "--" ends its own options. squashfuse takes no "--";
  // both paths are absolute, so neither reads as an option.
  Server server(kind == Kind::Iso ? std::vector<std::string>{FUSEISO, "-n", "--", image_path, mount_path, "-f", "-o", options}
                                  : std::vector<std::string>{SQUASHFUSE, "-f", "-o", options, image_path, mount_path},
                real_path(mount_path));
  const Image mounted = server.wait_for_mount(image_path, type);
#ifdef HDIUTIL_TEST_POINT
  stop_for_test();
#endif
  if (interrupted != 0) throw Failure{"hdiutil: attach failed - Interrupted"};
  server.keep();
  write_out(1, dev_entry(mounted) + "          \t" + std::string(type.hint) + "                      \t" + mount_path + "\n");
}

// ---- info ------------------------------------------------------------------------

std::string plist_of(const std::vector<Image>& images) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>framework</key>\n"
      "\t<string>stand-in</string>\n"
      "\t<key>images</key>\n";
  const auto key = [&out](std::string_view indent, std::string_view name) {
    out += std::string(indent) + "<key>" + std::string(name) + "</key>\n";
  };
  const auto text = [&out](std::string_view indent, std::string_view value) {
    out += std::string(indent) + "<string>" + xml_escaped(value) + "</string>\n";
  };
  const auto flag = [&out](std::string_view indent, bool value) {
    out += std::string(indent) + (value ? "<true/>\n" : "<false/>\n");
  };
  if (images.empty()) {
    out += "\t<array/>\n";
  } else {
    out += "\t<array>\n";
    for (const Image& m : images) {
      // Keys in sorted order, as hdiutil's own listing has them.
      out += "\t\t<dict>\n";
      key("\t\t\t", "image-path");
      text("\t\t\t", as_text(m.image));
      key("\t\t\t", "image-type");
      text("\t\t\t", m.type->image_type);
      key("\t\t\t", "removable");
      flag("\t\t\t", true);
      key("\t\t\t", "system-entities");
      out += "\t\t\t<array>\n\t\t\t\t<dict>\n";
      key("\t\t\t\t\t", "content-hint");
      text("\t\t\t\t\t", m.type->hint);
      key("\t\t\t\t\t", "dev-entry");
      text("\t\t\t\t\t", dev_entry(m));
      key("\t\t\t\t\t", "mount-point");
      text("\t\t\t\t\t", as_text(m.mount_point));
      key("\t\t\t\t\t", "potentially-mountable");
      flag("\t\t\t\t\t", true);
      out += "\t\t\t\t</dict>\n\t\t\t</array>\n";
      key("\t\t\t", "writeable");
      flag("\t\t\t", !m.read_only);
      out += "\t\t</dict>\n";
    }
    out += "\t</array>\n";
  }
  out +=
      "\t<key>revision</key>\n"
      "\t<string>stand-in</string>\n"
      "\t<key>vendor</key>\n"
      "\t<string>Banklift</string>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

void info(const std::vector<std::string>& args) {
  bool as_plist = false;
  for (const std::string& arg : args) {
    if (arg != "-plist") throw Failure{"hdiutil: info: unknown option \"" + arg + "\""};
    as_plist = true;
  }
  const std::vector<Image> images = attached_images();
  if (as_plist) {
    write_out(1, plist_of(images));
    return;
  }
  std::string out = "framework       : stand-in\n";
  for (const Image& m : images) {
    out += std::string(48, '=') + "\n";
    out += "image-path      : " + m.image + "\n";
    out += std::string("writeable       : ") + (m.read_only ? "FALSE" : "TRUE") + "\n";
    out += dev_entry(m) + "\t" + std::string(m.type->hint) + "\t" + m.mount_point + "\n";
  }
  write_out(1, out);
}

// ---- detach ----------------------------------------------------------------------

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void detach(const std::vector<std::string>& args) {
  std::vector<std::string> targets;
  bool force = false;
  for (const std::string& arg : args) {
    force = force || arg == "-force";
    if (arg != "-force" && arg != "-quiet") targets.push_back(arg);
  }
  for (const std::string& target : targets) {
    if (target.starts_with("-") && !target.starts_with("/dev/")) {
      throw Failure{"hdiutil: detach: unknown option \"" + target + "\""};
    }
  }
  if (targets.size() != 1) throw Failure{"Usage: hdiutil detach [options] <devname>"};
  const std::string& target = targets.front();
  const std::vector<Image> images = attached_images();
  const Image* match = nullptr;
  for (const Image& m : images) {
    if (dev_entry(m) == target) {
      match = &m;
      break;
    }
  }
  if (match == nullptr) {
    // A mount whose FUSE server died answers no stat ("Transport endpoint
    // is not connected"); it is still found by its path as the table has it.
    const std::string given = absolute(target);
    for (const Image& m : images) {
      if (m.mount_point == given) {
        match = &m;
        break;
      }
    }
  }
  if (match == nullptr) {
    if (!exists(target)) throw Failure{"hdiutil: detach failed - No such file or directory"};
    const std::string wanted = real_path(target);
    for (const Image& m : images) {
      if (real_path(m.mount_point) == wanted) {
        match = &m;
        break;
      }
    }
  }
  if (match == nullptr) throw Failure{"hdiutil: detach failed - No such file or directory"};
  const ToolResult result = force ? run_tool({fusermount(), "-u", "-z", "--", match->mount_point})
                                 : run_tool({fusermount(), "-u", "--", match->mount_point});
  if (result.status != 0) {
    if (lowered(result.message).find("busy") != std::string::npos) {
      throw Failure{"hdiutil: couldn't unmount \"" + dev_entry(*match) + "\" - Resource busy", 16};
    }
    throw Failure{"hdiutil: detach failed - " +
                  (result.message.empty() ? std::string("unmount failed") : result.message)};
  }
  write_out(1, "\"" + dev_entry(*match) + "\" ejected.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    write_out(2, "Usage: hdiutil <verb> <options>\n  verbs: attach, detach, info\n");
    return 1;
  }
  const std::string verb = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (verb == "attach") {
      attach(args);
    } else if (verb == "info") {
      info(args);
    } else if (verb == "detach" || verb == "eject") {
      detach(args);
    } else {
      write_out(2, "hdiutil: unknown verb \"" + verb + "\"\n");
      return 1;
    }
  } catch (const Failure& failure) {
    write_out(2, failure.message + "\n");
    return failure.status;
  } catch (const std::bad_alloc&) {
    // Caught so that the attach's clean-up runs on the way here.
    write_out(2, "hdiutil: " + verb + " failed - " + reason_of(ENOMEM) + "\n");
    return 1;
  }
  return 0;
}
