/*
 * Checks the helpers for names, text, paths, files, hashes, folders and child processes that the
 * rest of the library builds on. Most tests are tables of inputs with exact results, since error
 * texts and edge cases are part of what callers depend on. Tests that touch the file system work
 * in a temporary folder and use links, FIFOs and missing entries to show what is followed, refused
 * or waited for. Some change state that belongs to the whole process, such as the current folder,
 * the umask, environment variables or the fault hook, and put it back before they end, so they
 * cannot share a process with tests running at the same time.
 */
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_output.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_removal.hpp"
#include "liftcore/base/util_text.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <cstdlib>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "liftcore/base/sysio.hpp"
#include "support/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/users.hpp"

namespace liftcore::util {
namespace {

using banklift_test::TempDir;
using banklift_test::write_file;

TEST(UtilNames, SuffixAndStem) {
  struct Case {
    std::string name, suffix, stem;
  };
  // Only the last dot counts, and it must have something on both sides: ".hidden" and "trailing."
  // have no suffix and are their own stem. The suffix is lower-cased while the stem keeps its
  // case.
  const Case cases[] = {
      {"setup.EXE", ".exe", "setup"},
      {"Data1.CAB", ".cab", "Data1"},
      {"archive.tar.GZ", ".gz", "archive.tar"},
      {".hidden", "", ".hidden"},
      {"trailing.", "", "trailing."},
      {"noext", "", "noext"},
      {"voice.ddb", ".ddb", "voice"},
      {"a.b.c", ".c", "a.b"},
      {"dir/x.\xC3\x89T", ".\xC3\x89t", "dir/x"},  // only A-Z are lowered
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suffix_lower(c.name), c.suffix) << c.name;
    EXPECT_EQ(stem(c.name), c.stem) << c.name;
  }
}

TEST(UtilNames, FileName) {
  // Trailing slashes and a final "." are passed over, so "a/b/." is named "b". A path that ends in
  // ".." has no name, and neither has the root. A byte that is not UTF-8 comes back as U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.txt", "b.txt"}, {"a/b/", "b"},  {"a/b/.", "b"}, {"a/b//", "b"}, {"/", ""},
      {"..", ""},            {".", ""},      {"", ""},       {"x/..", ""},  {"name", "name"},
      {"a/\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(file_name(path), name) << path;
}

// A path that does not lie under the base is returned unchanged rather than refused, so a caller
// can tell the two apart only by looking at the result.
TEST(UtilNames, RelativeString) {
  EXPECT_EQ(relative_string("/a/b/c", "/a/b"), "c");
  EXPECT_EQ(relative_string("/a/b/c/d", "/a/b/"), "c/d");
  EXPECT_EQ(relative_string("/a/b", "/a/b"), "");
  EXPECT_EQ(relative_string("/a/bc", "/a/b"), "/a/bc");  // whole components only
  EXPECT_EQ(relative_string("/x/y", "/a"), "/x/y");
  EXPECT_EQ(relative_string("a/b", "/a"), "a/b");
}

TEST(UtilText, LossyUtf8OneReplacementPerMaximalSubpart) {
  // U+FFFD in UTF-8, the replacement character. The number of times it appears in an expected text
  // is the number of broken pieces found.
  const std::string r = "\xEF\xBF\xBD";
  // A piece is the longest start of a sequence that could still have become valid. E2 82 lacks
  // only its last byte and gives one replacement. ED A0 80 gives three, because A0 can never
  // follow ED, so each byte is replaced alone.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                // truncated two-byte sequence
      {"\xE2\x82", r},                            // truncated three-byte sequence: one subpart
      {"\xF0\x9F\x98", r},                        // truncated four-byte sequence: one subpart
      {"\xE2\x82" "A", r + "A"},                  // the breaking byte starts anew
      {"\xC0\xAF", r + r},                        // overlong lead: each byte alone
      {"\xED\xA0\x80", r + r + r},                // surrogate: lead then two strays
      {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\x80\x80", r + r},                        // stray continuation bytes
      {"\xE0\x80\x80", r + r + r},
      {"\xF0\x90\x80" "\xC3\xA9", r + "\xC3\xA9"},
  };
  // Failing inputs are printed through py_repr, which keeps control characters from garbling the
  // message.
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << py_repr(in);
  EXPECT_EQ(path_string(fs::path("/a/\xFE" "b")), "/a/" + r + "b");
}

// The one decoder under every reader of UTF-8: each form's first and last
// code point decodes, one past either end of the scalar values does not,
// and a broken sequence reports the subpart that lossy decoding replaces.
TEST(UtilText, DecodeUtf8StepsAtTheEdgesOfEachForm) {
  // For a broken sequence, size is the number of bytes to skip before decoding goes on. It is
  // never 0 in these cases, so a loop that advances by it makes progress.
  struct Case {
    std::string bytes;
    char32_t code;
    std::size_t size;
    bool valid;
  };
  // The valid cases are the lowest and highest code point for each length, with the surrogates
  // left out: 0xD7FF and 0xE000 are neighbours here. The tail after F4 8F BF BF shows that the
  // step takes four bytes and leaves the rest alone.
  const Case cases[] = {
      {std::string(1, '\0'), 0x0, 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF" "tail", 0x10FFFF, 4, true},
      {"\xC1\xBF", 0, 1, false},          // overlong two-byte form
      {"\xE0\x9F\xBF", 0, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1, false},
      {"\x80", 0, 1, false},
      {"\xE2\x82", 0, 2, false},          // cut short
      {"\xF0\x9F\x98" "A", 0, 3, false},  // broken by a byte that starts anew
  };
  for (const Case& c : cases) {
    const Utf8Step step = decode_utf8(c.bytes);
    EXPECT_EQ(step.valid, c.valid) << py_repr(c.bytes);
    EXPECT_EQ(step.size, c.size) << py_repr(c.bytes);
    // The code is compared only for a valid step. The table's 0 for broken sequences is a filler,
    // not an expected value.
    if (c.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(step.code), static_cast<std::uint32_t>(c.code)) << py_repr(c.bytes);
    }
    // Ties the two functions together: the bytes a valid step covers must be valid text by
    // themselves, and the bytes of a broken step must not be.
    EXPECT_EQ(is_valid_utf8(c.bytes.substr(0, step.size)), c.valid) << py_repr(c.bytes);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("valid until the end\xC3"));
}

TEST(UtilText, PyRepr) {
  // Single quotes are the default. Double quotes are used only when the text has a single quote
  // and no double one. With both present, single quotes stay and the inner ones are escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\x01\x1f\x7f", 3), "'\\x01\\x1f\\x7f'"},
      {std::string("a\0b", 3), "'a\\x00b'"},
      {"\xC3\xA9\xC2\x85", "'\xC3\xA9\xC2\x85'"},  // from U+0080 up: unchanged
      {"", "''"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(py_repr(in), out) << in;
}

TEST(UtilText, PySplitlines) {
  using Lines = std::vector<std::string>;
  // CR LF counts as one break, so "a\r\r\nb" has an empty line between the lone CR and the pair. A
  // final break adds no empty line at the end. The separators 0x1C to 0x1E break a line, but 0x1F,
  // U+0085, U+2028 and U+2029 do not.
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"a\r\n", {"a"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"a\x1f" "b", {"a\x1f" "b"}},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d"}},
      {"no end", {"no end"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(py_splitlines(in), out) << py_repr(in);
}

TEST(UtilText, PyStrip) {
  // Unlike trim_white_space below, this also strips the separators 0x1C and 0x1F. Characters of
  // two and three bytes are stripped whole, and a stray byte stops the stripping like a letter
  // would.
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\x1f" "a\x1c", "a"},
      {"\xC2\xA0" "a\xC2\xA0", "a"},
      {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},  // U+200B stays
      {"\xE3\x80\x80\xE2\x80\xAF" "x\xE1\x9A\x80\xE2\x81\x9F", "x"},
      {"\t\n\v\f\r\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\x8A", ""},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {" \xFF ", "\xFF"},  // a stray byte is not white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(py_strip(in), out) << py_repr(in);
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
  // The rows with 0x1C, 0x1F show the difference from py_strip: the same input keeps its
  // separators here. Choosing the wrong one of the two functions goes unnoticed on ordinary text.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"\n\n14.5\n\n", "14.5"},
      {"\xe3\x80\x80x y\xc2\xa0", "x y"},           // ideographic space, no-break space
      {"\xc2\x85\xe2\x80\xa8x\xe2\x80\xaf", "x"},   // NEL, line separator, narrow no-break
      {"\x1cx\x1f", "\x1cx\x1f"},                   // separators are not White_Space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},           // zero width space is not either
      {" \xff ", "\xff"},                           // invalid bytes stay
      {"  ", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : table) EXPECT_EQ(trim_white_space(text), expected);
}

TEST(UtilText, UnicodeLower) {
  // The result can be longer than the input: the two bytes of U+0130 become three. A capital sigma
  // at the end of a word becomes the final form, so a letter's result depends on its neighbours
  // and text cannot be lowered character by character.
  const std::pair<std::string, std::string> cases[] = {
      {"DATA1.CAB", "data1.cab"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},              // ÉTÉ
      {"I", "i"},                                            // no Turkish dotless i
      {"\xC4\xB0", "i\xCC\x87"},                              // İ: i + combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xE5\xA3\xB0", "\xE5\xA3\xB0"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << py_repr(in);
}

TEST(UtilPaths, SafeRelativeAccepts) {
  // Backslashes count as separators, and empty or "." components are dropped. Only ".." itself is
  // special, so "..." is an ordinary name. "1:x" passes because a drive prefix needs a letter. A
  // path of nothing but "." gives an empty result, which callers must expect.
  const std::pair<std::string, std::string> cases[] = {
      {"Disk1\\data1.cab", "Disk1/data1.cab"},
      {"./a//b/.", "a/b"},
      {".", ""},
      {"a/.../b", "a/.../b"},
      {"Voice\\\xE5\xA3\xB0.ddb", "Voice/\xE5\xA3\xB0.ddb"},
      {"1:x", "1:x"},
  };
  for (const auto& [in, out] : cases) {
    auto result = safe_relative(in);
    ASSERT_TRUE(result.has_value()) << in;
    EXPECT_EQ(*result, out) << in;
  }
}

TEST(UtilPaths, SafeRelativeRefuses) {
  // Refused are empty and absolute paths, drive prefixes, control characters and a ".." anywhere,
  // even where it would stay inside, as in "a/../b". A leading backslash is absolute too. The path
  // is quoted as py_repr writes it, hence the double quotes around the last one.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Unsafe archive path: ''"},
      {"/etc/passwd", "Unsafe archive path: '/etc/passwd'"},
      {"\\x", "Unsafe archive path: '\\\\x'"},
      {"C:x", "Unsafe archive path: 'C:x'"},
      {"c:", "Unsafe archive path: 'c:'"},
      {"a/../b", "Unsafe archive path: 'a/../b'"},
      {"a\\..", "Unsafe archive path: 'a\\\\..'"},
      {"a\tb", "Unsafe archive path: 'a\\tb'"},
      {"it's/../x", "Unsafe archive path: \"it's/../x\""},
  };
  for (const auto& [in, text] : cases) {
    auto result = safe_relative(in);
    ASSERT_FALSE(result.has_value()) << in;
    EXPECT_EQ(result.error().kind(), error::Kind::Message);
    EXPECT_EQ(result.error().text(), text);
  }
}

TEST(UtilPaths, WalkSortedOrder) {
  TempDir dir;
  const fs::path root = dir / "root";
  // Written out of order, so that the expected order cannot come from the order of creation.
  write_file(root / "b", "1");
  write_file(root / "a" / "x", "2");
  write_file(root / "a-b", "3");
  write_file(root / "a" / "b" / "c", "4");
  fs::create_symlink(root / "a", root / "link");  // listed, not followed
  auto walked = walk_sorted(root);
  ASSERT_TRUE(walked.has_value()) << walked.error().text();
  // Sorting goes by component, and a folder's contents follow it directly. Compared as plain
  // strings, "a-b" would come before "a/b", because "-" sorts before "/".
  const std::vector<fs::path> expected = {root / "a",     root / "a" / "b", root / "a" / "b" / "c",
                                          root / "a" / "x", root / "a-b",   root / "b",
                                          root / "link"};
  EXPECT_EQ(*walked, expected);
}

TEST(UtilPaths, WalkSortedRootForms) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto file_root = walk_sorted(dir / "file");
  ASSERT_TRUE(file_root.has_value());
  // The root itself is never listed, so a file as root gives an empty list and no error.
  EXPECT_TRUE(file_root->empty());

  auto missing = walk_sorted(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  // The error is a plain message and not of kind Io, so callers cannot ask it for an error number.
  // The number appears only inside the text.
  EXPECT_EQ(missing.error().kind(), error::Kind::Message);
  EXPECT_EQ(missing.error().text(), "IO error for operation on " + (dir / "missing").string() +
                                        ": No such file or directory (os error 2)");

  // A root that is a link to a directory is walked through; names keep the link.
  write_file(dir / "real" / "inner", "y");
  fs::create_symlink(dir / "real", dir / "via");
  auto via = walk_sorted(dir / "via");
  ASSERT_TRUE(via.has_value());
  EXPECT_EQ(*via, std::vector<fs::path>{dir / "via" / "inner"});
}

// A failure below the root names the entry concerned. A path beyond the
// system's length limit fails for root too.
TEST(UtilPaths, WalkSortedNestedFailureNamesTheEntry) {
  TempDir dir;
  // Each level adds 201 characters with its slash. Twenty-five levels make 5025, well past the
  // 4096 bytes of PATH_MAX on Linux.
  const std::string part(200, 'd');
  fs::path deep = dir / "root";
  fs::create_directories(deep);
  // The tree is built from an open folder, one relative step at a time, because no call could take
  // its full path. Each pass opens the new level and closes the one above, so only one descriptor
  // is held.
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::path first_too_long;
  for (int level = 0; level < 25; ++level) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0700), 0);
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep /= part;
    // PATH_MAX includes the terminating NUL, so a path of exactly that many characters is already
    // too long. The first such path is the one the walk must name.
    if (first_too_long.empty() && deep.native().size() >= PATH_MAX) first_too_long = deep;
  }
  ::close(fd);
  auto walked = walk_sorted(dir / "root");
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().text(), "IO error for operation on " + first_too_long.string() +
                                       ": File name too long (os error 36)");
  // std::filesystem cannot remove a tree this deep; rm works below the limit.
  Command remove;
  remove.program = "/bin/rm";
  remove.args = {"-rf", "--", (dir / "root").string()};
  ASSERT_TRUE(run_with_timeout(remove, std::chrono::seconds(60)).has_value());
}

TEST(UtilPaths, WalkSortedUnreadableDirectory) {
  // Root reads every folder: the case runs as an ordinary user.
  if (::geteuid() == 0) return banklift_test::rerun_as_ordinary_user();
  TempDir dir;
  write_file(dir / "root" / "closed" / "x", "1");
  // The folder can still be found by name but no longer listed. The walk must fail there and not
  // leave its contents out silently.
  fs::permissions(dir / "root" / "closed", fs::perms::none);
  auto walked = walk_sorted(dir / "root");
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().text(), "IO error for operation on " +
                                       (dir / "root" / "closed").string() +
                                       ": Permission denied (os error 13)");
}

