// Cabinet preparation for staging with the real `unshield` and `7z` on
// generated installer folders and ISO images: the collected set, its logs,
// the refusals, and hostile image entry names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "liftcore/staging/stage.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = liftcore::stage;
using banklift_test::make_media;
using banklift_test::TempDir;
using banklift_test::write_file;
using nlohmann::json;

// An outer set of two volumes with a little data in one group.
json small_installer(bool disks) {
  json files = json::array({{{"path", "Docs\\readme.txt"}, {"random", 3000}, {"compressed", false}},
                            {{"path", "Docs\\more.txt"}, {"random", 3000}, {"compressed", false}}});
  return {{"kind", "installer"},
          {"disks", disks},
          {"cabinets", {{"groups", json::array({{{"name", "Docs"}, {"files", files}}})}, {"volume_size", 4000}}}};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Prepared {
  TempDir dir;
  fs::path work = dir / "work";
  fs::path logs = dir / "logs";
  Prepared() {
    fs::create_directories(work);
    fs::create_directories(logs);
  }
};

TEST(PrepareCabs, FolderWithDiscsAndUpperCaseNamesEndsLowerCase) {
  Prepared p;
  const fs::path installer = p.dir / "installer";
  make_media(small_installer(true), installer);
  fs::rename(installer / "Disk1" / "data1.cab", installer / "Disk1" / "DATA1.CAB");
  fs::rename(installer / "Disk1" / "data1.hdr", installer / "Disk1" / "Data1.Hdr");

  auto first = st::prepare_cabs(installer, p.work, p.logs);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, p.work / "cabs" / "data1.cab");
  EXPECT_EQ(names_in(p.work / "cabs"), (std::vector<std::string>{"data1.cab", "data1.hdr", "data2.cab"}));
  EXPECT_EQ(names_in(p.logs), (std::vector<std::string>{"integrity-list.txt", "integrity-test.txt"}));
}

TEST(PrepareCabs, ImageEntriesAreExtractedFlatAndLowerCased) {
  Prepared p;
  const fs::path installer = p.dir / "installer";
  json description = small_installer(true);
  description["iso"] = "media.iso";
  make_media(description, installer);

  auto first = st::prepare_cabs(p.dir / "media.iso", p.work, p.logs);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(names_in(p.work / "cabs"), (std::vector<std::string>{"data1.cab", "data1.hdr", "data2.cab"}));
  EXPECT_EQ(names_in(p.logs), (std::vector<std::string>{"integrity-list.txt", "integrity-test.txt", "iso-extract.txt",
                                                         "iso-list.txt"}));
  // Image and member names follow "--", with 7z's wildcards off.
  const std::string log = banklift_test::read_file(p.logs / "iso-extract.txt");
  EXPECT_NE(log.find("'-spd', '-o" + (p.work / "cabs").string() + "', '--', '" + (p.dir / "media.iso").string()),
            std::string::npos)
      << log;
}

TEST(PrepareCabs, RefusalsOfTheSetAndTheSource) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;  // gives the source
    std::string message;
  };
  const std::vector<Case> cases = {
      {"other suffix",
       [](const fs::path& d) {
         write_file(d / "media.img", "x");
         return d / "media.img";
       },
       "Supported input: ISO or extracted multi-disc installer directory"},
      {"missing path without .iso", [](const fs::path& d) { return d / "nothing"; },
       "Supported input: ISO or extracted multi-disc installer directory"},
      {"two discs with the same volume",
       [](const fs::path& d) {
         make_media(small_installer(true), d / "i");
         fs::copy_file(d / "i" / "Disk2" / "data2.cab", d / "i" / "Disk1" / "data2.cab");
         return d / "i";
       },
       // The folder's own volume search refuses it before this step's check.
       "Duplicate cabinet basenames across discs"},
  };
  for (const Case& c : cases) {
    Prepared p;
    auto first = st::prepare_cabs(c.make(p.dir.path()), p.work, p.logs);
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(first.error().text(), c.message) << c.name;
  }

  // "cabs" must be new.
  Prepared p;
  make_media(small_installer(false), p.dir / "i");
  fs::create_directories(p.work / "cabs");
  auto again = st::prepare_cabs(p.dir / "i", p.work, p.logs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), liftcore::error::Kind::Io);
}

