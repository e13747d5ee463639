// The installer's durable primitives, its state root, lock and receipt, and
// the commit, rollback and recovery of transactions (the crash matrix lives in
// system_install_crash_test.cpp).
#include "liftcore/install/system_install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_removal.hpp"
#include "liftcore/base/util_text.hpp"
#include "support/installer_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/users.hpp"
#include "support/waits.hpp"

namespace {

using banklift_test::give_away;
using banklift_test::InstallerRoot;
using banklift_test::GIVING_FILES_AWAY_NEEDS_ROOT;
using banklift_test::may_give_files_away;
using banklift_test::read_file;
using banklift_test::TempDir;
using banklift_test::write_file;
namespace si = liftcore::system_install;
namespace plist = liftcore::plist_util;
namespace sysio = liftcore::sysio;
namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type. A path that can't be read gives 0,
// because st starts zeroed and the call's result is ignored.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Hidden names are listed too, which is how the tests notice a temporary file left beside a
// target. Directory iteration has no defined order, so the names are sorted before they are
// compared with a fixed list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Fails every call of the given kind with EIO while it lives.
class FailingCalls {
 public:
  // The hook returns the errno to inject, and 0 lets the real call go ahead. The op is captured by
  // value because the hook outlives the constructor's argument.
  explicit FailingCalls(sysio::Op op) {
    sysio::set_fault_hook([op](std::uint64_t, sysio::Op seen, std::string_view) {
      return seen == op ? EIO : 0;
    });
  }
  // Installs an empty hook rather than the one that was there before, so two of these must not be
  // nested: the end of the inner one would also end the outer one's faults.
  ~FailingCalls() { sysio::set_fault_hook({}); }
};

// ---- plain_path -----------------------------------------------------------

TEST(PlainPath, AbsolutePathsWithMissingTailsPassAndRelativeOnesAreJoinedUnnormalised) {
  TempDir dir;
  fs::create_directories(dir / "Library");
  // Just "Library" exists here. The two components below it are missing, and the path still comes
  // back whole instead of failing with ENOENT.
  auto missing = si::plain_path(dir / "Library" / "Application Support" / "Banklift");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(*missing, dir / "Library" / "Application Support" / "Banklift");

  // The ".." must survive the join. Collapsing "a/../b" to "b" as text would give a different
  // place if "a" were a link, and the link would no longer be seen.
  auto relative = si::plain_path("a/../b");
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, fs::current_path() / "a/../b");
}

// Covers a link as the last component, as an ancestor of an existing folder with a missing tail,
// and as the direct parent of a missing name. A missing tail must not end the check before the
// link is found.
TEST(PlainPath, AnyExistingLinkOnThePathIsRefused) {
  TempDir dir;
  fs::create_directories(dir / "real" / "inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  for (const fs::path& path : {dir / "link", dir / "link" / "inner" / "missing", dir / "link" / "x"}) {
    auto refused = si::plain_path(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text(), "Linked system path refused");
  }
}

// ---- atomic_write and snapshot --------------------------------------------

TEST(AtomicWrite, ReplacesWithExactModeAndOwnerAndLeavesNoTemporaryFile) {
  if (!may_give_files_away()) GTEST_SKIP() << GIVING_FILES_AWAY_NEEDS_ROOT;
  TempDir dir;
  fs::path target = dir / "owned.plist";
  write_file(target, "old");
  // With this umask a file merely created with 0644 would end up 0600, so the expected 0644 shows
  // that the mode is set explicitly. The umask belongs to the process and is restored before the
  // first assertion, since a failing ASSERT leaves the test at once.
  mode_t saved = ::umask(077);
  auto written = si::atomic_write(target, "new contents", 0644, si::Owner{4321, 8765});
  ::umask(saved);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_file(target), "new contents");
  EXPECT_EQ(mode_of(target), 0644u);
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  // The target being the sole entry shows that the temporary was renamed into place and not copied
  // and left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"owned.plist"});
}

// Breaks one step of the write at a time. Whichever step fails, the error must carry the injected
// EIO, the old contents must still be readable and the temporary must be gone.
TEST(AtomicWrite, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  for (sysio::Op op : {sysio::Op::Chmod, sysio::Op::Write, sysio::Op::Flush, sysio::Op::Rename}) {
    SCOPED_TRACE(std::string(sysio::op_name(op)));
    TempDir dir;
    fs::path target = dir / "owned.plist";
    write_file(target, "old");
    // Declared outside the block so that the result outlives the failing hook.
    liftcore::Status written;
    {
      // The inner scope ends the faults before the checks below and the clean-up of the temporary
      // folder, which do file work of their own.
      FailingCalls failing(op);
      written = si::atomic_write(target, "new", 0600, std::nullopt);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().os_error(), EIO);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"owned.plist"});
  }
}