TEST(UtilPaths, Which) {
  TempDir dir;
  write_file(dir / "bin" / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "bin" / "tool", fs::perms::owner_all);
  write_file(dir / "plain" / "tool", "not executable");
  fs::create_directories(dir / "links");
  fs::create_symlink(dir / "bin" / "tool", dir / "links" / "tool");

  {
    // The search passes over a file without execute permission and an empty entry before it
    // reaches the folder with the link.
    banklift_test::ScopedEnv path("PATH", (dir / "plain").string() + "::" + (dir / "links").string());
    EXPECT_EQ(which("tool"), dir / "links" / "tool");  // the link, not resolved
  }
  {
    // An empty entry is not the current directory.
    const fs::path old_cwd = fs::current_path();
    // "tool" is executable in the folder made current here. If the empty entry at the front of
    // PATH stood for the current folder, the search would find it.
    fs::current_path(dir / "bin");
    banklift_test::ScopedEnv path("PATH", ":" + (dir / "plain").string());
    EXPECT_EQ(which("tool"), std::nullopt);
    // Restored before the temporary folder goes away, so that later tests do not run from a folder
    // that no longer exists.
    fs::current_path(old_cwd);
  }
  // A name with a slash is checked as a path, without searching PATH. It still has to be an
  // executable file: the folder two lines below is refused although folders carry execute
  // permission.
  EXPECT_EQ(which((dir / "bin" / "tool").string()), dir / "bin" / "tool");
  EXPECT_EQ(which((dir / "plain" / "tool").string()), std::nullopt);
  EXPECT_EQ(which((dir / "bin").string()), std::nullopt);
  for (const std::optional<std::string>& unusable :
       {std::optional<std::string>(), std::optional<std::string>("/x\xFF")}) {
    banklift_test::ScopedEnv path("PATH", unusable);
    // With PATH unset or not valid UTF-8, a built-in search list is used. The expected path shows
    // that /usr/bin comes before /bin in it where both hold sh.
    EXPECT_EQ(which("sh"), fs::path("/usr/bin/sh"));
  }
}

