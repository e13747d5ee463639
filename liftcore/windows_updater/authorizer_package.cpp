#include "liftcore/windows_updater/authorizer_package.hpp"

#include <fcntl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "liftcore/base/host_os.hpp"
#include "liftcore/base/official.hpp"
#include "liftcore/base/util.hpp"

namespace liftcore::authorizer_package {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view MSI_SIGNATURE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;
constexpr std::size_t COPY_BUFFER = 8192;
constexpr std::size_t EXE_HEAD_LIMIT = 65536;
constexpr std::size_t SETUP_INPUT_BUFFER = 32768;

// ---- Small helpers ------------------------------------------------------------

Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_io());
    }
    if (written == 0) return fail(Error::io(EIO));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Status rewind_fd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::last_io());
  return {};
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_io());
  return static_cast<std::uint64_t>(st.st_size);
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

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

// The in-memory head of an executable followed by the rest of its stream.
class PrefixSource final : public ByteSource {
 public:
  PrefixSource(std::string prefix, ByteSource& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (position_ < prefix_.size()) {
      const std::size_t n = std::min(size, prefix_.size() - position_);
      std::memcpy(buffer, prefix_.data() + position_, n);
      position_ += n;
      return n;
    }
    return rest_.read(buffer, size);
  }

 private:
  std::string prefix_;
  std::size_t position_ = 0;
  ByteSource& rest_;
};

// One setup-stream entry's stored bytes, descrambled: each byte has its two
// halves exchanged and is XORed with the key, whose position carries across reads.
class SetupStreamReader final : public ByteSource {
 public:
  SetupStreamReader(ByteSource& inner, std::uint64_t stored_length,
                    const std::array<std::uint8_t, 1024>& key)
      : inner_(inner), remaining_(stored_length), key_(key) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
    if (wanted == 0) return std::size_t{0};
    auto got = inner_.read(buffer, wanted);
    if (!got) return got;
    for (std::size_t i = 0; i < *got; ++i) {
      const auto b = static_cast<std::uint8_t>(buffer[i]);
      const auto swapped = static_cast<std::uint8_t>((b << 4) | (b >> 4));
      buffer[i] = static_cast<char>(swapped ^ key_[key_position_]);
      key_position_ = (key_position_ + 1) % key_.size();
    }
    remaining_ -= *got;
    return got;
  }

 private:
  ByteSource& inner_;
  std::uint64_t remaining_;
  std::array<std::uint8_t, 1024> key_;
  std::size_t key_position_ = 0;
};

// UTF-16LE to UTF-8; nothing for an unpaired surrogate.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  auto unit_at = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
  };
  while (i + 1 < bytes.size()) {
    std::uint32_t code = unit_at(i);
    i += 2;
    if (code >= 0xDC00 && code <= 0xDFFF) return std::nullopt;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit_at(i);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      i += 2;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  if (i != bytes.size()) return std::nullopt;
  return out;
}

}  // namespace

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
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buffer));
    auto got = source.read(buffer, chunk);
    if (!got) return fail(got.error());
    if (*got == 0) return fail(unsupported());
    n -= *got;
  }
  return {};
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

// ---- ZIP archives ---------------------------------------------------------------

namespace {

// minizip reads through these callbacks, so that an archive can lie in a byte
// range of a file that is already open (a stored archive inside an archive).
struct ByteRange {
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
};

struct RangeStream {
  ByteRange range;
  std::uint64_t position = 0;
  bool failed = false;
};

voidpf range_open(voidpf, const void* range, int) {
  return new RangeStream{*static_cast<const ByteRange*>(range)};
}

uLong range_read(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<RangeStream*>(stream);
  if (s->position >= s->range.length) return 0;
  std::uint64_t wanted = std::min<std::uint64_t>(size, s->range.length - s->position);
  auto* out = static_cast<char*>(buffer);
  uLong done = 0;
  while (wanted > 0) {
    const ssize_t n = ::pread(s->range.fd, out + done, static_cast<std::size_t>(wanted),
                              static_cast<off_t>(s->range.offset + s->position));
    if (n < 0) {
      if (errno == EINTR) continue;
      s->failed = true;
      break;
    }
    if (n == 0) break;
    done += static_cast<uLong>(n);
    s->position += static_cast<std::uint64_t>(n);
    wanted -= static_cast<std::uint64_t>(n);
  }
  return done;
}

uLong range_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T range_tell(voidpf, voidpf stream) { return static_cast<RangeStream*>(stream)->position; }

long range_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<RangeStream*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->range.length; break;
    default: return -1;
  }
  if (offset > s->range.length || base > s->range.length - offset) return -1;
  s->position = base + offset;
  return 0;
}

