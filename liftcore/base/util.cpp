#include "liftcore/base/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/host_os.hpp"

extern char** environ;

namespace liftcore::util {

namespace {

// ---- Small pieces shared below --------------------------------------------

bool is_valid_utf8(std::string_view bytes) {
  return lossy_utf8(bytes) == bytes;
}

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

Error walk_error(const fs::path& path, int os_error) {
  return Error::message("IO error for operation on " + path_string(path) + ": " +
                        Error::io(os_error).text());
}

// Paths in component order: a separator sorts below every byte of a name, so
// plain byte comparison with "/" mapped to the lowest value gives it.
bool path_order_less(const fs::path& a, const fs::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned cx = x[i] == '/' ? 0u : static_cast<unsigned char>(x[i]) + 1u;
    const unsigned cy = y[i] == '/' ? 0u : static_cast<unsigned char>(y[i]) + 1u;
    if (cx != cy) return cx < cy;
  }
  return x.size() < y.size();
}

struct DigestContext {
  DigestContext() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx, data, size) != 1) std::abort();
  }
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx, out, &size) != 1) std::abort();
    return hex_lower(out, size);
  }
  EVP_MD_CTX* ctx;
};

// Debug-style double-quoted form of a path, as used in temporary-folder errors.
std::string quoted_path(const fs::path& path) { return json_util::debug_quoted(path_string(path)); }

}  // namespace

// ---- Paths -----------------------------------------------------------------

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    int needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // The maximal subpart ends at the first byte that cannot continue the
    // sequence; that byte is looked at again as a new start.
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < needed; ++k, ++j) {
      if (j >= n) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(bytes[j]);
      if (b < lower || b > upper) {
        complete = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
    }
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += replacement;
    }
    i = j;
  }
  return out;
}

fs::path home_dir() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || !is_valid_utf8(value)) return fs::path("/");
  return fs::path(value);
}

fs::path expanduser(const fs::path& path) {
  const std::string text = path_string(path);
  if (text == "~") return home_dir();
  if (text.starts_with("~/")) {
    const fs::path base = env_utf8("HOME").value_or("/");
    return base / text.substr(2);
  }
  return path;
}

std::string path_string(const fs::path& path) { return lossy_utf8(path.native()); }

std::string file_name(const fs::path& path) {
  const Components c = split_components(path.native());
  if (c.parts.empty()) return "";
  const std::string& last = c.parts.back();
  if (last == "." || last == "..") return "";
  return lossy_utf8(last);
}

std::string suffix_lower(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string out(name.substr(dot));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string relative_string(const fs::path& path, const fs::path& base) {
  if (path_within(path, base)) {
    const Components p = split_components(path.native());
    return lossy_utf8(join_parts(p.parts, split_components(base.native()).parts.size()));
  }
  return path_string(path);
}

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
  if (auto whole = canonical(absolute)) return *whole;

  // Peel names off the end until an ancestor resolves.
  Components c = split_components(absolute.native());
  std::vector<std::string> tail;
  while (true) {
    if (c.parts.empty()) return absolute;
    const std::string last = c.parts.back();
    if (last == "." || last == "..") return absolute;
    tail.push_back(last);
    c.parts.pop_back();
    std::string parent = c.absolute ? "/" + join_parts(c.parts, 0) : join_parts(c.parts, 0);
    if (parent.empty()) parent = ".";
    if (auto resolved = canonical(fs::path(parent))) {
      fs::path out = *resolved;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
  }
}

Result<std::vector<fs::path>> walk_sorted(const fs::path& root) {
  if (has_nul(root)) return fail(walk_error(root, EINVAL));
  struct stat root_stat {};
  if (::stat(root.c_str(), &root_stat) != 0) return fail(walk_error(root, errno));
  std::vector<fs::path> out;
  if (!S_ISDIR(root_stat.st_mode)) return out;

  // Each directory is read whole and closed before descending, so only one
  // directory is open at any time.
  std::vector<fs::path> stack{root};
  bool at_root = true;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at_root ? 0 : O_NOFOLLOW);
    at_root = false;
    const int fd = ::open(dir.c_str(), flags);
    if (fd < 0) return fail(walk_error(dir, errno));
    DIR* handle = ::fdopendir(fd);
    if (handle == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(walk_error(dir, err));
    }
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory (not followed)
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(handle);
      if (entry == nullptr) {
        if (errno != 0) {
          const int err = errno;
          ::closedir(handle);
          return fail(walk_error(dir, err));
        }
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = false;
#ifdef DT_DIR
      if (entry->d_type == DT_DIR) {
        is_dir = true;
      } else if (entry->d_type == DT_UNKNOWN) {
#else
      {
#endif
        struct stat st {};
        if (::lstat((dir / name).c_str(), &st) != 0) {
          const int err = errno;
          ::closedir(handle);
          return fail(walk_error(dir / name, err));
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(name), is_dir);
    }
    ::closedir(handle);
    std::sort(entries.begin(), entries.end());
    // Children go on the stack in reverse so the smallest name is walked first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->second) stack.push_back(dir / it->first);
    }
    for (const auto& [name, is_dir] : entries) out.push_back(dir / name);
  }
  std::sort(out.begin(), out.end(), path_order_less);
  return out;
}

