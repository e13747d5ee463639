// Paths and their text forms: the home folder and the user's paths, names
// and suffixes, containment, links and mount points, lenient resolution,
// sorted walks, archive member names and the search path.
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace liftcore::util {

namespace {

// A variable that is unset and one that is not valid UTF-8 look the same to the caller, so both
// lead to its fallback.
std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// The components of a path the way a path is read component-wise: repeated
// separators and "." components vanish (a leading "." of a relative path
// stays), trailing separators are ignored.
struct Components {
  bool absolute = false;
  std::vector<std::string> parts;  // may start with "." for a relative path
};

// Works on the text alone: "/a//./b/" becomes absolute with the parts "a" and "b", and "./a" keeps
// the parts "." and "a". A ".." stays as a part, since cancelling it against the name before it
// could lead elsewhere across a symbolic link.
Components split_components(std::string_view text) {
  Components out;
  out.absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string_view::npos) next = text.size();
    std::string_view part = text.substr(pos, next - pos);
    if (!part.empty()) {
      if (part != "." || (first && !out.absolute)) out.parts.emplace_back(part);
      first = false;
    } else if (pos == 0 && out.absolute) {
      first = false;  // the root itself
    }
    // This step also ends the loop: after the last part `next` is the size, so `pos` becomes size
    // + 1.
    pos = next + 1;
  }
  return out;
}

std::string join_parts(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

// The variable wins when it is valid UTF-8. The account's home counts only if it is absolute and
// holds more than slashes, so "/" and "//" are refused just as a missing one is.
Result<fs::path> home_dir_from(const std::optional<std::string>& variable, const std::optional<std::string>& account) {
  if (variable && is_valid_utf8(*variable)) return fs::path(*variable);
  // Without $HOME, "/" in its place would put the user's files at the top of
  // the file system: the account's own home or nothing.
  if (account && is_valid_utf8(*account) && account->starts_with('/') &&
      account->find_first_not_of('/') != std::string::npos) {
    return fs::path(*account);
  }
  return fail_message(std::string(NO_HOME));
}

namespace {

// The home folder the password database gives this process's account.
std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer is too small for the entry's strings. From 16384 bytes it doubles
    // six times to reach 1 MiB; an entry too large even for that counts as no home.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into `buffer`, which goes when this returns, so the text is copied out.
    return std::string(found->pw_dir);
  }
}

}  // namespace

Result<fs::path> home_dir() {
  const char* variable = std::getenv("HOME");
  if (variable != nullptr) {
    // The password database is asked only when $HOME is unset or not valid UTF-8.
    auto home = home_dir_from(std::string(variable), std::nullopt);
    if (home) return home;
  }
  return home_dir_from(std::nullopt, account_home());
}

Result<fs::path> expanduser(const fs::path& path) {
  const std::string text = path_string(path);
  if (text != "~" && !text.starts_with("~/")) return path;
  auto home = home_dir();
  if (!home) return fail(home.error());
  if (text == "~") return std::move(*home);
  // "~/a" adds "a" without its slash: "/a" would be absolute, and operator/ would then drop the
  // home folder.
  return *home / text.substr(2);
}

