// The two durable writes (create new, replace) and the folder helpers: what
// they leave after success, after a refusal, after a failing call at each of
// their fault points, and after a power loss at each of them.
#include "liftcore/base/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "support/media.hpp"
#include "support/power_loss.hpp"
#include "support/temp_dir.hpp"
#include "support/users.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace durable = liftcore::durable;
namespace sysio = liftcore::sysio;
using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::write_file;

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Runs `write` with the call at fault point k failing; gives its result.
liftcore::Status failing_at(std::uint64_t k, const std::function<liftcore::Status()>& write) {
  sysio::set_fault_hook([k](std::uint64_t point, sysio::Op, std::string_view) { return point == k ? EIO : 0; });
  auto done = write();
  sysio::set_fault_hook({});
  return done;
}

std::uint64_t points_of(const std::function<liftcore::Status()>& write) {
  sysio::set_fault_hook([](std::uint64_t, sysio::Op, std::string_view) { return 0; });
  auto done = write();
  const std::uint64_t points = sysio::fault_points_passed();
  sysio::set_fault_hook({});
  EXPECT_TRUE(done) << done.error().text();
  return points;
}

TEST(CreateFile, PutsAWholeNewFileAndRefusesWhatIsThere) {
  TempDir dir;
  const std::string big(3 << 20, 'p');  // more than one write's worth
  ASSERT_TRUE(durable::create_file(dir / "program.exe", big, durable::FileMode::less_umask(0666)));
  EXPECT_EQ(read_file(dir / "program.exe"), big);
  EXPECT_EQ(mode_of(dir / "program.exe"), 0666 & ~current_umask());

  // Something already there (a file, a dangling link) is kept, and nothing
  // is followed or left behind.
  write_file(dir / "appeared.exe", "theirs");
  fs::create_symlink(dir / "target", dir / "link.exe");
  for (const char* name : {"appeared.exe", "link.exe"}) {
    SCOPED_TRACE(name);
    auto refused = durable::create_file(dir / name, "mine", durable::FileMode::less_umask(0666));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "File exists (os error 17)");
  }
  EXPECT_EQ(read_file(dir / "appeared.exe"), "theirs");
  EXPECT_FALSE(fs::exists(dir / "target"));

  EXPECT_FALSE(durable::create_file(dir / "missing" / "x.exe", "x", durable::FileMode::less_umask(0666)));
  auto nameless = durable::create_file("/", "x", durable::FileMode::less_umask(0666));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().text(), "Invalid write path");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"appeared.exe", "link.exe", "program.exe"}));
}

TEST(CreateFile, ExactModeIgnoresTheMaskAndAFailingFillerLeavesNothing) {
  TempDir dir;
  const mode_t mask = ::umask(0077);
  auto made = durable::create_file(dir / "receipt.json", "{}", durable::FileMode::exactly(0644));
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(mode_of(dir / "receipt.json"), 0644);

  auto refused = durable::create_file_from(dir / "copy.bin", durable::FileMode::less_umask(0644), [](int fd) {
    (void)liftcore::util::write_all(fd, "half");
    return liftcore::fail_message("Staged file changed; check the package again");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Staged file changed; check the package again");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"receipt.json"});
}

// A write that never returns to its caller leaves no temporary file either:
// a filler that throws, and a run that ends in the middle of the write (as
// memory running out ends it, in a guarded child), whose clean-up removes the
// file; a replaced file stays as it was.
TEST(DurableWrites, AWriteThatNeverReturnsLeavesNoTemporaryFile) {
  TempDir thrown;
  EXPECT_THROW((void)durable::create_file_from(thrown / "copy.bin", durable::FileMode::less_umask(0644),
                                               [](int fd) -> liftcore::Status {
                                                 (void)liftcore::util::write_all(fd, "half");
                                                 throw std::runtime_error("no block to copy with");
                                               }),
               std::runtime_error);
  EXPECT_TRUE(fs::is_empty(thrown.path()));

  TempDir dir;
  write_file(dir / "old.json", "old");
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replace" : "create");
    const fs::path target = dir / (replacing ? "old.json" : "new.json");
    const std::optional<int> status = banklift_test::run_in_child([&] {
      const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (quiet < 0 || ::dup2(quiet, STDERR_FILENO) < 0) return 125;
      return liftcore::abnormal_end::run_guarded("", 3, [&] {
        sysio::set_fault_hook([](std::uint64_t, sysio::Op op, std::string_view) {
          if (op == sysio::Op::Write) liftcore::abnormal_end::end_run(liftcore::abnormal_end::OUT_OF_MEMORY);
          return 0;
        });
        const auto mode = durable::FileMode::less_umask(0644);
        auto written = replacing ? durable::replace_file(target, "new", mode) : durable::create_file(target, "new", mode);
        return written ? 0 : 4;
      });
    });
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the child did not exit";
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"old.json"});
    EXPECT_EQ(read_file(dir / "old.json"), "old");
  }
}