Result<std::string> safe_relative(std::string_view member_name) {
  std::string replaced(member_name);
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
  if (replaced.size() >= 2 && replaced[1] == ':' &&
      ((replaced[0] >= 'A' && replaced[0] <= 'Z') || (replaced[0] >= 'a' && replaced[0] <= 'z'))) {
    return refuse();
  }
  for (char c : replaced) {
    if (static_cast<unsigned char>(c) < 0x20) return refuse();
  }
  return join_parts(parts, 0);
}

std::optional<fs::path> which(std::string_view program) {
  const auto executable = [](const fs::path& candidate) {
    if (has_nul(candidate)) return false;
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  };
  if (program.find('/') != std::string_view::npos) {
    fs::path candidate(program);
    if (executable(candidate)) return candidate;
    return std::nullopt;
  }
  const std::string search = env_utf8("PATH").value_or("/usr/bin:/bin:/usr/sbin:/sbin");
  std::size_t pos = 0;
  while (pos <= search.size()) {
    std::size_t next = search.find(':', pos);
    if (next == std::string::npos) next = search.size();
    const std::string entry = search.substr(pos, next - pos);
    if (!entry.empty()) {
      fs::path candidate = fs::path(entry) / program;
      if (executable(candidate)) return candidate;
    }
    pos = next + 1;
  }
  return std::nullopt;
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// ---- Hashing ---------------------------------------------------------------

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  DigestContext ctx;
  ctx.update(bytes.data(), bytes.size());
  return ctx.finish();
}

Result<std::string> sha256_reader(int fd) {
  constexpr std::size_t block = std::size_t{1} << 20;
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(block);
  DigestContext ctx;
  while (true) {
    if (auto go_on = cancel::check(); !go_on) return fail(go_on.error());
    const ssize_t got = ::read(fd, buffer.get(), block);
    if (got < 0) return fail(Error::last_io());
    if (got == 0) break;
    ctx.update(buffer.get(), static_cast<std::size_t>(got));
  }
  return ctx.finish();
}

Result<std::string> digest(const fs::path& path) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  // Non-blocking open: a FIFO in place of a file must not hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::last_io());
  auto result = sha256_reader(fd);
  ::close(fd);
  return result;
}

// ---- Folders and space -----------------------------------------------------

Result<fs::path> mkdtemp(std::string_view prefix, const fs::path& parent) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);

  fs::path base = parent;
  if (parent.empty() || parent.native().front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(Error::io(ec.value()));
    base = cwd / parent;
  }
  constexpr int attempts = 65536;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += alphabet[pick(generator)];
    const fs::path candidate = base / name;
    if (has_nul(candidate)) {
      return fail(Error::io_text(Error::io(EINVAL).text() + " at path " + quoted_path(candidate)));
    }
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    const int err = errno;
    if (err == EEXIST) continue;
    return fail(Error::io_text(Error::io(err).text() + " at path " + quoted_path(candidate)));
  }
  return fail(Error::io_text("too many temporary files exist at path " + quoted_path(base)));
}

