// Taking the Windows Authorizer program out of the official Windows updater:
// the errors and the expected program, the anonymous temporary files, the
// bounded reading shared by every format, and the entry that tells an MSI, a
// setup executable and a ZIP archive apart. The formats themselves live in
// authorizer_package_zip.cpp, authorizer_package_setup.cpp and
// authorizer_package_msi.cpp.
#include "liftcore/windows_updater/authorizer_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/host_os.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/records/official.hpp"

namespace liftcore::authorizer_package {
namespace {

// The package must be a regular file: a FIFO or device would block or never end.
Result<util::UniqueFd> open_regular(const fs::path& path) {
  if (util::has_nul(path)) return fail(Error::io(EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(Error::last_io());
  util::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_io());
  if (S_ISDIR(st.st_mode)) return fail(Error::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(unsupported());
  return file;
}

}  // namespace

namespace detail {

Status rewind_fd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::last_io());
  return {};
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_io());
  return static_cast<std::uint64_t>(st.st_size);
}

Status MsiWriter::write(std::string_view bytes) {
  if (!checked_) {
    const std::size_t wanted = std::min(COMPOUND_FILE_SIGNATURE.size() - head_.size(), bytes.size());
    head_.append(bytes.substr(0, wanted));
    bytes.remove_prefix(wanted);
    if (head_.size() < COMPOUND_FILE_SIGNATURE.size()) return {};
    if (head_ != COMPOUND_FILE_SIGNATURE) return fail(unsupported());
    checked_ = true;
    if (auto written = util::write_all(output_, head_); !written) return written;
  }
  return util::write_all(output_, bytes);
}

Status MsiWriter::finish() {
  if (!checked_) return fail(unsupported());
  return {};
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace detail

using detail::COPY_BUFFER;
using detail::file_size;
using detail::rewind_fd;

// ---- Errors and the expected program --------------------------------------------

Error unsupported() { return Error::message(std::string(UNSUPPORTED)); }
Error unsupported_from_zip(int) { return unsupported(); }
Error unsupported_from_io(const Error&) { return unsupported(); }
Error without_authorizer() { return Error::message(std::string(WITHOUT_AUTHORIZER)); }

ExpectedProgram official_program() {
  return ExpectedProgram{AUTHORIZER_SIZE, official::values().windows_authorizer_sha256};
}

// ---- Files ----------------------------------------------------------------------

Result<util::UniqueFd> anonymous_temp_file(const fs::path& folder) {
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  if (util::has_nul(where)) return fail(Error::io(EINVAL));
  // O_EXCL: the file can never be given a name later.
  const int fd = host_os::open_unnamed(where.c_str(), O_RDWR, 0600, false);
  if (fd >= 0) return util::UniqueFd(fd);
  if (errno != EOPNOTSUPP) return fail(Error::last_io());
  std::string pattern = (where / ".banklift-tmp-XXXXXX").string();
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named < 0) return fail(Error::last_io());
  util::UniqueFd file(named);
  if (::unlink(pattern.c_str()) != 0) return fail(Error::last_io());
  return file;
}

// ---- Bounded reading ----------------------------------------------------------

Result<std::size_t> FdSource::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::last_io());
  }
}

Result<std::string> read_exactly(ByteSource& source, std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    if (Status go_on = cancel::check(); !go_on) return fail(go_on.error());
    auto got = source.read(bytes.data() + filled, n - filled);
    if (!got) return fail(unsupported_from_io(got.error()));
    if (*got == 0) return fail(unsupported());
    filled += *got;
  }
  return bytes;
}

Status skip_exactly(ByteSource& source, std::uint64_t n) {
  char buffer[COPY_BUFFER];
  while (n > 0) {
    if (Status go_on = cancel::check(); !go_on) return go_on;
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buffer));
    auto got = source.read(buffer, chunk);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(unsupported());
    n -= *got;
  }
  return {};
}

std::uint64_t expansion_bound(std::uint64_t package_bytes) {
  if (package_bytes > UINT64_MAX / MAX_EXPANSION) return UINT64_MAX;
  return package_bytes * MAX_EXPANSION;
}