TEST(AtomicWrite, PathWithoutANameIsRefused) {
  // The root path has no final component, so there is no file name to write to or to derive a
  // temporary from.
  auto refused = si::atomic_write("/", "x", 0600, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Invalid write path");
}

TEST(Snapshot, MissingFolderFifoAndLinkedAncestor) {
  TempDir dir;
  // A missing file is a success holding nullopt, not an error. The commit tests pass such a value
  // on as the "before" state, where it stands for a file that did not exist.
  EXPECT_EQ(si::snapshot(dir / "missing").value(), std::nullopt);
  write_file(dir / "real" / "file", "bytes");
  EXPECT_EQ(si::snapshot(dir / "real" / "file").value(), std::optional<std::string>("bytes"));

  fs::create_directory_symlink(dir / "real", dir / "link");
  // A plain open of a FIFO for reading waits for a writer, so a snapshot that opened it that way
  // would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The file behind "link" is the same regular file that was read successfully above, so the link
  // in its path is the sole reason for that refusal.
  struct Case {
    fs::path path;
    const char* message;
  } cases[] = {
      {dir / "real", "Expected a regular file"},
      {dir / "fifo", "Expected a regular file"},
      {dir / "link" / "file", "Linked system path refused"},
  };
  for (const Case& c : cases) {
    auto refused = si::snapshot(c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().text(), c.message);
  }
}

TEST(SyncDir, MissingFolderIsAnIoError) {
  TempDir dir;
  auto failed = si::sync_dir(dir / "missing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_error(), ENOENT);
  EXPECT_TRUE(si::sync_dir(dir.path()));
}

// ---- read_document and the receipt -----------------------------------------

TEST(ReadDocument, NothingIsAnEmptyDictionaryAndTheRootMustBeOne) {
  // Absent bytes act as a document with no entries, so a caller can add to the result without a
  // special case for a first install. The root is a real dictionary, not a null one.
  auto empty = si::read_document(std::nullopt);
  ASSERT_TRUE(empty);
  ASSERT_NE(empty->dict(), nullptr);
  EXPECT_TRUE(empty->dict()->empty());

  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  auto array_root = si::read_document(header + "<array/>\n</plist>\n");
  ASSERT_FALSE(array_root);
  EXPECT_EQ(array_root.error().text(), "plist root must be a dictionary");

  // "Voice" is checked when it is present, yet it may be absent: the last document in this test
  // has just "Other" and is accepted.
  auto bad_voice = si::read_document(header + "<dict><key>Voice</key><string>x</string></dict>\n</plist>\n");
  ASSERT_FALSE(bad_voice);
  EXPECT_EQ(bad_voice.error().text(), "Voice must be a dictionary");

  // Text that can't be parsed is reported as Kind::Plist, while the two refusals above concern
  // well-formed documents of the wrong shape.
  auto garbage = si::read_document(std::string("not a plist"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), liftcore::error::Kind::Plist);

  auto whole = si::read_document(header + "<dict><key>Other</key><integer>1</integer></dict>\n</plist>\n");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->dict()->contains("Other"));
}

// More lenient than read_document: an array at the root is an error there but counts as an empty
// receipt here. Bytes that don't parse still fail, so a damaged receipt isn't mistaken for an
// empty one.
TEST(Receipt, AbsentOrNonDictionaryIsEmptyAndGarbageIsTheReadersError) {
  EXPECT_TRUE(si::receipt_from_bytes(std::nullopt).value().empty());
  auto array_root = si::receipt_from_bytes(std::string(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array/>\n</plist>\n"));
  ASSERT_TRUE(array_root);
  EXPECT_TRUE(array_root->empty());
  auto garbage = si::receipt_from_bytes(std::string("{{"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), liftcore::error::Kind::Plist);
}

// ---- inventory ------------------------------------------------------------

TEST(Inventory, FoldersAndFilesInSortedWalkOrder) {
  TempDir dir;
  write_file(dir / "bank" / "voice.ddb", "abc");
  // An empty file must be listed like any other, and its folder gets an entry of its own.
  write_file(dir / "bank" / "sub" / "license.txt", "");
  auto listing = si::inventory(dir / "bank");
  ASSERT_TRUE(listing) << listing.error().text();
  std::vector<std::string> keys;
  for (const auto& member : *listing) keys.push_back(member.key);
  // Folder keys end in a slash, so "sub/" can't be confused with a file named "sub", and it comes
  // before the entries inside it.
  EXPECT_EQ(keys, (std::vector<std::string>{"sub/", "sub/license.txt", "voice.ddb"}));

  // A file's entry carries its size and SHA-256, here 3 and the digest of "abc". A folder's entry
  // carries a "directory" flag set to true.
  const plist::Value* file = listing->find("voice.ddb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(*file->dict()->find("size")->get_if<plist::Integer>(), plist::Integer::from_unsigned(3));
  EXPECT_EQ(*file->dict()->find("sha256")->string(), liftcore::util::sha256_hex("abc"));
  EXPECT_EQ(*listing->find("sub/")->dict()->find("directory")->get_if<bool>(), true);
}

// Both objects sit one level down, in "sub", so the walk has to check what it meets in nested
// folders and not just at the top.
TEST(Inventory, LinksAndFifosBelowTheFolderAreRefused) {
  for (bool fifo : {false, true}) {
    TempDir dir;
    write_file(dir / "bank" / "voice.ddb", "abc");
    fs::create_directories(dir / "bank" / "sub");
    if (fifo) {
      ASSERT_EQ(::mkfifo((dir / "bank" / "sub" / "pipe").c_str(), 0600), 0);
    } else {
      // The link points at a regular file of the same bank. It is refused for being a link, not
      // for leading out of the folder.
      fs::create_symlink(dir / "bank" / "voice.ddb", dir / "bank" / "sub" / "link");
    }
    auto refused = si::inventory(dir / "bank");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Unexpected installed filesystem object");
  }
}

// ---- safe_copy -------------------------------------------------------------

TEST(SafeCopy, CopiesWithMode0644) {
  TempDir dir;
  // The source is narrowed to 0600 next, so the 0644 expected of the copy can't have been taken
  // over from it. The size passed, 10, is the length of "voice data".
  write_file(dir / "src", "voice data");
  ::chmod((dir / "src").c_str(), 0600);
  auto copied = si::safe_copy(dir / "src", dir / "dst", 10, liftcore::util::sha256_hex("voice data"),
                              true, ::geteuid());
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_file(dir / "dst"), "voice data");
  EXPECT_EQ(mode_of(dir / "dst"), 0644u);
}

// Every source belongs to the calling user, so the owner check passes and the refusal comes from
// the size, type, digest or link.
TEST(SafeCopy, Refusals) {
  const std::string content = "voice data";
  const std::string digest = liftcore::util::sha256_hex(content);
  enum class Setup { Empty, Longer, Changed, Fifo, Link, Folder };
  struct Case {
    Setup setup;
    std::uint64_t size;
    const char* message;  // nullptr: an Io error
  } cases[] = {
      {Setup::Empty, 0, "Invalid staged file size/type"},
      {Setup::Longer, content.size(), "Invalid staged file size/type"},
      {Setup::Changed, content.size(), "Staged file changed; check the package again"},
      {Setup::Fifo, content.size(), "Invalid staged file size/type"},
      {Setup::Folder, content.size(), "Invalid staged file size/type"},
      {Setup::Link, content.size(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    TempDir dir;
    fs::path source = dir / "src";
    switch (c.setup) {
      case Setup::Empty: write_file(source, ""); break;
      // One byte more than announced, 11 against 10. The digest of the first ten bytes would
      // match, so the size must be checked as well.
      case Setup::Longer: write_file(source, content + "x"); break;
      // Also 10 bytes long, so the size check passes and the digest alone gives the change away.
      case Setup::Changed: write_file(source, "VOICE DATA"); break;
      case Setup::Fifo: ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0); break;
      case Setup::Folder: fs::create_directories(source); break;
      case Setup::Link:
        // The link's target has the right size and digest, which leaves the link itself as the
        // reason to refuse.
        write_file(dir / "real", content);
        fs::create_symlink(dir / "real", source);
        break;
    }
    auto refused = si::safe_copy(source, dir / "dst", c.size, digest, true, ::geteuid());
    ASSERT_FALSE(refused);
    if (c.message) {
      EXPECT_EQ(refused.error().text(), c.message);
    } else {
      // ELOOP is what the system reports when a file is opened without following links and its
      // last component is one.
      EXPECT_EQ(refused.error().os_error(), ELOOP);
    }
    // A refused copy never appears, not even in part.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst")));
  }
}

// The owner is checked first: a file of another user is refused as such,
// whatever else is wrong with it.
TEST(SafeCopy, RefusesAFileOfAnotherOwnerFirst) {
  if (!may_give_files_away()) GTEST_SKIP() << GIVING_FILES_AWAY_NEEDS_ROOT;
  TempDir dir;
  write_file(dir / "src", "voice data");
  ASSERT_NO_FATAL_FAILURE(give_away(dir / "src", 4242, 4242));
  // The announced size of 3 is wrong as well, since the file has 10 bytes. The message expected
  // below is still the one about the owner, which proves the order of the checks.
  auto refused = si::safe_copy(dir / "src", dir / "dst", 3, liftcore::util::sha256_hex("voice data"), true,
                               ::geteuid());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Staged file owner mismatch");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst")));
}

TEST(SafeCopy, ACancellationStopsTheCopyBetweenBlocks) {
  TempDir dir;
  const std::string content(3 << 20, 'v');  // three blocks of 1 MiB
  write_file(dir / "src", content);
  // Counts the writes that were begun. The hook asks for cancellation during the first and returns
  // 0, so that write itself succeeds and the copy has to notice the request before the second of
  // its three.
  std::uint64_t writes = 0;
  sysio::set_fault_hook([&](std::uint64_t, sysio::Op op, std::string_view) {
    if (op == sysio::Op::Write && ++writes == 1) liftcore::cancel::request();
    return 0;
  });
  auto copied = si::safe_copy(dir / "src", dir / "dst", content.size(), liftcore::util::sha256_hex(content), true,
                              ::geteuid());
  // The hook and the cancellation request are both global to the process. They are cleared before
  // the assertions, because an ASSERT that failed first would leave them set for the tests that
  // follow.
  sysio::set_fault_hook({});
  liftcore::cancel::reset();
  ASSERT_FALSE(copied);
  EXPECT_TRUE(liftcore::cancel::is_cancelled(copied.error())) << copied.error().text();
  EXPECT_EQ(writes, 1u);
  // The first block had already been written, so this also checks that the partial copy is removed
  // under whatever name it had.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"src"});
}

// Size, digest and owner all fit the source, so the file already at the destination is the sole
// reason for the refusal. The copy must neither replace nor truncate it.
TEST(SafeCopy, AnExistingDestinationIsNotTouched) {
  TempDir dir;
  write_file(dir / "src", "voice data");
  write_file(dir / "dst", "keep me");
  auto refused = si::safe_copy(dir / "src", dir / "dst", 10, liftcore::util::sha256_hex("voice data"),
                               true, ::geteuid());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), EEXIST);
  EXPECT_EQ(read_file(dir / "dst"), "keep me");
}

