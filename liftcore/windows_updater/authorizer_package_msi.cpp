// The MSI compound file (through libgsf), the MS cabinets in its streams and
// the MSZIP blocks of their folders, searched for the expected program.
#include "liftcore/windows_updater/authorizer_package.hpp"

#include <fcntl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "build_config.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/crypto.hpp"
#include "liftcore/base/runtime_library.hpp"

namespace liftcore::authorizer_package {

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
// The longest file name the cabinet format allows, in bytes, its zero byte
// not counted.
constexpr std::size_t MAX_FILE_NAME = 256;

// libgsf, with the GLib calls used on its objects, is loaded when the first
// MSI is read: only this step needs it, and a program linked with it loads
// it and a dozen libraries it brings at every start.
struct Gsf {
  decltype(&::gsf_init) init;
  decltype(&::gsf_input_stdio_new_FILE) input_stdio_new_FILE;
  decltype(&::gsf_infile_msole_new) infile_msole_new;
  decltype(&::gsf_infile_get_type) infile_get_type;
  decltype(&::gsf_infile_num_children) infile_num_children;
  decltype(&::gsf_infile_child_by_index) infile_child_by_index;
  decltype(&::gsf_input_size) input_size;
  decltype(&::gsf_input_remaining) input_remaining;
  decltype(&::gsf_input_read) input_read;
  decltype(&::gsf_input_seek) input_seek;
  decltype(&::g_type_check_instance_is_a) type_check_instance_is_a;
  decltype(&::g_object_ref) object_ref;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_error_free) error_free;
  decltype(&::g_log_set_default_handler) log_set_default_handler;
};

// libgsf tells what it finds wrong in a damaged compound file as GLib
// warnings and criticals, several lines each with the process id and the
// time, on standard error, where a run prints its progress and at most one
// ERROR line. The reader's own result already says in that line what went
// wrong, so the library's messages are dropped while this thread reads a
// compound file. A fatal message, after which GLib ends the process, and any
// message of the process's other work go on to the handler that was in place
// before (GLib's own, which prints them).
thread_local bool reading_compound_file = false;
std::atomic<GLogFunc> earlier_log_handler{nullptr};

void library_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (reading_compound_file && (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) == 0) return;
  if (GLogFunc earlier = earlier_log_handler.load()) earlier(domain, level, message, nullptr);
}

// Marks the reading of one compound file on this thread.
struct ReadingCompoundFile {
  ReadingCompoundFile() { reading_compound_file = true; }
  ~ReadingCompoundFile() { reading_compound_file = false; }
  ReadingCompoundFile(const ReadingCompoundFile&) = delete;
  ReadingCompoundFile& operator=(const ReadingCompoundFile&) = delete;
};

Result<Gsf> load_gsf() {
  runtime_library::Binder binder("libgsf", build_config::GSF_LIBRARY);
  Gsf gsf{};
  binder.bind(gsf.init, "gsf_init");
  binder.bind(gsf.input_stdio_new_FILE, "gsf_input_stdio_new_FILE");
  binder.bind(gsf.infile_msole_new, "gsf_infile_msole_new");
  binder.bind(gsf.infile_get_type, "gsf_infile_get_type");
  binder.bind(gsf.infile_num_children, "gsf_infile_num_children");
  binder.bind(gsf.infile_child_by_index, "gsf_infile_child_by_index");
  binder.bind(gsf.input_size, "gsf_input_size");
  binder.bind(gsf.input_remaining, "gsf_input_remaining");
  binder.bind(gsf.input_read, "gsf_input_read");
  binder.bind(gsf.input_seek, "gsf_input_seek");
  binder.bind(gsf.type_check_instance_is_a, "g_type_check_instance_is_a");
  binder.bind(gsf.object_ref, "g_object_ref");
  binder.bind(gsf.object_unref, "g_object_unref");
  binder.bind(gsf.error_free, "g_error_free");
  binder.bind(gsf.log_set_default_handler, "g_log_set_default_handler");
  if (auto loaded = binder.status(); !loaded) return fail(loaded.error());
  earlier_log_handler.store(gsf.log_set_default_handler(library_log, nullptr));
  gsf.init();
  return gsf;
}

