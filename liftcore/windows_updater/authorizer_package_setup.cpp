// Setup executables: the PE overlay, the setup stream's entries with their
// scrambling, and the MSI entry inflated out of it.
#include "liftcore/windows_updater/authorizer_package.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftcore::authorizer_package {

using detail::ascii_lower;

namespace {

using namespace std::string_view_literals;

constexpr std::size_t EXE_HEAD_LIMIT = 65536;
constexpr std::size_t SETUP_INPUT_BUFFER = 32768;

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
    util::append_utf8(out, static_cast<char32_t>(code));
  }
  if (i != bytes.size()) return std::nullopt;
  return out;
}

}  // namespace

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

// Inflates the descrambled zlib stream of the MSI entry into the output, at
// most `most` bytes of it: the entry declares no size of its own, so a bomb
// is told as it passes the bound. Whatever goes wrong, the entry is
// "authorizer_package_unsupported".
Status inflate_setup_entry(ByteSource& entry, int output, std::uint64_t most) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail(unsupported());
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  std::vector<char> input(SETUP_INPUT_BUFFER);
  std::vector<char> decoded(SETUP_INPUT_BUFFER);
  detail::MsiWriter msi(output);
  std::uint64_t total = 0;
  for (;;) {
    if (Status go_on = cancel::check(); !go_on) return go_on;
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
    if (total > most) return fail(unsupported());
    if (!msi.write(std::string_view(decoded.data(), produced))) return fail(unsupported());
    if (status == Z_STREAM_END) return msi.finish();
  }
}

Status extract_setup_stream(ByteSource& executable, int output, std::uint64_t most) {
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
    return inflate_setup_entry(reader, output, most);
  }
  return fail(without_authorizer());
}

}  // namespace

Status extract_from_exe(int fd, int output) {
  auto size = detail::file_size(fd);
  if (!size) return fail(size.error());
  FdSource source(fd);
  return extract_setup_stream(source, output, std::min(expansion_bound(*size), MAX_MSI_BYTES));
}

Status extract_from_exe_stream(ByteSource& stream, int output, std::uint64_t most) {
  return extract_setup_stream(stream, output, std::min(most, MAX_MSI_BYTES));
}
}  // namespace liftcore::authorizer_package
