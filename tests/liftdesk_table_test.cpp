// The desktop command table's machinery: argument decoding, dispatch of
// short and long commands, the panic boundary and lock poisoning, the log
// writer, the events, the macOS version and the system opener with the
// `open` stand-in.
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "desktop/liftdesk/app_state.hpp"
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/log.hpp"
#include "desktop/liftdesk/opener.hpp"
#include "support/desk_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

using banklift_test::read_file;
using banklift_test::RecordingHost;
using banklift_test::ScopedEnv;
using banklift_test::TempDir;
using banklift_test::write_file;

TEST(LiftdeskArgs, DecodesEachTypeAndNamesTheFirstBadArgument) {
  const std::vector<ArgSpec> specs = {{"name", ArgType::Text},        {"on", ArgType::Boolean},
                                      {"code", ArgType::Int32},       {"paths", ArgType::TextList},
                                      {"report", ArgType::Any},       {"selection", ArgType::Selection}};
  const Json good = Json::parse(R"({"name": "x", "on": true, "code": -5, "paths": ["a", "b"],
      "report": {"z": 1, "a": [null]}, "selection": [["ID", "copy", false]], "extra": 1})");
  auto args = decode_args("cmd", specs, good);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->text("name"), "x");
  EXPECT_TRUE(args->boolean("on"));
  EXPECT_EQ(args->int32("code"), -5);
  EXPECT_EQ(args->texts("paths"), (std::vector<std::string>{"a", "b"}));
  // z stays before a: values come through in the order the page sent, which a sorted JSON object
  // would lose.
  EXPECT_EQ(args->any("report").dump(), R"({"z":1,"a":[null]})");
  ASSERT_EQ(args->selection("selection").size(), 1u);
  EXPECT_EQ(args->selection("selection")[0].component_id, "ID");
  // Reading a declared argument as another type, or one not declared, is a mistake in the handler
  // and not in the page's call, so it throws instead of giving an error reply.
  EXPECT_THROW((void)args->text("on"), std::logic_error);
  EXPECT_THROW((void)args->text("undeclared"), std::logic_error);

  struct Case {
    std::string change;  // a JSON merge over `good`
    std::string text;
  };
  // The numbers lie one past each end of the 32-bit range, 2147483648 and -2147483649. 1.0 is
  // refused although it is whole, because it parses as a floating-point number; likewise neither
  // the text "true" nor the number 1 counts as a boolean.
  const Case cases[] = {
      {R"({"name": 5})", R"(Command cmd: the argument "name" must be a text)"},
      {R"({"on": "true"})", R"(Command cmd: the argument "on" must be true or false)"},
      {R"({"code": 2147483648})", R"(Command cmd: the argument "code" must be a 32-bit integer)"},
      {R"({"code": -2147483649})", R"(Command cmd: the argument "code" must be a 32-bit integer)"},
      {R"({"code": 1.0})", R"(Command cmd: the argument "code" must be a 32-bit integer)"},
      {R"({"paths": ["a", 1]})", R"(Command cmd: the argument "paths" must be a list of texts)"},
      {R"({"selection": [["ID", "copy"]]})",
       R"(Command cmd: the argument "selection" must be a list of [text, text, true/false] lists)"},
      {R"({"selection": [["ID", "copy", 1]]})",
       R"(Command cmd: the argument "selection" must be a list of [text, text, true/false] lists)"},
      // Two faults: the first in declaration order is named.
      {R"({"on": 1, "name": 2})", R"(Command cmd: the argument "name" must be a text)"},
  };
  for (const Case& c : cases) {
    Json changed = good;
    changed.merge_patch(Json::parse(c.change));
    auto decoded = decode_args("cmd", specs, changed);
    ASSERT_FALSE(decoded) << c.change;
    EXPECT_EQ(decoded.error(), c.text) << c.change;
  }
  // Set directly because null in a merge patch deletes the key. A null that is present counts as
  // the wrong type, while an erased key counts as missing.
  Json null_name = good;
  null_name["name"] = nullptr;
  EXPECT_EQ(decode_args("cmd", specs, null_name).error(), R"(Command cmd: the argument "name" must be a text)");
  Json missing = good;
  missing.erase("code");
  EXPECT_EQ(decode_args("cmd", specs, missing).error(), R"(Command cmd: the argument "code" is missing)");
  // Arguments that are no object count as an object without keys, so the first declared name is
  // reported; with nothing declared, null is accepted.
  EXPECT_EQ(decode_args("cmd", specs, Json(nullptr)).error(), R"(Command cmd: the argument "name" is missing)");
  EXPECT_EQ(decode_args("cmd", specs, Json::array()).error(), R"(Command cmd: the argument "name" is missing)");
  EXPECT_TRUE(decode_args("cmd", {}, Json(nullptr)));
  EXPECT_EQ(decode_args("cmd", {{"code", ArgType::Int32}}, Json{{"code", 2147483647}})->int32("code"), 2147483647);
  // The lowest value, like the highest above, must pass. It needs LL because 2147483648 is read
  // before the minus sign and does not fit in a 32-bit int.
  EXPECT_EQ(decode_args("cmd", {{"code", ArgType::Int32}}, Json{{"code", -2147483648LL}})->int32("code"),
            -2147483648LL);
}