// The loaded library; loaded once, by the first caller.
Result<const Gsf*> load_once() {
  static const Result<Gsf> loaded = load_gsf();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

// Only called once load_once has succeeded.
const Gsf& gsf() { return **load_once(); }

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) gsf().object_unref(object);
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
    const gsf_off_t remaining = gsf().input_remaining(input_);
    if (remaining <= 0) return std::size_t{0};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(remaining)));
    if (gsf().input_read(input_, n, reinterpret_cast<guint8*>(buffer)) == nullptr) {
      return fail(Error::io_text("cannot read the compound-file stream"));
    }
    return n;
  }

 private:
  GsfInput* input_;
};

Status seek_stream(GsfInput* input, std::uint64_t position) {
  const auto size = static_cast<std::uint64_t>(gsf().input_size(input));
  if (position > size || gsf().input_seek(input, static_cast<gsf_off_t>(position), G_SEEK_SET)) {
    return fail(Error::io_text("cannot position the compound-file stream at " + std::to_string(position) +
                               ": the stream holds " + std::to_string(size) + " bytes"));
  }
  return {};
}

// A cabinet's header and tables, read forward a buffer at a time: their
// entries are a few bytes each and a file's name ends only at a zero byte,
// so a library call per field, or per byte of a name, would cost far more
// than the bytes themselves.
class TableReader {
 public:
  explicit TableReader(ByteSource& source) : source_(source), buffer_(detail::COPY_BUFFER) {}

  // The next n bytes (n at most the buffer's size), valid until the next
  // call; "authorizer_package_unsupported" when the data ends first or a
  // read fails.
  Result<std::string_view> take(std::size_t n) {
    if (Status filled = fill(n); !filled) return fail(filled.error());
    if (end_ - at_ < n) return fail(unsupported());
    const std::string_view bytes(buffer_.data() + at_, n);
    at_ += n;
    return bytes;
  }

  // Passes over n bytes. A failed read is passed on; data that ends first
  // is "authorizer_package_unsupported".
  Status skip(std::uint64_t n) {
    for (;;) {
      const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - at_));
      at_ += here;
      n -= here;
      if (n == 0) return {};
      if (Status filled = fill(1); !filled) return filled;
      if (end_ == at_) return fail(read_error_ ? *read_error_ : unsupported());
    }
  }

  // Passes over a name and its zero byte, looking at no more than `most`
  // + 1 bytes: a longer name, one that the data ends inside and a failed
  // read are "authorizer_package_unsupported".
  Status skip_name(std::size_t most) {
    if (Status filled = fill(most + 1); !filled) return filled;
    const void* zero = std::memchr(buffer_.data() + at_, '\0', std::min(end_ - at_, most + 1));
    if (zero == nullptr) return fail(unsupported());
    at_ = static_cast<std::size_t>(static_cast<const char*>(zero) - buffer_.data()) + 1;
    return {};
  }

 private:
  // At least `wanted` bytes ahead, or all that is left of the data. A
  // failed read ends the data and is kept for skip to pass on; only a
  // cancellation is returned.
  Status fill(std::size_t wanted) {
    if (end_ - at_ >= wanted) return {};
    std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
    while (end_ < wanted && !read_error_) {
      if (Status go_on = cancel::check(); !go_on) return go_on;
      auto got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
      if (!got) {
        read_error_ = got.error();
      } else if (*got == 0) {
        break;
      } else {
        end_ += *got;
      }
    }
    return {};
  }

  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t at_ = 0;   // the next byte to hand out
  std::size_t end_ = 0;  // the end of the bytes read
  std::optional<Error> read_error_;
};

// What the package may still make us decode, counted in the bytes its
// blocks decode to, each block at least its window, whichever streams,
// cabinets and folders ask for them.
struct DecodeBudget {
  std::uint64_t left;
};

// The stream bytes [start, end) of a cabinet whose blocks were decoded, by
// their start: no block is decoded for two folders.
using DecodedRanges = std::map<std::uint64_t, std::uint64_t>;

// What became of a candidate file once its folder was decoded far enough.
enum class Outcome { Pending, PassedOver, Matched, Failed };

struct Candidate {
  CabinetFile file;
  Outcome outcome = Outcome::Pending;
  std::uint64_t start() const { return file.folder_offset; }
  std::uint64_t end() const { return std::uint64_t{file.folder_offset} + file.size; }
};

