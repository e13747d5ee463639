// The short commands, the update check command and the Windows stubs,
// called through the program's table with a recording window and opener.
#include <gtest/gtest.h>

#include "liftcore/records/i18n.hpp"
#include "liftcore/records/notice.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/install/platform.hpp"
#include "liftcore/components/update.hpp"
#include "desktop/liftdesk/short_commands.hpp"
#include "desktop/liftdesk/update_commands.hpp"
#include "support/desk_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

using banklift_test::read_file;
using banklift_test::RecordingHost;
using banklift_test::RecordingOpener;
using banklift_test::ScopedEnv;
using banklift_test::TempDir;
using banklift_test::write_file;
namespace fs = std::filesystem;

// Calls the desktop program's commands by name with JSON arguments and checks the JSON reply or
// the error text. A Start gives a test its own home folder and a window and link opener that
// record what commands ask of them, so effects are read from those records afterwards. Settings
// are stored under HOME, which belongs to the whole process, so the newest living Start decides
// which home the commands see. Arguments are decoded before a command acts: a bad argument is
// reported with the command's and the argument's name, while other refusals carry just their own
// text.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// One start of the program: its state, window and opener, with a home
// folder of its own.
struct Start {
  // A smoke path or a preview code selects the start mode, and with neither the start is a normal
  // one.
  explicit Start(std::optional<std::string> smoke = std::nullopt, std::optional<std::string> preview = std::nullopt)
      : state(std::move(smoke), std::move(preview)) {}
  Reply call(std::string_view name, const Json& args = Json::object()) { return banklift_test::call(app, name, args); }

  // Members are built in this order: the folder must exist before HOME points to it, and app comes
  // last because it is wired to the members above. They are destroyed in reverse.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  AppState state;
  RecordingHost host;
  RecordingOpener opener;
  App app{state, host, opener.opener()};
};

TEST(LiftdeskBootstrap, ReportsTheStartAndThePlatform) {
  Start normal;
  const Reply info = normal.call("bootstrap");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(keys_of(*info),
            (std::vector<std::string>{"language", "smoke", "preview", "version", "update_check_at_startup",
                                      "macos_version", "system", "installation", "languages", "contact"}));
  EXPECT_TRUE((*info)["smoke"].is_null());
  EXPECT_TRUE((*info)["preview"].is_null());
  EXPECT_EQ((*info)["version"], "0.2.3");
  EXPECT_EQ((*info)["system"], "Darwin");
  EXPECT_EQ((*info)["macos_version"], macos_version());
  EXPECT_EQ((*info)["installation"], liftcore::platform::installation_profile("Darwin"));
  EXPECT_EQ((*info)["update_check_at_startup"], true);
  EXPECT_EQ((*info)["contact"], liftcore::official::values().contact_address);
  // The last raw string needs the delimiter j, because the label Português (Brasil) is followed by
  // a quote, and a bracket and quote together would end a plain raw string early.
  EXPECT_EQ((*info)["languages"].dump(),
            R"([{"code":"zh-CN","label":"简体中文"},{"code":"ja","label":"日本語"},{"code":"ko","label":"한국어"},)"
            R"({"code":"en","label":"English"},{"code":"es","label":"Español"},)"
            R"j({"code":"pt-BR","label":"Português (Brasil)"}])j");
  const auto language = (*info)["language"].get<std::string>();
  EXPECT_NE(std::find(liftcore::i18n::SUPPORTED_LANGUAGES.begin(), liftcore::i18n::SUPPORTED_LANGUAGES.end(), language),
            liftcore::i18n::SUPPORTED_LANGUAGES.end());

  // Changes the setting without going through a command: the next bootstrap must read it again
  // rather than keep its first answer.
  ASSERT_TRUE(liftcore::update::set_startup_check(false));
  EXPECT_EQ((*normal.call("bootstrap"))["update_check_at_startup"], false);

  // The preview code is handed on unchecked, so xx comes back though it is no interface language.
  for (const std::string preview : {"ko", "xx"}) {
    Start start(std::nullopt, preview);
    EXPECT_EQ((*start.call("bootstrap"))["preview"], preview);
  }
  Start smoke("/tmp/somewhere/smoke.json");
  EXPECT_EQ((*smoke.call("bootstrap"))["smoke"], "/tmp/somewhere/smoke.json");
}

