// The compound file's directory and sector chains, checked before libgsf is
// given the file. libgsf builds its tree of entries by recursing once per
// sibling or child link and inserts every entry into a sorted list: a
// directory of 40,000 entries chained as siblings overflows the stack, and
// 30,000 take seconds. So the directory's sector chain is followed here, its
// entries counted and their tree walked without recursion, and only a
// directory within bounds reaches the library. The library also reads two
// streams whose chains share sectors as two streams: a thousand cabinet
// streams over one chain are decoded a thousand times. So every chain the
// library follows is mapped here once, each sector owned by one chain.
#include "liftcore/windows_updater/authorizer_package.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>
#include <vector>

namespace liftcore::authorizer_package {

using detail::file_size;

namespace {

constexpr std::size_t HEADER_SIZE = 512;
constexpr std::size_t HEADER_DIFAT_ENTRIES = 109;
constexpr std::size_t ENTRY_SIZE = 128;
constexpr std::uint32_t NO_ENTRY = 0xFFFFFFFF;
constexpr std::uint8_t TYPE_STORAGE = 1;
constexpr std::uint8_t TYPE_STREAM = 2;
constexpr std::uint8_t TYPE_ROOT = 5;
// Streams shorter than this lie in the mini stream, in sectors of 64 bytes
// chained by the mini allocation table. The format fixes both values; a
// header with others would have us map the wrong chains.
constexpr std::uint32_t MINI_STREAM_CUTOFF = 4'096;
constexpr unsigned MINI_SECTOR_SHIFT = 6;
// The format writes sectors of 512 or 4,096 bytes. Below 128 bytes a sector
// holds no whole entry; far above 4 KiB no writer goes.
constexpr unsigned MIN_SECTOR_SHIFT = 7;
constexpr unsigned MAX_SECTOR_SHIFT = 16;

// The sectors of one compound file, read with pread from the descriptor.
class Sectors {
 public:
  Sectors(int fd, std::uint64_t size, std::string_view header)
      : fd_(fd), file_size_(size), header_(header),
        shift_(read_u16_le(header, 30)),
        sector_size_(std::uint64_t{1} << shift_),
        per_table_sector_(sector_size_ / 4),
        table_sectors_(read_u32_le(header, 44)),
        next_difat_(read_u32_le(header, 68)),
        difat_sectors_left_(read_u32_le(header, 72)) {}

  std::uint64_t sector_size() const { return sector_size_; }
  // How many sectors the allocation table describes: a chain ends at the first
  // sector number beyond them, as it does in the library.
  std::uint64_t described() const { return std::uint64_t{table_sectors_} * per_table_sector_; }
  // How many sectors lie in the file, the last one perhaps in part.
  std::uint64_t in_file() const { return (file_size_ + sector_size_ - 1) / sector_size_ - 1; }