// What appears at the path after the existence check, right before the new
// file is moved there (another run writing the same file, a planted link),
// is never replaced: the rename itself refuses, and the new file goes again.
TEST(CreateFile, NeverReplacesWhatAppearsAtTheRename) {
  struct Intruder {
    const char* label;
    std::function<void(const fs::path&)> plant;
    std::function<void(const fs::path&)> expect_kept;
  };
  const std::vector<Intruder> intruders = {
      {"a file", [](const fs::path& at) { write_file(at, "theirs"); },
       [](const fs::path& at) { EXPECT_EQ(read_file(at), "theirs"); }},
      {"a dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); },
       [](const fs::path& at) {
         ASSERT_TRUE(fs::is_symlink(at));
         EXPECT_EQ(fs::read_symlink(at), "nowhere");
       }},
      {"an empty folder", [](const fs::path& at) { fs::create_directory(at); },
       [](const fs::path& at) {
         ASSERT_TRUE(fs::is_directory(at));
         EXPECT_TRUE(fs::is_empty(at));
       }},
  };
  for (const Intruder& intruder : intruders) {
    SCOPED_TRACE(intruder.label);
    TempDir dir;
    const fs::path target = dir / "report.json";
    int planted = 0;
    sysio::set_fault_hook([&](std::uint64_t, sysio::Op op, std::string_view path) {
      if (op == sysio::Op::Rename && path == target.native()) {
        intruder.plant(target);
        ++planted;
      }
      return 0;
    });
    auto made = durable::create_file(target, "mine", durable::FileMode::less_umask(0666));
    sysio::set_fault_hook({});
    EXPECT_EQ(planted, 1);
    EXPECT_EQ(made ? "placed" : made.error().text(), "File exists (os error 17)");
    intruder.expect_kept(target);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"report.json"});
  }
}