// A table of test commands beside the program's.
class DispatchTest : public testing::Test {
 protected:
  DispatchTest() {
    table_.add({"short", Kind::Short, {{"n", ArgType::Int32}},
                [this](const Args& args, AppState&, App&) -> Reply {
                  ran_on_ = std::this_thread::get_id();
                  return Json(args.int32("n") + 1);
                }});
    table_.add({"long", Kind::Long, {{"n", ArgType::Int32}},
                [this](const Args& args, AppState&, App&) -> Reply {
                  ran_on_ = std::this_thread::get_id();
                  return Json(args.int32("n") * 2);
                }});
    // Fails while holding the check-cache lock, like a batch check that
    // meets a broken invariant.
    table_.add({"boom", Kind::Long, {},
                [](const Args&, AppState& state, App&) -> Reply {
                  // The guard is still alive when the exception leaves the handler, and unwinding
                  // through it poisons the cache lock. Later callers get the error from the line
                  // below.
                  auto guard = state.check_cache.lock();
                  if (!guard) return std::unexpected(guard.error());
                  throw std::runtime_error("cache entry without its folder");
                }});
    // An int is no std::exception, so this needs the catch-all branch of the boundary, which has
    // no message to log.
    table_.add({"short_boom", Kind::Short, {},
                [](const Args&, AppState&, App&) -> Reply { throw 42; }});
    table_.add({"cache_size", Kind::Long, {},
                [](const Args&, AppState& state, App&) -> Reply {
                  auto guard = state.check_cache.lock();
                  if (!guard) return std::unexpected(guard.error());
                  return Json((*guard)->size());
                }});
    table_.add({"scan_store", Kind::Short, {},
                [](const Args&, AppState& state, App&) -> Reply {
                  auto guard = state.last_scan.lock();
                  if (!guard) return std::unexpected(guard.error());
                  **guard = Json{{"stored", true}};
                  return Json(nullptr);
                }});
  }
  TempDir dir_;
  // The smoke report's path puts the log beside it, at smoke.json.log, where the failure test
  // reads it.
  AppState state_{(dir_ / "smoke.json").string(), std::nullopt};
  RecordingHost host_;
  App app_{state_, host_};
  CommandTable table_;
  // Starts as the id that belongs to no thread, which is how a test sees that no handler has run.
  std::thread::id ran_on_;
};

