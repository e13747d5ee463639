// ZIP archives of the updater, read in place through minizip (also when an
// archive is stored inside another), and the search for the MSI or setup
// executable they carry.
#include "liftcore/windows_updater/authorizer_package.hpp"

#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>


namespace liftcore::authorizer_package {

using detail::ascii_lower;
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

// minizip reads its headers a few bytes at a time (a central-directory
// entry in a dozen reads of one to four bytes), so the range is read ahead
// in blocks; reads of a block or more (entry data) go straight to the file.
constexpr std::size_t READ_AHEAD = 16'384;

struct RangeStream {
  ByteRange range;
  std::uint64_t position = 0;
  bool failed = false;
  std::vector<char> ahead = std::vector<char>(READ_AHEAD);
  std::uint64_t ahead_start = 0;  // where in the range the bytes ahead start
  std::size_t ahead_length = 0;
};

voidpf range_open(voidpf, const void* range, int) {
  return new RangeStream{*static_cast<const ByteRange*>(range)};
}

// Up to `size` bytes at `at` in the range, retried when interrupted; fewer
// only at the end of the data or when reading fails.
std::size_t pread_range(RangeStream& s, char* out, std::size_t size, std::uint64_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(s.range.fd, out + done, size - done, static_cast<off_t>(s.range.offset + at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      s.failed = true;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

uLong range_read(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<RangeStream*>(stream);
  if (s->position >= s->range.length) return 0;
  auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, s->range.length - s->position));
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < wanted) {
    if (s->position >= s->ahead_start && s->position < s->ahead_start + s->ahead_length) {
      const auto from = static_cast<std::size_t>(s->position - s->ahead_start);
      const std::size_t n = std::min(wanted - done, s->ahead_length - from);
      std::memcpy(out + done, s->ahead.data() + from, n);
      done += n;
      s->position += n;
      continue;
    }
    if (wanted - done >= READ_AHEAD) {
      const std::size_t n = pread_range(*s, out + done, wanted - done, s->position);
      done += n;
      s->position += n;
      break;
    }
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(READ_AHEAD, s->range.length - s->position));
    s->ahead_start = s->position;
    s->ahead_length = pread_range(*s, s->ahead.data(), length, s->position);
    if (s->ahead_length == 0) break;
  }
  return static_cast<uLong>(done);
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

std::expected<ZipArchive, ZipArchive::OpenFailure> ZipArchive::open(int fd, std::uint64_t offset,
                                                                     std::uint64_t length, std::size_t max_entries) {
  const auto unreadable = std::unexpected(OpenFailure::Unreadable);
  const auto too_many = std::unexpected(OpenFailure::TooManyEntries);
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
  if (state->handle == nullptr) return unreadable;
  // The count the end record claims is refused before any entry is read;
  // the entries are counted as well, since minizip reads on past a count of
  // 65,535 (the most the record without its ZIP64 form can say).
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(state->handle, &global) != UNZ_OK) return unreadable;
  if (global.number_entry > max_entries && global.number_entry != 0xFFFF) return too_many;

  int status = unzGoToFirstFile(state->handle);
  while (status == UNZ_OK) {
    if (state->entries.size() == max_entries) return too_many;
    unz_file_info64 info{};
    status = unzGetCurrentFileInfo64(state->handle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (status != UNZ_OK) return unreadable;
    Entry entry;
    entry.raw_name.resize(info.size_filename);
    status = unzGetCurrentFileInfo64(state->handle, &info, entry.raw_name.data(), info.size_filename,
                                     nullptr, 0, nullptr, 0);
    if (status != UNZ_OK) return unreadable;
    entry.method = static_cast<std::uint16_t>(info.compression_method);
    entry.flags = static_cast<std::uint16_t>(info.flag);
    entry.stored_size = info.compressed_size;
    entry.size = info.uncompressed_size;
    entry.external_attributes = static_cast<std::uint32_t>(info.external_fa);
    unz64_file_pos position{};
    status = unzGetFilePos64(state->handle, &position);
    if (status != UNZ_OK) return unreadable;
    state->positions.push_back(position);
    state->entries.push_back(std::move(entry));
    status = unzGoToNextFile(state->handle);
  }
  if (status != UNZ_END_OF_LIST_OF_FILE) return unreadable;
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
  // so neither the suffix nor the word can match differently. Only entries
  // whose names match are opened, which picks the same entry as opening
  // every one first.
  const std::string wanted = ascii_lower(suffix);
  std::vector<std::pair<std::size_t, bool>> matching;  // index, holds "editor"
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    const std::string name = ascii_lower(archive.entries()[i].raw_name);
    if (name.size() >= 4 && name.ends_with(wanted)) matching.emplace_back(i, name.find("editor") != std::string::npos);
  }
  for (const bool editor_only : {true, false}) {
    for (const auto& [index, editor] : matching) {
      if ((editor || !editor_only) && archive.open_entry(index)) return index;
    }
  }
  return std::nullopt;
}