TEST(ReplaceFile, GivesTheNewFileItsOwner) {
  if (!banklift_test::may_give_files_away()) GTEST_SKIP() << banklift_test::GIVING_FILES_AWAY_NEEDS_ROOT;
  TempDir dir;
  ASSERT_TRUE(durable::replace_file(dir / "registration.plist", "r", durable::FileMode::exactly(0600),
                                    durable::Owner{banklift_test::OTHER_USER, banklift_test::OTHER_GROUP}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "registration.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, banklift_test::OTHER_USER);
  EXPECT_EQ(st.st_gid, banklift_test::OTHER_GROUP);
}

TEST(ReplaceFile, ReplacesWholeWithTheModeAndNeverFollowsALink) {
  TempDir dir;
  write_file(dir / "owned.plist", "old");
  ::chmod((dir / "owned.plist").c_str(), 0600);
  ASSERT_TRUE(durable::replace_file(dir / "owned.plist", "new", durable::FileMode::exactly(0644)));
  EXPECT_EQ(read_file(dir / "owned.plist"), "new");
  EXPECT_EQ(mode_of(dir / "owned.plist"), 0644);

  // A link at the target is replaced by the file; what it pointed to stays.
  write_file(dir / "elsewhere.json", "theirs");
  fs::create_symlink(dir / "elsewhere.json", dir / "report.json");
  ASSERT_TRUE(durable::replace_file(dir / "report.json", "mine", durable::FileMode::less_umask(0666)));
  EXPECT_FALSE(fs::is_symlink(dir / "report.json"));
  EXPECT_EQ(read_file(dir / "report.json"), "mine");
  EXPECT_EQ(read_file(dir / "elsewhere.json"), "theirs");

  // Anything else is no file to replace: refused, kept.
  fs::create_directory(dir / "folder");
  auto refused = durable::replace_file(dir / "folder", "mine", durable::FileMode::less_umask(0666));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Expected a regular file: '" + (dir / "folder").string() + "' is a folder");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// Every call of a write failing in turn: a create leaves nothing, a replace
// the old file, and neither a temporary file. Only the folder's flush after
// the rename comes too late for a replace: the new file is in place.
TEST(DurableWrites, AFailingCallAtEveryPointLeavesTheOldStateAndNoTemporaryFile) {
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replace" : "create");
    TempDir probe;
    if (replacing) write_file(probe / "state", "old");
    const auto write = [&](const fs::path& dir) {
      return replacing ? durable::replace_file(dir / "state", "new", durable::FileMode::exactly(0600))
                       : durable::create_file(dir / "state", "new", durable::FileMode::exactly(0600));
    };
    const std::uint64_t points = points_of([&] { return write(probe.path()); });
    EXPECT_GE(points, 5u);  // create, chmod, write, flush, rename, flush of the folder
    for (std::uint64_t k = 1; k <= points; ++k) {
      SCOPED_TRACE("EIO at point " + std::to_string(k));
      TempDir dir;
      if (replacing) write_file(dir / "state", "old");
      auto done = failing_at(k, [&] { return write(dir.path()); });
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().os_error(), EIO);
      if (replacing) {
        EXPECT_EQ(read_file(dir / "state"), k == points ? "new" : "old");
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"state"});
      } else {
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
      }
    }
  }
}

// A power loss anywhere in a write leaves the old file or the whole new
// one; after the write returned, always the new one.
TEST(DurableWrites, APowerLossAtEveryPointLeavesTheOldOrTheWholeNewFile) {
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replace" : "create");
    const std::string fresh(100000, 'n');
    TempDir probe;
    if (replacing) write_file(probe / "state", "old");
    const auto write = [&](const fs::path& dir) {
      return replacing ? durable::replace_file(dir / "state", fresh, durable::FileMode::exactly(0600))
                       : durable::create_file(dir / "state", fresh, durable::FileMode::exactly(0600));
    };
    const std::uint64_t points = points_of([&] { return write(probe.path()); });
    for (std::uint64_t k = 1; k <= points + 1; ++k) {
      SCOPED_TRACE("power lost at point " + std::to_string(k));
      TempDir dir;
      if (replacing) write_file(dir / "state", "old");
      {
        banklift_test::PowerLoss power(dir.path(), k);
        ASSERT_TRUE(write(dir.path()));
        power.apply();
      }
      if (k > points) {
        EXPECT_EQ(read_file(dir / "state"), fresh);
        EXPECT_EQ(mode_of(dir / "state"), 0600);
      } else if (fs::exists(dir / "state")) {
        const std::string left = read_file(dir / "state");
        EXPECT_TRUE(left == fresh || (replacing && left == "old")) << left.size() << " bytes";
      } else {
        EXPECT_FALSE(replacing);
      }
    }
  }
}

