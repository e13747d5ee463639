// The contract between the page and the program: every case of
// tests/contract/commands.json runs through the program's command table in
// a prepared state, and its answer must have the example's shape (or its
// exact rejection text). The browser tests answer the page from the same
// file, so a change on one side that the other does not follow fails here
// or there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "desktop/liftdesk/scan.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/official.hpp"
#include "liftcore/components/update.hpp"
#include "support/authorizer_bundle.hpp"
#include "support/desk_host.hpp"
#include "support/media.hpp"
#include "support/privileged_mode_main.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace liftdesk {
namespace {

namespace fs = std::filesystem;
using banklift_test::ScopedEnv;
using banklift_test::TempDir;
using banklift_test::write_file;

const Json& contract() {
  static const Json file = [] {
    auto parsed = liftcore::json_util::parse(banklift_test::read_file(BANKLIFT_CONTRACT_FILE),
                                             liftcore::json_util::Duplicates::Refuse);
    if (!parsed) throw std::runtime_error("contract file: " + parsed.error().text());
    return *parsed;
  }();
  return file;
}

std::string kind_name(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "text";
  if (value.is_array()) return "array";
  return "object";
}

// Empty when the answer has the example's shape; else where it differs.
std::string shape_difference(const Json& example, const Json& answer, const std::string& where) {
  if (kind_name(example) != kind_name(answer)) {
    return where + ": " + kind_name(answer) + " where the contract has " + kind_name(example);
  }
  if (example.is_array()) {
    if (example.empty()) return answer.empty() ? "" : where + ": elements where the contract has none";
    for (std::size_t i = 0; i < answer.size(); ++i) {
      if (auto d = shape_difference(example[0], answer[i], where + "[" + std::to_string(i) + "]"); !d.empty()) {
        return d;
      }
    }
    return "";
  }
  if (!example.is_object()) return "";
  if (example.size() == 1 && example.begin().key() == "*") {
    for (const auto& [key, value] : answer.items()) {
      if (auto d = shape_difference(example["*"], value, where + "." + key); !d.empty()) return d;
    }
    return "";
  }
  std::vector<std::string> expected_keys;
  std::vector<std::string> keys;
  for (const auto& [key, value] : example.items()) expected_keys.push_back(key);
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  if (keys != expected_keys) {
    std::string text = where + ": members";
    for (const auto& k : keys) text += " " + k;
    text += " where the contract has";
    for (const auto& k : expected_keys) text += " " + k;
    return text;
  }
  for (const auto& [key, value] : example.items()) {
    if (auto d = shape_difference(value, answer[key], where + "." + key); !d.empty()) return d;
  }
  return "";
}

// The page sends absolute paths; the contract writes those in the user's
// home folder as "~/...", and each case has a home folder of its own.
Json in_home(const Json& args, const fs::path& home) {
  if (args.is_string()) {
    const std::string text = args.get<std::string>();
    return text.starts_with("~/") ? Json((home / text.substr(2)).string()) : args;
  }
  Json copy = args;
  if (args.is_structured()) {
    for (auto& member : copy) member = in_home(member, home);
  }
  return copy;
}

// The state one case runs in: its start options, its own home folder, and
// whatever files and environment the preparation adds.
struct Scene {
  TempDir dir;
  std::optional<std::string> smoke;
  std::optional<std::string> preview;
  std::vector<std::unique_ptr<ScopedEnv>> environment;
  void set_env(const char* name, std::optional<std::string> value) {
    environment.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  // Runs on the application state before the call (a stored scan).
  std::function<void(AppState&)> before_call;
  // Cases that start the privileged mode need root (the osascript stand-in
  // asks pkexec otherwise); without it they are passed over.
  bool needs_root = false;
  fs::path home() const { return dir / "home"; }
  // An Authorizer of that version in the home folder's Applications, sealed
  // with the compiled-in team, so the real signature check accepts it.
  fs::path authorizer(const std::string& name, const std::string& version) {
    const fs::path app = home() / "Applications" / name;
    banklift_test::sealed_authorizer(app, version, liftcore::official::values().signing_team_id);
    return app;
  }
  // run_system starts this program again as root (privileged_mode_main.hpp),
  // on a state root and registration of this case's own.
  void privileged_roots() {
    needs_root = true;
    fs::create_directories(dir / "Preferences");
    set_env(banklift_test::TEST_STATE_ROOT_VARIABLE, (dir / "state").string());
    set_env(banklift_test::TEST_REGISTRATION_VARIABLE, (dir / "Preferences/com.yamaha.VOCALOID5.plist").string());
  }
  void store_scan() {
    before_call = [](AppState& state) {
      Reply report = scan_blocking();
      ASSERT_TRUE(report.has_value()) << report.error();
      **state.last_scan.lock() = *report;
    };
  }
  void manifest(const std::string& macos) {
    write_file(dir / "latest.json", R"({"macos": )" + macos + "}");
    set_env(liftcore::update::MANIFEST_VARIABLE, (dir / "latest.json").string());
  }
};

using Preparation = std::function<void(Scene&)>;

const std::map<std::string, Preparation>& preparations() {
  static const std::map<std::string, Preparation> table = {
      {"bootstrap/normal", [](Scene&) {}},
      {"bootstrap/preview", [](Scene& s) { s.preview = "ko"; }},
      {"bootstrap/smoke", [](Scene& s) { s.smoke = (s.dir / "smoke.json").string(); }},
      {"strings/english", [](Scene&) {}},
      {"strings/unsupported", [](Scene&) {}},
      {"strings/missing_language", [](Scene&) {}},
      {"notice/english", [](Scene&) {}},
      {"notice/other_language", [](Scene&) {}},
      {"diag/line", [](Scene&) {}},
      {"exit_app/exit", [](Scene&) {}},
      {"exit_app/not_integer", [](Scene&) {}},
      {"write_smoke_report/smoke", [](Scene& s) { s.smoke = (s.dir / "smoke.json").string(); }},
      {"write_smoke_report/not_smoke", [](Scene&) {}},
      {"set_update_check/on", [](Scene&) {}},
      {"set_update_check/not_boolean", [](Scene&) {}},
      {"open_link/known", [](Scene&) {}},
      {"open_link/unknown", [](Scene&) {}},
      {"open_notices/found", [](Scene&) {}},
      {"check_update/skipped",
       [](Scene& s) {
         write_file(s.dir / "home/Library/Application Support/Banklift/update.json", R"({"check_at_startup": false})");
       }},
      {"check_update/available",
       [](Scene& s) {
         s.manifest(R"({"version": "0.3.0", "released": "2026-12-01", "notes": {"en": ["Faster checks"]}})");
       }},
      {"check_update/current", [](Scene& s) { s.manifest(R"({"version": "0.2.3"})"); }},
      {"check_update/unavailable", [](Scene& s) { s.manifest(R"({"version": "zero"})"); }},
      {"windows_check/refused", [](Scene&) {}},
      {"windows_install/refused", [](Scene&) {}},
      {"windows_install/missing_license", [](Scene&) {}},
      {"windows_remove/refused", [](Scene&) {}},
      {"windows_restore/refused", [](Scene&) {}},
      {"windows_authorizer_open/refused", [](Scene&) {}},
      {"windows_authorizer_choose/refused", [](Scene&) {}},
      {"windows_authorizer_choose/missing_path", [](Scene&) {}},
      {"scan/nothing_installed", [](Scene&) {}},
      {"scan/offline_candidate", [](Scene& s) { s.authorizer("VOCALOID Authorizer.app", "6.13.4"); }},
      {"open_authorizer/opened",
       [](Scene& s) {
         s.authorizer("VOCALOID Authorizer.app", "6.13.4");
         s.store_scan();
       }},
      {"open_authorizer/changed_since_scan",
       [](Scene& s) {
         const fs::path app = s.authorizer("VOCALOID Authorizer.app", "6.13.4");
         s.store_scan();
         s.before_call = [app, scan = s.before_call](AppState& state) {
           scan(state);
           write_file(app / "Contents" / "MacOS" / "VOCALOID Authorizer", "changed after the scan");
         };
       }},
      {"open_authorizer/no_scan", [](Scene&) {}},
      {"open_authorizer/missing_mode", [](Scene&) {}},
      {"prepare_install/ready",
       [](Scene& s) {
         write_file(s.home() / "Library/Caches/Banklift/batch-Ab12Cd/manifest.json",
                    R"({"integrity": "passed", "banks": []})");
       }},
      {"prepare_install/need_date_helper",
       [](Scene& s) {
         // No registration and no accepted helper on this machine: a date is needed.
         write_file(s.home() / "Library/Caches/Banklift/batch-Ab12Cd/manifest.json",
                    R"({"integrity": "passed", "banks": [{"component_id": "BDEN8AP2FLTKTDBA"}]})");
       }},
      {"prepare_install/manifest_missing", [](Scene&) {}},
      {"helper_state/missing", [](Scene&) {}},
      {"owned_entries/none", [](Scene&) {}},
      {"check_batch_command/one_installer",
       [](Scene& s) {
         banklift_test::make_media(banklift_test::voice_installer({{"BDEN8AP2FLTKTDBA", "Sweet_Ann"}}),
                                   s.home() / "Ann Disc");
       }},
      {"check_batch_command/empty", [](Scene&) {}},
      {"check_batch_command/not_a_list", [](Scene&) {}},
      {"run_system/recovered",
       [](Scene& s) { s.privileged_roots(); }},
      {"run_system/refused",
       [](Scene& s) { s.privileged_roots(); }},
      {"run_system/missing_arguments", [](Scene&) {}},
      {"extract_update/already_present", [](Scene& s) { s.authorizer("VOCALOID Authorizer 5.3.1.app", "5.3.1"); }},
      {"extract_update/not_the_updater",
       [](Scene& s) { write_file(s.home() / "Downloads/other.zip", "PK not the updater"); }},
      {"extract_date_package/wrong_kind", [](Scene& s) { write_file(s.home() / "Downloads/notes.txt", "notes"); }},
  };
  return table;
}

TEST(LiftdeskContract, NamesEveryCommandOfTheTableWithItsKind) {
  const Json& commands = contract()["commands"];
  for (const Command& command : command_table().commands()) {
    ASSERT_TRUE(commands.contains(command.name)) << command.name << " is missing from the contract";
    EXPECT_EQ(commands[command.name]["kind"], command.kind == Kind::Short ? "short" : "long") << command.name;
  }
  for (const auto& [name, entry] : commands.items()) {
    EXPECT_NE(command_table().find(name), nullptr) << name << " is in the contract but not in the table";
    EXPECT_FALSE(entry["cases"].empty()) << name;
  }
}

TEST(LiftdeskContract, EveryCaseAnswersWithTheContractsShapeOrText) {
  std::size_t ran = 0;
  for (const auto& [name, entry] : contract()["commands"].items()) {
    for (const auto& [case_name, example] : entry["cases"].items()) {
      const std::string id = name + "/" + case_name;
      SCOPED_TRACE(id);
      const auto prepare = preparations().find(id);
      ASSERT_NE(prepare, preparations().end()) << "no prepared state for " << id;
      Scene scene;
      scene.set_env("HOME", (scene.dir / "home").string());
      scene.set_env(liftcore::update::MANIFEST_VARIABLE, std::nullopt);
      prepare->second(scene);
      ++ran;
      if (scene.needs_root && ::geteuid() != 0) continue;
      AppState state(scene.smoke, scene.preview);
      if (scene.before_call) scene.before_call(state);
      banklift_test::RecordingHost host;
      banklift_test::RecordingOpener opener;
      App app(state, host, opener.opener());

      const Reply reply = banklift_test::call(app, name, in_home(example["args"], scene.home()));
      if (example.contains("error")) {
        ASSERT_FALSE(reply) << "answered " << reply->dump();
        EXPECT_EQ(reply.error(), example["error"].get<std::string>());
      } else {
        ASSERT_TRUE(reply) << "rejected with " << reply.error();
        EXPECT_EQ(shape_difference(example["reply"], *reply, name), "") << reply->dump();
      }
    }
  }
  EXPECT_EQ(ran, preparations().size()) << "a prepared state names no case of the contract";
}

TEST(LiftdeskContract, ShapesAreComparedByMembersOrderAndKind) {
  const Json example = Json::parse(R"({"a": 1, "b": [{"x": null}], "c": {"*": "t"}, "d": []})");
  struct Case {
    std::string answer;
    bool same;
  };
  const Case cases[] = {
      {R"({"a": 2.5, "b": [], "c": {}, "d": []})", true},
      {R"({"a": 2, "b": [{"x": null}, {"x": null}], "c": {"k": "v", "l": "w"}, "d": []})", true},
      {R"({"b": [], "a": 1, "c": {}, "d": []})", false},
      {R"({"a": 1, "b": [], "c": {}})", false},
      {R"({"a": 1, "b": [], "c": {}, "d": [], "e": 0})", false},
      {R"({"a": "1", "b": [], "c": {}, "d": []})", false},
      {R"({"a": 1, "b": [{"x": 0}], "c": {}, "d": []})", false},
      {R"({"a": 1, "b": [], "c": {"k": 1}, "d": []})", false},
      {R"({"a": 1, "b": [], "c": {}, "d": [1]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shape_difference(example, Json::parse(c.answer), "x").empty(), c.same) << c.answer;
  }
}

}  // namespace
}  // namespace liftdesk

int main(int argc, char** argv) { return banklift_test::tests_or_privileged_mode(argc, argv); }
