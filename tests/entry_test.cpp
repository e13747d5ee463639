/*
 * Builds small installer folders in temporary directories and checks how a path given by a user
 * becomes the folder or image to work on, which cabinet files belong to it, and what the
 * inspection report says. Trees come from make_tree or, for realistic volumes, from make_media.
 * Most tests then run a table of cases in which a result is flattened to one string, so a row can
 * state an answer or a refusal in the same way. The inspection tests come last because they
 * combine the other two steps: their refusals repeat the texts of resolve_entry and cabinet_files.
 */
#include "liftcore/media/entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::TempDir;
using banklift_test::write_file;
using liftcore::entry::cabinet_files;
using liftcore::entry::inspect_entry;
using liftcore::entry::resolve_entry;

// The refusal texts are compared in full, and both the resolve and the inspect tables use them, so
// a reworded message has to be changed here too.
constexpr const char* NOT_EXECUTABLE = "Not a Windows executable entry file";
constexpr const char* NO_COMPANIONS =
    "Missing companion data1.cab/data1.hdr, or unsupported self-contained EXE; keep the complete "
    "installer folder";
constexpr const char* UNSUPPORTED =
    "Supported input: setup.exe with companion files, ISO, or installer directory";

// Programs get "MZ" first. Files are given relative to the root; a trailing "/" makes a folder.
void make_tree(const fs::path& root, const std::vector<std::string>& entries) {
  // Existing folders are accepted, so a test can fill one root in several calls, as when "flat" is
  // made first and its parent is given files later.
  fs::create_directories(root);
  for (const auto& entry : entries) {
    if (entry.ends_with("/")) {
      fs::create_directories(root / entry);
    } else {
      // Two spellings count, all lower and all upper case; a name such as "setup.Exe" would get
      // "data" and be refused as a program. Trees list "Disk1/setup.exe" without a "Disk1/" entry,
      // so write_file has to create parent folders.
      const bool program = entry.ends_with(".exe") || entry.ends_with(".EXE");
      write_file(root / entry, program ? "MZ program" : "data");
    }
  }
}

// A success gives the path and a failure gives the text, so one comparison covers both, and a
// wrong outcome shows what came back instead.
std::string message_of(const liftcore::Result<fs::path>& result) {
  return result ? result->string() : result.error().text();
}

TEST(ResolveEntryTest, FoldersImagesAndPrograms) {
  TempDir tmp;
  // Expected paths are compared with resolved ones. The temporary folder may itself lie behind a
  // link, as /tmp does on macOS, so the root is resolved before any path is built from it.
  const fs::path root = fs::canonical(tmp.path());
  make_tree(root / "flat", {"setup.exe", "data1.cab", "data1.hdr", "Installer.exe", "SETUP.EXE"});
  // A program in "Disk1" resolves to the folder above it, since the set may span several discs.
  // "Disk 1" with a space is no disc folder, so that program resolves to the folder it is in. The
  // mixed-case names show that companions are matched without regard to case.
  make_tree(root / "discs", {"Disk1/setup.exe", "Disk1/DATA1.CAB", "Disk1/Data1.Hdr"});
  make_tree(root / "spaced", {"Disk 1/setup.exe", "Disk 1/data1.cab", "Disk 1/data1.hdr"});
  // This folder stays empty and still resolves to itself: a folder is not checked for cabinets at
  // this stage, and its image-like name does not matter.
  make_tree(root / "image.iso/", {});
  make_tree(root, {"image.ISO", "bank.zip", "noext", "flat2/data1.cab"});
  fs::create_symlink(root / "flat", root / "link-to-flat");

  struct Case {
    fs::path input;
    fs::path expected;
  };
  const std::vector<Case> cases{
      {root / "flat", root / "flat"},
      {root / "link-to-flat", root / "flat"},
      {root / "flat/setup.exe", root / "flat"},
      {root / "flat/SETUP.EXE", root / "flat"},
      {root / "flat/Installer.exe", root / "flat"},
      {root / "link-to-flat/./setup.exe", root / "flat"},
      {root / "discs/Disk1/setup.exe", root / "discs"},
      {root / "spaced/Disk 1/setup.exe", root / "spaced/Disk 1"},
      {root / "image.iso", root / "image.iso"},
      {root / "image.ISO", root / "image.ISO"},
  };
  for (const auto& c : cases) {
    const auto resolved = resolve_entry(c.input.string());
    // Stops the test before the result is dereferenced below. The streamed part is evaluated on
    // failure alone, so error() is not called on a success.
    ASSERT_TRUE(resolved.has_value()) << c.input << ": " << resolved.error().text();
    EXPECT_EQ(*resolved, c.expected) << c.input;
  }
}