int range_close(voidpf, voidpf stream) {
  delete static_cast<RangeStream*>(stream);
  return 0;
}

int range_error(voidpf, voidpf stream) { return static_cast<RangeStream*>(stream)->failed ? 1 : 0; }

std::string zip_status_text(int status) {
  switch (status) {
    case UNZ_BADZIPFILE: return "invalid ZIP entry";
    case UNZ_CRCERROR: return "invalid checksum in ZIP entry";
    case UNZ_ERRNO: return "cannot read ZIP entry";
    default: return "cannot open ZIP entry (error " + std::to_string(status) + ")";
  }
}

}  // namespace

struct ZipArchive::State {
  ByteRange range{};
  unzFile handle = nullptr;
  std::vector<unz64_file_pos> positions;
  std::vector<Entry> entries;
  // Which open_entry call owns minizip's single current entry.
  std::uint64_t open_generation = 0;
  ~State() {
    if (handle != nullptr) unzClose(handle);
  }
};

namespace {

class ZipEntrySource final : public ByteSource {
 public:
  ZipEntrySource(unzFile handle, const std::uint64_t& open_generation)
      : handle_(handle), open_generation_(open_generation), generation_(open_generation) {}
  ~ZipEntrySource() override {
    if (!closed_ && open_generation_ == generation_) unzCloseCurrentFile(handle_);
  }
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (closed_ || open_generation_ != generation_) return std::size_t{0};
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
    const int n = unzReadCurrentFile(handle_, buffer, chunk);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // The end of the entry: its checksum is known now.
      closed_ = true;
      const int status = unzCloseCurrentFile(handle_);
      if (status == UNZ_CRCERROR) return fail(Error::io_text(zip_status_text(status)));
      return std::size_t{0};
    }
    if (n == UNZ_ERRNO) return fail(Error::io(EIO));
    return fail(Error::io_text("invalid compressed data in ZIP entry"));
  }

 private:
  unzFile handle_;
  const std::uint64_t& open_generation_;
  std::uint64_t generation_;
  bool closed_ = false;
};

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(int fd, std::uint64_t offset, std::uint64_t length) {
  auto state = std::make_unique<State>();
  state->range = ByteRange{fd, offset, length};
  zlib_filefunc64_def functions{};
  functions.zopen64_file = range_open;
  functions.zread_file = range_read;
  functions.zwrite_file = range_write;
  functions.ztell64_file = range_tell;
  functions.zseek64_file = range_seek;
  functions.zclose_file = range_close;
  functions.zerror_file = range_error;
  functions.opaque = nullptr;
  state->handle = unzOpen2_64(&state->range, &functions);
  if (state->handle == nullptr) return fail(unsupported_from_zip(UNZ_BADZIPFILE));

  int status = unzGoToFirstFile(state->handle);
  while (status == UNZ_OK) {
    unz_file_info64 info{};
    status = unzGetCurrentFileInfo64(state->handle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (status != UNZ_OK) return fail(unsupported_from_zip(status));
    Entry entry;
    entry.raw_name.resize(info.size_filename);
    status = unzGetCurrentFileInfo64(state->handle, &info, entry.raw_name.data(), info.size_filename,
                                     nullptr, 0, nullptr, 0);
    if (status != UNZ_OK) return fail(unsupported_from_zip(status));
    entry.method = static_cast<std::uint16_t>(info.compression_method);
    entry.flags = static_cast<std::uint16_t>(info.flag);
    entry.stored_size = info.compressed_size;
    entry.size = info.uncompressed_size;
    entry.external_attributes = static_cast<std::uint32_t>(info.external_fa);
    unz64_file_pos position{};
    status = unzGetFilePos64(state->handle, &position);
    if (status != UNZ_OK) return fail(unsupported_from_zip(status));
    state->positions.push_back(position);
    state->entries.push_back(std::move(entry));
    status = unzGoToNextFile(state->handle);
  }
  if (status != UNZ_END_OF_LIST_OF_FILE) return fail(unsupported_from_zip(status));
  return ZipArchive(std::move(state));
}

const std::vector<ZipArchive::Entry>& ZipArchive::entries() const { return state_->entries; }
int ZipArchive::fd() const { return state_->range.fd; }
std::uint64_t ZipArchive::offset() const { return state_->range.offset; }
std::uint64_t ZipArchive::length() const { return state_->range.length; }

Result<std::unique_ptr<ByteSource>> ZipArchive::open_entry(std::size_t index,
                                                           std::uint64_t* data_offset) {
  if (index >= state_->entries.size()) return fail(Error::zip("no such ZIP entry"));
  const Entry& entry = state_->entries[index];
  // minizip would hand out encrypted or unknown data as it is stored.
  if ((entry.flags & 1) != 0) return fail(Error::zip("encrypted ZIP entries are not supported"));
  if (entry.method != 0 && entry.method != Z_DEFLATED) {
    return fail(Error::zip("unsupported ZIP compression method " + std::to_string(entry.method)));
  }
  ++state_->open_generation;  // any older entry stream stops here
  int status = unzGoToFilePos64(state_->handle, &state_->positions[index]);
  if (status == UNZ_OK) status = unzOpenCurrentFile(state_->handle);
  if (status != UNZ_OK) return fail(Error::zip(zip_status_text(status)));
  if (data_offset != nullptr) {
    *data_offset = state_->range.offset + unzGetCurrentFileZStreamPos64(state_->handle);
  }
  return std::unique_ptr<ByteSource>(
      std::make_unique<ZipEntrySource>(state_->handle, state_->open_generation));
}

std::optional<std::size_t> find_entry_by_suffix(ZipArchive& archive, std::string_view suffix) {
  // Names are compared as bytes: decoding them (UTF-8, else code page 437)
  // keeps ASCII bytes and turns every other byte into a non-ASCII character,
  // so neither the suffix nor the word can match differently.
  std::vector<std::pair<std::size_t, std::string>> usable;
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    if (!archive.open_entry(i)) continue;
    usable.emplace_back(i, ascii_lower(archive.entries()[i].raw_name));
  }
  const std::string wanted = ascii_lower(suffix);
  auto matches = [&](const std::string& name) { return name.size() >= 4 && name.ends_with(wanted); };
  for (const auto& [index, name] : usable) {
    if (matches(name) && name.find("editor") != std::string::npos) return index;
  }
  for (const auto& [index, name] : usable) {
    if (matches(name)) return index;
  }
  return std::nullopt;
}