TEST(LiftdeskTexts, StringsTakeOnlyTheSixCodesNoticeFallsBackToEnglish) {
  Start start;
  for (const auto& [code, label] : INTERFACE_LANGUAGES) {
    const Reply table = start.call("strings", Json{{"language", code}});
    ASSERT_TRUE(table) << code << ": " << table.error();
    EXPECT_EQ((*table)["social"], liftcore::official::values().social_handle);
    const Reply notice = start.call("notice", Json{{"language", code}});
    ASSERT_TRUE(notice) << code;
    EXPECT_EQ(*notice, *liftcore::notice::load_notice(code));
  }
  const Json english = *liftcore::notice::load_notice("en");
  EXPECT_EQ(keys_of(english), (std::vector<std::string>{"title", "ack", "continue_label", "exit_label", "body"}));
  // Codes must match exactly: pt_BR with an underscore and zh-cn in lower case are not pt-BR and
  // zh-CN.
  for (const std::string other : {"EN", "pt_BR", "zh-cn", "", "fr"}) {
    EXPECT_EQ(start.call("strings", Json{{"language", other}}).error(), "Unsupported language") << other;
    EXPECT_EQ(*start.call("notice", Json{{"language", other}}), english) << other;
  }
  EXPECT_EQ(start.call("strings", Json::object()).error(), R"(Command strings: the argument "language" is missing)");
  // A number does not get the English fallback, because decoding fails before the command looks at
  // the code.
  EXPECT_EQ(start.call("notice", Json{{"language", 1}}).error(),
            R"(Command notice: the argument "language" must be a text)");
}

TEST(LiftdeskDiagAndExit, LogThePageLineAndAskTheWindowToExit) {
  TempDir dir;
  Start smoke((dir / "smoke.json").string());
  EXPECT_EQ(*smoke.call("diag", Json{{"message", "smoke: layout checkpoint"}}), Json(nullptr));
  const std::string log = read_file(dir / "smoke.json.log");
  // The first twelve characters of the log are left unchecked. Comparing all the rest also shows
  // that nothing follows this one message.
  EXPECT_EQ(log.substr(12), " [ui] smoke: layout checkpoint\n") << log;

  Start normal;
  EXPECT_EQ(*normal.call("diag", Json{{"message", "hello"}}), Json(nullptr));
  EXPECT_EQ(*normal.call("exit_app", Json{{"code", 1}}), Json(nullptr));
  EXPECT_EQ(normal.call("exit_app", Json{{"code", "0"}}).error(),
            R"(Command exit_app: the argument "code" must be a 32-bit integer)");
  // The refused call with the text "0" did not reach the window; only the valid one is recorded.
  EXPECT_EQ(normal.host.exits(), std::vector<int>{1});
}