TEST_F(DispatchTest, ShortCommandsAnswerBeforeReturningLongOnesFromTheirOwnThread) {
  // Empty until the callback fills it. The check right after invoke_handler_with, without waiting,
  // holds because a short command answers on the calling thread before the call returns.
  std::optional<Reply> reply;
  ASSERT_TRUE(invoke_handler_with(table_, app_, "short", Json{{"n", 1}}, [&](Reply r) { reply = std::move(r); }));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(**reply, Json(2));
  EXPECT_EQ(ran_on_, std::this_thread::get_id());

  EXPECT_EQ(*banklift_test::call_with(table_, app_, "long", Json{{"n", 21}}), Json(42));
  EXPECT_NE(ran_on_, std::this_thread::get_id());

  // A decoding failure answers once, without running the handler.
  ran_on_ = {};
  EXPECT_EQ(banklift_test::call_with(table_, app_, "long", Json{{"n", "1"}}).error(),
            R"(Command long: the argument "n" must be a 32-bit integer)");
  // Still the empty id set above: a handler that ran would have written its thread here.
  EXPECT_EQ(ran_on_, std::thread::id());

  // For an unknown name the return value is the answer and the callback stays uncalled, so the
  // caller has to reply itself; unknown_command_text gives the wording.
  bool answered = false;
  EXPECT_FALSE(invoke_handler_with(table_, app_, "shrt", Json::object(), [&](Reply) { answered = true; }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(unknown_command_text("shrt"), "Unknown command: shrt");
}

TEST_F(DispatchTest, AFailedTaskIsLoggedPoisonsItsLockAndLeavesTheOtherLockWorking) {
  EXPECT_EQ(*banklift_test::call_with(table_, app_, "cache_size", Json::object()), Json(0));

  EXPECT_EQ(banklift_test::call_with(table_, app_, "boom", Json::object()).error(), task_failed_text("boom"));
  EXPECT_EQ(task_failed_text("boom"), "The command boom failed inside the program");
  EXPECT_TRUE(state_.check_cache.poisoned());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(banklift_test::call_with(table_, app_, "cache_size", Json::object()).error(),
              "poisoned lock: another task failed inside");
  }
  // The other lock and the process go on.
  EXPECT_FALSE(state_.last_scan.poisoned());
  EXPECT_TRUE(banklift_test::call_with(table_, app_, "scan_store", Json::object()));
  EXPECT_EQ(**state_.last_scan.lock(), (Json{{"stored", true}}));

  // A short command failing without a lock poisons nothing.
  EXPECT_EQ(banklift_test::call_with(table_, app_, "short_boom", Json::object()).error(),
            task_failed_text("short_boom"));
  EXPECT_FALSE(state_.last_scan.poisoned());

  // One "[panic]" line per failure, in the smoke log too.
  const std::string log = read_file(dir_ / "smoke.json.log");
  EXPECT_NE(log.find(" [panic] command boom failed: cache entry without its folder\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" [panic] command short_boom failed: unknown exception\n"), std::string::npos) << log;
  // Two failures, two lines: the refusals of cache_size are ordinary error replies and are not
  // logged as failures.
  std::size_t lines = 0;
  for (char c : log) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(DispatchTest, LongCommandsRunTogetherAndEachAnswersOnce) {
  std::mutex mutex;
  std::vector<Json> answers;
  for (int n = 0; n < 8; ++n) {
    // These callbacks come from the commands' own threads, so the shared vector needs the mutex.
    invoke_handler_with(table_, app_, "long", Json{{"n", n}}, [&](Reply r) {
      std::lock_guard<std::mutex> lock(mutex);
      answers.push_back(*r);
    });
  }
  // Must come before answers is read, and before it and the mutex go out of scope, because the
  // callbacks hold references to both.
  app_.wait_idle();
  // The threads finish in no fixed order. After sorting, the list must be exactly 0, 2, ... 14; a
  // command that answered twice would make it longer.
  std::sort(answers.begin(), answers.end());
  std::vector<Json> expected;
  for (int n = 0; n < 8; ++n) expected.push_back(Json(n * 2));
  EXPECT_EQ(answers, expected);
}

class LogTest : public testing::Test {
 protected:
  // The constructor body runs after tz_ has set TZ, so tzset() picks up UTC and the expected
  // stamps do not depend on the machine's zone.
  LogTest() { ::tzset(); }
  ~LogTest() override { ::tzset(); }
  ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
};

TEST_F(LogTest, SmokeLinesAreStampedAndAppendedBesideTheReport) {
  using namespace std::chrono;
  ::tzset();
  const auto when = sys_days{year{2026} / 12 / 16} + hours{7} + minutes{5} + seconds{9} + milliseconds{42};
  const std::string smoke = (dir_ / "report.json").string();
  log_line_at(smoke, "[ui] first", when);
  // 42 ms plus 958 ms carries into the next second: 07:05:09.042 becomes 07:05:10.000, with the
  // three digits kept.
  log_line_at(smoke, "[startup] second", when + milliseconds{958});
  EXPECT_EQ(read_file(smoke + ".log"), "07:05:09.042 [ui] first\n07:05:10.000 [startup] second\n");
  EXPECT_FALSE(std::filesystem::exists(smoke));

  // A second run appends; earlier lines stay.
  log_line_at(smoke, "[ui] again", when + hours{17});
  // Seventeen hours after 07:05 is 00:05 of the next day. The stamp has no date and lines are kept
  // in the order written, so the smaller time stands last.
  EXPECT_EQ(read_file(smoke + ".log"),
            "07:05:09.042 [ui] first\n07:05:10.000 [startup] second\n00:05:09.042 [ui] again\n");

  struct stat info {};
  ASSERT_EQ(::stat((smoke + ".log").c_str(), &info), 0);
  // The umask can be read only by setting it, hence the change to 0 and back. A mask of 022 makes
  // the expected mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(LogTest, WithoutSmokeModeOrAWritableLogNothingIsWrittenAndNothingFails) {
  log_line(std::nullopt, "[ui] nowhere");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  log_line((dir_ / "missing/report.json").string(), "[ui] folder missing");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  // A FIFO in the log's place is passed over at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json.log").c_str(), 0600), 0);
  // Nothing reads this FIFO, so an ordinary blocking open for writing would hang the test here.
  log_line((dir_ / "fifo.json").string(), "[ui] not into a pipe");
  // A folder there as well.
  std::filesystem::create_directory(dir_ / "dir.json.log");
  log_line((dir_ / "dir.json").string(), "[ui] not into a folder");
}

TEST(LiftdeskEvents, AreSentThroughTheHostInOrder) {
  AppState state;
  RecordingHost host;
  App app(state, host);
  const Json step = Json::parse(R"({"index": 1, "total": 2, "name": "a.exe", "phase": "reading_package"})");
  emit_progress(app, "verifying");
  emit_batch_step(app, step);
  emit_progress(app, "extracting");
  const auto events = host.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "progress");
  EXPECT_EQ(events[0].second.dump(), R"({"phase":"verifying"})");
  EXPECT_EQ(events[1].first, "batch_step");
  // The step goes out as given, key order included, while emit_progress wraps its text in an
  // object under "phase".
  EXPECT_EQ(events[1].second.dump(), step.dump());
  EXPECT_EQ(events[2].second.dump(), R"({"phase":"extracting"})");
}

std::string version_plist(const std::string& value_element) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ProductName</key><string>macOS</string>
<key>ProductVersion</key>)" +
         value_element + "</dict></plist>";
}

// Line feeds after the closing tag leave the XML well formed, so the size can be set to the byte
// without changing the value. size must not be below the text's length, or resize() would cut it.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, '\n');
  return text;
}