TEST(ResolveEntryTest, Refusals) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  make_tree(root / "media", {"data1.cab", "data1.hdr", "bank.zip", "noext"});
  // Three ways to miss the leading "MZ": a file shorter than the mark, one with other bytes, and
  // an empty one.
  write_file(root / "media/one.exe", "M");
  write_file(root / "media/zip.exe", "PK\x03\x04");
  write_file(root / "media/empty.exe", "");
  make_tree(root / "alone", {"setup.exe", "data1.cab"});
  // Here data1.cab exists but is a folder, so a check for the name alone would wrongly accept the
  // program.
  make_tree(root / "folders", {"setup.exe", "data1.cab/", "data1.hdr"});
  // Named like inputs, but no tool may ever be handed them.
  ASSERT_EQ(::mkfifo((root / "media/fifo.exe").c_str(), 0600), 0);
  // Opening a pipe for reading blocks until a writer appears, so code that read the file before
  // checking its type would hang here instead of failing.
  ASSERT_EQ(::mkfifo((root / "media/fifo.iso").c_str(), 0600), 0);
  // This one is expected to get the unsupported-input text, not the pipe text: a name with an
  // extension that is not taken is refused for that first.
  ASSERT_EQ(::mkfifo((root / "media/fifo.zip").c_str(), 0600), 0);

  struct Case {
    fs::path input;
    std::string message;
  };
  const std::vector<Case> cases{
      {root / "media/one.exe", NOT_EXECUTABLE},
      {root / "media/zip.exe", NOT_EXECUTABLE},
      {root / "media/empty.exe", NOT_EXECUTABLE},
      {root / "media/fifo.exe", "Expected a regular file: '" + (root / "media/fifo.exe").string() + "' is a named pipe (FIFO)"},
      {root / "media/fifo.iso", "Expected a regular file: '" + (root / "media/fifo.iso").string() + "' is a named pipe (FIFO)"},
      {root / "media/fifo.zip", UNSUPPORTED},
      {root / "alone/setup.exe", NO_COMPANIONS},
      {root / "folders/setup.exe", NO_COMPANIONS},
      {root / "media/bank.zip", UNSUPPORTED},
      {root / "media/data1.cab", UNSUPPORTED},
      {root / "media/noext", UNSUPPORTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(resolve_entry(c.input.string())), c.message) << c.input;
  }

  // A missing file keeps its system error number, so callers can tell it from a refusal of the
  // content.
  const auto missing = resolve_entry((root / "nothing.iso").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), liftcore::error::Kind::Io);
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  // The length is given because the string would otherwise end at the NUL: "/tmp/a" is 6
  // characters, the whole literal 8. Passing it on as a C string would silently name another file.
  const auto nul = resolve_entry(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), liftcore::error::Kind::Io);
  EXPECT_EQ(nul.error().text(), "file name contained an unexpected NUL byte");
}

TEST(ResolveEntryTest, CompanionLinkSatisfiesEntryButNotTheSet) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  make_tree(root / "media", {"setup.exe", "data1.hdr", "elsewhere/real.cab"});
  // The target is a regular file with content, so the refusal below can come from nothing but the
  // link. Resolving the entry follows links to companions, while the cabinet set demands real
  // files.
  fs::create_symlink(root / "media/elsewhere/real.cab", root / "media/data1.cab");
  EXPECT_EQ(message_of(resolve_entry((root / "media/setup.exe").string())), (root / "media").string());
  const auto set = cabinet_files(root / "media");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "Missing, empty or linked cabinet file");
}