// One folder decoded once, from its first block until every candidate in it
// is covered, each candidate's bytes fed to its own running SHA-256 as they
// pass. Whatever the number of candidates, only the decoder's window and the
// bytes of one candidate are held. Candidates at the same offset hold the
// same bytes and share one result. A candidate that starts inside another
// one's bytes is passed over unhashed: files of a cabinet folder lie one
// after another, and hashing overlapping ones would hash the same bytes as
// many times as there are candidates.
class FolderDecoder {
 public:
  FolderDecoder(GsfInput* stream, const CabinetFolder& folder, std::uint16_t index, std::uint8_t data_reserve,
                const ExpectedProgram& expected, const BlockObserver& observer, DecodeBudget& budget,
                DecodedRanges& decoded)
      : stream_(stream), folder_(folder), index_(index), data_reserve_(data_reserve), expected_(expected),
        observer_(observer), budget_(budget), decoded_(decoded) {}

  // Settles the outcome of every candidate in `members` (all of this folder).
  // `found` receives the bytes of the first match when it holds none yet.
  // The error is the one that ends the folder's decoding, when one does.
  std::optional<Error> decode(std::vector<Candidate*> members, std::string& found) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Candidate* a, const Candidate* b) { return a->start() < b->start(); });
    std::vector<Candidate*> hashed;
    std::vector<std::pair<Candidate*, Candidate*>> twins;  // (candidate, the one it shares a result with)
    for (Candidate* member : members) {
      if (!hashed.empty() && member->start() == hashed.back()->start()) {
        twins.emplace_back(member, hashed.back());
      } else if (hashed.empty() || member->start() >= hashed.back()->end()) {
        hashed.push_back(member);
      }
    }
    std::uint64_t target = 0;
    for (const Candidate* member : members) target = std::max(target, member->end());

    std::optional<Error> error = run(hashed, target, found);
    // Whatever the decoding did not cover was either cut short by its error
    // or never there: too few blocks.
    for (Candidate* member : members) {
      if (member->outcome == Outcome::Pending && member->end() > produced_ && error) {
        member->outcome = Outcome::Failed;
      }
    }
    for (auto [member, twin] : twins) member->outcome = twin->outcome;
    for (Candidate* member : members) {
      if (member->outcome == Outcome::Pending) member->outcome = Outcome::PassedOver;
    }
    return error;
  }

 private:
  // A folder's blocks lie one after another, and the folders of a cabinet
  // one after another: blocks that a folder decoded before begin, or run
  // into, are refused as a broken cabinet, and so is a block beyond the
  // package's budget. A block is charged at least its window: one that
  // decodes to little or nothing still costs a decoder's start and a copy
  // of the window.
  std::optional<Error> run(const std::vector<Candidate*>& hashed, std::uint64_t target, std::string& found) {
    const std::uint64_t first = folder_.first_block_offset;
    const auto after = decoded_.upper_bound(first);
    if (after != decoded_.begin() && std::prev(after)->second > first) return unsupported();
    const std::uint64_t limit = after == decoded_.end() ? UINT64_MAX : after->first;
    std::uint64_t position = first;
    std::uint64_t& recorded_end = decoded_[first];  // grows with each block read

    if (auto moved = seek_stream(stream_, first); !moved) return moved.error();
    GsfSource source(stream_);
    std::string window;
    std::size_t next = 0;  // the next hashed candidate to start
    for (std::uint32_t block = 0; block < folder_.block_count && produced_ < target; ++block) {
      auto header = read_exactly(source, CFDATA_SIZE);
      if (!header) return header.error();
      const std::uint16_t stored = read_u16_le(*header, 4);
      const std::uint16_t expected_size = read_u16_le(*header, 6);
      position += CFDATA_SIZE + data_reserve_ + stored;
      recorded_end = std::max(recorded_end, position);
      const std::uint64_t charge = std::max<std::uint64_t>(expected_size, MSZIP_WINDOW);
      if (position > limit || charge > budget_.left) return unsupported();
      budget_.left -= charge;
      if (auto skipped = skip_exactly(source, data_reserve_); !skipped) return skipped.error();
      auto data = read_exactly(source, stored);
      if (!data) return data.error();
      auto decoded = inflate_mszip_block(*data, window, expected_size);
      if (!decoded) return decoded.error();
      if (observer_) observer_(index_, block);

      const std::uint64_t block_start = produced_;
      produced_ += decoded->size();
      while (next < hashed.size() || active_ != nullptr) {
        if (active_ == nullptr) {
          if (hashed[next]->start() >= produced_) break;
          start(hashed[next++], found.empty());
        }
        const std::uint64_t from = std::max(block_start, active_->start());
        const std::uint64_t to = std::min(produced_, active_->end());
        feed(std::string_view(*decoded).substr(static_cast<std::size_t>(from - block_start),
                                               static_cast<std::size_t>(to - from)));
        if (produced_ < active_->end()) break;
        finish(found);
      }
      window.append(*decoded);
      if (window.size() > 2 * MSZIP_WINDOW) window.erase(0, window.size() - MSZIP_WINDOW);
    }
    return std::nullopt;
  }

  void start(Candidate* candidate, bool keep_bytes) {
    active_ = candidate;
    hash_.emplace();
    keep_bytes_ = keep_bytes;
    bytes_.clear();
    if (keep_bytes_) bytes_.reserve(candidate->file.size);
  }

  void feed(std::string_view bytes) {
    hash_->update(bytes.data(), bytes.size());
    if (keep_bytes_) bytes_.append(bytes);
  }

  void finish(std::string& found) {
    const bool matched = hash_->finish() == expected_.sha256;
    active_->outcome = matched ? Outcome::Matched : Outcome::PassedOver;
    if (matched && keep_bytes_) found = std::move(bytes_);
    active_ = nullptr;
    hash_.reset();
  }

  GsfInput* stream_;
  const CabinetFolder& folder_;
  std::uint16_t index_;
  std::uint8_t data_reserve_;
  const ExpectedProgram& expected_;
  const BlockObserver& observer_;
  DecodeBudget& budget_;
  DecodedRanges& decoded_;
  std::uint64_t produced_ = 0;
  Candidate* active_ = nullptr;
  std::optional<crypto::Sha256> hash_;
  bool keep_bytes_ = false;
  std::string bytes_;
};