Result<std::uint64_t> disk_free(const fs::path& path) {
  if (has_nul(path)) return fail_message("Invalid path");
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(Error::last_io());
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// ---- Text --------------------------------------------------------------------

std::vector<std::string> py_splitlines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\x1c' || c == '\x1d' ||
        c == '\x1e') {
      lines.emplace_back(text.substr(start, i - start));
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_strip_char(char32_t c) { return is_white_space(c) || (c >= 0x1C && c <= 0x1F); }

// Decodes the well-formed character starting at `pos`; size 0 when the bytes
// there are not one.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (size == 0 || pos + size > text.size()) return {0, 0};
  const std::string_view piece = text.substr(pos, size);
  if (lossy_utf8(piece) != piece) return {0, 0};
  char32_t c = lead & (0xFF >> (size + 1));
  for (std::size_t k = 1; k < size; ++k) c = (c << 6) | (static_cast<unsigned char>(piece[k]) & 0x3F);
  return {c, size};
}

// `text` without the whole, well-formed characters at either end for which
// `strip` holds.
template <class Predicate>
std::string strip_ends(std::string_view text, Predicate strip) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, size] = decode_at(text, begin);
    if (size == 0 || !strip(c)) break;
    begin += size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    const auto [c, size] = decode_at(text, start);
    if (size != end - start || !strip(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string py_strip(std::string_view text) { return strip_ends(text, is_strip_char); }

std::string trim_white_space(std::string_view text) { return strip_ends(text, is_white_space); }

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += digits[u >> 4];
      out += digits[u & 0x0F];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string unicode_lower(std::string_view text) {
  auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

// ---- Descriptors -----------------------------------------------------------

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// ---- Whole files -------------------------------------------------------------

Result<UniqueFd> open_regular(const fs::path& path, bool follow_links) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!follow_links) flags |= O_NOFOLLOW;
  UniqueFd file(::open(path.c_str(), flags));
  if (!file.valid()) return fail(Error::last_io());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::last_io());
  if (!S_ISREG(st.st_mode)) return fail(Error::io(EINVAL));
  return file;
}

Result<std::string> read_rest(int fd) {
  std::string bytes;
  std::array<char, 65536> block{};
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::last_io());
    if (got == 0) return bytes;
    bytes.append(block.data(), static_cast<std::size_t>(got));
  }
}

Result<std::string> read_regular(const fs::path& path, bool follow_links) {
  auto file = open_regular(path, follow_links);
  if (!file) return fail(file.error());
  return read_rest(file->get());
}

Result<UniqueFd> create_new(const fs::path& path, mode_t mode) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file.valid()) return fail(Error::last_io());
  return file;
}

// ---- Running programs ------------------------------------------------------

int exit_code(int wait_status) {
  const int low = wait_status & 0x7F;
  if (low == 0) return (wait_status >> 8) & 0xFF;
  if (low != 0x7F) return -low;
  return -1;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(15);
// How long readers may still drain after the group was killed because the
// program finished but something kept its pipes open past the deadline.
constexpr auto drain_grace = std::chrono::milliseconds(250);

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
  pid_t pid = 0;
  if (const int rc = host_os::spawn(request, pid); rc != 0) return fail(Error::io(rc));
  return pid;
}

}  // namespace