TEST(LiftdeskMacosVersion, ComesFromTheSystemPlistElseFromSwVers) {
  struct Case {
    std::optional<std::string> plist;  // nothing: no file
    std::string probe_output;
    std::string expected;
    bool probed;
  };
  // Where the plist should win, the probe's output is another version, 99.0, so a needless probe
  // would show in the result. Spaces inside the string element are kept as they stand.
  const Case cases[] = {
      {version_plist("<string> 13.6.1 </string>"), "99.0", " 13.6.1 ", false},
      {version_plist("<integer>14</integer>"), "14.2", "14.2", true},
      {std::string("not a property list"), "12.7", "12.7", true},
      {R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)", "15.0", "15.0", true},
      {std::nullopt, "28.1", "28.1", true},
      // A probe that timed out or could not start leaves the empty text.
      {std::nullopt, "", "", true},
      // Padded with line feeds after the value: read at the bound, refused
      // unread one byte past it.
      {padded(version_plist("<string>13.6.1</string>"), MAX_SYSTEM_VERSION_BYTES), "99.0", "13.6.1", false},
      {padded(version_plist("<string>13.6.1</string>"), MAX_SYSTEM_VERSION_BYTES + 1), "14.2", "14.2", true},
  };
  for (const Case& c : cases) {
    // A new root for each case, so that a case without a plist does not find the one before it.
    TempDir root;
    if (c.plist) write_file(root / "System/Library/CoreServices/SystemVersion.plist", *c.plist);
    std::vector<std::vector<std::string>> probes;
    // Takes the place of running the tool and keeps the argument list, so the test can check both
    // that it ran once and with what.
    const auto version = macos_version_with(root.path(), [&](const std::vector<std::string>& argv) {
      probes.push_back(argv);
      return liftcore::environment::ProbeOutput{0, c.probe_output, ""};
    });
    EXPECT_EQ(version, c.expected);
    if (c.probed) {
      ASSERT_EQ(probes.size(), 1u);
      EXPECT_EQ(probes[0], (std::vector<std::string>{std::string(liftcore::build_config::SW_VERS), "-productVersion"}));
    } else {
      EXPECT_TRUE(probes.empty());
    }
  }
  // The process-wide value is the same on every call.
  EXPECT_EQ(&macos_version(), &macos_version());
}