// The matching file of one stream when it is an MS cabinet; nothing otherwise.
Result<std::optional<std::string>> search_cabinet(GsfInput* stream, const ExpectedProgram& expected,
                                                  const BlockObserver& observer, DecodeBudget& budget) {
  char signature[4];
  if (gsf().input_size(stream) < 4 || gsf().input_read(stream, 4, reinterpret_cast<guint8*>(signature)) == nullptr ||
      std::string_view(signature, 4) != "MSCF") {
    return std::optional<std::string>{};
  }
  if (auto moved = seek_stream(stream, 0); !moved) return fail(moved.error());
  GsfSource source(stream);
  TableReader tables(source);

  auto header = tables.take(CFHEADER_SIZE);
  if (!header) return fail(header.error());
  if (!header->starts_with("MSCF")) return fail(unsupported());
  const std::uint32_t files_offset = read_u32_le(*header, 16);
  const std::uint16_t folder_count = read_u16_le(*header, 26);
  const std::uint16_t file_count = read_u16_le(*header, 28);
  const auto flags = static_cast<std::uint8_t>((*header)[30]);

  std::uint8_t folder_reserve = 0;
  std::uint8_t data_reserve = 0;
  if ((flags & CAB_FLAG_RESERVE) != 0) {
    auto sizes = tables.take(4);
    if (!sizes) return fail(sizes.error());
    folder_reserve = static_cast<std::uint8_t>((*sizes)[2]);
    data_reserve = static_cast<std::uint8_t>((*sizes)[3]);
    if (auto skipped = tables.skip(read_u16_le(*sizes, 0)); !skipped) return fail(skipped.error());
  }
  if ((flags & (CAB_FLAG_PREVIOUS | CAB_FLAG_NEXT)) != 0) return fail(unsupported());

  std::vector<CabinetFolder> folders;
  for (std::uint16_t i = 0; i < folder_count; ++i) {
    auto entry = tables.take(CFFOLDER_SIZE);
    if (!entry) return fail(entry.error());
    folders.push_back(CabinetFolder{read_u32_le(*entry, 0), read_u16_le(*entry, 4),
                                    static_cast<std::uint8_t>(read_u16_le(*entry, 6) & 0x0F)});
    if (auto skipped = tables.skip(folder_reserve); !skipped) return fail(skipped.error());
  }

  if (auto moved = seek_stream(stream, files_offset); !moved) return fail(moved.error());
  TableReader files(source);
  std::vector<Candidate> candidates;
  for (std::uint16_t i = 0; i < file_count; ++i) {
    auto entry = files.take(CFFILE_FIXED_SIZE);
    if (!entry) return fail(entry.error());
    const std::uint32_t size = read_u32_le(*entry, 0);
    const CabinetFile file{size, read_u32_le(*entry, 4), read_u16_le(*entry, 8)};
    if (auto passed = files.skip_name(MAX_FILE_NAME); !passed) return fail(passed.error());
    if (size == expected.size) candidates.push_back(Candidate{file});
  }

  // The candidates are settled in table order, as if each were decoded on
  // its own: the first that matches is the result, unless the decoding of
  // an earlier one failed first. A folder is decoded when its first
  // candidate's turn comes, for all its candidates at once.
  std::vector<std::vector<Candidate*>> members(folders.size());
  for (Candidate& candidate : candidates) {
    if (candidate.file.folder < folders.size()) members[candidate.file.folder].push_back(&candidate);
  }
  std::vector<std::optional<Error>> folder_errors(folders.size());
  DecodedRanges decoded;
  std::string found;
  for (Candidate& candidate : candidates) {
    const std::uint16_t index = candidate.file.folder;
    if (index >= folders.size() || folders[index].compression != COMPRESSION_MSZIP) continue;
    if (candidate.outcome == Outcome::Pending) {
      FolderDecoder decoder(stream, folders[index], index, data_reserve, expected, observer, budget, decoded);
      folder_errors[index] = decoder.decode(std::move(members[index]), found);
    }
    if (candidate.outcome == Outcome::Failed) return fail(*folder_errors[index]);
    if (candidate.outcome == Outcome::Matched) return std::optional<std::string>(std::move(found));
  }
  return std::optional<std::string>{};
}