namespace {

Status copy_msi_entry(ZipArchive& archive, std::size_t index, int output) {
  auto source = archive.open_entry(index);
  if (!source) return fail(source.error());
  char buffer[COPY_BUFFER];
  std::uint64_t left = MAX_MSI_BYTES;
  while (left > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
    auto got = (*source)->read(buffer, chunk);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto written = write_all(output, buffer, *got); !written) return written;
    left -= *got;
  }
  return {};
}

// Writes the MSI found as ".msi" or inside an ".exe"; nothing when the archive has neither.
std::optional<Status> search_msi_or_exe(ZipArchive& archive, int output) {
  if (auto msi = find_entry_by_suffix(archive, ".msi")) return copy_msi_entry(archive, *msi, output);
  if (auto exe = find_entry_by_suffix(archive, ".exe")) {
    auto source = archive.open_entry(*exe);
    if (!source) return Status(fail(source.error()));
    return extract_from_exe_stream(**source, output);
  }
  return std::nullopt;
}

Status follow_nested_zip(ZipArchive& archive, std::size_t index, std::optional<int> package_fd,
                         const fs::path& temp_folder, int output) {
  std::uint64_t data_offset = 0;
  auto source = archive.open_entry(index, &data_offset);
  if (!source) return fail(source.error());
  const ZipArchive::Entry entry = archive.entries()[index];

  if (package_fd && entry.method == 0) {
    // The stored archive is read where it lies; its range must lie inside the package.
    auto outer_size = file_size(*package_fd);
    if (!outer_size) return fail(outer_size.error());
    if (data_offset > *outer_size || entry.stored_size > *outer_size - data_offset) {
      return fail(unsupported());
    }
    source->reset();
    auto inner = ZipArchive::open(*package_fd, data_offset, entry.stored_size);
    if (!inner) return fail(unsupported());
    return extract_from_zip_range(*inner, output);
  }

  auto copy = anonymous_temp_file(temp_folder);
  if (!copy) return fail(copy.error());
  char buffer[COPY_BUFFER];
  for (;;) {
    auto got = (*source)->read(buffer, sizeof buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto written = write_all(copy->get(), buffer, *got); !written) return written;
  }
  source->reset();
  if (auto rewound = rewind_fd(copy->get()); !rewound) return rewound;
  auto copied_size = file_size(copy->get());
  if (!copied_size) return fail(copied_size.error());
  auto nested = ZipArchive::open(copy->get(), 0, *copied_size);
  if (!nested) return fail(unsupported());
  return extract_from_zip(*nested, std::nullopt, temp_folder, output, true);
}

}  // namespace