TEST(UtilPaths, HomeAndExpanduser) {
  {
    banklift_test::ScopedEnv home("HOME", "");
    // An empty HOME counts as set and gives an empty path. Only an unset or undecodable one leads
    // to the account's entry.
    EXPECT_EQ(home_dir().value(), fs::path(""));
  }
  {
    banklift_test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(expanduser("~").value(), fs::path("/home/u"));
    EXPECT_EQ(expanduser("~/Library/Caches").value(), fs::path("/home/u/Library/Caches"));
    EXPECT_EQ(expanduser("~/").value(), fs::path("/home/u/"));
    // What follows "~/" is joined as a path. Here it is "/abs", and joining an absolute path
    // replaces everything before it, so the home folder drops out.
    EXPECT_EQ(expanduser("~//abs").value(), fs::path("/abs"));
    // Only a "~" that stands alone as the first component is replaced. The home folder of another
    // account is not looked up, and the text stays as it is.
    EXPECT_EQ(expanduser("~other/x").value(), fs::path("~other/x"));
    EXPECT_EQ(expanduser("a/~/b").value(), fs::path("a/~/b"));
  }
  {
    // Without HOME, the account's own home folder (this process has one).
    banklift_test::ScopedEnv home("HOME", std::nullopt);
    const struct passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(home_dir().value(), fs::path(account->pw_dir));
    EXPECT_EQ(expanduser("~/x").value(), fs::path(account->pw_dir) / "x");
  }
}