// Visits every stream of every storage, depth first in directory order.
Result<std::optional<std::string>> search_compound_file(GsfInfile* root, const ExpectedProgram& expected,
                                                        const BlockObserver& observer, DecodeBudget& budget) {
  struct Level {
    GPtr<GsfInfile> storage;
    int next = 0;
  };
  std::vector<Level> levels;
  const Gsf& lib = gsf();
  levels.push_back(Level{GPtr<GsfInfile>(static_cast<GsfInfile*>(lib.object_ref(root))), 0});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next >= lib.infile_num_children(level.storage.get())) {
      levels.pop_back();
      continue;
    }
    GPtr<GsfInput> child(lib.infile_child_by_index(level.storage.get(), level.next++));
    if (!child) return fail(unsupported());
    // A storage is an infile (the checked cast of GSF_INFILE, spelled out).
    const bool storage = lib.type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(child.get()),
                                                      lib.infile_get_type()) != FALSE;
    if (storage && lib.infile_num_children(reinterpret_cast<GsfInfile*>(child.get())) >= 0) {
      levels.push_back(Level{GPtr<GsfInfile>(reinterpret_cast<GsfInfile*>(child.release())), 0});
      continue;
    }
    auto found = search_cabinet(child.get(), expected, observer, budget);
    if (!found) return fail(found.error());
    if (*found) return found;
  }
  return std::optional<std::string>{};
}

}  // namespace

Result<std::string> extract_from_msi(int fd) { return extract_from_msi_with(fd, official_program()); }

Result<std::string> extract_from_msi_with(int fd, const ExpectedProgram& expected, const BlockObserver& observer,
                                          std::optional<std::uint64_t> max_decoded) {
  auto loaded = load_once();
  if (!loaded) return fail(loaded.error());
  const Gsf& lib = **loaded;
  // The library recurses over the directory's links: only a directory
  // checked here reaches it.
  if (auto checked = check_compound_directory(fd); !checked) return fail(checked.error());
  const ReadingCompoundFile reading;

  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::last_io());
  std::unique_ptr<std::FILE, FileClose> file(::fdopen(copy, "rb"));
  if (!file) {
    ::close(copy);
    return fail(Error::last_io());
  }
  if (::fseeko(file.get(), 0, SEEK_SET) != 0) return fail(Error::last_io());
  GPtr<GsfInput> input(lib.input_stdio_new_FILE("package.msi", file.get(), TRUE));
  if (!input) return fail(unsupported());
  GError* error = nullptr;
  GPtr<GsfInfile> compound(lib.infile_msole_new(input.get(), &error));
  if (error != nullptr) lib.error_free(error);
  if (!compound) return fail(unsupported());

  if (!max_decoded) {
    auto size = detail::file_size(fd);
    if (!size) return fail(size.error());
    max_decoded = decode_bound(*size);
  }
  DecodeBudget budget{*max_decoded};
  auto found = search_compound_file(compound.get(), expected, observer, budget);
  if (!found) return fail(found.error());
  if (!*found) return fail(without_authorizer());
  return std::move(**found);
}

}  // namespace liftcore::authorizer_package