TEST(PrepareCabs, ImageWithTwoDiscsHoldingOneVolumeNameIsAmbiguous) {
  Prepared p;
  const fs::path root = p.dir / "root";
  make_media(small_installer(true), root);
  fs::copy_file(root / "Disk2" / "data2.cab", root / "Disk1" / "data2.cab");
  ASSERT_TRUE(banklift_test::make_iso(root, p.dir / "dup.ISO"));
  auto first = st::prepare_cabs(p.dir / "dup.ISO", p.work, p.logs);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Missing or duplicate cabinet basenames; ambiguous installer root");
}

// Names from an image reach 7z only as literal member names: one that reads
// as an option is refused, a list-file name is extracted as the file it names.
TEST(PrepareCabs, HostileImageEntryNames) {
  Prepared p;
  const fs::path root = p.dir / "root";
  make_media(small_installer(true), root);
  fs::rename(root / "Disk2", root / "@list");
  ASSERT_TRUE(banklift_test::make_iso(root, p.dir / "at.iso"));
  auto first = st::prepare_cabs(p.dir / "at.iso", p.work, p.logs);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(names_in(p.work / "cabs"), (std::vector<std::string>{"data1.cab", "data1.hdr", "data2.cab"}));

  Prepared q;
  fs::rename(root / "@list", root / "-o");
  ASSERT_TRUE(banklift_test::make_iso(root, q.dir / "dash.iso"));
  auto refused = st::prepare_cabs(q.dir / "dash.iso", q.work, q.logs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unsafe archive path: '-o/data2.cab'");
  EXPECT_EQ(names_in(q.work / "cabs"), std::vector<std::string>{});
}

// Without unshield the volumes are still collected first, and stay.
TEST(PrepareCabs, MissingExtractorIsFoundMissingAfterTheCollection) {
  Prepared p;
  make_media(small_installer(false), p.dir / "i");
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directories(p.dir / "empty-bin");
  ::setenv("PATH", (p.dir / "empty-bin").c_str(), 1);
  auto first = st::prepare_cabs(p.dir / "i", p.work, p.logs);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Missing dependency: unshield; install it before extraction");
  EXPECT_EQ(names_in(p.work / "cabs"), (std::vector<std::string>{"data1.cab", "data1.hdr", "data2.cab"}));
}

TEST(PrepareCabs, SpaceLimitsIncludeTheirBounds) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  EXPECT_TRUE(st::check_space(8 * GiB, 6 * GiB));
  EXPECT_EQ(st::check_space(8 * GiB + 1, 100 * GiB).error().text(), "Installer exceeds size budget");
  EXPECT_EQ(st::check_space(1, 6 * GiB - 1).error().text(), "At least 6 GiB of free staging space is required");
}

TEST(IsoListing, RecordsAndRefusals) {
  const std::string head = "Listing archive: x.iso\n--\nPath = x.iso\nType = Iso\n\n----------\n";
  auto members = st::parse_iso_listing(
      head + "Path = Disk1\nFolder = +\n\nPath = Disk1/DATA1.CAB\nSize = +12\nAttributes = A\n\n"
             "Path = setup.bmp\nSymbolic Link = elsewhere\nSize = 3\n\nPath = Disk1/data1.hdr\nSize = 1\nSize = 7\n\n"
             "Path = Disk1/d*ta2.cab\nSize = 5\n");
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(*members, (std::vector<st::CabinetMember>{{"Disk1/DATA1.CAB", 12}, {"Disk1/data1.hdr", 7}}));

  // Windows line ends read the same.
  auto crlf = st::parse_iso_listing("x\r\n----------\r\nPath = data1.cab\r\nSize = 4\r\n\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(*crlf, (std::vector<st::CabinetMember>{{"data1.cab", 4}}));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Path = data1.cab\nSize = 4\n", "Unsupported 7z listing format"},
      {head + "Path = data1.cab\nAttributes = A L\nSize = 4\n", "Link in cabinet source"},
      {head + "Path = data1.cab\nHard Link = other\nSize = 4\n", "Link in cabinet source"},
      {head + "Path = data1.cab\n", "Missing cabinet size"},
      {head + "Path = data1.cab\nSize = -1\n", "Missing cabinet size"},
      {head + "Path = data1.cab\nSize = 12a\n", "Missing cabinet size"},
      {head + "Path = ../data1.cab\nSize = 1\n", "Unsafe archive path: '../data1.cab'"},
      {head + "Path = --x/data1.cab\nSize = 1\n", "Unsafe archive path: '--x/data1.cab'"},
  };
  for (const auto& [text, message] : refused) {
    auto result = st::parse_iso_listing(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().text(), message) << text;
  }
}

}  // namespace