TEST(ResolveEntryTest, TildeIsExpandedFromHome) {
  TempDir tmp;
  const fs::path home = fs::canonical(tmp.path());
  make_tree(home / "Downloads", {"setup.exe", "data1.cab", "data1.hdr"});
  const char* saved = std::getenv("HOME");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  const auto resolved = resolve_entry("~/Downloads/setup.exe");
  // HOME is restored before the first assertion: a failed ASSERT leaves the test at once and would
  // leave later tests with a home folder that has been deleted.
  if (old) ::setenv("HOME", old->c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  EXPECT_EQ(*resolved, home / "Downloads");
}

// Works on the text of the paths without touching the disk, so root must be spelled as it is in
// the paths; a path outside it would come out with ".." and fail the comparison.
std::vector<std::string> relative(const fs::path& root, const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.lexically_relative(root).string());
  return names;
}

TEST(CabinetFilesTest, CompleteSets) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> tree;
    std::vector<std::string> expected;
  };
  // Volumes are taken from the root and from disc folders directly below it, and extra header
  // files such as data2.hdr belong to the set. The order is by character code: in the fourth row
  // "DATA1.CAB", "DISK10/Data2.cab", "Data1.Hdr" and "data2.hdr" follow each other because "A"
  // comes before "I", and "I" before "a".
  const std::vector<Case> cases{
      {{"data1.cab", "data1.hdr", "data2.cab", "setup.exe"}, {"data1.cab", "data1.hdr", "data2.cab"}},
      {{"Disk1/data1.cab", "Disk1/data1.hdr", "Disk2/data2.cab"},
       {"Disk1/data1.cab", "Disk1/data1.hdr", "Disk2/data2.cab"}},
      // Sorted by path text: "D" sorts before "d".
      {{"data1.cab", "data1.hdr", "Disk2/data2.cab"}, {"Disk2/data2.cab", "data1.cab", "data1.hdr"}},
      {{"DATA1.CAB", "Data1.Hdr", "data2.hdr", "DISK10/Data2.cab"},
       {"DATA1.CAB", "DISK10/Data2.cab", "Data1.Hdr", "data2.hdr"}},
      // Not searched: deeper folders, folders that are not disc folders, other names.
      {{"data1.cab", "data1.hdr", "Disk1/sub/data2.cab", "CD2/data3.cab", "Disc4/data4.cab",
        "data5.cab.bak", "xdata6.cab"},
       {"data1.cab", "data1.hdr"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a folder of its own, so files left by one row cannot complete or duplicate the
    // set of another.
    const fs::path root = tmp / std::to_string(n++);
    make_tree(root, c.tree);
    const auto set = cabinet_files(root);
    ASSERT_TRUE(set.has_value()) << root << ": " << set.error().text();
    EXPECT_EQ(relative(root, *set), c.expected) << root;
  }
}

TEST(CabinetFilesTest, RefusedSets) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> tree;
    std::string message;
  };
  // Volumes must be numbered 1, 2, 3 without a gap, and the sets {1, 3}, {0, 1} and {1, 01} all
  // fail that rule. Duplicates are found by name without regard to case or folder, hence
  // Disk1/DATA1.CAB against data1.cab. 4294967296 is 2^32, the first value that does not fit 32
  // unsigned bits.
  const std::vector<Case> cases{
      {{"data1.cab", "data1.hdr", "data3.cab"}, "Missing intermediate cabinet volume"},
      {{"data1.cab", "data1.hdr", "data0.cab"}, "Missing intermediate cabinet volume"},
      {{"data1.cab", "data1.hdr", "data01.cab"}, "Missing intermediate cabinet volume"},
      {{"data1.cab", "data1.hdr", "Disk1/DATA1.CAB"}, "Duplicate cabinet basenames across discs"},
      {{"data1.cab", "data2.cab"}, "Missing data1.cab/data1.hdr"},
      {{"data1.hdr", "Disk1/"}, "Missing data1.cab/data1.hdr"},
      {{"data1.cab", "data1.hdr", "data2.cab/"}, "Missing, empty or linked cabinet file"},
      {{"data1.cab", "data1.hdr", "data2.cab"}, "Missing, empty or linked cabinet file"},  // emptied below
      {{"data1.cab", "data1.hdr", "data4294967296.cab"}, ""},  // no volume number: not counted
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = tmp / std::to_string(n++);
    make_tree(root, c.tree);
    // n was raised above, so 8 means the eighth row, whose folder is "7". make_tree gives every
    // cabinet some content, so the empty volume has to be made here. A row added or removed before
    // it changes this number.
    if (n == 8) write_file(root / "data2.cab", "");
    const auto set = cabinet_files(root);
    // An empty message marks a row that must succeed; such a row has no error to read, so the
    // checks below are skipped.
    if (c.message.empty()) {
      EXPECT_TRUE(set.has_value()) << root;
      continue;
    }
    ASSERT_FALSE(set.has_value()) << root;
    EXPECT_EQ(set.error().text(), c.message) << root;
  }
}