// ---- State root, lock, pending transactions --------------------------------

struct StateRoot {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order of their declaration.
  TempDir dir;
  fs::path root = dir / "Banklift";
  fs::path registration = dir / "Preferences" / "com.yamaha.VOCALOID5.plist";
  // Makes the preferences folder because prepare() refuses to run without it. The state root is
  // left absent, so a test can see prepare() create it.
  StateRoot() { fs::create_directories(dir / "Preferences"); }
  si::Installer installer() const { return si::Installer::create(root, registration).value(); }
};

TEST(Prepare, CreatesTheStateRootWithItsModes) {
  StateRoot state;
  si::Installer installer = state.installer();
  EXPECT_EQ(installer.voice, state.root / "Voice");
  EXPECT_EQ(installer.owned, state.root / "owned.plist");
  EXPECT_EQ(installer.transactions, state.root / "transactions");
  // Creating the installer just works out its paths. Nothing appears on disk until prepare() is
  // called.
  EXPECT_FALSE(fs::exists(state.root));
  auto lock = installer.prepare();
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(fs::is_directory(state.root / "Voice"));
  EXPECT_EQ(mode_of(state.root / "transactions"), 0700u);
  EXPECT_EQ(mode_of(state.root / ".lock"), 0600u);
}

// A child process takes the lock, reports "y" or "n" through the pipe and then sleeps with the
// lock held, so the parent's attempt meets a lock owned by another process.
TEST(Prepare, SecondPrepareWhileTheLockIsHeldElsewhere) {
  StateRoot state;
  si::Installer installer = state.installer();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = installer.prepare();
    char byte = lock ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // The child's answer, or the end of the pipe when it died before giving one.
  const bool answered = banklift_test::wait_until([&] {
    // A timeout of 0 makes the poll return at once and leaves the waiting to wait_until. The
    // parent has closed its own write end, so a child that dies also makes the pipe readable, as
    // end of file.
    pollfd readable{ready[0], POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
  });
  char byte = 0;
  // At end of file the read returns 0 and the byte stays 0, so a dead child counts as not holding
  // the lock.
  const bool held = answered && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
  ::close(ready[0]);
  // Tried while the child still lives. The child is then killed before any assertion on the
  // result, since a failed ASSERT would otherwise leave it asleep with the lock.
  auto second = installer.prepare();
  ::kill(child, SIGKILL);
  // The child must be gone, not just signalled, before the last prepare() of this test, because
  // its lock lasts as long as the process does.
  ASSERT_TRUE(banklift_test::reap_child(child));
  ASSERT_TRUE(held) << "the child did not take the lock";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Another install is running");
  // Released with the process that held it.
  EXPECT_TRUE(installer.prepare());
}

// Each case builds a layout that prepare() accepts and then spoils one thing, so the message can
// be traced to that one change.
TEST(Prepare, UnsafeStorageAndDocuments) {
  enum class Setup {
    RootGroupWritable, TransactionsWorldWritable, ReceiptWorldWritable, ReceiptFolder, ReceiptLink,
    RegistrationFolder, PreferencesMissing, LockFifo,
  };
  struct Case {
    Setup setup;
    const char* message;
  } cases[] = {
      {Setup::RootGroupWritable, "Installer storage ownership/permissions are unsafe"},
      {Setup::TransactionsWorldWritable, "Installer storage ownership/permissions are unsafe"},
      {Setup::ReceiptWorldWritable, "Installer receipt permissions are unsafe"},
      {Setup::ReceiptFolder, "Installer receipt permissions are unsafe"},
      {Setup::ReceiptLink, "Linked system path refused"},
      {Setup::RegistrationFolder, "System registration must be a regular file"},
      {Setup::PreferencesMissing, "Preferences directory missing"},
      {Setup::LockFifo, "Expected a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    StateRoot state;
    fs::create_directories(state.root / "Voice");
    fs::create_directories(state.root / "transactions");
    // Modes are set explicitly because those of newly created folders depend on the umask, and a
    // loose one could cause a refusal the case did not intend.
    fs::permissions(state.root, fs::perms(0755));
    fs::permissions(state.root / "transactions", fs::perms(0700));
    switch (c.setup) {
      // 0775 differs from the accepted 0755 just by the group's write bit, and that is enough to
      // be refused.
      case Setup::RootGroupWritable: ::chmod(state.root.c_str(), 0775); break;
      case Setup::TransactionsWorldWritable: ::chmod((state.root / "transactions").c_str(), 0777); break;
      case Setup::ReceiptWorldWritable:
        write_file(state.root / "owned.plist", "");
        ::chmod((state.root / "owned.plist").c_str(), 0666);
        break;
      case Setup::ReceiptFolder: fs::create_directories(state.root / "owned.plist"); break;
      case Setup::ReceiptLink:
        // The link leads to an ordinary file, so it is refused as a link and not for what it
        // points to.
        write_file(state.dir / "elsewhere", "");
        fs::create_symlink(state.dir / "elsewhere", state.root / "owned.plist");
        break;
      case Setup::RegistrationFolder: fs::create_directories(state.registration); break;
      // Works because the folder is still empty: fs::remove deletes an empty folder but fails on a
      // full one.
      case Setup::PreferencesMissing: fs::remove(state.registration.parent_path()); break;
      // A FIFO in place of the lock file must be refused outright. Waiting for its other end would
      // hang the installer.
      case Setup::LockFifo: ASSERT_EQ(::mkfifo((state.root / ".lock").c_str(), 0600), 0); break;
    }
    auto refused = state.installer().prepare();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.message);
  }
}

// The state root and the receipt belong to root, who runs the installer;
// another user's would let that user change what root installs.
TEST(Prepare, StorageOrReceiptOfAnotherUser) {
  if (!may_give_files_away()) GTEST_SKIP() << GIVING_FILES_AWAY_NEEDS_ROOT;
  for (const bool receipt : {false, true}) {
    SCOPED_TRACE(receipt ? "receipt" : "state root");
    StateRoot state;
    fs::create_directories(state.root / "Voice");
    fs::create_directories(state.root / "transactions");
    fs::permissions(state.root, fs::perms(0755));
    fs::permissions(state.root / "transactions", fs::perms(0700));
    if (receipt) {
      write_file(state.root / "owned.plist", "");
      ::chmod((state.root / "owned.plist").c_str(), 0644);
    }
    // Done last, when the modes are already acceptable, so the foreign owner is all that is wrong.
    // The messages are the same as for bad permissions.
    ASSERT_NO_FATAL_FAILURE(give_away(receipt ? state.root / "owned.plist" : state.root, 4242, 4242));
    auto refused = state.installer().prepare();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), receipt ? "Installer receipt permissions are unsafe"
                                              : "Installer storage ownership/permissions are unsafe");
  }
}