TEST(LiftdeskSmokeReport, IsWrittenOnlyInSmokeModeAsPrettyJsonInThePagesOrder) {
  TempDir dir;
  const fs::path report = dir / "smoke.json";
  Start normal;
  EXPECT_EQ(normal.call("write_smoke_report", Json{{"report", Json{{"ok", true}}}}).error(), "Not in smoke mode");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  Start smoke(report.string());
  // The keys are not in alphabetical order, at the top and inside a, so a writer that sorts them
  // would fail the comparison below.
  const Json first = Json::parse(R"({"ok": false, "checks": [], "a": {"z": 1, "b": "ü"}})");
  EXPECT_EQ(*smoke.call("write_smoke_report", Json{{"report", first}}), Json(nullptr));
  // Two-space indent, ü written as it is, and no line break at the end.
  EXPECT_EQ(read_file(report), "{\n  \"ok\": false,\n  \"checks\": [],\n  \"a\": {\n    \"z\": 1,\n    \"b\": \"ü\"\n  }\n}");
  EXPECT_EQ(*smoke.call("write_smoke_report", Json{{"report", "second"}}), Json(nullptr));
  // The second report replaces the first as a whole, and a bare text is accepted as a report.
  EXPECT_EQ(read_file(report), "\"second\"");
  EXPECT_FALSE(fs::exists(dir / "smoke.json.log"));
  EXPECT_EQ(smoke.call("write_smoke_report", Json::object()).error(),
            R"(Command write_smoke_report: the argument "report" is missing)");

  // The report's folder must exist already; the command passes on the system's error instead of
  // creating it.
  Start lost((dir / "missing/smoke.json").string());
  EXPECT_EQ(lost.call("write_smoke_report", Json{{"report", 1}}).error(), "No such file or directory (os error 2)");
}

