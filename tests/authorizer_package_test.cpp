// Reading the Windows updater: every road to the program (MSI, setup
// executable, ZIP holding either, nested ZIP), each refusal with its code, and
// damaged layers that must end in an error. Fixtures are built at run time by
// msitools, gcab, gsf, Python's zipfile and tests/fixtures/updater_fixtures.py.
#include "liftcore/windows_updater/authorizer_package.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_process.hpp"
#include "support/media.hpp"
#include "support/proc_io.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ap = liftcore::authorizer_package;
namespace fs = std::filesystem;
using banklift_test::bytes_written;
using banklift_test::read_calls;
using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::write_file;
using nlohmann::json;

// Runs a fixture tool; true when it exits 0. Its stderr is shown when it fails.
bool run_tool(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  liftcore::util::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  if (!cwd.empty()) command.cwd = cwd;
  auto outcome = liftcore::util::run_with_timeout(command, std::chrono::minutes(5));
  if (!outcome) {
    ADD_FAILURE() << outcome.error().text();
    return false;
  }
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  if (finished == nullptr) return false;
  if (liftcore::util::exit_code(finished->wait_status) != 0) {
    ADD_FAILURE() << argv.front() << ": " << finished->stderr_bytes;
    return false;
  }
  return true;
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Raw deflate of `data`, optionally with a preset history, as one MSZIP block.
std::string mszip_block(std::string_view data, std::string_view history = {}, bool final_block = true) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  if (!history.empty()) {
    const auto window = history.substr(history.size() - std::min<std::size_t>(32768, history.size()));
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size()));
  }
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_NE(deflate(&zs, final_block ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return "CK" + out;
}

json merged(json base, const json& changes) {
  base.update(changes);
  return base;
}

void expect_code(const liftcore::Error& error, std::string_view code) {
  EXPECT_EQ(error.kind(), liftcore::error::Kind::Message) << error.text();
  EXPECT_EQ(error.text(), code);
}

// One test's fixture files, the expected program and the extraction run.
class Updater : public ::testing::Test {
 protected:
  static constexpr std::size_t PROGRAM_SIZE = 100'000;  // spans several 32 KiB blocks

  void SetUp() override {
    fs::create_directories(temp_folder());
    program_ = random_bytes(PROGRAM_SIZE, 7);
    expected_ = {PROGRAM_SIZE, liftcore::util::sha256_hex(program_)};
    program_path_ = file("Authorizer.exe", program_);
  }

  fs::path temp_folder() const { return dir_ / "tmp"; }

  fs::path file(const std::string& name, std::string_view bytes) {
    const fs::path path = dir_ / "files" / name;
    write_file(path, bytes);
    return path;
  }

  fs::path generate(const std::string& kind, const json& layout) {
    const std::string n = std::to_string(++counter_);
    const fs::path out = dir_ / "out" / (kind + n + (kind == "setup" ? ".exe" : "." + kind));
    fs::create_directories(out.parent_path());
    return banklift_test::updater_layer(kind, layout, out);
  }

  // A cabinet holding `files` (each {name, path|hex|text, folder}) in one MSZIP folder.
  fs::path cab(json layout) { return generate("cab", layout); }
  fs::path program_cab() { return cab({{"files", {{{"name", "Authorizer.exe"}, {"path", program_path_}}}}}); }

  // An MSI database from msitools with the given streams added.
  fs::path msi(const std::vector<std::pair<std::string, fs::path>>& streams) {
    const fs::path out = dir_ / "out" / ("db" + std::to_string(++counter_) + ".msi");
    fs::create_directories(out.parent_path());
    std::vector<std::string> argv{"msibuild", out};
    for (const auto& [name, path] : streams) {
      argv.insert(argv.end(), {"-a", name, path});
    }
    EXPECT_TRUE(run_tool(argv));
    return out;
  }
  fs::path program_msi() { return msi({{"Data1.cab", program_cab()}}); }

  // A compound file written by gsf from a tree of files: {"a/b/c", path}.
  fs::path compound(const std::vector<std::pair<std::string, fs::path>>& tree) {
    const fs::path source = dir_ / ("tree" + std::to_string(++counter_));
    std::vector<std::string> argv{"gsf", "createole", (source / "out.msi").string()};
    for (const auto& [name, path] : tree) {
      write_file(source / "root" / name, read_file(path));
    }
    for (const auto& top : fs::directory_iterator(source / "root")) argv.push_back(top.path().filename());
    EXPECT_TRUE(run_tool(argv, source / "root"));
    return source / "out.msi";
  }

  // A compound file whose directory has the shape the layout describes
  // (updater_fixtures.py compound): what neither msitools nor gsf can write.
  fs::path shaped_compound(const json& layout) { return generate("compound", layout); }

  json setup_entry(const std::string& name, const fs::path& path) {
    return {{"name", name}, {"path", path}, {"attr", 0x06}, {"marker", 1}};
  }
  fs::path setup(json layout) { return generate("setup", layout); }
  fs::path program_setup() {
    return setup({{"entries", {setup_entry("0x0409.ini", file("lang.ini", "[Strings]\r\n")),
                               setup_entry("VOCALOID5 Editor.msi", program_msi())}}});
  }

  fs::path zip(json entries) { return generate("zip", {{"entries", entries}}); }

  // A ZIP of exactly `size` bytes: the entries, then a stored entry of
  // random bytes that fills it up.
  fs::path zip_of_size(json entries, std::uint64_t size) {
    const fs::path noise = file("noise" + std::to_string(++counter_), "");
    entries.push_back({{"name", "noise.bin"}, {"path", noise}, {"method", "stored"}});
    const std::uint64_t bare = fs::file_size(zip(entries));
    if (bare > size) {
      ADD_FAILURE() << "the entries alone take " << bare << " bytes, more than " << size;
      return {};
    }
    write_file(noise, random_bytes(static_cast<std::size_t>(size - bare), size));
    const fs::path sized = zip(entries);
    EXPECT_EQ(fs::file_size(sized), size);
    return sized;
  }

  // A setup executable of exactly `size` bytes: its one section takes up
  // what the setup stream leaves.
  fs::path setup_of_size(const json& entries, std::uint64_t size) {
    const std::uint64_t first = 0x200;  // past the headers
    const std::uint64_t stream = fs::file_size(setup({{"pe", {{"sections", {{first, 0}}}}}, {"entries", entries}})) - first;
    if (first + stream > size) {
      ADD_FAILURE() << "the setup stream alone takes " << stream << " bytes, more than " << size;
      return {};
    }
    const fs::path sized = setup({{"pe", {{"sections", {{first, size - first - stream}}}}}, {"entries", entries}});
    EXPECT_EQ(fs::file_size(sized), size);
    return sized;
  }

  liftcore::Result<std::string> extract(const fs::path& package) {
    phases_.clear();
    auto result = ap::extract_authorizer_with(
        package, temp_folder(), [this](std::string_view phase) { phases_.emplace_back(phase); }, expected_);
    EXPECT_TRUE(fs::is_empty(temp_folder())) << "a temporary file was left behind";
    return result;
  }

  void expect_program(const fs::path& package) {
    auto result = extract(package);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(*result == program_) << "the program came out changed";
    EXPECT_EQ(phases_, (std::vector<std::string>{"verifying", "extracting"}));
  }

  void expect_refusal(const fs::path& package, std::string_view code) {
    auto result = extract(package);
    ASSERT_FALSE(result);
    expect_code(result.error(), code);
  }

  // The program when `code` is empty, else that refusal.
  void expect_outcome(const fs::path& package, std::string_view code) {
    if (code.empty()) {
      expect_program(package);
    } else {
      expect_refusal(package, code);
    }
  }

  TempDir dir_;
  int counter_ = 0;
  std::string program_;
  ap::ExpectedProgram expected_;
  fs::path program_path_;
  std::vector<std::string> phases_;
};

// ---- MSZIP blocks --------------------------------------------------------------

TEST(MszipBlock, DecodesFirstBlockWithoutHistory) {
  const std::string data = random_bytes(5000, 1) + std::string(3000, 'a');
  auto decoded = ap::inflate_mszip_block(mszip_block(data), {}, data.size());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_TRUE(*decoded == data);
}

// Deflate bits, least significant first; Huffman codes go most significant first.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) put((value >> i) & 1);
  }
  std::string finish() { return bytes_; }

 private:
  void put(std::uint32_t bit) {
    if (used_ == 0) bytes_.push_back('\0');
    bytes_.back() = static_cast<char>(bytes_.back() | (bit << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string bytes_;
  int used_ = 0;
};

// One final fixed-Huffman block copying 32,768 bytes from exactly 32,768 back
// (zlib's own compressor never reaches that far).
std::string block_copying_whole_window() {
  BitWriter w;
  w.bits(1, 1);  // final
  w.bits(1, 2);  // fixed Huffman codes
  auto match = [&](std::uint32_t length_code, int code_bits, std::uint32_t extra, int extra_bits) {
    w.code(length_code, code_bits);
    w.bits(extra, extra_bits);
    w.code(29, 5);     // distance code 29: 24,577 + 13 extra bits
    w.bits(8191, 13);  // 32,768
  };
  for (int i = 0; i < 126; ++i) match(0xC5, 8, 0, 0);  // length 258 (code 285)
  match(0xC4, 8, 30, 5);                                // length 257 (code 284: 227 + 30)
  match(0x01, 7, 0, 0);                                 // length 3 (code 257)
  w.code(0, 7);                                         // end of block
  return "CK" + w.finish();
}

TEST(MszipBlock, BlockReferringWholeWindowBackNeedsTheHistory) {
  const std::string previous = random_bytes(32768, 2);
  const std::string block = block_copying_whole_window();
  auto decoded = ap::inflate_mszip_block(block, previous, 32768);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_TRUE(*decoded == previous);
  EXPECT_FALSE(ap::inflate_mszip_block(block, {}, 32768));
  // A block compressed against the previous output by zlib decodes the same way.
  const std::string repeat = previous.substr(1000, 30'000);
  auto again = ap::inflate_mszip_block(mszip_block(repeat, previous), previous, repeat.size());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again == repeat);
}

TEST(MszipBlock, OnlyTheLastWindowOfALongHistoryIsUsed) {
  const std::string history = random_bytes(50'000, 3);
  const std::string data = history.substr(history.size() - 32768, 20'000);
  auto decoded = ap::inflate_mszip_block(mszip_block(data, history), history, data.size());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_TRUE(*decoded == data);
}

TEST(MszipBlock, SizeLimitIs32KiB) {
  const std::string full(32768, 'z');
  EXPECT_TRUE(ap::inflate_mszip_block(mszip_block(full), {}, 32768));
  const std::string over(32769, 'z');
  auto refused = ap::inflate_mszip_block(mszip_block(over), {}, 32769);
  ASSERT_FALSE(refused);
  expect_code(refused.error(), ap::UNSUPPORTED);
}

TEST(MszipBlock, MalformedBlocksAreRefused) {
  const std::string data = random_bytes(1000, 4);
  const std::string good = mszip_block(data);
  const std::string history = random_bytes(100, 5);
  struct Case {
    const char* what;
    std::string block;
    std::string_view history;
    std::size_t expected_size;
  } cases[] = {
      {"fewer bytes than announced", good, {}, data.size() + 1},
      {"more bytes than announced", good, {}, data.size() - 1},
      {"no final block", mszip_block(data, {}, false), {}, data.size()},
      {"no final block after history", mszip_block(data, {}, false), history, data.size()},
      {"signature only", "CK", {}, 0},
      {"signature only after history", "CK", history, 0},
      {"one byte", "C", {}, 0},
      {"wrong signature", "XX" + good.substr(2), {}, data.size()},
      {"corrupt deflate data", "CK\xff\xff\xff\xff", {}, 10},
  };
  for (const auto& c : cases) {
    auto result = ap::inflate_mszip_block(c.block, c.history, c.expected_size);
    ASSERT_FALSE(result) << c.what;
    expect_code(result.error(), ap::UNSUPPORTED);
  }
}

// ---- Setup executable pieces -------------------------------------------------------

TEST(SetupStream, KeyOfOneCharacterNameRepeatsOneByte) {
  const auto key = ap::setup_stream_key("A");
  const auto expected = static_cast<std::uint8_t>(~('A' ^ 0x13));
  for (auto b : key) ASSERT_EQ(b, expected);
  const auto longer = ap::setup_stream_key("ab.msi");
  EXPECT_EQ(longer[0], static_cast<std::uint8_t>(~('a' ^ 0x13)));
  EXPECT_EQ(longer[3], static_cast<std::uint8_t>(~('m' ^ 0x07)));
  EXPECT_EQ(longer[6], longer[0]);
}

std::string pe_image(std::uint32_t e_lfanew, std::uint16_t sections, std::uint16_t optional_size,
                     std::size_t length) {
  std::string image(length, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    image[at] = static_cast<char>(v & 0xFF);
    image[at + 1] = static_cast<char>(v >> 8);
  };
  put32(60, e_lfanew);
  if (e_lfanew + 24 <= length) {
    image.replace(e_lfanew, 4, std::string("PE\0\0", 4));
    put16(e_lfanew + 6, sections);
    put16(e_lfanew + 20, optional_size);
    const std::size_t table = e_lfanew + 24 + optional_size;
    for (std::size_t i = 0; i < sections && table + 40 * (i + 1) <= length; ++i) {
      put32(table + 40 * i + 16, 0x1000);                               // SizeOfRawData
      put32(table + 40 * i + 20, static_cast<std::uint32_t>(0x400 * (i + 1)));  // PointerToRawData
    }
  }
  return image;
}

TEST(SetupStream, SectionsEndIsTheFarthestSection) {
  auto end = ap::pe_sections_end(pe_image(0x80, 3, 0xE0, 4096));
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0xC00u + 0x1000u);
  // Sections that claim the largest 32-bit values are added in 64 bits.
  std::string huge = pe_image(0x80, 1, 0, 4096);
  huge.replace(0x80 + 24 + 16, 8, std::string(8, '\xff'));
  EXPECT_EQ(*ap::pe_sections_end(huge), 2 * std::uint64_t{0xFFFFFFFF});
}

TEST(SetupStream, BrokenExecutableHeadersAreRefused) {
  std::string not_pe = pe_image(0x80, 1, 0xE0, 4096);
  not_pe[0x81] = 'X';
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"shorter than 64 bytes", pe_image(0x20, 1, 0, 64).substr(0, 63)},
      {"no MZ", "ZM" + pe_image(0x80, 1, 0xE0, 4096).substr(2)},
      {"header offset past the data", pe_image(4090, 1, 0, 4096)},
      {"no PE signature", not_pe},
      {"no sections", pe_image(0x80, 0, 0xE0, 4096)},
      {"97 sections", pe_image(0x80, 97, 0xE0, 8192)},
      {"section table past the data", pe_image(0x80, 20, 0xE0, 0x80 + 24 + 0xE0 + 40 * 19)},
  };
  for (const auto& c : cases) {
    auto result = ap::pe_sections_end(c.data);
    ASSERT_FALSE(result) << c.what;
    expect_code(result.error(), ap::UNSUPPORTED);
  }
  EXPECT_TRUE(ap::pe_sections_end(pe_image(0x80, 96, 0xE0, 8192)));
}

// ---- Roads to the program ---------------------------------------------------------

TEST_F(Updater, MsiFromMsitoolsYieldsTheProgram) {
  const fs::path database = program_msi();
  expect_program(database);
  // A database given directly needs no temporary file.
  auto direct = ap::extract_authorizer_with(database, dir_ / "absent", nullptr, expected_);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_TRUE(*direct == program_);
}

TEST_F(Updater, CabinetMadeByGcabIsRead) {
  const fs::path source = dir_ / "gcab";
  fs::create_directories(source);
  write_file(source / "readme.txt", std::string(70'000, 'r'));
  write_file(source / "Authorizer.exe", program_);
  const fs::path cabinet = dir_ / "gcab.cab";
  ASSERT_TRUE(run_tool({"gcab", "-c", "-z", "-n", cabinet, source / "readme.txt", source / "Authorizer.exe"}));
  expect_program(msi({{"Cab1.cab", cabinet}}));
}

TEST_F(Updater, CabinetInNestedStorageIsFound) {
  expect_program(compound({{"notes", file("notes", "plain stream")},
                           {"Binary/Inner/Deep/media.cab", program_cab()},
                           {"Binary/icon", file("icon", "MSCX not a cabinet")}}));
}

TEST_F(Updater, SetupExecutableYieldsTheProgram) { expect_program(program_setup()); }

TEST_F(Updater, SetupStreamTypeFourSkipsExtraHeaders) {
  expect_program(setup({{"stream_type", 4},
                        {"entries", {setup_entry("a.txt", file("a.txt", std::string(20'000, 'a'))),
                                     setup_entry("EDITOR.MSI", program_msi())}}}));
}

TEST_F(Updater, SetupStreamWithThousandEntriesIsRead) {
  json entries = json::array();
  const fs::path small = file("small", "x");
  // Names appended, not built with "f" + text: GCC 12 at -O3 reports a false overlap.
  for (int i = 0; i < 999; ++i) entries.push_back(setup_entry(std::string("f").append(std::to_string(i)), small));
  entries.push_back(setup_entry("last.msi", program_msi()));
  expect_program(setup({{"entries", entries}}));
  entries.push_back(setup_entry("more", small));
  expect_refusal(setup({{"entries", entries}}), ap::UNSUPPORTED);
}

TEST_F(Updater, ZipRoadsYieldTheProgram) {
  const fs::path msi_path = program_msi();
  const fs::path exe_path = program_setup();
  const struct {
    const char* what;
    json entries;
  } cases[] = {
      {"deflated MSI", {{{"name", "VOCALOID5_Editor_531.msi"}, {"path", msi_path}}}},
      {"stored MSI among other files",
       {{{"name", "readme.txt"}, {"text", "hello"}},
        {{"name", "sub/VOCALOID5 Editor.MSI"}, {"path", msi_path}, {"method", "stored"}}}},
      {"deflated setup executable", {{{"name", "Setup.exe"}, {"path", exe_path}}}},
      {"stored setup executable", {{{"name", "Setup.exe"}, {"path", exe_path}, {"method", "stored"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_program(zip(c.entries));
  }
}

TEST_F(Updater, NestedZipStoredOrDeflatedGivesTheSameResult) {
  const fs::path inner = zip({{{"name", "Editor/Setup.exe"}, {"path", program_setup()}}});
  const fs::path inner_msi = zip({{{"name", "editor.msi"}, {"path", program_msi()}, {"method", "stored"}}});
  for (const char* method : {"stored", "deflated"}) {
    SCOPED_TRACE(method);
    expect_program(zip({{{"name", "notes.txt"}, {"text", "x"}},
                        {{"name", "VOCALOID5_Editor_Update.zip"}, {"path", inner}, {"method", method}}}));
    expect_program(zip({{{"name", "inner.zip"}, {"path", inner_msi}, {"method", method}}}));
  }
}

TEST_F(Updater, MsiIsPreferredOverExecutable) {
  const fs::path broken_exe = file("broken.exe", "MZ nothing else");
  expect_program(zip({{{"name", "Setup.exe"}, {"path", broken_exe}}, {{"name", "Editor.msi"}, {"path", program_msi()}}}));
}

TEST_F(Updater, EntryNamedEditorIsPreferred) {
  const fs::path other = msi({{"Data1.cab", cab({{"files", {{{"name", "x"}, {"text", "other"}}}}})}});
  // The first MSI lacks the word; the second has it in mixed case.
  expect_program(zip({{{"name", "OTHER.MSI"}, {"path", other}}, {{"name", "Vocaloid5_EdiTor.Msi"}, {"path", program_msi()}}}));
  // Without the word anywhere, the first MSI is taken.
  expect_refusal(zip({{{"name", "OTHER.MSI"}, {"path", other}}, {{"name", "second.msi"}, {"path", program_msi()}}}),
                 ap::WITHOUT_AUTHORIZER);
  expect_program(zip({{{"name", "only.msi"}, {"path", program_msi()}}}));
}

TEST_F(Updater, NameThatIsNotUtf8IsMatched) {
  // "editor" followed by two bytes of code page 437 that are no valid UTF-8.
  const std::string placeholder = "Editor__.msi";
  expect_program(zip({{{"name", "other.msi"}, {"path", file("junk", "not read")}},
                      {{"name", placeholder},
                       {"path", program_msi()},
                       {"raw_name_hex", "456469746f728e99" + std::string("2e6d7369")}}}));
}

TEST_F(Updater, EntriesThatCannotBeOpenedArePassedOver) {
  // An MSI compressed with a method the reader lacks is passed over for the executable.
  expect_program(zip({{{"name", "editor.msi"}, {"path", file("junk.msi", "not read")}, {"method", "lzma"}},
                      {{"name", "Setup.exe"}, {"path", program_setup()}}}));
  expect_refusal(zip({{{"name", "editor.msi"}, {"path", program_msi()}, {"method", "bzip2"}}}), ap::UNSUPPORTED);
}

TEST_F(Updater, DamagedZipEntryDataIsAnInputOutputError) {
  const std::string database = read_file(program_msi());
  // One byte of a stored database changed: only the entry's checksum tells.
  std::string stored = read_file(zip({{{"name", "editor.msi"}, {"path", file("db.msi", database)}, {"method", "stored"}}}));
  const std::size_t at = stored.find(database.substr(database.size() - 4096, 64));
  ASSERT_NE(at, std::string::npos);
  stored[at] = static_cast<char>(stored[at] ^ 0x55);
  // Deflated data cut in its middle no longer decodes.
  std::string deflated = read_file(zip({{{"name", "editor.msi"}, {"path", file("db.msi", database)}}}));
  deflated.replace(100, 200, std::string(200, '\xff'));
  for (const auto& bytes : {stored, deflated}) {
    auto result = extract(file("damaged.zip", bytes));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), liftcore::error::Kind::Io) << result.error().text();
  }
}

TEST_F(Updater, ProgramOfTheOfficialSizeIsFound) {
  program_ = random_bytes(ap::AUTHORIZER_SIZE, 11);
  expected_ = {ap::AUTHORIZER_SIZE, liftcore::util::sha256_hex(program_)};
  program_path_ = file("Authorizer-full.exe", program_);
  const fs::path package = zip({{{"name", "VOCALOID5_Editor.zip"},
                                 {"path", zip({{{"name", "Setup.exe"}, {"path", program_setup()}}})},
                                 {"method", "stored"}}});
  expect_program(package);
  // The built-in digest is not this fixture's.
  auto official = ap::extract_authorizer(package, temp_folder(), nullptr);
  ASSERT_FALSE(official);
  expect_code(official.error(), ap::WITHOUT_AUTHORIZER);

  // The same for a database read directly: the program comes out with the
  // fixture's digest and not with the built-in one.
  EXPECT_EQ(ap::official_program().size, ap::AUTHORIZER_SIZE);
  const liftcore::util::UniqueFd database(::open(program_msi().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(database.valid());
  auto own = ap::extract_from_msi_with(database.get(), expected_);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(*own == program_);
  for (const auto& built_in : {ap::extract_from_msi(database.get()),
                        ap::extract_from_msi_with(database.get(), ap::official_program())}) {
    ASSERT_FALSE(built_in);
    expect_code(built_in.error(), ap::WITHOUT_AUTHORIZER);
  }
}

// ---- Cabinet structures -------------------------------------------------------------

TEST_F(Updater, CabinetWithReserveAreasAndSeveralFolders) {
  expect_program(msi({{"Data1.cab", cab({{"reserve", {{"header", 20}, {"folder", 7}, {"data", 5}}},
                                         {"folders", {{{"type", 1}}, {{"type", 1}, {"block_size", 10'000}}}},
                                         {"files",
                                          {{{"name", "a.dll"}, {"text", std::string(50'000, 'a')}, {"folder", 0}},
                                           {{"name", "b.dll"}, {"text", std::string(3'000, 'b')}, {"folder", 1}},
                                           {{"name", "Authorizer.exe"}, {"path", program_path_}, {"folder", 1}}}}})}}));
}

TEST_F(Updater, FileCutFromTheMiddleOfBlocks) {
  // The program starts 5,000 bytes into a 4 KiB block and repeats earlier data,
  // so blocks refer back across their boundaries; the block after its end is
  // damaged and must not be read.
  program_ = random_bytes(20'000, 12) + random_bytes(20'000, 12).substr(0, 15'000);
  expected_ = {program_.size(), liftcore::util::sha256_hex(program_)};
  program_path_ = file("Authorizer-repeating.exe", program_);
  const std::size_t before = 5'000;
  const std::size_t blocks = (before + program_.size() + 4095) / 4096;
  expect_program(msi({{"Data1.cab", cab({{"folders", {{{"type", 1}, {"block_size", 4096}}}},
                                         {"files",
                                          {{{"name", "before"}, {"text", std::string(before, 'p')}},
                                           {{"name", "Authorizer.exe"}, {"path", program_path_}},
                                           {{"name", "after"}, {"text", std::string(9000, 'q')}}}},
                                         {"damage", {{"block_signature", {0, blocks}}}}})}}));
}

TEST_F(Updater, SecondFileOfTheSameSizeIsTaken) {
  expect_program(msi({{"Data1.cab", cab({{"files",
                                          {{{"name", "decoy.exe"}, {"text", std::string(PROGRAM_SIZE, 'd')}},
                                           {{"name", "Authorizer.exe"}, {"path", program_path_}}}}})}}));
}

TEST_F(Updater, FoldersThatAreNotMszipAreNotSearched) {
  for (int type : {0, 3}) {
    SCOPED_TRACE(type);
    expect_refusal(msi({{"Data1.cab", cab({{"folders", {{{"type", type}}}},
                                           {"files", {{{"name", "Authorizer.exe"}, {"path", program_path_}}}}})}}),
                   ap::WITHOUT_AUTHORIZER);
  }
}

// A file's name is at most 256 bytes in a cabinet; a longer one is a broken
// cabinet, refused once its 257th byte is read (a name of 60 MB was once
// read a byte at a time). The table of 100 names of 254 to 256 bytes spans
// several of the reader's buffers, names across their ends.
TEST_F(Updater, CabinetFileNamesAreReadUpTo256Bytes) {
  for (const std::size_t length : {std::size_t{256}, std::size_t{257}}) {
    SCOPED_TRACE(length);
    json files = json::array();
    for (int i = 0; i < 100; ++i) {
      files.push_back({{"name", std::string(i == 50 ? length : 256 - i % 3, 'n')}, {"text", "x"}});
    }
    files.push_back({{"name", "Authorizer.exe"}, {"path", program_path_}});
    expect_outcome(msi({{"Data1.cab", cab({{"files", files}})}}), length == 256 ? "" : ap::UNSUPPORTED);
  }
}

TEST_F(Updater, CabinetSpanningSeveralFilesIsRefused) {
  for (int flag : {1, 2}) {
    SCOPED_TRACE(flag);
    const fs::path spanning = cab({{"flags", flag}, {"files", {{{"name", "x"}, {"text", "x"}}}}});
    // The compound-file reader lists streams by name: the spanning one comes first.
    expect_refusal(compound({{"A.cab", spanning}, {"B.cab", program_cab()}}), ap::UNSUPPORTED);
  }
}

// ---- Refusals ---------------------------------------------------------------------

TEST_F(Updater, UnrecognisedInputsAreUnsupported) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", "M"},
      {"text", "hello world"},
      {"damaged executable", "MZ" + random_bytes(3000, 20)},
      {"damaged ZIP", "PK" + random_bytes(3000, 21)},
      {"truncated compound-file signature", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal(file("input", c.bytes), ap::UNSUPPORTED);
    EXPECT_EQ(phases_, std::vector<std::string>{"verifying"});
  }
}

TEST_F(Updater, DamagedCompoundFilesAreUnsupported) {
  const std::string database = read_file(program_msi());
  for (std::size_t length : {std::size_t{8}, std::size_t{512}, std::size_t{1500}, database.size() / 2}) {
    SCOPED_TRACE(length);
    expect_refusal(file("cut.msi", database.substr(0, length)), ap::UNSUPPORTED);
  }
}

TEST_F(Updater, WellFormedLayersWithoutTheProgram) {
  const fs::path other = file("Other.exe", random_bytes(PROGRAM_SIZE, 30));
  const struct {
    const char* what;
    fs::path package;
  } cases[] = {
      {"MSI holding another program of the same size",
       msi({{"Data1.cab", cab({{"files", {{{"name", "Authorizer.exe"}, {"path", other}}}}})}})},
      {"MSI without a cabinet", msi({{"Readme", file("readme", "no cabinet here")}})},
      {"setup stream without MSI", setup({{"entries", {setup_entry("Setup.ini", file("ini", "x"))}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal(c.package, ap::WITHOUT_AUTHORIZER);
  }
}

TEST_F(Updater, ZipWithoutUsableEntryIsUnsupported) {
  const fs::path innermost = zip({{{"name", "editor.msi"}, {"path", program_msi()}}});
  const fs::path middle = zip({{{"name", "b.zip"}, {"path", innermost}}});
  for (const char* method : {"stored", "deflated"}) {
    SCOPED_TRACE(method);
    expect_refusal(zip({{{"name", "a.zip"}, {"path", middle}, {"method", method}}}), ap::UNSUPPORTED);
  }
  expect_refusal(zip({{{"name", "readme.txt"}, {"text", "nothing here"}}}), ap::UNSUPPORTED);
  expect_refusal(zip({{{"name", "msi"}, {"path", program_msi()}}}), ap::UNSUPPORTED);
}

TEST_F(Updater, DamagedCabinetsEndInAnError) {
  const json program_file = {{"name", "Authorizer.exe"}, {"path", program_path_}};
  const struct {
    const char* what;
    json layout;
  } cases[] = {
      {"bad MSZIP signature", {{"files", {program_file}}, {"damage", {{"block_signature", {0, 1}}}}}},
      {"block larger than 32 KiB", {{"files", {program_file}}, {"damage", {{"block_uncomp", {0, 0, 40'000}}}}}},
      {"block of another size", {{"files", {program_file}}, {"damage", {{"block_uncomp", {0, 1, 1000}}}}}},
      {"name without its zero byte at the end",
       {{"files", {{{"name", "a"}, {"text", "a"}}, program_file}},
        {"damage", {{"unterminated_last_name", true}, {"truncate", 36 + 8 + 18 + 16 + 14}}}}},
      {"cut inside a block", {{"files", {program_file}}, {"damage", {{"truncate", 60'000}}}}},
      {"cut inside the header", {{"files", {program_file}}, {"damage", {{"truncate", 20}}}}},
      {"cut inside the header's reserve area",
       {{"files", {program_file}}, {"reserve", {{"header", 200}}}, {"damage", {{"truncate", 36 + 4 + 100}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal(msi({{"Data1.cab", cab(c.layout)}}), ap::UNSUPPORTED);
  }
}

TEST_F(Updater, OffsetsBeyondTheStreamAreInputOutputErrors) {
  const json program_file = {{"name", "Authorizer.exe"}, {"path", program_path_}};
  for (const char* field : {"coff_files", "coff_cab_start"}) {
    SCOPED_TRACE(field);
    auto result = extract(msi({{"Data1.cab", cab({{"files", {program_file}}, {"damage", {{field, 1'000'000}}}})}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), liftcore::error::Kind::Io) << result.error().text();
  }
}

TEST_F(Updater, DamagedSetupExecutablesAreUnsupported) {
  const fs::path database = program_msi();
  const json good = setup_entry("editor.msi", database);
  auto with = [&](json changes) {
    json entry = good;
    entry.update(changes);
    return json{{"entries", {entry}}};
  };
  const struct {
    const char* what;
    json layout;
  } cases[] = {
      {"sections past the end of the file",
       {{"pe", {{"sections", {{0x200, 0x100000}}}, {"pad", false}}}, {"entries", {good}}}},
      {"section table past the first 64 KiB", {{"pe", {{"e_lfanew", 65500}, {"optional_header", 0},
                                                       {"sections", {{70000, 100}}}}},
                                               {"entries", {good}}}},
      {"bad signature", {{"signature", "ISSetupStreaM"}, {"entries", {good}}}},
      {"no entries", {{"count", 0}, {"entries", {good}}}},
      {"stream type 5", {{"stream_type", 5}, {"entries", {good}}}},
      {"name length 521", with({{"name_length", 521}})},
      {"name length 3", with({{"name_length", 3}})},
      {"name that is no UTF-16", with({{"name_hex", "00d82e006d00730069"}, {"name", "x.msi"}})},
      {"attribute bits missing", with({{"attr", 0x02}})},
      {"marker 0", with({{"marker", 0}})},
      {"data that is no zlib stream", with({{"raw", true}})},
      {"zlib stream cut short", with({{"cut", 100}})},
      {"file cut inside an entry", {{"entries", {good}}, {"truncate", 2000}}},
      {"file cut inside an entry that is skipped",
       {{"entries", {setup_entry("big.bin", file("big.bin", random_bytes(50'000, 40))), good}}, {"truncate", 20'000}}},
      {"file cut inside the extra header", {{"stream_type", 4}, {"entries", {good}}, {"truncate", 0x400 + 46 + 24 + 10}}},
      {"first of two MSI entries is not a database",
       {{"entries", {setup_entry("a.msi", file("a.msi", "not a database")), good}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal(setup(c.layout), ap::UNSUPPORTED);
  }
}

// ---- Bounds on hostile layers -------------------------------------------------------

// The compound file's directory is checked before libgsf walks it, which it
// does by recursing once per link: within the bounds (1,024 links from the
// root, 4,096 entries) every shape is read; beyond them, or broken, it is
// refused before the library sees it (40,000 chained siblings used to
// overflow the stack).
TEST_F(Updater, CompoundDirectoryIsReadWithinItsBoundsAndRefusedBeyondThem) {
  const json cabinet = {{"name", "Data1.cab"}, {"path", program_cab()}};
  const struct {
    const char* what;
    json layout;
    std::string_view code;  // empty: the program is found
  } cases[] = {
      {"1,024 siblings in one chain", {{"streams", {cabinet}}, {"entries", 1023}}, ""},
      {"1,025 siblings in one chain", {{"streams", {cabinet}}, {"entries", 1024}}, ap::UNSUPPORTED},
      {"4,095 entries in a balanced tree, 4,096 with the root",
       {{"streams", {cabinet}}, {"entries", 4094}, {"shape", "balanced"}}, ""},
      {"4,096 entries in a balanced tree", {{"streams", {cabinet}}, {"entries", 4095}, {"shape", "balanced"}},
       ap::UNSUPPORTED},
      {"storages nested 1,024 deep", {{"entries", 1024}, {"shape", "nested"}}, ap::WITHOUT_AUTHORIZER},
      {"storages nested 1,025 deep", {{"entries", 1025}, {"shape", "nested"}}, ap::UNSUPPORTED},
      {"40,000 siblings in one chain", {{"entries", 40'000}}, ap::UNSUPPORTED},
      {"directory sectors in a loop", {{"streams", {cabinet}}, {"entries", 8}, {"damage", {{"directory_loop", true}}}},
       ap::UNSUPPORTED},
      // Each entry is reached once: the cabinet with two parents would be
      // read, and a walk that let entries be reached twice would take the
      // chain of 40 down 2^40 paths.
      {"the cabinet with two parents", {{"streams", {cabinet}}, {"entries", 3}, {"shape", "shared_child"}},
       ap::UNSUPPORTED},
      {"40 entries each reached twice from the one before",
       {{"streams", {cabinet}}, {"entries", 39}, {"shape", "doubled"}}, ap::UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_outcome(shaped_compound(c.layout), c.code);
  }
}

// Every chain of sectors the library follows is mapped before it reads the
// file, each sector owned by one chain: two streams on the same sectors would
// be read as two streams over the same bytes (a thousand cabinet streams on
// one chain were each decoded). Streams in the mini stream are mapped alike.
TEST_F(Updater, StreamsThatShareSectorsAreRefused) {
  const json cabinet = {{"name", "Data1.cab"}, {"path", program_cab()}};
  const json small = {{{"name", "Notes"}, {"text", "a small stream"}}, {{"name", "More"}, {"text", std::string(700, 'm')}}};
  const json exactly_4096 = {{"name", "Full"}, {"text", std::string(4'096, 'f')}};
  const json just_below_4096 = {{"name", "Most"}, {"text", std::string(4'095, 'm')}};
  const struct {
    const char* what;
    json layout;
    std::string_view code;  // empty: the program is found
  } cases[] = {
      {"small streams in the mini stream beside the cabinet", {{"streams", {cabinet}}, {"small_streams", small}}, ""},
      // Streams of 4,096 bytes and more lie in the file's sectors, shorter
      // ones in the mini stream: mapped by the other table, each would
      // claim sectors that are not its own, or leave its own unclaimed.
      {"a stream of exactly 4,096 bytes beside one of 4,095 in the mini stream",
       {{"streams", {exactly_4096, cabinet}}, {"small_streams", {just_below_4096}}}, ""},
      {"a second stream on the sectors of one of exactly 4,096 bytes",
       {{"streams", {exactly_4096, cabinet}}, {"share", {{"big", 1}}}}, ap::UNSUPPORTED},
      {"a second stream on the mini sectors of one of 4,095 bytes",
       {{"streams", {cabinet}}, {"small_streams", {just_below_4096}}, {"share", {{"small", 1}}}}, ap::UNSUPPORTED},
      {"a second stream on the cabinet's sectors", {{"streams", {cabinet}}, {"share", {{"big", 1}}}}, ap::UNSUPPORTED},
      {"a small stream on another one's mini sectors",
       {{"streams", {cabinet}}, {"small_streams", small}, {"share", {{"small", 1}}}}, ap::UNSUPPORTED},
      // Values the format fixes; others would have the check map other
      // chains than the library reads.
      {"a mini-stream cutoff of 512 bytes", {{"streams", {cabinet}}, {"damage", {{"mini_cutoff", 512}}}},
       ap::UNSUPPORTED},
      {"mini sectors of 128 bytes", {{"streams", {cabinet}}, {"damage", {{"mini_shift", 7}}}}, ap::UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_outcome(shaped_compound(c.layout), c.code);
  }
}

// The folders of a cabinet lie one after another. A folder whose blocks a
// folder decoded before begins or runs into would have them decoded again,
// once per folder (1,000 folders over the same blocks took seconds): it is
// refused.
TEST_F(Updater, FoldersOverTheBlocksOfAnotherAreRefused) {
  const json zeros = {{"type", 1}, {"zero_blocks", 8}};  // each candidate covers four
  const json both = {{{"count", 2}, {"size", PROGRAM_SIZE}, {"folder_step", 1}}};
  const struct {
    const char* what;
    json layout;
  } cases[] = {
      {"a second folder on the first one's blocks",
       {{"folders", {zeros}}, {"alias_folders", {{"count", 1}}}, {"declared", both}}},
      {"a folder that starts inside the blocks of the one before",
       {{"folders", {zeros}}, {"alias_folders", {{"count", 1}, {"step", 1}}}, {"declared", both}}},
      {"a folder that runs into the blocks of one decoded before it",
       {{"folders", {zeros}},
        {"alias_folders", {{"count", 1}, {"step", 1}}},
        {"declared", {{{"count", 1}, {"size", PROGRAM_SIZE}, {"folder", 1}}, {{"count", 1}, {"size", PROGRAM_SIZE}}}}}},
      {"1,000 folders on the same blocks",
       {{"folders", {zeros}},
        {"alias_folders", {{"count", 999}}},
        {"declared", {{{"count", 1000}, {"size", PROGRAM_SIZE}, {"folder_step", 1}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal(msi({{"Data1.cab", cab(c.layout)}}), ap::UNSUPPORTED);
  }
}

// However a package is shaped, the reader decodes at most its budget of
// bytes, every folder and cabinet together, each block counted as at least
// its 32 KiB window: a package that needs one byte more is refused.
TEST_F(Updater, DecodingEndsAtThePackagesBudget) {
  const json decoy = {{"name", "decoy"}, {"path", file("decoy", random_bytes(PROGRAM_SIZE, 300))}};
  const json program = {{"name", "Authorizer.exe"}, {"path", program_path_}};
  const struct {
    const char* what;
    fs::path package;
  } cases[] = {
      {"two folders of one cabinet",
       msi({{"Data1.cab", cab({{"folders", {{{"type", 1}}, {{"type", 1}}}},
                               {"files", {merged(decoy, {{"folder", 0}}), merged(program, {{"folder", 1}})}}})}})},
      {"two cabinets", compound({{"A.cab", cab({{"files", {decoy}}})}, {"B.cab", program_cab()}})},
  };
  // Each file of 100,000 bytes takes four blocks of 32 KiB, the last of
  // 1,696 bytes, charged as a whole window.
  const std::uint64_t needed = 8 * 32'768;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const liftcore::util::UniqueFd fd(::open(c.package.c_str(), O_RDONLY | O_CLOEXEC));
    auto enough = ap::extract_from_msi_with(fd.get(), expected_, {}, needed);
    ASSERT_TRUE(enough) << enough.error().text();
    EXPECT_TRUE(*enough == program_);
    auto short_by_one = ap::extract_from_msi_with(fd.get(), expected_, {}, needed - 1);
    ASSERT_FALSE(short_by_one);
    expect_code(short_by_one.error(), ap::UNSUPPORTED);
  }
}

// A block that decodes to nothing still costs a decoder's start and a copy
// of the window: each is charged a whole window. One block of 1,000 bytes
// and 1,000 empty blocks before a candidate's end need 1,001 windows of
// budget, and the MSI given as the package, or read directly, some ten
// kilobytes, may make the reader decode 64 times that, far less.
TEST_F(Updater, EveryBlockIsChargedAtLeastItsWindow) {
  const fs::path database =
      msi({{"Data1.cab", cab({{"folders", {{{"type", 1}, {"empty_blocks", 1'000}}}},
                              {"files", {{{"name", "a"}, {"text", std::string(1'000, 'a')}}}},
                              {"declared", {{{"count", 1}, {"size", PROGRAM_SIZE}}}}})}});
  const std::uint64_t needed = 1'001 * 32'768;
  const liftcore::util::UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
  auto enough = ap::extract_from_msi_with(fd.get(), expected_, {}, needed);
  ASSERT_FALSE(enough);
  expect_code(enough.error(), ap::WITHOUT_AUTHORIZER);
  auto short_by_one = ap::extract_from_msi_with(fd.get(), expected_, {}, needed - 1);
  ASSERT_FALSE(short_by_one);
  expect_code(short_by_one.error(), ap::UNSUPPORTED);
  ASSERT_LT(64 * fs::file_size(database), needed);
  expect_refusal(database, ap::UNSUPPORTED);
  auto own_bound = ap::extract_from_msi_with(fd.get(), expected_);
  ASSERT_FALSE(own_bound);
  expect_code(own_bound.error(), ap::UNSUPPORTED);
}

// A package may make the reader decode 64 times its own size, not of the
// MSI taken out of it: a ZIP whose MSI holds a megabyte of padding and
// 256 blocks of zeros before the program (four blocks more, the last
// charged as a whole window) needs a package of 260 * 32 KiB / 64 bytes.
TEST_F(Updater, DecodingIsBoundedBy64TimesThePackage) {
  const std::uint64_t zero_blocks = 256;
  const std::uint64_t needed = (zero_blocks + 4) * 32'768;
  const fs::path database =
      msi({{"Data1.cab", cab({{"files", {{{"name", "zeros"}, {"zeros", zero_blocks * 32'768}},
                                         {{"name", "Authorizer.exe"}, {"path", program_path_}}}}})},
           {"Padding", file("padding", std::string(1 << 20, '\0'))}});
  ASSERT_GT(fs::file_size(database), needed / 64);
  const json entries = {{{"name", "Editor.msi"}, {"path", database}}};
  expect_program(zip_of_size(entries, needed / 64));
  expect_refusal(zip_of_size(entries, needed / 64 - 1), ap::UNSUPPORTED);
}

// Every candidate file of the program's size is settled by one pass over its
// folder: candidates of two folders interleaved in the file table, the
// program last. No block is decoded twice, and a folder only as far as its
// farthest candidate.
TEST_F(Updater, EachFolderIsDecodedOnceForAllItsCandidates) {
  json files = json::array();
  for (int i = 0; i < 4; ++i) {
    const std::string name = "decoy" + std::to_string(i);
    files.push_back({{"name", name}, {"path", file(name, random_bytes(PROGRAM_SIZE, 100 + i))}, {"folder", i % 2}});
  }
  files.push_back({{"name", "Authorizer.exe"}, {"path", program_path_}, {"folder", 1}});
  files.push_back({{"name", "after"}, {"text", std::string(9000, 'a')}, {"folder", 0}});
  const fs::path database = msi({{"Data1.cab", cab({{"folders", {{{"type", 1}, {"block_size", 4096}},
                                                                 {{"type", 1}, {"block_size", 4096}}}},
                                                     {"files", files}})}});
  std::map<std::pair<std::uint16_t, std::uint32_t>, int> decoded;
  const liftcore::util::UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
  auto result = ap::extract_from_msi_with(fd.get(), expected_, [&](std::uint16_t folder, std::uint32_t block) {
    ++decoded[{folder, block}];
  });
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(*result == program_);
  for (const auto& [block, times] : decoded) {
    EXPECT_EQ(times, 1) << "folder " << block.first << " block " << block.second;
  }
  // Two candidates in folder 0 and three in folder 1, 4,096 bytes a block.
  const auto blocks_for = [](std::size_t bytes) { return (bytes + 4095) / 4096; };
  EXPECT_EQ(decoded.size(), blocks_for(2 * PROGRAM_SIZE) + blocks_for(3 * PROGRAM_SIZE));
}

// A small MSI of 65,535 candidates in one folder of 65,535 blocks that
// decode to nothing. Once decoded per candidate it took the better part of
// an hour; each block is decoded once now. (Its own size bounds it to far
// fewer blocks: here the whole budget is given.)
TEST_F(Updater, ManyCandidatesInOneFolderDecodeItOnce) {
  const fs::path database =
      msi({{"Data1.cab", cab({{"folders", {{{"type", 1}, {"empty_blocks", 65'535}}}},
                              {"declared", {{{"count", 65'535}, {"size", PROGRAM_SIZE}}}}})}});
  std::vector<std::uint32_t> decoded;
  const liftcore::util::UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC));
  auto result = ap::extract_from_msi_with(
      fd.get(), expected_, [&](std::uint16_t, std::uint32_t block) { decoded.push_back(block); },
      ap::MAX_DECODED_BYTES);
  ASSERT_FALSE(result);
  expect_code(result.error(), ap::WITHOUT_AUTHORIZER);
  ASSERT_EQ(decoded.size(), 65'535u);
  for (std::uint32_t i = 0; i < decoded.size(); ++i) ASSERT_EQ(decoded[i], i);
}

// Deciding all of a folder's candidates at once changes neither which file
// is returned nor which error wins: the candidates are settled in table
// order as if each were decoded alone.
TEST_F(Updater, TheFirstCandidateInTheTableToMatchOrFailDecides) {
  const json program = {{"name", "Authorizer.exe"}, {"path", program_path_}};
  const json decoy = {{"name", "decoy"}, {"path", file("decoy", random_bytes(PROGRAM_SIZE, 200))}};
  const json blocks = {{"type", 1}, {"block_size", 4096}};
  const struct {
    const char* what;
    json layout;
    std::string_view code;  // empty: the program is found
  } cases[] = {
      // Block 25 lies after the program's end, in the filler before the decoy.
      {"a match before a damaged block wins over the candidate behind it",
       {{"folders", {blocks}},
        {"files", {program, {{"name", "filler"}, {"text", std::string(20'000, 'f')}}, decoy}},
        {"damage", {{"block_signature", {0, 25}}}}},
       ""},
      {"damage inside an earlier candidate wins over a later match",
       {{"folders", {blocks, blocks}},
        {"files", {merged(decoy, {{"folder", 0}}), merged(program, {{"folder", 1}})}},
        {"damage", {{"block_signature", {0, 5}}}}},
       ap::UNSUPPORTED},
      // The first two entries hold no data of their own: one shares the
      // program's offset (and so its bytes), one starts inside them.
      {"a candidate at the program's offset is the program",
       {{"declared", {{{"count", 1}, {"size", PROGRAM_SIZE}}, {{"count", 1}, {"size", PROGRAM_SIZE}, {"offset", 10}}}},
        {"declared_first", true},
        {"files", {program, {{"name", "after"}, {"text", std::string(20, 'a')}}}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_outcome(msi({{"Data1.cab", cab(c.layout)}}), c.code);
  }
}

// A ZIP is read up to 4,096 entries, the most the reader takes for any of
// its callers; one more is refused before any entry is looked at.
TEST_F(Updater, ZipIsReadUpToItsBoundOfEntries) {
  const json database = {{"name", "editor.msi"}, {"path", program_msi()}};
  const fs::path most = zip({{{"name", "empty"}, {"repeat", 4095}, {"text", ""}}, database});
  expect_program(most);
  expect_refusal(zip({{{"name", "empty"}, {"repeat", 4096}, {"text", ""}}, database}), ap::UNSUPPORTED);

  // The central directory is read in blocks: far fewer read calls than
  // entries (a reader of single fields makes a dozen calls per entry).
  const liftcore::util::UniqueFd fd(::open(most.c_str(), O_RDONLY | O_CLOEXEC));
  const std::uint64_t calls_before = read_calls();
  auto archive = ap::ZipArchive::open(fd.get(), 0, fs::file_size(most));
  const std::uint64_t calls = read_calls() - calls_before;
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->entries().size(), 4096u);
  EXPECT_LT(calls, 100u);
}

// An MSI entry must start with the compound-file signature as it is
// inflated: a bomb of zeros named like the MSI, in a ZIP or in the setup
// stream of an executable, is refused before a byte of it is written, as is
// an entry too short to hold the signature.
TEST_F(Updater, MsiEntryThatIsNoCompoundFileIsRefusedBeforeItIsWritten) {
  const json zeros = {{"name", "Editor.msi"}, {"zeros", 64 << 20}};
  const fs::path bomb_exe = setup({{"entries", {merged(zeros, {{"attr", 0x06}, {"marker", 1}})}}});
  const struct {
    const char* what;
    fs::path package;
    bool zip;
  } cases[] = {
      {"64 MiB of zeros deflated in a ZIP", zip({zeros}), true},
      {"the signature's first five bytes stored in a ZIP",
       zip({{{"name", "Editor.msi"}, {"hex", "d0cf11e0a1"}, {"method", "stored"}}}), true},
      {"64 MiB of zeros in a setup stream", bomb_exe, false},
      {"the same executable in a ZIP", zip({{{"name", "Setup.exe"}, {"path", bomb_exe}}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const liftcore::util::UniqueFd package(::open(c.package.c_str(), O_RDONLY | O_CLOEXEC));
    const fs::path written = dir_ / "written.msi";
    const liftcore::util::UniqueFd output(::open(written.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    liftcore::Status result;
    if (c.zip) {
      auto archive = ap::ZipArchive::open(package.get(), 0, fs::file_size(c.package));
      ASSERT_TRUE(archive);
      result = ap::extract_from_zip(*archive, package.get(), temp_folder(), output.get(), false);
    } else {
      result = ap::extract_from_exe(package.get(), output.get());
    }
    ASSERT_FALSE(result);
    expect_code(result.error(), ap::UNSUPPORTED);
    EXPECT_EQ(fs::file_size(written), 0u);
  }
}

// What a package makes the reader write is bounded by its own size: an MSI
// of a compound-file head and zeros, a thousand times its stored size, is
// refused by the size its ZIP declares before a byte is written, and as it
// passes the bound in a setup stream, which declares none; an archive
// nested in the ZIP is bounded the same way, and its copy and the MSI
// taken out of it share one bound. A setup executable in a ZIP is only
// read, but one that declares more than the bound is refused before it is
// inflated, even with the program in it.
TEST_F(Updater, LayersThatExpandBeyondThePackagesBoundAreRefused) {
  const json head_and_zeros = {{"hex", "d0cf11e0a1b11ae1"}, {"zeros", 256 << 20}};
  const fs::path bomb_exe =
      setup({{"entries", {{{"name", "Editor.msi"}, {"expand", head_and_zeros}, {"attr", 6}, {"marker", 1}}}}});
  // Stored beside 200 KB that do not compress, 4.8 MB of zeros behind the
  // signature make the nested archive's copy about 25 times the package and
  // the MSI in it 24 times: each within the bound, both together beyond it.
  const fs::path zeros_msi = file("zeros.msi", std::string(ap::COMPOUND_FILE_SIGNATURE) + std::string(24 * 200'000, '\0'));
  const fs::path noisy_inner = zip({{{"name", "noise"}, {"path", file("noise", random_bytes(200'000, 60))}, {"method", "stored"}},
                                    {{"name", "Editor.msi"}, {"path", zeros_msi}, {"method", "stored"}}});
  const struct {
    const char* what;
    fs::path package;
  } cases[] = {
      {"an MSI deflated in a ZIP", zip({{{"name", "Editor.msi"}, {"expand", head_and_zeros}}})},
      {"an archive deflated in a ZIP",
       zip({{{"name", "Editor.zip"}, {"expand", {{"hex", "504b0304"}, {"zeros", 256 << 20}}}}})},
      {"an MSI stored in an archive deflated in a ZIP", zip({{{"name", "Editor.zip"}, {"path", noisy_inner}}})},
      {"an MSI in a setup stream", bomb_exe},
      {"that executable stored in a ZIP", zip({{{"name", "Setup.exe"}, {"path", bomb_exe}, {"method", "stored"}}})},
      {"the program's executable followed by zeros, deflated in a ZIP",
       zip({{{"name", "Setup.exe"}, {"expand", {{"path", program_setup()}, {"zeros", 256 << 20}}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = bytes_written();
    expect_refusal(c.package, ap::UNSUPPORTED);
    EXPECT_LE(bytes_written() - before, 32 * fs::file_size(c.package));
  }
}

// The MSI may be 32 times the package that carries it, and not a byte
// more: an MSI of four megabytes, mostly a stream of zeros, in a ZIP
// (refused by the size the entry declares) and in a setup executable
// (refused as it passes the bound), each made exactly as long as the bound
// needs and one byte shorter. The program in it needs four blocks of
// decoding, far within 64 times the package.
TEST_F(Updater, MsiOf32TimesThePackageIsTakenAndNotOneByteMore) {
  const fs::path database = msi({{"Data1.cab", program_cab()}, {"Padding", file("padding", std::string(4 << 20, '\0'))}});
  const std::uint64_t shortest = (fs::file_size(database) + 31) / 32;
  const json in_zip = {{{"name", "Editor.msi"}, {"path", database}}};
  const json in_setup = {setup_entry("Editor.msi", database)};
  const struct {
    const char* what;
    fs::path package;
    std::string_view code;  // empty: the program is found
  } cases[] = {
      {"a ZIP just long enough", zip_of_size(in_zip, shortest), ""},
      {"a ZIP a byte shorter", zip_of_size(in_zip, shortest - 1), ap::UNSUPPORTED},
      {"a setup executable just long enough", setup_of_size(in_setup, shortest), ""},
      {"a setup executable a byte shorter", setup_of_size(in_setup, shortest - 1), ap::UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_outcome(c.package, c.code);
  }
}

// copy_rest writes an entry out within its caller's bound: one that declares
// more is refused before a byte is written, one that brings more than it
// declared is refused as it passes the bound, with no byte beyond it
// written, and one of exactly the bound comes out whole.
TEST(CopyRest, WritesWithinTheBound) {
  class Source final : public ap::ByteSource {
   public:
    explicit Source(std::string_view bytes) : left_(bytes) {}
    liftcore::Result<std::size_t> read(char* buffer, std::size_t size) override {
      const std::size_t n = std::min({size, left_.size(), std::size_t{50'000}});
      std::copy_n(left_.data(), n, buffer);
      left_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view left_;
  };
  const std::string bytes = random_bytes(300'000, 50);  // more than two copy blocks
  const struct {
    std::uint64_t declared;
    std::uint64_t most;
    bool taken;
  } cases[] = {
      {300'000, 300'000, true},
      {300'001, 300'000, false},
      {0, 299'999, false},
      {1000, 1000, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "declared " << c.declared << ", bound " << c.most);
    const fs::path written = dir / "written";
    const liftcore::util::UniqueFd out(::open(written.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Source source(bytes);
    auto copied = ap::copy_rest(source, out.get(), c.declared, {c.most, liftcore::Error::message("too large")});
    if (c.taken) {
      ASSERT_TRUE(copied) << copied.error().text();
      EXPECT_TRUE(read_file(written) == bytes);
    } else {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().text(), "too large");
      EXPECT_LE(fs::file_size(written), c.declared > c.most ? 0 : c.most);
    }
  }
}

// ---- Files ------------------------------------------------------------------------

TEST_F(Updater, PackageThatIsNoRegularFile) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  expect_refusal(fifo, ap::UNSUPPORTED);  // and no hang
  for (const fs::path& path : {dir_ / "missing.zip", temp_folder()}) {
    auto result = extract(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), liftcore::error::Kind::Io) << result.error().text();
  }
}

TEST_F(Updater, MissingTemporaryFolderIsAnInputOutputError) {
  auto result = ap::extract_authorizer_with(program_setup(), dir_ / "absent", nullptr, expected_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), liftcore::error::Kind::Io);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

}  // namespace