Result<RunOutcome> run_command(const Command& command,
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

  auto spawned = spawn(command, program, stdout_pipe->write.get(), stderr_pipe->write.get());
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  stdout_pipe->write.reset();
  stderr_pipe->write.reset();
  // Known to the signal handling until the child is reaped, so that a second
  // termination signal can kill the group before the process ends.
  cancel::GroupRegistration registration(pid);
  const auto reap_child = [&registration, pid] {
    registration.release();
    return reap(pid);
  };

  const std::optional<Clock::time_point> deadline =
      timeout ? std::optional(deadline_after(*timeout)) : std::nullopt;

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
    return fail(Error::io(e.code().value() != 0 ? e.code().value() : EAGAIN));
  }

  // The child is only looked at (WNOWAIT) until the readers are done, so its
  // process id and group id stay reserved and cannot name another process
  // when the group is killed.
  bool exited = false;
  bool cancelled = false;
  siginfo_t info{};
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
    if (deadline && Clock::now() >= *deadline) break;
    std::this_thread::sleep_for(poll_interval);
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
    const auto slice = Clock::now() + poll_interval;
    const bool last_slice = deadline && *deadline <= slice;
    drained = run.sync.wait_until(last_slice ? *deadline : slice);
    if (drained || last_slice) break;
    cancelled = cancel::should_stop();
  }
  if (!drained) {
    kill_group(pid);
    run.sync.wait_until(Clock::now() + drain_grace);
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

Result<RunOutcome> run_with_timeout(const Command& command, std::chrono::nanoseconds timeout) {
  return run_command(command, timeout);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_io());
    }
    if (written == 0) return fail(Error::io_text("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status copy_bytes(int in, int out) {
  for (;;) {
    if (auto go_on = cancel::check(); !go_on) return go_on;
    const ssize_t moved = host_os::copy_range(in, out, std::size_t{64} << 20);
    if (moved > 0) continue;
    if (moved == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return fail(Error::last_io());
    break;
  }
  std::vector<char> block(std::size_t{1} << 20);
  for (;;) {
    if (auto go_on = cancel::check(); !go_on) return go_on;
    const ssize_t got = ::read(in, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::last_io());
    if (got == 0) return {};
    if (auto put = write_all(out, std::string_view(block.data(), static_cast<std::size_t>(got))); !put) return put;
  }
}

Status copy_new(const fs::path& from, const fs::path& to, bool follow_links) {
  auto in = open_regular(from, follow_links);
  if (!in) return fail(in.error());
  auto out = create_new(to, 0644);
  if (!out) return fail(out.error());
  if (auto copied = copy_bytes(in->get(), out->get()); !copied) return copied;
  if (::close(out->release()) != 0) return fail(Error::last_io());
  return {};
}

Status write_report_file(const fs::path& path, std::string_view text) {
  // O_NONBLOCK only for the open: a FIFO without a reader fails at once
  // instead of hanging; the writes themselves block as usual.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return fail(Error::last_io());
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    Error error = Error::last_io();
    ::close(fd);
    return fail(error);
  }
  Status written = write_all(fd, text);
  if (::close(fd) != 0 && written) return fail(Error::last_io());
  return written;
}

Status save_json(const fs::path& path, const json_util::Value& value) {
  return write_report_file(path, json_util::to_pretty(value) + "\n");
}

// ---- Logged tool runs ------------------------------------------------------

std::string format_argv(const std::vector<std::string>& argv) {
  std::string text = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ", ";
    text += py_repr(argv[i]);
  }
  return text + "]";
}

Result<std::string> run_logged(const std::vector<std::string>& argv, const fs::path& log) {
  if (argv.empty()) return fail_message("No program given to run");
  Command command{fs::path(argv.front()), std::vector<std::string>(argv.begin() + 1, argv.end()),
                  std::nullopt, std::nullopt};
  auto outcome = run_command(command, std::nullopt);
  if (!outcome) return fail(outcome.error());
  // Without a deadline the run always finishes.
  Finished& finished = std::get<Finished>(*outcome);

  std::string output = lossy_utf8(finished.stdout_bytes);
  const std::string text = "$ " + format_argv(argv) + "\n" + output + lossy_utf8(finished.stderr_bytes);
  if (auto written = write_report_file(log, text); !written) return fail(written.error());

  const int code = exit_code(finished.wait_status);
  if (code != 0) {
    return fail_message("Command failed (" + std::to_string(code) + "); see " + path_string(log));
  }
  return output;
}

Result<std::string> dependency(std::string_view name) {
  if (auto found = which(name)) return path_string(*found);
  return fail_message("Missing dependency: " + std::string(name) + "; install it before extraction");
}

std::string format_utc_iso(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(when);
  const auto micros = duration_cast<microseconds>(when - whole).count();
  const std::time_t t = system_clock::to_time_t(whole);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
  return std::string(text, n) + fraction + "+00:00";
}

std::string now_utc_iso() { return format_utc_iso(std::chrono::system_clock::now()); }

std::string basename(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

void print_progress(std::string_view phase) {
  std::string line = "\u2026 ";
  line += phase;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace liftcore::util