// Where neither HOME nor the password database names a home folder, nothing
// stands in for it: "/" would put the user's files at the top of the file
// system.
TEST(UtilPaths, HomeFromItsTwoSources) {
  using Source = std::optional<std::string>;
  struct Case {
    Source variable;
    Source account;
    std::optional<fs::path> home;
  };
  // HOME wins when it is valid UTF-8, even when empty. The account's folder is held to more: it
  // must be absolute, decodable and something other than the root, in whichever way the root is
  // spelled.
  const std::vector<Case> cases = {
      {"/home/u", "/home/other", fs::path("/home/u")},
      {"", "/home/other", fs::path("")},
      {"/home/\xFF", "/home/other", fs::path("/home/other")},
      {std::nullopt, "/var/lib/u", fs::path("/var/lib/u")},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "/", std::nullopt},
      {std::nullopt, "//", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "relative", std::nullopt},
      {"/home/\xFF", "/home/\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)") + " / " + c.account.value_or("(none)"));
    // Takes both sources as arguments, so the cases need neither a changed environment nor an
    // account without a home folder.
    auto home = home_dir_from(c.variable, c.account);
    if (c.home) {
      ASSERT_TRUE(home.has_value()) << home.error().text();
      EXPECT_EQ(*home, *c.home);
    } else {
      ASSERT_FALSE(home.has_value());
      EXPECT_EQ(home.error().text(), "No home folder: HOME is not set and the account has none");
    }
  }
}

// An output folder named with trailing slashes is the folder itself.
TEST(UtilPaths, OutputPathsAndNewFolders) {
  TempDir dir;
  banklift_test::ScopedEnv home("HOME", dir.path().string());
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(output_path("new/").value(), dir / "new");
  EXPECT_EQ(output_path("new//").value(), dir / "new");
  EXPECT_EQ(output_path("~/a/b/").value(), dir / "a" / "b");
  // The slash of the root is no trailing slash: removing it would leave an empty path.
  EXPECT_EQ(output_path("/").value(), fs::path("/"));
  fs::current_path(old_cwd);

  // The parents "p" and "q" do not exist either and are created on the way.
  ASSERT_TRUE(create_new_folder(output_path((dir / "p" / "q" / "new/").string()).value(), "exists").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "p" / "q" / "new"));
  // An existing folder is refused even when it is empty, and the error is the text the caller
  // passed in. The first call above must therefore have been the one that created it.
  auto again = create_new_folder(dir / "p" / "q" / "new", "Output must be a new directory");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "Output must be a new directory");
}

TEST(UtilPaths, LinksMountsAndLenientResolution) {
  TempDir dir;
  write_file(dir / "f", "x");
  fs::create_symlink(dir / "f", dir / "l");
  EXPECT_TRUE(util::is_symlink(dir / "l"));
  EXPECT_FALSE(util::is_symlink(dir / "f"));
  EXPECT_FALSE(util::is_symlink(dir / "missing"));

  // What is at a path, with and without following a link.
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Expected answers for one path: whether something is there after following a link, whether the
  // name itself exists, and whether following it ends at a regular file.
  struct Presence {
    fs::path path;
    bool following, nofollow, regular;
  };
  // A dangling link shows why there are two questions: its name is taken, so creating a file there
  // can collide, yet there is nothing to open. A FIFO exists but is not regular.
  const Presence presences[] = {
      {dir / "f", true, true, true},
      {dir / "l", true, true, true},
      {dir / "dangling", false, true, false},
      {dir / "folder-link", true, true, false},
      {dir / "fifo", true, true, false},
      {dir / "missing", false, false, false},
      // A NUL would cut the path short of "x" at the system call.
      {fs::path((dir / "f").string() + std::string(1, '\0') + "x"), false, false, false},
  };
  for (const Presence& p : presences) {
    EXPECT_EQ(exists_following(p.path), p.following) << p.path;
    EXPECT_EQ(exists_nofollow(p.path), p.nofollow) << p.path;
    EXPECT_EQ(is_regular_following(p.path), p.regular) << p.path;
  }

  // /proc is a file system of its own on Linux, which gives the test a mount point besides the
  // root without having to mount anything.
  EXPECT_TRUE(is_mount_point("/"));
  EXPECT_TRUE(is_mount_point("/proc"));
  EXPECT_FALSE(is_mount_point(dir.path()));
  EXPECT_FALSE(is_mount_point(dir / "missing"));
  fs::create_symlink("/proc", dir / "proc-link");
  // The link itself lies on the temporary folder's file system. Only its target is a mount point,
  // so links are not followed here.
  EXPECT_FALSE(is_mount_point(dir / "proc-link"));

  // The temporary folder's own path may contain links, so results that went through resolution are
  // compared with its canonical form.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "d", dir / "dl");
  // The part that exists is resolved, link included, and the missing rest is appended as written.
  // A path can thus be resolved before it is created.
  EXPECT_EQ(resolve_lenient(dir / "dl" / "new" / "deeper"), real / "d" / "new" / "deeper");
  EXPECT_EQ(resolve_lenient(dir / "l"), real / "f");
  // A ".." after a missing component is not folded away: if that component were later a link, ".."
  // would lead somewhere other than back. The path is returned as given.
  EXPECT_EQ(resolve_lenient(dir / "missing" / ".."), dir / "missing" / "..");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir / "dl");
  EXPECT_EQ(resolve_lenient("new"), real / "d" / "new");
  // An empty path stands for the current folder, which was entered through the link and is
  // reported by its real place.
  EXPECT_EQ(resolve_lenient(""), real / "d");
  fs::current_path(old_cwd);
}