// Both arguments are checked: the link is first in the path of the state root and then in that of
// the registration.
TEST(Installer, LinkedPathsAreRefusedAtCreation) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto refused = si::Installer::create(dir / "link" / "Banklift", dir / "prefs.plist");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Linked system path refused");
  refused = si::Installer::create(dir / "Banklift", dir / "link" / "prefs.plist");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Linked system path refused");
}

TEST(Pending, OnlyPendingStateFilesBlockAndTheFirstSortedIsNamed) {
  StateRoot state;
  si::Installer installer = state.installer();
  // The returned lock is dropped at once. This test needs just the folders that prepare() makes.
  ASSERT_TRUE(installer.prepare());
  fs::path transactions = state.root / "transactions";
  // Four folders that must not block: one committed, one rolled back, one without a state file and
  // one whose state is a FIFO, which must not be waited on either.
  write_file(transactions / "c0" / "state", "committed\n");
  write_file(transactions / "c1" / "state", "rolled-back\n");
  fs::create_directories(transactions / "c2");
  fs::create_directories(transactions / "c3");
  ASSERT_EQ(::mkfifo((transactions / "c3" / "state").c_str(), 0600), 0);
  EXPECT_TRUE(installer.no_pending());

  // The leading space shows that the state is compared after stripping. "f2" is written before
  // "b7", yet "b7" must be listed and named first, so the order comes from sorting.
  write_file(transactions / "f2" / "state", " pending\n");
  write_file(transactions / "b7" / "state", "pending\n");
  auto pending = si::list_pending(transactions);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<fs::path>{transactions / "b7" / "state", transactions / "f2" / "state"}));
  auto blocked = installer.no_pending();
  ASSERT_FALSE(blocked);
  // The list holds the paths of the state files, while the message names the transaction folder
  // that contains them.
  EXPECT_EQ(blocked.error().text(), "Interrupted transaction: " + (transactions / "b7").string());

  // A transactions folder that doesn't exist yet means nothing is pending and is not an error.
  EXPECT_TRUE(si::list_pending(state.dir / "missing").value().empty());
}