Result<fs::path> output_path(std::string_view given) {
  // The tilde is expanded before the path is made absolute; the other way round "~/x" would land
  // in a folder named "~" below the current one.
  auto expanded = expanduser(fs::path(std::string(given)));
  if (!expanded) return fail(expanded.error());
  auto absolute = make_absolute(*expanded);
  if (!absolute) return fail(absolute.error());
  // "/a/b//" becomes "/a/b", so that parent_path and filename see "b" as the last name; the size
  // test keeps "/" itself.
  std::string text = absolute->native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

std::string path_string(const fs::path& path) { return lossy_utf8(path.native()); }

std::string file_name(const fs::path& path) {
  // Going by components ignores a trailing slash: "a/b/" gives "b", where fs::path::filename gives
  // nothing.
  const Components c = split_components(path.native());
  if (c.parts.empty()) return "";
  const std::string& last = c.parts.back();
  if (last == "." || last == "..") return "";
  return lossy_utf8(last);
}

// A dot at the start or the end begins no suffix: "A.TAR.GZ" gives ".gz", while ".profile" and
// "name." give "". Only ASCII letters are lowered, whatever the locale.
std::string suffix_lower(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string out(name.substr(dot));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Uses the same dot and the same exceptions as suffix_lower, and the two must stay in step:
// "a.tar.gz" gives "a.tar", and ".profile" stays whole.
std::string stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string relative_string(const fs::path& path, const fs::path& base) {
  if (path_within(path, base)) {
    const Components p = split_components(path.native());
    // Skips as many parts as the base has: "/a/b/c" below "/a" gives "b/c", and a path equal to
    // its base gives "".
    return lossy_utf8(join_parts(p.parts, split_components(base.native()).parts.size()));
  }
  return path_string(path);
}

// Whole components are compared, so "/a/bc" is not within "/a/b". The size test must come before
// std::equal, which reads as many parts of the path as the base has.
bool path_within(const fs::path& path, const fs::path& base) {
  const Components p = split_components(path.native());
  const Components b = split_components(base.native());
  return p.absolute == b.absolute && b.parts.size() <= p.parts.size() &&
         std::equal(b.parts.begin(), b.parts.end(), p.parts.begin());
}

bool is_symlink(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_mount_point(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat self {};
  if (::lstat(path.c_str(), &self) != 0 || S_ISLNK(self.st_mode)) return false;
  struct stat parent {};
  if (::stat((path / "..").c_str(), &parent) != 0) return false;
  // A device other than the parent's means a file system is mounted here. The root is its own
  // "..", so there the inodes are equal instead.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

Result<fs::path> make_absolute(const fs::path& path) {
  if (!path.native().empty() && path.native().front() == '/') return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return fail(Error::last_io());
  return fs::path(cwd.get()) / path;
}

fs::path resolve_lenient(const fs::path& path) {
  fs::path absolute = path;
  if (path.empty() || path.native().front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / path;
  }
  if (has_nul(absolute)) return absolute;

  auto canonical = [](const fs::path& p) -> std::optional<fs::path> {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
  };
  // realpath needs the whole path to exist, so the peeling below is for paths whose last names are
  // still to be made.
  if (auto whole = canonical(absolute)) return *whole;

  // Peel names off the end until an ancestor resolves.
  Components c = split_components(absolute.native());
  std::vector<std::string> tail;
  while (true) {
    if (c.parts.empty()) return absolute;
    const std::string last = c.parts.back();
    // Where ".." leads after a name that did not resolve cannot be told from the text, so the
    // absolute path goes back unresolved.
    if (last == "." || last == "..") return absolute;
    tail.push_back(last);
    c.parts.pop_back();
    std::string parent = c.absolute ? "/" + join_parts(c.parts, 0) : join_parts(c.parts, 0);
    if (parent.empty()) parent = ".";
    if (auto resolved = canonical(fs::path(parent))) {
      fs::path out = *resolved;
      // The names were peeled from the end, so they go back in reverse. If only "/tmp" of
      // "/tmp/new/x" exists and is a link to "/data", the tail is "x", "new" and the result
      // "/data/new/x".
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
  }
}

Result<std::string> safe_relative(std::string_view member_name) {
  std::string replaced(member_name);
  // Backslashes become slashes before any test, so that "..\x" and "\x" are refused like "../x"
  // and "/x".
  std::replace(replaced.begin(), replaced.end(), '\\', '/');
  const auto refuse = [&] { return fail_message("Unsafe archive path: " + py_repr(member_name)); };

  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= replaced.size()) {
    std::size_t next = replaced.find('/', pos);
    if (next == std::string::npos) next = replaced.size();
    std::string part = replaced.substr(pos, next - pos);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = next + 1;
  }
  if (replaced.empty() || replaced.front() == '/') return refuse();
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return refuse();
  // A drive prefix is refused even without a slash after it, as in "C:x".
  if (replaced.size() >= 2 && replaced[1] == ':' &&
      ((replaced[0] >= 'A' && replaced[0] <= 'Z') || (replaced[0] >= 'a' && replaced[0] <= 'z'))) {
    return refuse();
  }
  for (char c : replaced) {
    // The cast matters where char is signed: the bytes of UTF-8 letters would be negative there
    // and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return refuse();
  }
  return join_parts(parts, 0);
}

std::optional<fs::path> which(std::string_view program) {
  const auto executable = [](const fs::path& candidate) {
    if (has_nul(candidate)) return false;
    struct stat st {};
    // A folder usually has execute bits too, hence the test for a regular file. Any one of the
    // three bits is enough, whoever this process runs as.
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  };
  if (program.find('/') != std::string_view::npos) {
    fs::path candidate(program);
    if (executable(candidate)) return candidate;
    return std::nullopt;
  }
  // The built-in list stands in for a PATH that is unset or not valid UTF-8; a PATH set to nothing
  // finds no program.
  const std::string search = env_utf8("PATH").value_or("/usr/bin:/bin:/usr/sbin:/sbin");
  std::size_t pos = 0;
  while (pos <= search.size()) {
    std::size_t next = search.find(':', pos);
    if (next == std::string::npos) next = search.size();
    const std::string entry = search.substr(pos, next - pos);
    // An empty entry, as in "/bin::/usr/bin", is skipped, although a shell takes it for the
    // current folder.
    if (!entry.empty()) {
      fs::path candidate = fs::path(entry) / program;
      if (executable(candidate)) return candidate;
    }
    pos = next + 1;
  }
  return std::nullopt;
}

// System calls end a path at its first NUL, so without this test "a\0b" would act on "a".
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Whether a path is there at all, for the callers that only need to know
// before they read or refuse it.
bool exists_following(const fs::path& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

// A link whose target is missing counts as there, unlike in exists_following.
bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_following(const fs::path& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts plain text at the last slash, so "a/b/" gives "", where file_name gives "b".
std::string basename(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace liftcore::util