TEST(UtilPaths, PathWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool within;
  };
  // A folder counts as within itself. "/a/bc" is not within "/a/b", although the text starts with
  // it. Trailing slashes and "." components make no difference, and a relative path is never
  // within an absolute base.
  const std::vector<Case> cases = {
      {"/a/b/c", "/a/b", true},   {"/a/b", "/a/b", true},    {"/a/b", "/a/b/", true},
      {"/a/bc", "/a/b", false},   {"/a", "/a/b", false},     {"/a/b/c", "/", true},
      {"/x/a/b", "/a/b", false},  {"a/b", "/a", false},      {"/a/./b/", "/a/b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_within(c.path, c.base), c.within) << c.path << " in " << c.base;
}

TEST(UtilPaths, MakeAbsoluteJoinsTheCurrentFolder) {
  TempDir dir;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  // Nothing is tidied: "x/../y" keeps its "..", since x might be a link. Resolving is left to
  // resolve_lenient.
  EXPECT_EQ(*make_absolute("x/../y"), dir.path() / "x/../y");
  EXPECT_EQ(*make_absolute("/abs/./p"), fs::path("/abs/./p"));
  fs::current_path(old_cwd);
}

// What stands where a regular file must be is named with its path, without
// waiting on a FIFO.
TEST(UtilWholeFiles, ReadRegularNamesWhatItFound) {
  TempDir dir;
  fs::create_directory(dir / "folder.plist");
  // Nobody writes to this FIFO, so a plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.plist").c_str(), 0600), 0);
  write_file(dir / "file.plist", "x");
  fs::create_symlink(dir / "file.plist", dir / "link.plist");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "folder.plist", "'" + (dir / "folder.plist").string() + "' is a folder"},
      {dir / "fifo.plist", "'" + (dir / "fifo.plist").string() + "' is a named pipe (FIFO)"},
      {"/dev/null", "'/dev/null' is a character device"},
  };
  for (const auto& [path, found] : cases) {
    auto read = read_regular(path, true, 100, "too large");
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().kind(), error::Kind::Io);
    // EINVAL is set by the function itself: opening a folder or /dev/null for reading succeeds, so
    // there is no system error to pass on.
    EXPECT_EQ(read.error().os_error(), EINVAL);
    EXPECT_EQ(read.error().text(), "Expected a regular file: " + found);
  }
  // The second argument decides whether a link as the last component is followed. With true the
  // target is read, and with false the open fails with ELOOP, number 40 on Linux.
  EXPECT_EQ(read_regular(dir / "link.plist", true, 100, "too large").value_or(""), "x");
  EXPECT_EQ(read_regular(dir / "link.plist", false, 100, "too large").error().text(),
            "Too many levels of symbolic links (os error 40)");
}

// A bounded read refuses a file larger than its limit by its size, unread,
// and never reads past the limit's next byte: a file whose size says
// nothing (the kernel's own files say 0) is cut there too.
TEST(UtilWholeFiles, ReadRegularWithALimitReadsNoFurther) {
  TempDir dir;
  constexpr std::size_t LIMIT = 100000;  // more than one read block
  write_file(dir / "exact", std::string(LIMIT, 'x'));
  write_file(dir / "over", std::string(LIMIT + 1, 'x'));
  {
    std::ofstream sparse(dir / "sparse", std::ios::binary);
    // Seeking to the last byte of 6 GiB and writing it gives a file of that size that takes up
    // almost no space. Reading it whole before comparing sizes would cost time and memory.
    sparse.seekp((std::streamoff{6} << 30) - 1);
    sparse.put('\0');
  }
  EXPECT_EQ(read_regular(dir / "exact", true, LIMIT, "too large").value_or("").size(), LIMIT);
  for (const fs::path& path : {dir / "over", dir / "sparse", fs::path("/proc/self/status")}) {
    SCOPED_TRACE(path.string());
    // The kernel's file reports size 0, so only counting the bytes as they are read can stop it.
    // Ten bytes is less than it holds, which puts it over the limit.
    auto read = read_regular(path, true, path.native().starts_with("/proc") ? 10 : LIMIT, "too large");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), error::Kind::Message);
    EXPECT_EQ(read.error().text(), "too large");
  }
  EXPECT_EQ(read_regular(dir / "missing", true, LIMIT, "too large").error().os_error(), ENOENT);
  auto fd = open_regular("/proc/self/status", true);
  ASSERT_TRUE(fd);
  // read_rest returns at most the number of bytes asked for. Eleven is one more than the limit of
  // ten used above, enough to tell that a limit was passed.
  EXPECT_EQ(read_rest(fd->get(), 11).value_or("").size(), 11u);
}