TEST(RemoveTree, NeverFollowsALink) {
  StateRoot state;
  si::Installer installer = state.installer();
  write_file(state.dir / "outside" / "keep", "precious");
  write_file(state.dir / "tree" / "a" / "file", "x");
  // One link lies inside the tree and the next is itself the path to remove. In both cases the
  // link goes and the folder behind it keeps its contents.
  fs::create_directory_symlink(state.dir / "outside", state.dir / "tree" / "a" / "link");
  fs::create_directory_symlink(state.dir / "outside", state.dir / "top-link");
  ASSERT_TRUE(installer.remove_tree(state.dir / "tree"));
  EXPECT_FALSE(fs::exists(state.dir / "tree"));
  ASSERT_TRUE(installer.remove_tree(state.dir / "top-link"));
  EXPECT_FALSE(fs::is_symlink(state.dir / "top-link"));
  EXPECT_EQ(read_file(state.dir / "outside" / "keep"), "precious");

  // The hook is asked before anything is deleted, and its error becomes the result of remove_tree.
  // That lets a test make a removal fail with the files still in place.
  installer.remove_hook = [](const fs::path&) -> liftcore::Status { return liftcore::fail_message("hooked"); };
  EXPECT_EQ(installer.remove_tree(state.dir / "outside").error().text(), "hooked");
  EXPECT_TRUE(fs::exists(state.dir / "outside" / "keep"));
}