  // The whole sector `n`; nothing when it does not lie wholly in the file.
  Result<std::string> read(std::uint64_t n) const {
    const std::uint64_t offset = (n + 1) << shift_;
    if (offset > file_size_ || sector_size_ > file_size_ - offset) return fail(unsupported());
    std::string bytes(static_cast<std::size_t>(sector_size_), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t got = ::pread(fd_, bytes.data() + filled, bytes.size() - filled,
                                  static_cast<off_t>(offset + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return fail(unsupported());
      filled += static_cast<std::size_t>(got);
    }
    return bytes;
  }

  // The sector that follows `n` in its chain (n below described()). Each
  // sector of the table is read once; together they are no larger than the
  // file.
  Result<std::uint32_t> next(std::uint64_t n) {
    const std::uint64_t k = n / per_table_sector_;
    auto cached = table_.find(k);
    if (cached == table_.end()) {
      auto table = table_sector(k);
      if (!table) return fail(table.error());
      auto bytes = read(*table);
      if (!bytes) return fail(bytes.error());
      cached = table_.emplace(k, std::move(*bytes)).first;
    }
    return read_u32_le(cached->second, static_cast<std::size_t>(4 * (n % per_table_sector_)));
  }

 private:
  // Where the k-th sector of the allocation table lies: the first 109 are
  // named in the header, the rest in a chain of sectors that each end with
  // the number of the next one.
  Result<std::uint32_t> table_sector(std::uint64_t k) {
    if (k < HEADER_DIFAT_ENTRIES) return read_u32_le(header_, 76 + static_cast<std::size_t>(4 * k));
    const std::uint64_t per_difat = per_table_sector_ - 1;
    const std::uint64_t which = (k - HEADER_DIFAT_ENTRIES) / per_difat;
    while (difat_.size() <= which) {
      // Each sector of the chain lies in the file, so the walk ends with it.
      if (difat_sectors_left_ == 0) return fail(unsupported());
      auto bytes = read(next_difat_);
      if (!bytes) return fail(bytes.error());
      --difat_sectors_left_;
      next_difat_ = read_u32_le(*bytes, static_cast<std::size_t>(sector_size_ - 4));
      difat_.push_back(std::move(*bytes));
    }
    return read_u32_le(difat_[which], static_cast<std::size_t>(4 * ((k - HEADER_DIFAT_ENTRIES) % per_difat)));
  }

  int fd_;
  std::uint64_t file_size_;
  std::string_view header_;
  unsigned shift_;
  std::uint64_t sector_size_;
  std::uint64_t per_table_sector_;
  std::uint32_t table_sectors_;
  std::uint32_t next_difat_;
  std::uint32_t difat_sectors_left_;
  std::vector<std::string> difat_;
  std::unordered_map<std::uint64_t, std::string> table_;  // sectors of the allocation table, by their place in it
};

// Which sectors of the file (or of the mini stream) a chain already owns.
using Owners = std::vector<bool>;

// Follows the chain from `first` through `next` until a number beyond the
// `described` ones, as the library does, and marks each sector owned. A
// sector owned already (a loop, or two chains sharing it) or beyond the
// `owned` ones (it would hold no data) is a broken chain. Each sector is
// visited once, so the walk ends within the file's size.
template <class Next>
Result<std::uint64_t> claim_chain(std::uint64_t first, std::uint64_t described, Owners& owned, Next&& next) {
  std::uint64_t length = 0;
  for (std::uint64_t n = first; n < described; ++length) {
    if (n >= owned.size() || owned[n]) return fail(unsupported());
    owned[n] = true;
    auto following = next(n);
    if (!following) return fail(following.error());
    n = *following;
  }
  return length;
}

// The directory's bytes: its sector chain from the header's first sector,
// refused when it loops, shares a sector or holds more entries than the
// bound.
Result<std::string> read_directory(Sectors& sectors, std::uint32_t first, std::uint32_t max_entries,
                                   Owners& owned) {
  const std::uint64_t entries_per_sector = sectors.sector_size() / ENTRY_SIZE;
  const std::uint64_t max_sectors = (std::uint64_t{max_entries} + entries_per_sector - 1) / entries_per_sector;
  std::string directory;
  std::uint64_t count = 0;
  for (std::uint64_t n = first; n < sectors.described();) {
    if (n >= owned.size() || owned[n] || ++count > max_sectors) return fail(unsupported());
    owned[n] = true;
    auto bytes = sectors.read(n);
    if (!bytes) return fail(bytes.error());
    directory += *bytes;
    auto next = sectors.next(n);
    if (!next) return fail(next.error());
    n = *next;
  }
  if (directory.size() / ENTRY_SIZE > max_entries || directory.empty()) return fail(unsupported());
  return directory;
}

// Walks the tree of entries from the root as the library does (left and
// right siblings, and the children of a storage), without recursion. Every
// link must lead to an entry of the directory that no other link reaches:
// a link that leads nowhere, a loop or a shared entry is a broken directory.
// The result tells which entries the tree reaches.
Result<std::vector<bool>> walk_directory(std::string_view directory, std::uint32_t max_depth) {
  const std::size_t count = directory.size() / ENTRY_SIZE;
  std::vector<bool> reached(count, false);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{0, 0}};  // entry, depth
  reached[0] = true;
  while (!pending.empty()) {
    const auto [index, depth] = pending.back();
    pending.pop_back();
    const std::string_view entry = directory.substr(std::size_t{index} * ENTRY_SIZE, ENTRY_SIZE);
    const auto type = static_cast<std::uint8_t>(entry[66]);
    const bool root = index == 0;
    if (root != (type == TYPE_ROOT) || (!root && type != TYPE_STORAGE && type != TYPE_STREAM)) {
      return fail(unsupported());
    }
    std::uint32_t links[3] = {read_u32_le(entry, 68), read_u32_le(entry, 72), NO_ENTRY};
    if (type != TYPE_STREAM) links[2] = read_u32_le(entry, 76);
    for (const std::uint32_t link : links) {
      if (link == NO_ENTRY) continue;
      if (link >= count || reached[link] || depth + 1 > max_depth) return fail(unsupported());
      reached[link] = true;
      pending.emplace_back(link, depth + 1);
    }
  }
  return reached;
}

// Maps the chains of every stream the tree reaches: streams of the cutoff
// or longer in the file's sectors, shorter ones in the mini stream, which
// is the root entry's chain and whose sectors the mini allocation table
// chains. An empty stream holds no sector, so its first sector is not
// followed, whatever a writer put there.
Status claim_streams(Sectors& sectors, std::string_view header, std::string_view directory,
                     const std::vector<bool>& reached, Owners& owned) {
  const auto file_next = [&sectors](std::uint64_t n) { return sectors.next(n); };
  const auto stream_size = [&](std::size_t index) { return read_u32_le(directory, index * ENTRY_SIZE + 120); };
  const auto first_sector = [&](std::size_t index) { return read_u32_le(directory, index * ENTRY_SIZE + 116); };

  std::string mini_table;
  auto mini_table_sectors = claim_chain(read_u32_le(header, 60), sectors.described(), owned, [&](std::uint64_t n) {
    auto bytes = sectors.read(n);
    if (!bytes) return Result<std::uint32_t>(fail(bytes.error()));
    mini_table += *bytes;
    return sectors.next(n);
  });
  if (!mini_table_sectors) return fail(mini_table_sectors.error());
  std::uint64_t mini_stream_sectors = 0;
  if (stream_size(0) > 0) {
    auto length = claim_chain(first_sector(0), sectors.described(), owned, file_next);
    if (!length) return fail(length.error());
    mini_stream_sectors = *length;
  }
  // The mini sectors are those of the root entry's size that its chain holds.
  const std::uint64_t mini_size = std::min<std::uint64_t>(stream_size(0), mini_stream_sectors * sectors.sector_size());
  Owners mini_owned(static_cast<std::size_t>((mini_size + (1u << MINI_SECTOR_SHIFT) - 1) >> MINI_SECTOR_SHIFT),
                    false);
  const std::uint64_t mini_described = mini_table.size() / 4;
  const auto mini_next = [&mini_table](std::uint64_t n) {
    return Result<std::uint32_t>(read_u32_le(mini_table, static_cast<std::size_t>(4 * n)));
  };

  for (std::size_t index = 1; index < reached.size(); ++index) {
    if (!reached[index] || static_cast<std::uint8_t>(directory[index * ENTRY_SIZE + 66]) != TYPE_STREAM) continue;
    const std::uint32_t size = stream_size(index);
    if (size == 0) continue;
    auto claimed = size < MINI_STREAM_CUTOFF
                       ? claim_chain(first_sector(index), mini_described, mini_owned, mini_next)
                       : claim_chain(first_sector(index), sectors.described(), owned, file_next);
    if (!claimed) return fail(claimed.error());
  }
  return {};
}

}  // namespace

Status check_compound_directory(int fd, const DirectoryBounds& bounds) {
  auto size = file_size(fd);
  if (!size) return fail(unsupported());
  std::string header(HEADER_SIZE, '\0');
  if (*size < HEADER_SIZE || ::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return fail(unsupported());
  }
  if (!header.starts_with(COMPOUND_FILE_SIGNATURE)) return fail(unsupported());
  const unsigned shift = read_u16_le(header, 30);
  if (shift < MIN_SECTOR_SHIFT || shift > MAX_SECTOR_SHIFT) return fail(unsupported());
  if (read_u16_le(header, 32) != MINI_SECTOR_SHIFT || read_u32_le(header, 56) != MINI_STREAM_CUTOFF) {
    return fail(unsupported());
  }
  Sectors sectors(fd, *size, header);
  Owners owned(static_cast<std::size_t>(sectors.in_file()), false);
  auto directory = read_directory(sectors, read_u32_le(header, 48), bounds.max_entries, owned);
  if (!directory) return fail(directory.error());
  auto reached = walk_directory(*directory, bounds.max_depth);
  if (!reached) return fail(reached.error());
  return claim_streams(sectors, header, *directory, *reached, owned);
}

}  // namespace liftcore::authorizer_package