TEST(LiftdeskUpdateSetting, IsStoredOrRefusedWithTheCoreText) {
  Start start;
  EXPECT_EQ(*start.call("set_update_check", Json{{"enabled", false}}), Json(nullptr));
  EXPECT_FALSE(liftcore::update::startup_check_enabled());
  EXPECT_EQ(start.call("set_update_check", Json{{"enabled", "true"}}).error(),
            R"(Command set_update_check: the argument "enabled" must be true or false)");
  // The refused text "true" has changed nothing: the setting stored before is still in force.
  EXPECT_FALSE(liftcore::update::startup_check_enabled());
  EXPECT_EQ(*start.call("set_update_check", Json{{"enabled", true}}), Json(nullptr));
  EXPECT_TRUE(liftcore::update::startup_check_enabled());

  // A file where the settings folder should be.
  Start blocked;
  // blocked has moved HOME to its own folder, so this plain file stands in the way of the settings
  // path under Library.
  write_file(blocked.home / "Library", "not a folder");
  const Reply refused = blocked.call("set_update_check", Json{{"enabled", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
}

TEST(LiftdeskLinks, OpenTheirFixedTargetsAndRefuseAnyOtherIdentifier) {
  Start start;
  const auto& official = liftcore::official::values();
  const std::pair<std::string, std::string> known[] = {
      {"mail", "mailto:" + official.contact_address}, {"update", official.links.update},
      {"official", official.links.official},          {"legacy", official.links.legacy},
      {"windows_legacy", official.links.windows_legacy}, {"v6", official.links.v6},
      {"v7", official.links.v7},
  };
  std::vector<std::string> expected;
  for (const auto& [id, target] : known) {
    EXPECT_EQ(*start.call("open_link", Json{{"id", id}}), Json(nullptr)) << id;
    expected.push_back(target);
  }
  for (const std::string unknown : {"MAIL", "Update", "", "home", "mail "}) {
    EXPECT_EQ(start.call("open_link", Json{{"id", unknown}}).error(), "Unknown link") << unknown;
  }
  // Equality also proves that the unknown identifiers opened nothing.
  EXPECT_EQ(start.opener.opened(), expected);

  *start.opener.failure = "no browser";
  EXPECT_EQ(start.call("open_link", Json{{"id", "v7"}}).error(), "no browser");
  // The error names the key the command wants, id, and says nothing of the unknown ids.
  EXPECT_EQ(start.call("open_link", Json{{"ids", "v7"}}).error(),
            R"(Command open_link: the argument "id" is missing)");
}

TEST(LiftdeskNotices, TheFirstRegularFileIsOpened) {
  TempDir resources;
  Start start;
  const fs::path source_file = desktop_source_dir() / NOTICES_FILE;
  // Without this file the two opens that fall back to the source tree could not succeed.
  ASSERT_TRUE(fs::is_regular_file(source_file)) << "the source tree ships the notices file";

  // No resource folder: the source tree's file.
  EXPECT_EQ(*start.call("open_notices"), Json(nullptr));
  // A folder in the first place is passed over.
  start.host.resource_dir_ = resources.path();
  fs::create_directories(resources / NOTICES_FILE);
  EXPECT_EQ(*start.call("open_notices"), Json(nullptr));
  // A link to a regular file there is opened, as the link.
  fs::remove(resources / NOTICES_FILE);
  write_file(resources / "elsewhere.txt", "notices");
  fs::create_symlink(resources / "elsewhere.txt", resources / NOTICES_FILE);
  EXPECT_EQ(*start.call("open_notices"), Json(nullptr));
  EXPECT_EQ(start.opener.opened(),
            (std::vector<std::string>{source_file.string(), source_file.string(), (resources / NOTICES_FILE).string()}));

  *start.opener.failure = "";
  EXPECT_EQ(start.call("open_notices").error(), "");

  // Nothing anywhere.
  TempDir empty;
  // The resource folder is searched before the source tree; without one, the source tree is the
  // sole candidate.
  EXPECT_EQ(notice_candidates(std::nullopt, empty.path()), std::vector<fs::path>{empty / NOTICES_FILE});
  EXPECT_EQ(notice_candidates(resources.path(), empty.path()),
            (std::vector<fs::path>{resources / NOTICES_FILE, empty / NOTICES_FILE}));
  EXPECT_EQ(first_regular_file({empty / NOTICES_FILE, empty / "dangling"}), std::nullopt);
  fs::create_symlink(empty / "nowhere", empty / "dangling");
  // The check follows links: one whose target is missing is passed over, while the link to a
  // regular file above is accepted.
  EXPECT_EQ(first_regular_file({empty / "dangling", resources / NOTICES_FILE}), resources / NOTICES_FILE);
}

TEST(LiftdeskUpdateCheck, RunsByModeCallerVariableAndSetting) {
  using enum StartMode;
  struct Case {
    StartMode mode;
    bool manual;
    bool variable;
    bool setting;
    bool runs;
    // Whether the callback that reads the setting should be called at all.
    bool setting_read;
  };
  // A manual check runs in each mode. Without one, smoke refuses, preview needs the variable and
  // then the setting, and normal goes by the setting alone. The setting is read only when it can
  // still change the answer: for {Preview, false, false, true} the missing variable decides, so it
  // is expected unread.
  const Case cases[] = {
      {Smoke, true, false, false, true, false},     {Smoke, false, true, true, false, false},
      {Preview, true, false, false, true, false},   {Preview, false, false, true, false, false},
      {Preview, false, true, true, true, true},     {Preview, false, true, false, false, true},
      {Normal, true, false, false, true, false},    {Normal, false, false, true, true, true},
      {Normal, false, true, false, false, true},
  };
  for (const Case& c : cases) {
    int reads = 0;
    const bool runs = update_check_runs(c.mode, c.manual, c.variable, [&] {
      ++reads;
      return c.setting;
    });
    EXPECT_EQ(runs, c.runs) << static_cast<int>(c.mode) << c.manual << c.variable << c.setting;
    EXPECT_EQ(reads, c.setting_read ? 1 : 0);
  }
  // Smoke wins when both a report path and a preview code are given.
  EXPECT_EQ(start_mode(AppState("s.json", "ko")), Smoke);
  EXPECT_EQ(start_mode(AppState(std::nullopt, "")), Preview);
  EXPECT_EQ(start_mode(AppState()), Normal);
}

TEST(LiftdeskUpdateCheck, AnswersSkippedOrTheCoresResult) {
  TempDir dir;
  // 9.1 is newer than the program's 0.2.3, so a check that runs finds an update.
  write_file(dir / "latest.json", R"({"macos": {"version": "9.1", "released": "2026-11-30"}})");
  Start normal;
  ASSERT_TRUE(liftcore::update::set_startup_check(false));
  {
    ScopedEnv variable(liftcore::update::MANIFEST_VARIABLE, (dir / "latest.json").string());
    // The setting turned off above blocks the automatic check, and the variable does not override
    // it. The manual one below ignores the setting.
    EXPECT_EQ(normal.call("check_update", Json{{"manual", false}})->dump(), R"({"state":"skipped"})");
    const Reply manual = normal.call("check_update", Json{{"manual", true}});
    // notes is present as an empty object although the manifest has none.
    EXPECT_EQ(manual->dump(),
              R"({"state":"available","current":"0.2.3","version":"9.1","released":"2026-11-30","notes":{}})");

    // This Start has a fresh home without the stored setting, so the check is back at its default,
    // on. With the variable set as well, a preview may check on its own.
    Start preview(std::nullopt, "ja");
    EXPECT_EQ((*preview.call("check_update", Json{{"manual", false}}))["state"], "available");
    Start smoke((dir / "smoke.json").string());
    EXPECT_EQ(smoke.call("check_update", Json{{"manual", false}})->dump(), R"({"state":"skipped"})");
  }
  // With the variable unset, the same automatic preview check is skipped although the setting is
  // on.
  ScopedEnv unset(liftcore::update::MANIFEST_VARIABLE, std::nullopt);
  Start preview(std::nullopt, "ja");
  EXPECT_EQ(preview.call("check_update", Json{{"manual", false}})->dump(), R"({"state":"skipped"})");
  EXPECT_EQ(preview.call("check_update", Json{{"manual", 0}}).error(),
            R"(Command check_update: the argument "manual" must be true or false)");
}

TEST(LiftdeskWindows, EveryCommandDecodesThenIsRefused) {
  Start start;
  struct Case {
    std::string name;
    std::string args;
    std::string text;
  };
  const std::string refused = "Windows backend unavailable";
  // Rows with complete arguments get the refusal, and rows with a missing or wrongly typed one get
  // the decoding error, so decoding comes first. In the path row, the doubled backslash is JSON's
  // escape for a single one.
  const Case cases[] = {
      {"windows_check", R"({"paths": [], "includeNative": true})", refused},
      {"windows_check", R"({"paths": ["a"]})", R"(Command windows_check: the argument "includeNative" is missing)"},
      {"windows_install", R"({"selection": [["ID", "copy", true]], "licenseConfirmed": false})", refused},
      {"windows_install", R"({"selection": []})",
       R"(Command windows_install: the argument "licenseConfirmed" is missing)"},
      {"windows_install", R"({"selection": [["ID", "copy", "yes"]], "licenseConfirmed": true})",
       R"(Command windows_install: the argument "selection" must be a list of [text, text, true/false] lists)"},
      {"windows_remove", R"({"componentIds": ["A"], "deactivationConfirmed": true})", refused},
      {"windows_remove", R"({"componentIds": "A", "deactivationConfirmed": true})",
       R"(Command windows_remove: the argument "componentIds" must be a list of texts)"},
      {"windows_restore", R"({"componentIds": []})", refused},
      {"windows_authorizer_open", R"({"kind": "modern"})", refused},
      {"windows_authorizer_open", R"({})", R"(Command windows_authorizer_open: the argument "kind" is missing)"},
      {"windows_authorizer_choose", R"({"kind": "legacy", "path": "C:\\a.exe"})", refused},
      {"windows_authorizer_choose", R"({"kind": "legacy"})",
       R"(Command windows_authorizer_choose: the argument "path" is missing)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start.call(c.name, Json::parse(c.args)).error(), c.text) << c.name << " " << c.args;
  }
  // None of these calls sent an event to the window.
  EXPECT_TRUE(start.host.events().empty());
}

}  // namespace
}  // namespace liftdesk