Status extract_from_zip(ZipArchive& archive, std::optional<int> package_fd,
                        const fs::path& temp_folder, int output, bool nested) {
  if (auto done = search_msi_or_exe(archive, output)) return *done;
  if (!nested) {
    if (auto zip = find_entry_by_suffix(archive, ".zip")) {
      return follow_nested_zip(archive, *zip, package_fd, temp_folder, output);
    }
  }
  return fail(unsupported());
}

Status extract_from_zip_range(ZipArchive& archive, int output) {
  if (auto done = search_msi_or_exe(archive, output)) return *done;
  return fail(unsupported());
}

// ---- Setup executables --------------------------------------------------------

Result<std::uint64_t> pe_sections_end(std::string_view data) {
  if (data.size() < 64 || !data.starts_with("MZ")) return fail(unsupported());
  const std::uint64_t header = read_u32_le(data, 60);
  if (header + 24 > data.size()) return fail(unsupported());
  if (data.substr(header, 4) != "PE\0\0"sv) return fail(unsupported());
  const std::uint16_t sections = read_u16_le(data, header + 6);
  if (sections < 1 || sections > 96) return fail(unsupported());
  const std::uint64_t table = header + 24 + read_u16_le(data, header + 20);
  if (table + 40 * std::uint64_t{sections} > data.size()) return fail(unsupported());
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < sections; ++i) {
    const std::size_t entry = static_cast<std::size_t>(table + 40 * i);
    const std::uint64_t raw_size = read_u32_le(data, entry + 16);
    const std::uint64_t raw_pointer = read_u32_le(data, entry + 20);
    end = std::max(end, raw_pointer + raw_size);
  }
  return end;
}

std::array<std::uint8_t, 1024> setup_stream_key(std::string_view name) {
  std::array<std::uint8_t, 1024> key{};
  if (name.empty()) return key;
  std::string seed(name);
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<char>(static_cast<std::uint8_t>(seed[i]) ^ SETUP_STREAM_CONSTANT[i % 4]);
  }
  for (std::size_t j = 0; j < key.size(); ++j) {
    key[j] = static_cast<std::uint8_t>(~static_cast<std::uint8_t>(seed[j % seed.size()]));
  }
  return key;
}