std::uint64_t decode_bound(std::uint64_t package_bytes) {
  if (package_bytes > MAX_DECODED_BYTES / MAX_DECODE_FACTOR) return MAX_DECODED_BYTES;
  return package_bytes * MAX_DECODE_FACTOR;
}

Status detail::copy_bounded(ByteSource& source, const Writer& write, std::uint64_t declared,
                            const WriteBound& bound) {
  if (declared > bound.most) return fail(bound.too_large);
  std::vector<char> block(util::COPY_BLOCK);
  std::uint64_t room = bound.most;
  for (;;) {
    if (Status go_on = cancel::check(); !go_on) return go_on;
    // One byte past the bound is asked for, so that an entry of exactly the
    // bound is taken and a longer one is told before it is written.
    const std::size_t wanted = room >= block.size() ? block.size() : static_cast<std::size_t>(room) + 1;
    auto got = source.read(block.data(), wanted);
    if (!got) return fail(got.error());
    if (*got == 0) return {};
    if (*got > room) return fail(bound.too_large);
    if (auto written = write(std::string_view(block.data(), *got)); !written) return written;
    room -= *got;
  }
}

Status copy_rest(ByteSource& source, int output, std::uint64_t declared, const WriteBound& bound) {
  return detail::copy_bounded(
      source, [output](std::string_view bytes) { return util::write_all(output, bytes); }, declared, bound);
}

std::uint32_t read_u32_le(std::string_view bytes, std::size_t position) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[position + i])) << (8 * i);
  }
  return value;
}

std::uint16_t read_u16_le(std::string_view bytes, std::size_t position) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[position]) |
                                    (static_cast<std::uint8_t>(bytes[position + 1]) << 8));
}

// ---- Entry ------------------------------------------------------------------------

Result<std::string> extract_authorizer(const fs::path& package, const fs::path& temp_folder,
                                       const Progress& progress) {
  return extract_authorizer_with(package, temp_folder, progress, official_program());
}

Result<std::string> extract_authorizer_with(const fs::path& package, const fs::path& temp_folder,
                                            const Progress& progress,
                                            const ExpectedProgram& expected) {
  if (progress) progress(PHASE_VERIFYING);
  auto opened = open_regular(package);
  if (!opened) return fail(opened.error());
  const int package_fd = opened->get();

  char first[8];
  ssize_t first_length = 0;
  do {
    first_length = ::read(package_fd, first, sizeof first);
  } while (first_length < 0 && errno == EINTR);
  if (first_length < 0) return fail(Error::last_io());
  if (auto rewound = rewind_fd(package_fd); !rewound) return fail(rewound.error());
  const std::string_view head(first, static_cast<std::size_t>(first_length));
  auto package_size = file_size(package_fd);
  if (!package_size) return fail(package_size.error());

  util::UniqueFd temporary;
  int msi_fd = package_fd;
  if (head != COMPOUND_FILE_SIGNATURE) {
    const bool executable = head.starts_with("MZ");
    const bool zip = head.starts_with("PK");
    if (!executable && !zip) return fail(unsupported());
    auto created = anonymous_temp_file(temp_folder);
    if (!created) return fail(created.error());
    temporary = std::move(*created);
    if (executable) {
      if (auto done = extract_from_exe(package_fd, temporary.get()); !done) return fail(done.error());
    } else {
      auto archive = ZipArchive::open(package_fd, 0, *package_size);
      if (!archive) return fail(unsupported());
      if (auto done = extract_from_zip(*archive, package_fd, temp_folder, temporary.get(), false); !done) {
        return fail(done.error());
      }
    }
    if (auto rewound = rewind_fd(temporary.get()); !rewound) return fail(rewound.error());
    msi_fd = temporary.get();
  }

  if (progress) progress(PHASE_EXTRACTING);
  // The MSI taken out of a ZIP or setup executable may be many times the
  // package: the decoding is bounded by what the user's file holds.
  auto program = extract_from_msi_with(msi_fd, expected, {}, decode_bound(*package_size));
  if (!program) return fail(program.error());
  if (program->size() != expected.size || util::sha256_hex(*program) != expected.sha256) {
    return fail(without_authorizer());
  }
  return program;
}

}  // namespace liftcore::authorizer_package
