// ZIP archives of the updater, read in place through minizip (also when an
// archive is stored inside another), and the search for the MSI or setup
// executable they carry.
#include "liftcore/windows_updater/authorizer_package.hpp"

#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/util.hpp"

namespace liftcore::authorizer_package {

using detail::ascii_lower;
using detail::COPY_BUFFER;
using detail::file_size;
using detail::rewind_fd;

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
    if (Status go_on = cancel::check(); !go_on) return go_on;
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
    auto got = (*source)->read(buffer, chunk);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    if (auto written = util::write_all(output, std::string_view(buffer, *got)); !written) return written;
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
  if (auto copied = copy_rest(**source, copy->get()); !copied) return copied;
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
}  // namespace liftcore::authorizer_package