// The crash tests' model itself: what it drops at a power loss.
TEST(PowerLossModel, DropsWhatWasNotFlushed) {
  TempDir dir;
  write_file(dir / "a" / "kept", "old");
  write_file(dir / "a" / "moved", "moving");
  fs::create_directories(dir / "b");
  const auto create = [&](const fs::path& path, std::string_view bytes, bool flush) {
    const int fd = sysio::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(liftcore::util::write_all(fd, bytes));
    if (flush) {
      ASSERT_TRUE(durable::full_sync(fd));
    }
    ::close(fd);
  };
  {
    banklift_test::PowerLoss power(dir.path());
    create(dir / "a" / "kept", "overwritten, never flushed", false);
    create(dir / "a" / "flushed", "flushed", true);
    create(dir / "a" / "unflushed", "unflushed", false);
    create(dir / "b" / "entry never flushed", "data flushed", true);
    ASSERT_EQ(sysio::rename((dir / "a" / "moved").c_str(), (dir / "b" / "moved").c_str()), 0);
    ASSERT_TRUE(durable::sync_dir(dir / "a"));
    ASSERT_EQ(sysio::mkdir((dir / "new").c_str(), 0755), 0);
    power.apply();
  }
  EXPECT_EQ(read_file(dir / "a" / "kept"), "old");
  EXPECT_EQ(read_file(dir / "a" / "flushed"), "flushed");
  EXPECT_EQ(read_file(dir / "a" / "unflushed"), "");
  // A rename is durable in both folders once either is flushed.
  EXPECT_EQ(read_file(dir / "b" / "moved"), "moving");
  EXPECT_FALSE(fs::exists(dir / "a" / "moved"));
  EXPECT_FALSE(fs::exists(dir / "b" / "entry never flushed"));
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(MakeFolders, MakesTheMissingOnesDurablyAndRefusesAFile) {
  TempDir dir;
  {
    banklift_test::PowerLoss power(dir.path());
    ASSERT_TRUE(durable::make_folders(dir / "a" / "b" / "c"));
    ASSERT_TRUE(durable::make_folders(dir / "a" / "b"));
    power.apply();
  }
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));

  auto again = durable::make_folder(dir / "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_error(), EEXIST);
  write_file(dir / "file", "x");
  for (const fs::path& blocked : {dir / "file", dir / "file" / "below"}) {
    auto refused = durable::make_folders(blocked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error(), ENOTDIR);
  }
}

// The one name form of a writer's temporary, which a sweep relies on to
// remove nothing else.
TEST(DurableTemporaries, OnlyTheWritersOwnFormNamesATarget) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {".owned.plist-AbC123", "owned.plist"},
      {".com.yamaha.VOCALOID5.plist-z9Z9z9", "com.yamaha.VOCALOID5.plist"},
      {".a-b-000000", "a-b"},
      {".x-AbC12", std::nullopt},     // five
      {".x-AbC1234", std::nullopt},   // seven
      {".x-AbC_12", std::nullopt},    // not a letter or digit
      {".x_AbC123", std::nullopt},    // no dash
      {"x-AbC123", std::nullopt},     // not hidden
      {".-AbC123", std::nullopt},     // no target
      {".x-AbC12\xc3\xa9", std::nullopt},
  };
  for (const auto& [name, target] : cases) EXPECT_EQ(durable::temporary_target(name), target) << name;
  // What the writers make is of that form.
  TempDir dir;
  sysio::set_fault_hook([&](std::uint64_t, sysio::Op op, std::string_view path) {
    if (op == sysio::Op::Create) {
      EXPECT_EQ(durable::temporary_target(fs::path(path).filename().string()), "target.json") << path;
    }
    return 0;
  });
  EXPECT_TRUE(durable::create_file(dir / "target.json", "{}", durable::FileMode::exactly(0600)));
  EXPECT_TRUE(durable::replace_file(dir / "target.json", "[]", durable::FileMode::exactly(0644)));
  sysio::set_fault_hook({});
}

}  // namespace