TEST(Transaction, FolderNameIsAVersion4UuidInLowerHexWithMode0700) {
  StateRoot state;
  si::Installer installer = state.installer();
  ASSERT_TRUE(installer.prepare());
  auto folder = installer.create_transaction();
  ASSERT_TRUE(folder) << folder.error().text();
  std::string name = folder->filename();
  // 128 bits written as 32 hex digits without dashes. Digit 12 holds the version, and digit 16 the
  // variant, whose top bits 10 allow just 8, 9, a or b.
  ASSERT_EQ(name.size(), 32u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(name[12], '4');
  EXPECT_NE(std::string("89ab").find(name[16]), std::string::npos);
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_NE(si::new_transaction_name(), si::new_transaction_name());
}

// ---- commit, rollback, recover -----------------------------------------------

std::string state_of(const fs::path& transaction) {
  // The state file ends in a newline, which is stripped so that tests can compare with the bare
  // word.
  return liftcore::util::py_strip(read_file(transaction / "state"));
}

// Both "before" values are nullopt, so the transaction folder must hold no plist.before or
// owned.before. Their absence matches the two "existed" flags, which are false.
TEST(Commit, WithoutRegistrationOrMovesWritesTheJournalAndCreatesTheRegistration) {
  InstallerRoot root(false);
  si::Installer installer = root.installer();
  auto lock = installer.prepare();
  ASSERT_TRUE(lock);
  fs::path transaction = installer.create_transaction().value();
  auto committed = installer.commit(transaction, std::nullopt, "reg after", std::nullopt, "rec after", {});
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(names_in(transaction),
            (std::vector<std::string>{"journal.json", "owned.after", "plist.after", "state"}));
  // JSON has no octal numbers, so modes appear in decimal: 420 is 0644, from 6*64 + 4*8 + 4. That
  // is the mode given to files that did not exist before, and there is no owner to record.
  EXPECT_EQ(read_file(transaction / "journal.json"),
            R"({"plist_existed":false,"owned_existed":false,"plist_mode":420,"owned_mode":420,"moves":[],"plist_owner":null})");
  EXPECT_EQ(read_file(transaction / "state"), "committed\n");
  EXPECT_EQ(read_file(installer.registration), "reg after");
  EXPECT_EQ(mode_of(installer.registration), 0644u);
  EXPECT_EQ(mode_of(installer.owned), 0644u);
  for (const char* name : {"journal.json", "owned.after", "plist.after", "state"}) {
    EXPECT_EQ(mode_of(transaction / name), 0600u) << name;
  }
}

// The registration's owner is recorded as it was and kept: another user's
// where the test may give it away.
TEST(Commit, JournalRecordsMovesWithInventoriesAndTheRegistrationOwner) {
  InstallerRoot root;
  si::Installer installer = root.installer();
  // Read before the install, to be compared with both the journal and the registration as it is
  // afterwards.
  struct stat owner {};
  ASSERT_EQ(::stat(installer.registration.c_str(), &owner), 0);
  ASSERT_TRUE(root.install(installer));
  fs::path transaction = installer.transactions / names_in(installer.transactions).front();
  auto journal = liftcore::json_util::parse(read_file(transaction / "journal.json"),
                                            liftcore::json_util::Duplicates::Refuse);
  ASSERT_TRUE(journal);
  std::vector<std::string> keys;
  for (const auto& [key, value] : journal->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"plist_existed", "owned_existed", "plist_mode",
                                            "owned_mode", "moves", "plist_owner"}));
  // Taken from the existing registration, in contrast to the 0644 used when there was none. The
  // journal stores it as 384.
  EXPECT_EQ((*journal)["plist_mode"], 0600);
  EXPECT_EQ((*journal)["plist_owner"], liftcore::json_util::Value({owner.st_uid, owner.st_gid}));
  const auto& move = (*journal)["moves"][0];
  // Source and destination are recorded relative to the state root, followed by the inventory of
  // what was moved. Recovery relies on this form and refuses absolute paths.
  EXPECT_EQ(move[0], "transactions/" + transaction.filename().string() + "/AAAAAAAAAAAAAAA1");
  EXPECT_EQ(move[1], "Voice/AAAAAAAAAAAAAAA1");
  EXPECT_EQ(move[2]["voice.ddi"]["size"], 5);
  struct stat st {};
  ::stat(installer.registration.c_str(), &st);
  // The registration was replaced during the install, so its old mode and owner had to be put on
  // the new contents explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, owner.st_uid);
  EXPECT_EQ(st.st_gid, owner.st_gid);
}