namespace {

constexpr std::size_t SETUP_HEADER_SIZE = 46;
constexpr std::size_t SETUP_ENTRY_SIZE = 24;
constexpr std::size_t SETUP_EXTRA_SIZE = 24;
constexpr std::string_view SETUP_SIGNATURE = "ISSetupStream\0"sv;

// Inflates the descrambled zlib stream of the MSI entry into the output.
Status inflate_setup_entry(ByteSource& entry, int output) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail(unsupported());
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  std::vector<char> input(SETUP_INPUT_BUFFER);
  std::vector<char> decoded(SETUP_INPUT_BUFFER);
  std::uint64_t total = 0;
  for (;;) {
    if (zs.avail_in == 0) {
      auto got = entry.read(input.data(), input.size());
      if (!got || *got == 0) return fail(unsupported());
      zs.next_in = reinterpret_cast<Bytef*>(input.data());
      zs.avail_in = static_cast<uInt>(*got);
    }
    zs.next_out = reinterpret_cast<Bytef*>(decoded.data());
    zs.avail_out = static_cast<uInt>(decoded.size());
    const int status = inflate(&zs, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return fail(unsupported());
    const std::size_t produced = decoded.size() - zs.avail_out;
    if (status == Z_BUF_ERROR && produced == 0 && zs.avail_in != 0) return fail(unsupported());
    total += produced;
    if (total > MAX_MSI_BYTES) return fail(unsupported());
    if (!write_all(output, decoded.data(), produced)) return fail(unsupported());
    if (status == Z_STREAM_END) return {};
  }
}

Status extract_setup_stream(ByteSource& executable, int output) {
  std::string head(EXE_HEAD_LIMIT, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    auto got = executable.read(head.data() + filled, head.size() - filled);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  head.resize(filled);
  auto overlay = pe_sections_end(head);
  if (!overlay) return fail(unsupported());

  PrefixSource stream(std::move(head), executable);
  if (auto skipped = skip_exactly(stream, *overlay); !skipped) return skipped;
  auto header = read_exactly(stream, SETUP_HEADER_SIZE);
  if (!header) return fail(header.error());
  const std::uint16_t entry_count = read_u16_le(*header, 14);
  const std::uint32_t stream_type = read_u32_le(*header, 16);
  if (!header->starts_with(SETUP_SIGNATURE) || entry_count == 0 || entry_count > 1000 ||
      stream_type > 4) {
    return fail(unsupported());
  }

  for (std::uint16_t i = 0; i < entry_count; ++i) {
    auto entry = read_exactly(stream, SETUP_ENTRY_SIZE);
    if (!entry) return fail(entry.error());
    if (stream_type == 4) {
      if (auto skipped = skip_exactly(stream, SETUP_EXTRA_SIZE); !skipped) return skipped;
    }
    const std::uint32_t name_length = read_u32_le(*entry, 0);
    if (name_length == 0 || name_length > 520 || name_length % 2 != 0) return fail(unsupported());
    auto name_bytes = read_exactly(stream, name_length);
    if (!name_bytes) return fail(name_bytes.error());
    const auto name = utf16le_to_utf8(*name_bytes);
    if (!name) return fail(unsupported());
    const std::uint32_t stored_length = read_u32_le(*entry, 10);
    if (!ascii_lower(*name).ends_with(".msi")) {
      if (auto skipped = skip_exactly(stream, stored_length); !skipped) return skipped;
      continue;
    }
    const auto attributes = static_cast<std::uint8_t>((*entry)[4]);
    const std::uint16_t marker = read_u16_le(*entry, 22);
    if ((attributes & 0x06) != 0x06 || marker == 0) return fail(unsupported());
    SetupStreamReader reader(stream, stored_length, setup_stream_key(*name));
    return inflate_setup_entry(reader, output);
  }
  return fail(without_authorizer());
}

}  // namespace

Status extract_from_exe(int fd, int output) {
  FdSource source(fd);
  return extract_setup_stream(source, output);
}

Status extract_from_exe_stream(ByteSource& stream, int output) {
  return extract_setup_stream(stream, output);
}

// ---- MSZIP ----------------------------------------------------------------------

Result<std::string> inflate_mszip_block(std::string_view data, std::string_view history,
                                        std::size_t expected_size) {
  if (data.size() < 2 || expected_size > MSZIP_WINDOW || !data.starts_with("CK")) {
    return fail(unsupported());
  }
  const std::string_view window = history.substr(history.size() - std::min(MSZIP_WINDOW, history.size()));
  const std::size_t w = window.size();

  // A fresh decoder learns the history from a stored block placed in front.
  std::string input;
  input.reserve(data.size() + w + 5);
  if (w != 0) {
    const auto length = static_cast<std::uint16_t>(w);
    const auto complement = static_cast<std::uint16_t>(~length);
    input.push_back('\0');
    input.push_back(static_cast<char>(length & 0xFF));
    input.push_back(static_cast<char>(length >> 8));
    input.push_back(static_cast<char>(complement & 0xFF));
    input.push_back(static_cast<char>(complement >> 8));
    input.append(window);
  }
  input.append(data.substr(2));

  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return fail(unsupported());
  std::string decoded(w + expected_size, '\0');
  char no_room = 0;
  zs.next_in = reinterpret_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(decoded.empty() ? &no_room : decoded.data());
  zs.avail_out = static_cast<uInt>(decoded.size());
  const int status = inflate(&zs, Z_FINISH);
  const std::uint64_t total = zs.total_out;
  inflateEnd(&zs);
  if (status != Z_STREAM_END || total != w + expected_size) return fail(unsupported());
  return decoded.substr(w);
}

// ---- MSI and cabinets -------------------------------------------------------------

namespace {

constexpr std::size_t CFHEADER_SIZE = 36;
constexpr std::size_t CFFOLDER_SIZE = 8;
constexpr std::size_t CFFILE_FIXED_SIZE = 16;
constexpr std::size_t CFDATA_SIZE = 8;
constexpr std::uint8_t CAB_FLAG_PREVIOUS = 0x01;
constexpr std::uint8_t CAB_FLAG_NEXT = 0x02;
constexpr std::uint8_t CAB_FLAG_RESERVE = 0x04;
constexpr std::uint8_t COMPRESSION_MSZIP = 1;

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

class GsfSource final : public ByteSource {
 public:
  explicit GsfSource(GsfInput* input) : input_(input) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const gsf_off_t remaining = gsf_input_remaining(input_);
    if (remaining <= 0) return std::size_t{0};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(remaining)));
    if (gsf_input_read(input_, n, reinterpret_cast<guint8*>(buffer)) == nullptr) {
      return fail(Error::io_text("cannot read the compound-file stream"));
    }
    return n;
  }

 private:
  GsfInput* input_;
};