TEST(UtilHash, Sha256) {
  // Published digests of the empty text and of "abc". They tie the function to the standard, so
  // the other tests may use it as their reference.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TempDir dir;
  // Longer than one read block, not a multiple of it.
  std::string content((std::size_t{1} << 20) * 2 + 12345, '\0');
  // The pattern differs from one block to the next. A block that was skipped, repeated or read out
  // of order would change the digest, which with equal bytes could go unnoticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 5);
  write_file(dir / "big", content);
  auto hashed = digest(dir / "big");
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(*hashed, sha256_hex(content));

  auto missing = digest(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  // Opening a folder for reading succeeds on Linux and the read is what fails, so this error comes
  // from a later step than the one for a missing file.
  auto directory = digest(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text(), "Is a directory (os error 21)");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Unlike read_regular, digest does not refuse a FIFO. Without a writer it reads an immediate end
  // of file and gives the digest of nothing.
  auto fifo = digest(dir / "fifo");  // must not hang waiting for a writer
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(*fifo, sha256_hex(""));
}

// Both roads of the hashing copy give the digest of exactly the bytes the
// copy received, from the destination's offset on, over several chunks.
TEST(UtilHash, CopyHashingOverBothRoads) {
  TempDir dir;
  // Two chunks of 8 MiB and an odd remainder, so the copy has to go round several times and end on
  // a short piece.
  std::string content((std::size_t{8} << 20) * 2 + 12345, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 7);
  write_file(dir / "source", content);
  const std::string head = "already there";

  // Between two files of one file system the kernel moves the bytes.
  UniqueFd in(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  auto out = create_new(dir / "copy", 0600);
  ASSERT_TRUE(in.valid());
  ASSERT_TRUE(out.has_value());
  // Moves the destination's offset to 13 before the copy. The size and digest must cover only the
  // bytes that follow, while the finished file holds both parts.
  ASSERT_TRUE(write_all(out->get(), head).has_value());
  auto copied = copy_hashing(in.get(), out->get());
  ASSERT_TRUE(copied.has_value()) << copied.error().text();
  EXPECT_EQ(copied->size, content.size());
  EXPECT_EQ(copied->sha256, sha256_hex(content));
  // Closes the copy before it is read back by name.
  out->reset();
  EXPECT_EQ(banklift_test::read_file(dir / "copy"), head + content);

  // From a pipe the kernel refuses: blocks are read, written and hashed.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // One block of 1 MiB and seven bytes, so the second read is a short one. This is also more than
  // a pipe normally holds.
  const std::string piped = content.substr(0, (std::size_t{1} << 20) + 7);
  // The writer needs its own thread: once the pipe is full it waits for the reader, and a single
  // thread would never get to read. Closing its end afterwards is what gives the copy its end of
  // file.
  std::thread writer([&] {
    (void)write_all(fds[1], piped);
    ::close(fds[1]);
  });
  auto second = create_new(dir / "piped", 0600);
  ASSERT_TRUE(second.has_value());
  auto through = copy_hashing(fds[0], second->get());
  // Joined before the result is asserted. A failed assertion leaves the function, and destroying a
  // thread that is still joinable ends the program.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(through.has_value()) << through.error().text();
  EXPECT_EQ(through->size, piped.size());
  EXPECT_EQ(through->sha256, sha256_hex(piped));
  second->reset();
  EXPECT_EQ(banklift_test::read_file(dir / "piped"), piped);
}

TEST(UtilFolders, Mkdtemp) {
  TempDir dir;
  // The umask belongs to the whole process, so it is changed only around the call. With 022 a
  // folder asked for as 0777 becomes 0755, the mode expected below. The C function of the same
  // name would give 0700.
  const mode_t old_mask = ::umask(022);
  auto made = mkdtemp("banklift-check-", dir.path());
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const std::string name = made->filename().string();
  ASSERT_EQ(name.size(), std::string("banklift-check-").size() + 6);
  EXPECT_TRUE(name.starts_with("banklift-check-"));
  // "banklift-check-" has 15 characters, so this goes through the six random ones.
  for (char c : name.substr(15)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(made->parent_path(), dir.path());

  auto second = mkdtemp("banklift-check-", dir.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *made);

  // With no parent folder the call fails at once. Its message quotes the path it tried, random
  // ending included, which is why only the start and the closing quote are checked.
  auto missing = mkdtemp("x-", dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  const std::string text = missing.error().text();
  EXPECT_TRUE(text.starts_with("No such file or directory (os error 2) at path \"" +
                               (dir / "missing" / "x-").string()))
      << text;
  EXPECT_TRUE(text.ends_with("\"")) << text;

  // A relative parent is taken against the current directory.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto relative = mkdtemp("rel-", "");
  fs::current_path(old_cwd);
  ASSERT_TRUE(relative.has_value());
  // The result stays valid after the current folder has changed back, because the parent was made
  // absolute when the folder was created.
  EXPECT_TRUE(relative->is_absolute());
  EXPECT_TRUE(fs::is_directory(*relative));
}

// The two tree removals: links removed and never followed, a path without a
// name of its own refused, a missing path a failure to the strict one and
// done to the best-effort one.
TEST(UtilFolders, RemoveTreeAndItsBestEffortForm) {
  TempDir dir;
  for (const bool best_effort : {false, true}) {
    SCOPED_TRACE(best_effort ? "remove_tree" : "remove_tree_nofollow");
    // Both removals go through the same steps, and only the treatment of a missing path may
    // differ.
    const auto remove = [&](const fs::path& path) { return best_effort ? remove_tree(path) : remove_tree_nofollow(path); };
    banklift_test::write_file(dir / "outside" / "keep", "precious");
    banklift_test::write_file(dir / "tree" / "a" / "b" / "file", "x");
    banklift_test::write_file(dir / "tree" / "c", "y");
    // Two links to the same outside folder, one deep in the tree and one removed directly. If
    // either were followed, the file "keep" would be gone.
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "link");
    fs::create_directory_symlink(dir / "outside", dir / "top-link");
    // The trailing slash must not get in the way: the path still names the tree itself.
    ASSERT_TRUE(remove(dir / "tree/"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    ASSERT_TRUE(remove(dir / "top-link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
    EXPECT_EQ(banklift_test::read_file(dir / "outside" / "keep"), "precious");
    const Status missing = remove(dir / "missing");
    EXPECT_EQ(missing.has_value() ? 0 : missing.error().os_error(), best_effort ? 0 : ENOENT);
    // ".." names no entry that could be unlinked from its parent. It is refused with EINVAL before
    // anything is touched, by the best-effort form as well.
    const Status unnamed = remove(dir / "outside" / "..");
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().os_error(), EINVAL);
  }
}

// The strict removal of an entry that was examined and is gone by the
// time it is removed, a file or a whole folder: it says so (ENOENT), and
// takes nothing else.
TEST(UtilFolders, AStrictRemovalOfAnEntryAlreadyGoneSaysSo) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    TempDir dir;
    const fs::path entry = dir / "entry";
    if (folder) {
      write_file(entry / "inside", "x");
    } else {
      write_file(entry, "x");
    }
    write_file(dir / "beside", "kept");
    struct stat examined {};
    // The status is taken while the entry still exists and handed to remove_entry, which then
    // finds the name gone. This plays out a removal by another process between the two steps.
    ASSERT_EQ(::lstat(entry.c_str(), &examined), 0);
    fs::remove_all(entry);
    // remove_entry works by name within an open folder, so the parent is opened here and must stay
    // open until the call is done.
    const UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent.valid());
    const Status removed = remove_entry(parent.get(), "entry", examined);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().os_error(), ENOENT);
    EXPECT_EQ(banklift_test::read_file(dir / "beside"), "kept");
  }
}

// A tree moved elsewhere while it is removed (here the folder being
// emptied, at its first unlink): the way back up leads to the folder it
// now lies in, whose names are not the tree's, so the removal stops there
// and takes nothing of the folders around the new place, not even an empty
// folder named as one of the tree's.
TEST(UtilFolders, ATreeMovedMidwayIsLeftWhereItWent) {
  for (const bool best_effort : {false, true}) {
    SCOPED_TRACE(best_effort ? "remove_tree" : "remove_tree_nofollow");
    TempDir dir;
    write_file(dir / "tree" / "a" / "b" / "file", "ours");
    // Has the same name as the folder in the tree that would be removed next. After the move, a
    // removal that climbed up and deleted "a" by name would hit this one.
    fs::create_directories(dir / "elsewhere" / "a");
    fs::create_directories(dir / "elsewhere" / "new-home");
    bool moved = false;
    // The hook runs before the system call it is told about, so the move happens once removal has
    // entered "b" but before its file is unlinked. The flag keeps it from trying a second time.
    liftcore::sysio::set_fault_hook([&](std::uint64_t, liftcore::sysio::Op op, std::string_view path) {
      if (op == liftcore::sysio::Op::Unlink && path == "file" && !moved) {
        moved = ::rename((dir / "tree" / "a" / "b").c_str(), (dir / "elsewhere" / "new-home" / "b").c_str()) == 0;
      }
      // Zero injects no error: the unlink itself goes ahead, and only the tree around it has
      // changed.
      return 0;
    });
    const Status removed = best_effort ? remove_tree(dir / "tree") : remove_tree_nofollow(dir / "tree");
    // Cleared before anything is asserted. The hook refers to local variables by reference and
    // must not outlive this pass of the loop.
    liftcore::sysio::set_fault_hook({});
    ASSERT_TRUE(moved);
    ASSERT_FALSE(removed);
    // ESTALE marks a folder that is no longer where it was found. Both forms report it, so the
    // best-effort one overlooks missing entries but not this.
    EXPECT_EQ(removed.error().os_error(), ESTALE);
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere" / "a"));
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere" / "new-home" / "b"));
    EXPECT_TRUE(fs::is_directory(dir / "tree" / "a"));
  }
}

TEST(UtilFolders, DiskFree) {
  auto free_bytes = disk_free("/");
  ASSERT_TRUE(free_bytes.has_value());

  // Six bytes with a NUL after "/tmp". As a C string the path would end there, and the call would
  // report on /tmp instead of the path given, so it is refused before the system is asked.
  auto nul = disk_free(fs::path(std::string("/tmp\0x", 6)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), error::Kind::Message);
  EXPECT_EQ(nul.error().text(), "Invalid path");

  auto missing = disk_free("/no/such/folder/here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(has_nul(fs::path(std::string("a\0", 2))));
  EXPECT_FALSE(has_nul("a"));
}

TEST(UtilReportFiles, SaveJsonReplacesWholeFileWithOneLineFeed) {
  TempDir dir;
  const auto path = dir / "report.json";
  // Longer than the new report, so remains of the old text would show if the file were overwritten
  // in place without being cut.
  write_file(path, std::string(4096, 'x'));
  json_util::Value value = json_util::Value::object();
  // "b" is set before "a" and must be written first, and the Japanese text must appear as it is
  // and not as escapes.
  value["b"] = "ミク";
  value["a"] = json_util::Value::array();
  ASSERT_TRUE(save_json(path, value));
  EXPECT_EQ(banklift_test::read_file(path), "{\n  \"b\": \"ミク\",\n  \"a\": []\n}\n");

  // A FIFO in the report's place is neither opened (nothing waits for a
  // reader) nor replaced.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = save_json(dir / "fifo", value);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "Expected a regular file: '" + (dir / "fifo").string() + "' is a named pipe (FIFO)");
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

  // The parent folder is not created, in contrast to create_new_folder.
  auto missing = save_json(dir / "no" / "report.json", value);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

// ---- Logged tool runs ------------------------------------------------------------

TEST(UtilLoggedRuns, FormatArgvAndBasename) {
  EXPECT_EQ(format_argv({"unshield", "l", "/tmp/out/work/cabs/data1.cab"}),
            "['unshield', 'l', '/tmp/out/work/cabs/data1.cab']");
  // Each argument is quoted on its own by the rules of py_repr, so one line can mix both kinds of
  // quotes. Line feeds are escaped, which keeps the argument line of a log to a single line.
  EXPECT_EQ(format_argv({"a'b", "a'b\"c", "t\tn\nr\r\\", std::string("\x01\x7f", 2), "ミク"}),
            "[\"a'b\", 'a\\'b\"c', 't\\tn\\nr\\r\\\\', '\\x01\\x7f', 'ミク']");
  EXPECT_EQ(format_argv({}), "[]");

  // Only "/" separates, and a trailing slash leaves an empty name. file_name answers "b" for
  // "a/b/", so the two are not interchangeable.
  const std::vector<std::pair<std::string, std::string>> names{
      {"Disk1/data1.cab", "data1.cab"}, {"data1.cab", "data1.cab"}, {"Disk1/", ""},
      {"a\\b", "a\\b"}, {"", ""}, {"/", ""}};
  for (const auto& [text, expected] : names) EXPECT_EQ(basename(text), expected) << text;
}

TEST(UtilLoggedRuns, OutcomesAndTheirLogs) {
  TempDir dir;
  const std::string sh = "/bin/sh";
  // A set code means that the run must fail with it, and output is then not looked at. A negative
  // code is the number of the signal that ended the tool.
  struct Case {
    std::string script;
    std::string output;  // returned text, or the error's text when `code` is set
    std::optional<int> code;
    std::string logged;  // what the log holds after the argument line
  };
  // On success only standard output is returned, while the log gets standard output followed by
  // standard error. Invalid bytes are replaced in both, so the log is valid UTF-8 whatever the
  // tool prints.
  const std::vector<Case> cases{
      {"exit 0", "", std::nullopt, ""},
      {"printf out; printf 'err' >&2; exit 2", "", 2, "outerr"},
      {"printf partial; kill -9 $$", "", -9, "partial"},
      // Standard input is at its end from the start.
      {"cat; echo done", "done\n", std::nullopt, "done\n"},
      {"printf 'a\\377b'; printf '\\376' >&2", "a\xEF\xBF\xBD" "b", std::nullopt,
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path log = dir / ("run-" + std::to_string(n++) + ".txt");
    write_file(log, std::string(10000, 'z'));  // an earlier log is replaced, not appended to
    const std::vector<std::string> argv{sh, "-c", c.script};
    const auto result = run_logged(argv, log);
    if (c.code) {
      ASSERT_FALSE(result.has_value()) << c.script;
      EXPECT_EQ(result.error().text(),
                "Command failed (" + std::to_string(*c.code) + "); see " + log.string());
    } else {
      ASSERT_TRUE(result.has_value()) << c.script << ": " << result.error().text();
      EXPECT_EQ(*result, c.output) << c.script;
    }
    // The log is written for failed runs too, which is what makes the "see" in their message
    // useful.
    EXPECT_EQ(banklift_test::read_file(log), "$ " + format_argv(argv) + "\n" + c.logged) << c.script;
  }
}

// Every logged run is of a tool that reads untrusted media: its log holds
// at most the bound of such a tool's output, argument line included, and a
// run past it fails as killed.
TEST(UtilLoggedRuns, OutputPastTheBoundFailsTheRun) {
  TempDir dir;
  // Prints exactly the given number of letters. The count is part of the command and so also part
  // of the argument line in the log.
  const auto printing = [](std::size_t count) {
    return std::vector<std::string>{"/bin/sh", "-c", "head -c " + std::to_string(count) + " /dev/zero | tr '\\0' a"};
  };
  // The argument line, the same length for every count of eight digits.
  const std::size_t head = ("$ " + format_argv(printing(MEDIA_TOOL_OUTPUT)) + "\n").size();
  struct Case {
    std::string label;
    std::vector<std::string> argv;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the log exactly at the bound", printing(MEDIA_TOOL_OUTPUT - head), true},
      {"one byte more", printing(MEDIA_TOOL_OUTPUT - head + 1), false},
      {"output without end", {"/usr/bin/yes"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path log = dir / (c.label + ".txt");
    const auto result = run_logged(c.argv, log);
    EXPECT_EQ(result.has_value(), c.passes);
    if (!result) {
      EXPECT_EQ(result.error().text(), "Command failed (-9); see " + log.string());
    }
    // The file ends exactly at the bound in all three cases. What was printed up to that point is
    // kept, and the rest is cut.
    EXPECT_EQ(fs::file_size(log), MEDIA_TOOL_OUTPUT);
  }
}

// A tool whose output is the answer: only an exit 0 with both outputs whole
// answers; standard output at its limit is told apart from other failures,
// which callers word differently.
TEST(UtilToolRuns, EachEndIsSortedApart) {
  struct Case {
    std::string script;
    std::chrono::milliseconds timeout;
    ToolEnd end;
    std::string output;     // standard output when answered
    std::string complaint;
  };
  const auto minute = std::chrono::milliseconds(60'000);
  // With both limits at 16, seventeen bytes are one too many. On standard output that is
  // OutputCut, on standard error it counts as Failed. "exec" makes sleep take the shell's place,
  // so the timeout ends the sleeping process itself.
  const std::vector<Case> cases{
      {"printf ' answer \\n'; printf 'noise' >&2", minute, ToolEnd::Answered, " answer \n", "noise"},
      {"printf '  no such image \\n' >&2; exit 3", minute, ToolEnd::Failed, "", "no such image"},
      {"printf '\\377' >&2; kill -9 $$", minute, ToolEnd::Failed, "", "\xEF\xBF\xBD"},
      {"head -c 17 /dev/zero", minute, ToolEnd::OutputCut, "", ""},
      {"head -c 17 /dev/zero >&2", minute, ToolEnd::Failed, "", ""},
      {"exec sleep 30", std::chrono::milliseconds(200), ToolEnd::TimedOut, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Command command = command_for({"/bin/sh", "-c", c.script});
    command.stdout_limit = 16;
    command.stderr_limit = 16;
    const auto run = run_for_output(command, c.timeout);
    ASSERT_TRUE(run.has_value()) << run.error().text();
    EXPECT_EQ(run->end, c.end);
    // Standard output is compared unstripped, with its spaces and line feed. The complaint, in
    // contrast, comes stripped and with invalid bytes replaced.
    if (c.end == ToolEnd::Answered) {
      EXPECT_EQ(run->stdout_bytes, c.output);
    }
    // An empty complaint in the table means it is not checked, not that it must be empty.
    if (!c.complaint.empty()) {
      EXPECT_EQ(run->complaint(), c.complaint);
    }
  }
  // A tool that cannot be started has no end to sort: the call itself fails, so callers must check
  // for that before they look at end.
  const auto missing = run_for_output(command_for({"/nonexistent/tool"}), std::chrono::seconds(10));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
}

TEST(UtilLoggedRuns, StartAndLogFailures) {
  TempDir dir;
  // The tool never started, so no log is created. A log file therefore shows that the tool did
  // run.
  const auto missing = run_logged({(dir / "no-such-tool").string()}, dir / "log.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_FALSE(fs::exists(dir / "log.txt"));

  // The tool has run (it leaves its mark) but its log cannot be written.
  const auto unlogged =
      run_logged({"/bin/sh", "-c", "touch \"$0\"", (dir / "ran").string()}, dir / "no" / "log.txt");
  ASSERT_FALSE(unlogged.has_value());
  EXPECT_EQ(unlogged.error().text(), "No such file or directory (os error 2)");
  // The log is written after the run, so a missing log folder is noticed too late to keep the tool
  // from having its effect. The shell takes the argument after its script as $0, which is how it
  // learns the mark's path.
  EXPECT_TRUE(fs::exists(dir / "ran"));

  // An empty argument list names no program and is an error, not a run that did nothing.
  EXPECT_FALSE(run_logged({}, dir / "log.txt").has_value());
}

TEST(UtilLoggedRuns, DependencyOnTheSearchPath) {
  TempDir dir;
  write_file(dir / "bin" / "7z", "#!/bin/sh\n");
  fs::permissions(dir / "bin" / "7z", fs::perms::owner_all);
  fs::create_directories(dir / "empty");
  {
    banklift_test::ScopedEnv path("PATH", (dir / "empty").string());
    const auto absent = dependency("7z");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().text(), "Missing dependency: 7z; install it before extraction");
  }
  banklift_test::ScopedEnv path("PATH", (dir / "empty").string() + ":" + (dir / "bin").string());
  // Returns the full path as text, ready to be the first argument of a run. The empty folder in
  // front of it is passed over.
  EXPECT_EQ(dependency("7z"), (dir / "bin" / "7z").string());
}

TEST(UtilLoggedRuns, UtcTimeStamps) {
  using namespace std::chrono;
  const sys_days day = year{2025} / January / 31;
  // The six decimals are written even when they are zero, so the stamps have a fixed width and
  // sort as text.
  EXPECT_EQ(format_utc_iso(day + 8h + 5min + 9s), "2025-01-31T08:05:09.000000+00:00");
  EXPECT_EQ(format_utc_iso(day + 8h + 5min + 9s + 123456us), "2025-01-31T08:05:09.123456+00:00");
  // Half a second before 1970 is a negative count. Rounding it towards zero would give 00:00:00 of
  // the next day, so the seconds must be rounded down and the fraction counted up from there.
  EXPECT_EQ(format_utc_iso(sys_days(year{1969} / December / 31) + 23h + 59min + 59s + 500000us),
            "1969-12-31T23:59:59.500000+00:00");

  const std::string now = now_utc_iso();
  // Nineteen characters for date and time, a point, six decimals and six for the offset make 32.
  // The point is therefore at index 19.
  ASSERT_EQ(now.size(), 32u) << now;
  EXPECT_EQ(now.substr(19, 1), ".");
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
}

}  // namespace
}  // namespace liftcore::util