namespace {

// The MSI is taken up to `most` bytes: an entry that declares more, or
// brings more, is refused, the latter once it passes the bound.
Status copy_msi_entry(ZipArchive& archive, std::size_t index, int output, std::uint64_t most) {
  auto source = archive.open_entry(index);
  if (!source) return fail(source.error());
  detail::MsiWriter msi(output);
  const WriteBound bound{std::min(most, MAX_MSI_BYTES), unsupported()};
  if (auto copied = detail::copy_bounded(
          **source, [&msi](std::string_view bytes) { return msi.write(bytes); }, archive.entries()[index].size,
          bound);
      !copied) {
    return copied;
  }
  return msi.finish();
}

// Writes the MSI found as ".msi" or inside an ".exe", at most `most` bytes
// of it; nothing when the archive has neither. The executable is only read,
// but an executable that declares more than the MSI may be is no setup
// executable either: it is refused before it is inflated.
std::optional<Status> search_msi_or_exe(ZipArchive& archive, int output, std::uint64_t most) {
  if (auto msi = find_entry_by_suffix(archive, ".msi")) return copy_msi_entry(archive, *msi, output, most);
  if (auto exe = find_entry_by_suffix(archive, ".exe")) {
    if (archive.entries()[*exe].size > most) return Status(fail(unsupported()));
    auto source = archive.open_entry(*exe);
    if (!source) return Status(fail(source.error()));
    return extract_from_exe_stream(**source, output, std::min(most, MAX_MSI_BYTES));
  }
  return std::nullopt;
}

Status search_zip(ZipArchive& archive, std::optional<int> package_fd, const fs::path& temp_folder, int output,
                  bool nested, std::uint64_t most);

// A nested archive carries the MSI or the setup executable, compressed; it
// is bounded as they are, and what its copy takes of the package's bound is
// what is left for the MSI.
Status follow_nested_zip(ZipArchive& archive, std::size_t index, std::optional<int> package_fd,
                         const fs::path& temp_folder, int output, std::uint64_t most) {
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
    if (auto done = search_msi_or_exe(*inner, output, most)) return *done;
    return fail(unsupported());
  }

  auto copy = anonymous_temp_file(temp_folder);
  if (!copy) return fail(copy.error());
  const WriteBound bound{std::min(most, MAX_MSI_BYTES), unsupported()};
  if (auto copied = copy_rest(**source, copy->get(), entry.size, bound); !copied) return copied;
  source->reset();
  if (auto rewound = rewind_fd(copy->get()); !rewound) return rewound;
  auto copied_size = file_size(copy->get());
  if (!copied_size) return fail(copied_size.error());
  auto nested = ZipArchive::open(copy->get(), 0, *copied_size);
  if (!nested) return fail(unsupported());
  return search_zip(*nested, std::nullopt, temp_folder, output, true, most - *copied_size);
}

Status search_zip(ZipArchive& archive, std::optional<int> package_fd, const fs::path& temp_folder, int output,
                  bool nested, std::uint64_t most) {
  if (auto done = search_msi_or_exe(archive, output, most)) return *done;
  if (!nested) {
    if (auto zip = find_entry_by_suffix(archive, ".zip")) {
      return follow_nested_zip(archive, *zip, package_fd, temp_folder, output, most);
    }
  }
  return fail(unsupported());
}

}  // namespace

Status extract_from_zip(ZipArchive& archive, std::optional<int> package_fd,
                        const fs::path& temp_folder, int output, bool nested) {
  return search_zip(archive, package_fd, temp_folder, output, nested, expansion_bound(archive.length()));
}

Status extract_from_zip_range(ZipArchive& archive, int output) {
  if (auto done = search_msi_or_exe(archive, output, expansion_bound(archive.length()))) return *done;
  return fail(unsupported());
}
}  // namespace liftcore::authorizer_package
