// Finds the Windows Authorizer program inside the official VOCALOID5 Windows
// updater without running anything from it. The updater comes as a ZIP
// archive, a setup executable carrying an InstallShield setup stream, or an
// MSI compound file; every road ends in the MSI, whose MS cabinets are read
// and whose MSZIP blocks are decoded until the program is covered. The result
// is accepted only when its size and SHA-256 are the expected ones.
//
// Every function runs on the caller's thread and keeps no state between
// calls; independent calls may run on different threads at the same time.
// Temporary files are anonymous: they never have a name in the folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/util_descriptors.hpp"

namespace liftcore::authorizer_package {

namespace fs = std::filesystem;

// Size in bytes of the Authorizer program 5.0.3.1.
inline constexpr std::uint64_t AUTHORIZER_SIZE = 4'877'016;
// Most bytes taken from one layer that becomes the MSI (a ZIP entry, a setup
// stream entry): 2 GiB, the size of package Windows Installer stops at; the
// editor's updater, a download of some hundred megabytes, is far below it.
inline constexpr std::uint64_t MAX_MSI_BYTES = std::uint64_t{1} << 31;

// How far the layers of an updater may expand as they are written out
// (the MSI, a nested archive), over the updater's own size, and so how far
// a setup executable inside a ZIP may expand as it is read. What an updater
// carries is compressed already: an MSI holds its files in MSZIP cabinets, a
// disk image its compressed blocks, a flat package its compressed payload.
// Deflate finds little more in them, so each comes out of its ZIP or setup
// stream at about its stored size, and all of an updater's layers together
// at about twice the updater. A layer's tables and sector padding compress
// better; still, a compound file whose 40,000 directory entries are nothing
// but names and zeros expands 25 times. 32 times is above all of these;
// zeros expand a thousand times, so a 2 MB bomb is refused having written at
// most 64 MiB.
inline constexpr std::uint64_t MAX_EXPANSION = 32;

// MAX_EXPANSION times the package's size, at most UINT64_MAX.
std::uint64_t expansion_bound(std::uint64_t package_bytes);

// Bytes of decoded MSZIP blocks that one package may make the reader
// produce, all streams, cabinets and folders together, whatever its size. A
// candidate file needs its folder decoded up to its own end: offset + size +
// at most one block of 32 KiB, which is also what a reader keeping the
// folder's output in one buffer would hold in memory for it. The budget
// allows that for one candidate up to 2 GiB into its folder, as much as the
// whole MSI may be; the official program, among the editor's files in an
// updater of some hundred megabytes, lies far within it, and real folders
// are decoded once and only up to the program. 2 GiB decode in about six
// seconds of one core here (blocks of zeros, the fastest to decode).
inline constexpr std::uint64_t MAX_DECODED_BYTES = MAX_MSI_BYTES;

// How far the decoding of a package's cabinets may go, over the size of the
// package itself (the file the user gave, not the MSI taken out of it). The
// editor's programs and data shrink two to four times in MSZIP blocks, and
// the reader decodes only the folders that hold a file of the program's
// size, and only up to it: a real updater makes it decode a few times its
// size at most. 64 times is far above that, and a package of 2 MB then
// costs at most 128 MiB of decoding, a fraction of a second. Every block is
// charged at least its window (MSZIP_WINDOW): a block that decodes to
// nothing still costs a decoder's start and a copy of the window. This
// bounds what is decoded; MAX_EXPANSION bounds what is written.
inline constexpr std::uint64_t MAX_DECODE_FACTOR = 64;

// What a package of `package_bytes` may make the reader decode:
// MAX_DECODE_FACTOR times its size, never more than MAX_DECODED_BYTES.
std::uint64_t decode_bound(std::uint64_t package_bytes);

// The first eight bytes of a compound file, and so of every MSI.
inline constexpr std::string_view COMPOUND_FILE_SIGNATURE{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

inline constexpr std::string_view UNSUPPORTED = "authorizer_package_unsupported";
inline constexpr std::string_view WITHOUT_AUTHORIZER = "authorizer_package_without_authorizer";

inline constexpr std::string_view PHASE_VERIFYING = "verifying";
inline constexpr std::string_view PHASE_EXTRACTING = "extracting";

// The program the extraction must end with.
struct ExpectedProgram {
  std::uint64_t size = AUTHORIZER_SIZE;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The official program: its size and the digest compiled in from the
// official values (a digest that matches nothing while those are defaults).
ExpectedProgram official_program();

using Progress = std::function<void(std::string_view phase)>;

// "authorizer_package_unsupported", and the same error made from a ZIP or an
// input-output error whose cause is dropped.
Error unsupported();
Error unsupported_from_zip(int zip_status);
Error unsupported_from_io(const Error& cause);
Error without_authorizer();

// ---- Files -------------------------------------------------------------------

// A read-write file in `folder` that no name refers to: an unnamed file
// (host_os::open_unnamed) where the file system has them, else a file created under a random name and unlinked
// at once. It vanishes when closed.
Result<util::UniqueFd> anonymous_temp_file(const fs::path& folder);

// ---- Bounded reading -------------------------------------------------------

// A forward stream of bytes: a file, a compound-file stream, a ZIP entry, or
// a chain of these. Interrupted reads are retried inside.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes; 0 only at the end of the data; an input-output or
  // ZIP error when reading fails.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// A plain file descriptor read from its current position.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  int fd_;
};

// Exactly n bytes; "authorizer_package_unsupported" when the data ends first
// or a read fails (the cause is dropped).
Result<std::string> read_exactly(ByteSource& source, std::size_t n);
// Reads and discards exactly n bytes through an 8 KiB buffer. A failed read is
// passed on; data that ends first is "authorizer_package_unsupported".
Status skip_exactly(ByteSource& source, std::uint64_t n);

// What one entry may be written out as: at most `most` bytes, and the
// caller's own refusal for an entry that declares or turns out to be more.
struct WriteBound {
  std::uint64_t most = 0;
  Error too_large;
};

// Writes everything left in the source to the descriptor, a util::COPY_BLOCK
// at a time; a cancellation stops it between blocks. An entry that declares
// more than the bound is refused before a byte is written; one that brings
// more than the bound is refused as it passes it, with no byte beyond the
// bound written. A failed read or write is passed on as it is.
Status copy_rest(ByteSource& source, int output, std::uint64_t declared, const WriteBound& bound);
// The little-endian number at `position`; the caller guarantees the bytes.
std::uint32_t read_u32_le(std::string_view bytes, std::size_t position);
std::uint16_t read_u16_le(std::string_view bytes, std::size_t position);

// ---- ZIP archives --------------------------------------------------------------

// A ZIP archive read in place from a byte range of an open file (the whole
// file at the top level, an entry's stored data for a nested archive). The
// descriptor is borrowed: it must stay open while the archive is used. One
// entry at a time can be open.
class ZipArchive {
 public:
  struct Entry {
    std::string raw_name;  // the name's bytes as stored
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint64_t stored_size = 0;
    std::uint64_t size = 0;
    std::uint32_t external_attributes = 0;  // the Unix mode in the high 16 bits
  };

  // Why an archive was not opened: each caller words it in its own error.
  enum class OpenFailure {
    Unreadable,      // no archive that minizip can read in the range
    TooManyEntries,  // more entries than the caller's bound
  };

  // The updater ZIPs this reader serves (the Windows updater, the Mac updater
  // and the packages that carry the date helper) hold a handful of entries:
  // the updater's folder, its installer or disk image and a few metadata
  // entries. 4,096 is far above them and keeps the entries' table, names
  // included, within 256 MiB whatever an archive claims.
  static constexpr std::size_t MAX_ENTRIES = 4'096;

  static std::expected<ZipArchive, OpenFailure> open(int fd, std::uint64_t offset, std::uint64_t length,
                                                     std::size_t max_entries = MAX_ENTRIES);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  const std::vector<Entry>& entries() const;
  int fd() const;
  std::uint64_t offset() const;
  std::uint64_t length() const;

  // The decompressed contents of one entry as a stream. Only stored and
  // deflated entries without encryption can be opened; anything else is the
  // ZIP error. Opening an entry ends the stream of the one opened before.
  // `data_offset`, when given, receives where the entry's stored data starts,
  // counted from the start of the file (not of the range).
  Result<std::unique_ptr<ByteSource>> open_entry(std::size_t index,
                                                 std::uint64_t* data_offset = nullptr);

 private:
  struct State;
  explicit ZipArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The entry whose name ends with the four-byte suffix (ASCII letters compared
// without case), preferring the first that also holds "editor"; entries that
// cannot be opened are passed over.
std::optional<std::size_t> find_entry_by_suffix(ZipArchive& archive, std::string_view suffix);

// Finds the MSI in the archive (".msi", else a setup executable ".exe", else,
// at the top level, one nested ".zip") and writes it to `output`. The package
// descriptor is present when `archive` is read straight from the package
// file; a stored nested archive is then read in place from it.
Status extract_from_zip(ZipArchive& archive, std::optional<int> package_fd,
                        const fs::path& temp_folder, int output, bool nested);
// The same search on a nested archive read in place: ".msi" and ".exe" only.
Status extract_from_zip_range(ZipArchive& archive, int output);

// ---- Setup executables -------------------------------------------------------

// The setup-stream format's scrambling constant.
inline constexpr std::array<std::uint8_t, 4> SETUP_STREAM_CONSTANT = {0x13, 0x35, 0x86, 0x07};

// Where the PE sections end (the overlay start), from the executable's first
// bytes; "authorizer_package_unsupported" when the headers do not hold.
Result<std::uint64_t> pe_sections_end(std::string_view data);
// The 1,024-byte descrambling key of an entry, from its name's UTF-8 bytes.
std::array<std::uint8_t, 1024> setup_stream_key(std::string_view name);

// Writes the setup stream's MSI entry, descrambled and inflated, to `output`.
// From an open file at its start, or from any forward stream. An MSI that
// inflates to more than `most` bytes (from a file: expansion_bound of its
// size; never more than MAX_MSI_BYTES) is refused once it passes the bound.
Status extract_from_exe(int fd, int output);
Status extract_from_exe_stream(ByteSource& stream, int output, std::uint64_t most);

// ---- MSI and cabinets ----------------------------------------------------------

struct CabinetFolder {
  std::uint32_t first_block_offset = 0;  // coffCabStart
  std::uint16_t block_count = 0;         // cCFData
  std::uint8_t compression = 0;          // low four bits of typeCompress; 1 is MSZIP
};

struct CabinetFile {
  std::uint32_t size = 0;
  std::uint32_t folder_offset = 0;
  std::uint16_t folder = 0;
};

// Bounds of the compound file's directory that libgsf is given to walk. An
// MSI holds one stream per database table, binary and cabinet, some hundreds
// at most; its writers keep siblings in balanced trees (depth about twice the
// logarithm of their number) or, like msitools, in one chain per storage.
// 1,024 links from the root need about 256 KiB of the library's stack, which
// fits a secondary thread on macOS (512 KiB), and 4,096 entries take it well
// under a second.
struct DirectoryBounds {
  std::uint32_t max_entries = 4'096;  // entries the directory's sectors hold, free ones included
  std::uint32_t max_depth = 1'024;    // links from the root entry to the farthest entry
};

// Nothing when the compound file at `fd` (read with pread, wherever its
// position is) has a directory within the bounds that forms a tree: every
// link leads to an entry of the directory that no other link reaches.
// "authorizer_package_unsupported" otherwise.
Status check_compound_directory(int fd, const DirectoryBounds& bounds = {});

// Told of every MSZIP block decoded, by its folder and its index in the
// folder: for tests that count the work done.
using BlockObserver = std::function<void(std::uint16_t folder, std::uint32_t block)>;

// The bytes of the first file in any MS cabinet of the MSI (read from its
// start) that has the expected size and digest. Each folder is decoded at
// most once, whatever number of candidate files it holds; a folder whose
// blocks overlap those of a folder decoded before, a block that would take
// the decoding beyond `max_decoded` bytes in all (each block counted as at
// least MSZIP_WINDOW), and a file name longer than the format's 256 bytes
// are "authorizer_package_unsupported". Without `max_decoded`, the MSI is
// the package: decode_bound of its own size.
Result<std::string> extract_from_msi(int fd);
Result<std::string> extract_from_msi_with(int fd, const ExpectedProgram& expected,
                                          const BlockObserver& observer = {},
                                          std::optional<std::uint64_t> max_decoded = std::nullopt);

// ---- MSZIP ---------------------------------------------------------------------

inline constexpr std::size_t MSZIP_WINDOW = 32'768;

// Decodes one MSZIP block to exactly `expected_size` bytes, with the bytes
// the folder produced so far (only the last 32 KiB are used) as history.
Result<std::string> inflate_mszip_block(std::string_view data, std::string_view history,
                                        std::size_t expected_size);

// ---- Entry -----------------------------------------------------------------------

// The Authorizer program from the updater at `package`, or an error.
// Temporary files go to `temp_folder`; phases go to `progress`.
Result<std::string> extract_authorizer(const fs::path& package, const fs::path& temp_folder,
                                       const Progress& progress);
Result<std::string> extract_authorizer_with(const fs::path& package, const fs::path& temp_folder,
                                            const Progress& progress,
                                            const ExpectedProgram& expected);

// ---- Shared by this module's sources (authorizer_package*.cpp); not for other modules

namespace detail {

// The stack buffer of the copying and skipping loops.
inline constexpr std::size_t COPY_BUFFER = 8192;

// Writes an MSI to the output as it is inflated. Its first eight bytes must
// be the compound-file signature: anything else is refused before a byte is
// written, so that a decompression bomb named like an MSI costs no disk.
class MsiWriter {
 public:
  explicit MsiWriter(int output) : output_(output) {}
  // "authorizer_package_unsupported" when the first bytes are not the
  // signature; a failed write is passed on.
  Status write(std::string_view bytes);
  // "authorizer_package_unsupported" when fewer than eight bytes came.
  Status finish();

 private:
  int output_;
  std::string head_;  // the first bytes, until the signature is whole
  bool checked_ = false;
};

// copy_rest through a writer of the caller's (an MsiWriter, say).
using Writer = std::function<Status(std::string_view bytes)>;
Status copy_bounded(ByteSource& source, const Writer& write, std::uint64_t declared, const WriteBound& bound);

// Moves the descriptor back to the start of its file.
Status rewind_fd(int fd);
// The size of the open file.
Result<std::uint64_t> file_size(int fd);
// A-Z lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace detail

}  // namespace liftcore::authorizer_package