Status seek_stream(GsfInput* input, std::uint64_t position) {
  const auto size = static_cast<std::uint64_t>(gsf_input_size(input));
  if (position > size || gsf_input_seek(input, static_cast<gsf_off_t>(position), G_SEEK_SET)) {
    return fail(Error::io_text("cannot position the compound-file stream at " + std::to_string(position) +
                               ": the stream holds " + std::to_string(size) + " bytes"));
  }
  return {};
}

// Decodes the candidate's folder until the file is covered. Only the window
// the next block may refer to and the file's own bytes are kept, so memory
// stays near the file's size whatever offsets the cabinet claims.
Result<std::optional<std::string>> decode_candidate(GsfInput* stream, const CabinetFolder& folder,
                                                    const CabinetFile& file, std::uint8_t data_reserve,
                                                    const ExpectedProgram& expected) {
  GsfSource source(stream);
  if (auto moved = seek_stream(stream, folder.first_block_offset); !moved) return fail(moved.error());
  const std::uint64_t file_start = file.folder_offset;
  const std::uint64_t file_end = file_start + file.size;
  std::uint64_t produced = 0;
  std::string history;
  std::string contents;
  for (std::uint32_t block = 0; block < folder.block_count && produced < file_end; ++block) {
    auto header = read_exactly(source, CFDATA_SIZE);
    if (!header) return fail(header.error());
    if (auto skipped = skip_exactly(source, data_reserve); !skipped) return fail(skipped.error());
    auto data = read_exactly(source, read_u16_le(*header, 4));
    if (!data) return fail(data.error());
    auto decoded = inflate_mszip_block(*data, history, read_u16_le(*header, 6));
    if (!decoded) return fail(decoded.error());

    const std::uint64_t block_start = produced;
    produced += decoded->size();
    if (produced > file_start && block_start < file_end) {
      const std::uint64_t from = std::max(block_start, file_start) - block_start;
      const std::uint64_t to = std::min(produced, file_end) - block_start;
      contents.append(*decoded, static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    }
    history.append(*decoded);
    if (history.size() > 2 * MSZIP_WINDOW) history.erase(0, history.size() - MSZIP_WINDOW);
  }
  if (produced < file_end) return std::optional<std::string>{};
  if (util::sha256_hex(contents) != expected.sha256) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(contents));
}