TEST(Commit, RegistrationChangedByAnotherProgramStaysAndTheTransactionStaysPending) {
  InstallerRoot root;
  si::Installer installer = root.installer();
  auto lock = installer.prepare();
  ASSERT_TRUE(lock);
  auto before = si::snapshot(installer.registration).value();
  // Written after the snapshot, so commit() is handed a "before" that no longer matches the disk.
  // The file then equals neither the old contents nor ours, and a rollback can't tell what to
  // restore without losing the other program's change.
  write_file(installer.registration, "VOCALOID5 wrote this");
  fs::path transaction = installer.create_transaction().value();
  auto failed = installer.commit(transaction, before, "ours", si::snapshot(installer.owned).value(),
                                 "receipt", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Rollback conflict: " + installer.registration.string() +
                                       "; backup retained in " + transaction.string());
  EXPECT_EQ(read_file(installer.registration), "VOCALOID5 wrote this");
  EXPECT_EQ(state_of(transaction), "pending");
  // Releases the lock first, so that recover() doesn't meet one still held by this test. It then
  // has to report the same conflict as commit() did, and the file stays as it is.
  lock = {};
  auto recovered = installer.recover();
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().text(), failed.error().text());
}

TEST(Commit, AnExistingDestinationIsNotTouchedAndTheTransactionStaysPending) {
  InstallerRoot root;
  si::Installer installer = root.installer();
  auto lock = installer.prepare();
  ASSERT_TRUE(lock);
  fs::path transaction = installer.create_transaction().value();
  write_file(transaction / "AAAAAAAAAAAAAAA1" / "voice.ddb", "new");
  // A folder of the same name already stands at the destination with contents that don't match the
  // move's inventory. The rollback must not take it for its own and remove it.
  write_file(installer.voice / "AAAAAAAAAAAAAAA1" / "theirs", "keep");
  si::Move move{"transactions/" + transaction.filename().string() + "/AAAAAAAAAAAAAAA1",
                "Voice/AAAAAAAAAAAAAAA1", si::inventory(transaction / "AAAAAAAAAAAAAAA1").value()};
  auto failed = installer.commit(transaction, si::snapshot(installer.registration).value(), "after",
                                 si::snapshot(installer.owned).value(), "after", {move});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Rollback voice-file conflict");
  EXPECT_EQ(read_file(installer.voice / "AAAAAAAAAAAAAAA1" / "theirs"), "keep");
  EXPECT_EQ(state_of(transaction), "pending");
}