TEST(CabinetFilesTest, LinkedDiscFoldersAndMissingRoot) {
  TempDir tmp;
  make_tree(tmp / "media", {"data1.cab", "data1.hdr", "elsewhere/"});
  // The set at the root is complete and the link leads to an empty folder, so it is the link
  // itself that is refused, not anything found through it.
  fs::create_symlink(tmp / "media/elsewhere", tmp / "media/Disk2");
  const auto linked = cabinet_files(tmp / "media");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(), "Linked disc directory is not supported");

  const auto missing = cabinet_files(tmp / "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), liftcore::error::Kind::Io);
}

TEST(CabinetFilesTest, GeneratedInstallerWithDiscFolders) {
  TempDir tmp;
  // 50000 bytes at 20000 per volume fill two volumes and part of a third, which gives data1 to
  // data3 on Disk1 to Disk3 in the expectation below.
  const nlohmann::json description = {
      {"kind", "installer"},
      {"disks", true},
      {"cabinets",
       {{"volume_size", 20000},
        {"groups", {{{"name", "G"}, {"files", {{{"path", "a.bin"}, {"random", 50000}}}}}}}}}};
  banklift_test::make_media(description, tmp / "installer");
  const fs::path root = fs::canonical(tmp / "installer");
  // The program at the top has no companions beside it; the folder is the entry.
  EXPECT_EQ(message_of(resolve_entry((root / "setup.exe").string())), NO_COMPANIONS);
  EXPECT_EQ(message_of(resolve_entry(root.string())), root.string());
  const auto set = cabinet_files(root);
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ(relative(root, *set),
            (std::vector<std::string>{"Disk1/data1.cab", "Disk1/data1.hdr", "Disk2/data2.cab",
                                      "Disk3/data3.cab"}));
}

// ---- Input inspection -------------------------------------------------------------

constexpr const char* STRUCTURE_ONLY = "structure-only; full cabinet testing is performed by stage/verify-input";

// The installer-folder report expected for these volume files, sizes read from disk.
nlohmann::ordered_json folder_report(const fs::path& entry, const fs::path& container,
                                     const std::vector<std::string>& files, std::uint64_t cabinets) {
  // The report is compared as text, so the ordered type is needed to keep the keys in the order
  // written here. The names must be passed in the order in which cabinet_files lists them.
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  std::uint64_t total = 0;
  for (const auto& name : files) {
    const auto size = fs::file_size(container / name);
    // Header files count towards the total as well. That is why the number of cabinets is a
    // separate argument: one header and three cabinets make four files but a count of 3.
    total += size;
    listed.push_back({{"path", (container / name).string()}, {"size", size}});
  }
  return {{"entry", entry.string()},
          {"container", container.string()},
          {"kind", "installshield-companion-files"},
          {"cabinet_count", cabinets},
          {"total_cabinet_bytes", total},
          {"files", listed},
          {"integrity", STRUCTURE_ONLY},
          {"system_modified", false}};
}