// The matching file of one stream when it is an MS cabinet; nothing otherwise.
Result<std::optional<std::string>> search_cabinet(GsfInput* stream, const ExpectedProgram& expected) {
  char signature[4];
  if (gsf_input_size(stream) < 4 || gsf_input_read(stream, 4, reinterpret_cast<guint8*>(signature)) == nullptr ||
      std::string_view(signature, 4) != "MSCF") {
    return std::optional<std::string>{};
  }
  if (auto moved = seek_stream(stream, 0); !moved) return fail(moved.error());
  GsfSource source(stream);

  auto header = read_exactly(source, CFHEADER_SIZE);
  if (!header) return fail(header.error());
  if (!header->starts_with("MSCF")) return fail(unsupported());
  const std::uint32_t files_offset = read_u32_le(*header, 16);
  const std::uint16_t folder_count = read_u16_le(*header, 26);
  const std::uint16_t file_count = read_u16_le(*header, 28);
  const auto flags = static_cast<std::uint8_t>((*header)[30]);

  std::uint8_t folder_reserve = 0;
  std::uint8_t data_reserve = 0;
  if ((flags & CAB_FLAG_RESERVE) != 0) {
    auto sizes = read_exactly(source, 4);
    if (!sizes) return fail(sizes.error());
    folder_reserve = static_cast<std::uint8_t>((*sizes)[2]);
    data_reserve = static_cast<std::uint8_t>((*sizes)[3]);
    if (auto skipped = skip_exactly(source, read_u16_le(*sizes, 0)); !skipped) return fail(skipped.error());
  }
  if ((flags & (CAB_FLAG_PREVIOUS | CAB_FLAG_NEXT)) != 0) return fail(unsupported());

  std::vector<CabinetFolder> folders;
  for (std::uint16_t i = 0; i < folder_count; ++i) {
    auto entry = read_exactly(source, CFFOLDER_SIZE);
    if (!entry) return fail(entry.error());
    folders.push_back(CabinetFolder{read_u32_le(*entry, 0), read_u16_le(*entry, 4),
                                    static_cast<std::uint8_t>(read_u16_le(*entry, 6) & 0x0F)});
    if (auto skipped = skip_exactly(source, folder_reserve); !skipped) return fail(skipped.error());
  }

  if (auto moved = seek_stream(stream, files_offset); !moved) return fail(moved.error());
  std::vector<CabinetFile> candidates;
  for (std::uint16_t i = 0; i < file_count; ++i) {
    auto entry = read_exactly(source, CFFILE_FIXED_SIZE);
    if (!entry) return fail(entry.error());
    for (;;) {
      char c = 0;
      auto got = source.read(&c, 1);
      if (!got || *got == 0) return fail(unsupported());
      if (c == '\0') break;
    }
    const std::uint32_t size = read_u32_le(*entry, 0);
    if (size == expected.size) {
      candidates.push_back(CabinetFile{size, read_u32_le(*entry, 4), read_u16_le(*entry, 8)});
    }
  }

  for (const CabinetFile& file : candidates) {
    if (file.folder >= folders.size() || folders[file.folder].compression != COMPRESSION_MSZIP) continue;
    auto found = decode_candidate(stream, folders[file.folder], file, data_reserve, expected);
    if (!found) return fail(found.error());
    if (*found) return found;
  }
  return std::optional<std::string>{};
}