// The real stand-in with a recording xdg-open on the search path.
class OpenerTest : public testing::Test {
 protected:
  OpenerTest() {
    // The script writes its argument down before it looks for "fail", so a refused address is in
    // the list too. Its message has spaces around it to show that the error text is trimmed.
    write_file(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir_ / "opened").string() +
                                      "'\ncase \"$1\" in *fail*) echo '  no handler  ' >&2; exit 4;; esac\n");
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
  }
  std::string opened() const { return read_file(dir_ / "opened"); }
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  // bin_ comes first so that this xdg-open is found before an installed one; the other folders
  // stay for the tools the scripts call.
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  const std::filesystem::path stand_in_ = BANKLIFT_STAND_IN_OPEN;
};

TEST_F(OpenerTest, TheStandInHandsAddressesAndFilesToXdgOpenAndOnlyLogsApplications) {
  write_file(dir_ / "notes.txt", "x");
  std::filesystem::create_directories(dir_ / "VOCALOID Authorizer.app/Contents");
  struct Case {
    std::string target;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"https://updates.invalid/banklift/", std::nullopt},
      {"mailto:banklift@updates.invalid", std::nullopt},
      {(dir_ / "notes.txt").string(), std::nullopt},
      {(dir_ / "VOCALOID Authorizer.app").string(), std::nullopt},
      {(dir_ / "gone.txt").string(), "The file " + (dir_ / "gone.txt").string() + " does not exist."},
      {"-a", "open: a target starting with \"-\" is not accepted: -a"},
      {"https://fail.invalid/", "no handler"},
  };
  for (const Case& c : cases) {
    const auto outcome = open_with_system_with(stand_in_, c.target, OPEN_TIMEOUT);
    if (c.failure) {
      ASSERT_FALSE(outcome) << c.target;
      EXPECT_EQ(outcome.error(), *c.failure);
    } else {
      EXPECT_TRUE(outcome) << c.target << ": " << outcome.error();
    }
  }
  // Four of the seven targets arrive. The application is just logged, and the absent file and "-a"
  // are refused before xdg-open is started.
  EXPECT_EQ(opened(), "https://updates.invalid/banklift/\nmailto:banklift@updates.invalid\n" +
                          (dir_ / "notes.txt").string() + "\nhttps://fail.invalid/\n");
}

TEST_F(OpenerTest, AToolThatCannotStartFailsOrHangsTimesOut) {
  const auto missing = open_with_system_with(dir_ / "no-such-open", "https://x.invalid/", OPEN_TIMEOUT);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // exec puts sleep in the shell's place, so stopping this one process leaves no sleep behind.
  write_file(bin_ / "slow-open", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(bin_ / "slow-open", std::filesystem::perms::owner_all);
  const auto slow = open_with_system_with(bin_ / "slow-open", "https://x.invalid/", std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Opening https://x.invalid/ timed out");

  write_file(bin_ / "silent-open", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(bin_ / "silent-open", std::filesystem::perms::owner_all);
  const auto silent = open_with_system_with(bin_ / "silent-open", "x", OPEN_TIMEOUT);
  ASSERT_FALSE(silent);
  // A tool may fail without a word. The error text is then empty, so success has to be read from
  // the result and not from the text.
  EXPECT_EQ(silent.error(), "");
}

}  // namespace
}  // namespace liftdesk