// Uses the same indentation as the expected side, since the two are compared as strings.
std::string report_or_message(const liftcore::Result<liftcore::json_util::Value>& result) {
  return result ? result->dump(2) : result.error().text();
}

TEST(InspectEntryTest, GeneratedInstallerFromItsDiscProgramAndAsImage) {
  TempDir tmp;
  const nlohmann::json description = {
      {"kind", "installer"},
      {"disks", true},
      {"iso", "media.iso"},
      {"files", {{"Disk1/setup.exe", {{"text", "MZ disc program"}}}}},
      {"cabinets",
       {{"volume_size", 20000},
        {"groups", {{{"name", "G"}, {"files", {{{"path", "a.bin"}, {"random", 50000}}}}}}}}}};
  banklift_test::make_media(description, tmp / "installer");
  const fs::path root = fs::canonical(tmp / "installer");
  // The program is named through a link: "entry" is its real path, the
  // container the folder above the disc folder.
  fs::create_symlink(root / "Disk1/setup.exe", tmp / "setup-link.exe");
  const auto expected =
      folder_report(root / "Disk1/setup.exe", root,
                    {"Disk1/data1.cab", "Disk1/data1.hdr", "Disk2/data2.cab", "Disk3/data3.cab"}, 3);
  EXPECT_EQ(report_or_message(inspect_entry((tmp / "setup-link.exe").string())), expected.dump(2));
  // With the folder itself as input, entry and container are the same path; the list of files does
  // not change.
  EXPECT_EQ(report_or_message(inspect_entry(root.string())),
            folder_report(root, root, {"Disk1/data1.cab", "Disk1/data1.hdr", "Disk2/data2.cab", "Disk3/data3.cab"}, 3)
                .dump(2));

  // An image is reported without a look inside: no files or sizes are listed, and its integrity is
  // "not-tested".
  const fs::path image = fs::canonical(tmp / "media.iso");
  const nlohmann::ordered_json image_report = {{"entry", image.string()},
                                               {"container", image.string()},
                                               {"kind", "iso"},
                                               {"integrity", "not-tested"},
                                               {"system_modified", false}};
  EXPECT_EQ(report_or_message(inspect_entry(image.string())), image_report.dump(2));
}

TEST(InspectEntryTest, UpperCaseVolumesAndHomeFolder) {
  TempDir tmp;
  const fs::path home = fs::canonical(tmp.path());
  make_tree(home / "Media", {"setup.exe", "DATA1.CAB", "Data1.Hdr", "data2.cab", "readme.txt"});
  // Gives one volume a size of its own, so sizes attached to the wrong names would show. The files
  // made by make_tree have 4 bytes each, so the total is 4 + 4 + 3000 = 3008; setup.exe and
  // readme.txt are not in it.
  write_file(home / "Media/data2.cab", std::string(3000, 'c'));
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  const auto report = inspect_entry("~/Media/setup.exe");
  if (old) ::setenv("HOME", old->c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(report_or_message(report),
            folder_report(home / "Media/setup.exe", home / "Media", {"DATA1.CAB", "Data1.Hdr", "data2.cab"}, 2)
                .dump(2));
}

TEST(InspectEntryTest, Refusals) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  make_tree(root / "gap", {"data1.cab", "data1.hdr", "data3.cab"});
  make_tree(root, {"bank.zip", "lone/setup.exe"});
  ASSERT_EQ(::mkfifo((root / "x.iso").c_str(), 0600), 0);
  struct Case {
    fs::path input;
    std::string message;
  };
  // The "gap" folder passes the resolve step, as any folder there does, and is refused by the
  // check of its cabinet set. The other rows fail while the entry is being resolved.
  const std::vector<Case> cases{
      {root / "nothing", "No such file or directory (os error 2)"},
      {root / "bank.zip", UNSUPPORTED},
      {root / "lone/setup.exe", NO_COMPANIONS},
      {root / "gap", "Missing intermediate cabinet volume"},
      {root / "x.iso", "Expected a regular file: '" + (root / "x.iso").string() + "' is a named pipe (FIFO)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report_or_message(inspect_entry(c.input.string())), c.message) << c.input;
  }
}

}  // namespace