// Visits every stream of every storage, depth first in directory order.
Result<std::optional<std::string>> search_compound_file(GsfInfile* root, const ExpectedProgram& expected) {
  struct Level {
    GPtr<GsfInfile> storage;
    int next = 0;
  };
  std::vector<Level> levels;
  levels.push_back(Level{GPtr<GsfInfile>(GSF_INFILE(g_object_ref(root))), 0});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next >= gsf_infile_num_children(level.storage.get())) {
      levels.pop_back();
      continue;
    }
    GPtr<GsfInput> child(gsf_infile_child_by_index(level.storage.get(), level.next++));
    if (!child) return fail(unsupported());
    if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
      levels.push_back(Level{GPtr<GsfInfile>(GSF_INFILE(child.release())), 0});
      continue;
    }
    auto found = search_cabinet(child.get(), expected);
    if (!found) return fail(found.error());
    if (*found) return found;
  }
  return std::optional<std::string>{};
}

}  // namespace

Result<std::string> extract_from_msi(int fd) { return extract_from_msi_with(fd, official_program()); }

Result<std::string> extract_from_msi_with(int fd, const ExpectedProgram& expected) {
  static std::once_flag gsf_ready;
  std::call_once(gsf_ready, [] { gsf_init(); });

  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::last_io());
  std::unique_ptr<std::FILE, FileClose> file(::fdopen(copy, "rb"));
  if (!file) {
    ::close(copy);
    return fail(Error::last_io());
  }
  if (::fseeko(file.get(), 0, SEEK_SET) != 0) return fail(Error::last_io());
  GPtr<GsfInput> input(gsf_input_stdio_new_FILE("package.msi", file.get(), TRUE));
  if (!input) return fail(unsupported());
  GError* error = nullptr;
  GPtr<GsfInfile> compound(gsf_infile_msole_new(input.get(), &error));
  if (error != nullptr) g_error_free(error);
  if (!compound) return fail(unsupported());

  auto found = search_compound_file(compound.get(), expected);
  if (!found) return fail(found.error());
  if (!*found) return fail(without_authorizer());
  return std::move(**found);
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

  util::UniqueFd temporary;
  int msi_fd = package_fd;
  if (head != MSI_SIGNATURE) {
    const bool executable = head.starts_with("MZ");
    const bool zip = head.starts_with("PK");
    if (!executable && !zip) return fail(unsupported());
    auto created = anonymous_temp_file(temp_folder);
    if (!created) return fail(created.error());
    temporary = std::move(*created);
    if (executable) {
      if (auto done = extract_from_exe(package_fd, temporary.get()); !done) return fail(done.error());
    } else {
      auto size = file_size(package_fd);
      if (!size) return fail(size.error());
      auto archive = ZipArchive::open(package_fd, 0, *size);
      if (!archive) return fail(unsupported());
      if (auto done = extract_from_zip(*archive, package_fd, temp_folder, temporary.get(), false); !done) {
        return fail(done.error());
      }
    }
    if (auto rewound = rewind_fd(temporary.get()); !rewound) return fail(rewound.error());
    msi_fd = temporary.get();
  }

  if (progress) progress(PHASE_EXTRACTING);
  auto program = extract_from_msi_with(msi_fd, expected);
  if (!program) return fail(program.error());
  if (program->size() != expected.size || util::sha256_hex(*program) != expected.sha256) {
    return fail(without_authorizer());
  }
  return program;
}

}  // namespace liftcore::authorizer_package