// Fails the write of the receipt alone, picked out by its path. The error returned is the hook's
// own and not one from the rollback, and the state ends as "rolled-back", so nothing is left for
// recover() to do.
TEST(Commit, WriteHookFailureRollsBackToTheStateBefore) {
  InstallerRoot root;
  std::string before = root.capture();
  si::Installer installer = root.installer();
  installer.write_hook = [&](const fs::path& path) -> liftcore::Status {
    if (path == installer.owned) return liftcore::fail_message("no receipt today");
    return {};
  };
  auto failed = root.install(installer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no receipt today");
  EXPECT_EQ(root.capture(), before);
  EXPECT_EQ(root.transaction_state(), "rolled-back");
}

TEST(Recover, NothingPending) {
  InstallerRoot root;
  auto recovered = root.installer().recover();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(liftcore::json_util::to_compact(*recovered), R"({"state":"recovered","transactions":[]})");
}

// The journal is treated as input that may be wrong. Absolute paths and ".." are refused from the
// text alone; "Voice/link/victim" looks harmless as text and is caught by the check for links on
// disk.
TEST(Recover, CraftedJournalsMoveNothing) {
  struct Case {
    std::string source;
    std::string destination;
    const char* message;
  } cases[] = {
      {"/etc", "Voice/X", "Unsafe recovery journal"},
      {"Voice/X", "/tmp/X", "Unsafe recovery journal"},
      {"Voice/../../outside", "Voice/X", "Unsafe recovery journal"},
      {"Voice/X", "transactions/..", "Unsafe recovery journal"},
      {"Voice/link/victim", "Voice/X", "Linked system path refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    InstallerRoot root;
    si::Installer installer = root.installer();
    ASSERT_TRUE(installer.prepare());
    write_file(root.base() / "outside" / "victim", "precious");
    write_file(installer.voice / "X" / "victim", "installed");
    fs::create_directory_symlink(root.base() / "outside", installer.voice / "link");
    fs::path transaction = installer.transactions / si::new_transaction_name();
    // The "before" copies equal the live files, so neither the registration nor the receipt gives
    // a reason to stop. Just the move in the journal can cause the refusal.
    write_file(transaction / "plist.before", read_file(installer.registration));
    write_file(transaction / "plist.after", "after");
    write_file(transaction / "owned.before", read_file(installer.owned));
    write_file(transaction / "owned.after", "after");
    liftcore::json_util::Value journal = liftcore::json_util::Value::parse(
        R"({"plist_existed":true,"owned_existed":true,"plist_mode":384,"owned_mode":420,"moves":[],"plist_owner":[501,20]})");
    // Adds one move as an array of three: source, destination and an empty inventory.
    journal["moves"].push_back({c.source, c.destination, liftcore::json_util::Value::object()});
    write_file(transaction / "journal.json", journal.dump());
    write_file(transaction / "state", "pending\n");
    // Captured once everything is planted, so the comparison after the refusal covers the crafted
    // setup as well.
    const std::string before = root.capture();

    auto refused = installer.recover();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.message);
    EXPECT_EQ(root.capture(), before);
    EXPECT_EQ(read_file(root.base() / "outside" / "victim"), "precious");
    EXPECT_EQ(state_of(transaction), "pending");
  }
}

TEST(Recover, ACrashAfterTheFirstOfTwoMovesIsUndone) {
  InstallerRoot root;
  const std::string before = root.capture();
  // Die right after the first move's rename (the one into "Voice").
  const std::optional<int> status = banklift_test::run_in_child([&] {
    // The hook runs before the call it reports. Exiting on the rename itself would leave the move
    // undone, so the rename just sets the flag and the process dies at the next hooked call, when
    // the folder is already in place.
    bool moved = false;
    sysio::set_fault_hook([&](std::uint64_t, sysio::Op op, std::string_view path) {
      // _exit skips destructors and clean-up, so no rollback runs and the disk stays as a sudden
      // death would leave it.
      if (moved) ::_exit(0);
      if (op == sysio::Op::Rename && path.find("/Voice/") != std::string_view::npos) moved = true;
      return 0;
    });
    (void)root.install(root.installer());
    // Reached if the install ended without dying at the chosen point. The exit code 1 then fails
    // the check below, which expects 0.
    return 1;
  });
  ASSERT_TRUE(status) << "the install did not end";
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  std::string name;
  ASSERT_EQ(root.transaction_state(&name), "pending");
  EXPECT_TRUE(fs::exists(root.root() / "Voice" / "AAAAAAAAAAAAAAA1"));

  auto recovered = root.installer().recover();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(liftcore::json_util::to_compact(*recovered),
            R"({"state":"recovered","transactions":[")" + name + R"("]})");
  EXPECT_EQ(root.capture(), before);
  // Undoing a move puts the folder back into its transaction and doesn't delete it, so the staged
  // voice files are still there after recovery.
  EXPECT_TRUE(fs::exists(root.root() / "transactions" / name / "AAAAAAAAAAAAAAA1" / "voice.ddb"));
}

// A durable write that died leaves its hidden temporary beside the target;
// the next run, once it holds the lock, removes exactly those of the
// installer's own writes and nothing else.
TEST(Prepare, RemovesOnlyTheTemporariesOfTheInstallersOwnDeadWrites) {
  InstallerRoot root;
  const fs::path preferences = root.registration().parent_path();
  const fs::path transaction = root.root() / "transactions" / "0123456789abcdef0123456789abcdef";
  // A path to create and whether prepare() is expected to delete it.
  struct Planted {
    fs::path path;
    bool removed;
  };
  // The form removed is a dot, the name of the target, a dash and six characters.
  // ".com.yamaha.VOCALOID5.plist-AbC12" has just five after the dash, and the entry after it lacks
  // the dot.
  const std::vector<Planted> planted = {
      {preferences / ".com.yamaha.VOCALOID5.plist-AbC123", true},
      {root.root() / ".owned.plist-Q1w2E3", true},
      {transaction / ".state-Zz9Zz9", true},
      {transaction / ".plist.after-000000", true},
      {transaction / "AAAAAAAAAAAAAAA1" / ".voice.ddb-aaaaaa", true},
      // Another file's temporary in the shared preferences folder, another
      // name form, a folder of our own beside the voice files.
      {preferences / ".other.plist-AbC123", false},
      {preferences / ".com.yamaha.VOCALOID5.plist-AbC12", false},
      {preferences / "com.yamaha.VOCALOID5.plist-AbC123", false},
      {root.root() / ".Voice-AbC123", false},
      {root.root() / "Voice" / "CCCCCCCCCCCCCCC3" / ".old.ddb-AbC123", false},
      {transaction / "journal.json", false},
  };
  for (const Planted& file : planted) write_file(file.path, "left");
  // "Folder" and "Link00" are six characters long as well, so these two names fit the form. They
  // must survive because they are not regular files.
  fs::create_directory(preferences / ".com.yamaha.VOCALOID5.plist-Folder");
  fs::create_symlink(root.registration(), preferences / ".com.yamaha.VOCALOID5.plist-Link00");

  auto lock = root.installer().prepare();
  ASSERT_TRUE(lock) << lock.error().text();
  for (const Planted& file : planted) EXPECT_EQ(fs::exists(file.path), !file.removed) << file.path;
  EXPECT_TRUE(fs::is_directory(preferences / ".com.yamaha.VOCALOID5.plist-Folder"));
  EXPECT_TRUE(fs::is_symlink(preferences / ".com.yamaha.VOCALOID5.plist-Link00"));
  // The planted link points at the registration, so this also shows that the clean-up did not
  // reach through it.
  EXPECT_EQ(read_file(root.registration()), "<plist>registration before</plist>\n");

  // A second operation while the lock is held removes nothing: it is refused first.
  write_file(root.root() / ".owned.plist-R4t5Y6", "live");
  // The first lock is still held by this same process, and that is enough to be refused. The
  // planted name fits the form, so a clean-up that ran before taking the lock would delete a
  // temporary that a running install still needs.
  auto second = root.installer().prepare();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Another install is running");
  EXPECT_TRUE(fs::exists(root.root() / ".owned.plist-R4t5Y6"));
}

}  // namespace
