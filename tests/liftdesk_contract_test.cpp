// The contract between the page and the program: every case of
// tests/contract/commands.json runs through the program's command table in
// a prepared state (one test each), and its answer must have the example's
// shape (or its exact rejection text); the events it sends meanwhile must be
// the ones the case names, each with the shape of the file's example payload.
// The browser tests answer the page from the same file, so a change on one
// side that the other does not follow fails here or there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/media/batch.hpp"
#include "liftcore/install/system_install.hpp"
#include "liftcore/components/update.hpp"
#include "desktop/liftdesk/component_extraction.hpp"
#include "desktop/liftdesk/scan.hpp"
#include "support/authorizer_bundle.hpp"
#include "support/mac_updater.hpp"
#include "support/desk_host.hpp"
#include "support/fuse.hpp"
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

const std::string ANN = "BDEN8AP2FLTKTDBA";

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
  // For the one answer the table cannot give here: a date helper accepted
  // only by the real official digests, which no test has. The command's own
  // function answers instead, with the test's digests.
  std::function<Reply(const Json& args)> call_instead;
  // Cases that start the privileged mode need root (the osascript stand-in
  // asks pkexec otherwise); without it they are reported as skipped.
  bool needs_root = false;
  // Set when this machine cannot give the case's state; the case is skipped.
  std::string unavailable;
  fs::path home() const { return dir / "home"; }
  fs::path state_root() const { return dir / "state"; }
  fs::path registration() const { return dir / "Preferences/com.yamaha.VOCALOID5.plist"; }
  // An Authorizer of that version in the home folder's Applications, sealed
  // with the compiled-in team, so the real signature check accepts it.
  fs::path authorizer(const std::string& name, const std::string& version) {
    const fs::path app = home() / "Applications" / name;
    banklift_test::sealed_authorizer(app, version, liftcore::official::values().signing_team_id);
    return app;
  }
  // run_system starts this program again as root (privileged_mode_main.hpp),
  // on a state root and registration of this case's own. False when not
  // root: the case is then skipped, so nothing more is prepared.
  bool privileged_roots() {
    needs_root = true;
    fs::create_directories(dir / "Preferences");
    set_env(banklift_test::TEST_STATE_ROOT_VARIABLE, state_root().string());
    set_env(banklift_test::TEST_REGISTRATION_VARIABLE, registration().string());
    return ::geteuid() == 0;
  }
  // Sweet Ann checked by the core's batch into the batch folder that the
  // contract's paths name, with a date already in the registration (left by
  // an earlier uninstall), so installing needs no date helper.
  std::string ann_batch() {
    banklift_test::make_media(banklift_test::voice_installer({{ANN, "Sweet_Ann"}}), home() / "Ann Disc");
    liftcore::plist_util::Dictionary dated;
    dated.set("Date", std::string("FIXEDT0KEN000001"));
    liftcore::plist_util::Dictionary components;
    components.set(ANN, liftcore::plist_util::Value(std::move(dated)));
    liftcore::plist_util::Dictionary voice;
    voice.set("Components", liftcore::plist_util::Value(std::move(components)));
    liftcore::plist_util::Dictionary root;
    root.set("Voice", liftcore::plist_util::Value(std::move(voice)));
    write_file(registration(), *liftcore::plist_util::to_xml(liftcore::plist_util::Value(std::move(root))));
    const fs::path cache = home() / "Library/Caches/Banklift";
    auto report = liftcore::batch::check_batch({(home() / "Ann Disc").string()}, cache, {});
    EXPECT_TRUE(report && report->manifest) << (report ? "no bank accepted" : report.error().text());
    if (!report || !report->manifest) return "";
    fs::rename(fs::path(*report->manifest).parent_path(), cache / "batch-Ab12Cd");
    return (cache / "batch-Ab12Cd/manifest.json").string();
  }
  // Sweet Ann installed by the privileged operation itself, in process.
  void ann_installed() {
    const std::string manifest = ann_batch();
    auto installed = liftcore::system_install::privileged_main_with(
        {"install", manifest, (home() / "date2id").string()}, state_root(), registration());
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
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

// Drops Sweet Ann's record from the registration, as an editor may.
void forget_ann(Scene& s) {
  auto root = liftcore::dates::read_registration(s.registration());
  ASSERT_TRUE(root.has_value()) << root.error().text();
  liftcore::plist_util::Dictionary* top = root->dict();
  ASSERT_NE(top, nullptr);
  liftcore::plist_util::Dictionary* voice = top->find("Voice")->dict();
  liftcore::plist_util::Dictionary* components = voice->find("Components")->dict();
  components->remove(ANN);
  write_file(s.registration(), *liftcore::plist_util::to_xml(*root));
}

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
      {"check_batch_command/one_failed",
       [](Scene& s) { fs::create_directories(s.home() / "Broken Disc"); }},
      {"check_batch_command/empty", [](Scene&) {}},
      {"check_batch_command/not_a_list", [](Scene&) {}},
      {"run_system/recovered",
       [](Scene& s) { s.privileged_roots(); }},
      {"run_system/installed",
       [](Scene& s) {
         if (s.privileged_roots()) s.ann_batch();
       }},
      {"run_system/uninstalled",
       [](Scene& s) {
         if (s.privileged_roots()) s.ann_installed();
       }},
      {"run_system/restored",
       [](Scene& s) {
         if (!s.privileged_roots()) return;
         s.ann_installed();
         forget_ann(s);
       }},
      {"run_system/refused",
       [](Scene& s) { s.privileged_roots(); }},
      {"run_system/missing_arguments", [](Scene&) {}},
      {"extract_update/already_present", [](Scene& s) { s.authorizer("VOCALOID Authorizer 5.3.1.app", "5.3.1"); }},
      {"extract_update/not_the_updater",
       [](Scene& s) { write_file(s.home() / "Downloads/other.zip", "PK not the updater"); }},
      {"extract_date_package/extracted",
       [](Scene& s) {
         if (const auto why = banklift_test::no_fuse()) {
           s.unavailable = *why;
           return;
         }
         banklift_test::make_updater(s.home() / "Downloads/work", {});
         fs::rename(s.home() / "Downloads/work/VOCALOID5_Update_5.3.1_Mac.zip",
                    s.home() / "Downloads/VOCALOID5_Update_5.3.1_Mac.zip");
         s.call_instead = [](const Json& args) {
           const liftcore::dates::HelperDigests helpers{{liftcore::util::sha256_hex(banklift_test::HELPER)}, {}};
           return extract_date_package_with(args["source"].get<std::string>(), false, helpers);
         };
       }},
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

// Every case of the contract, as "command/case", in the file's order.
std::vector<std::string> case_ids() {
  std::vector<std::string> ids;
  for (const auto& [name, entry] : contract()["commands"].items()) {
    for (const auto& [case_name, example] : entry["cases"].items()) ids.push_back(name + "/" + case_name);
  }
  return ids;
}

TEST(LiftdeskContract, EveryCaseHasAPreparedStateAndEveryStateACase) {
  const std::vector<std::string> ids = case_ids();
  const std::set<std::string> cases(ids.begin(), ids.end());
  for (const std::string& id : ids) EXPECT_TRUE(preparations().contains(id)) << "no prepared state for " << id;
  for (const auto& [id, prepare] : preparations()) EXPECT_TRUE(cases.contains(id)) << id << " names no case";
}

// The events the program sends are the file's "events", each example payload
// naming the command that sends it.
TEST(LiftdeskContract, NamesTheEventsAndWhichCommandSendsThem) {
  const Json& events = contract()["events"];
  EXPECT_EQ(events.size(), 2u);
  for (const char* name : {"progress", "batch_step"}) {
    ASSERT_TRUE(events.contains(name)) << name;
    EXPECT_TRUE(events[name]["payload"].is_object()) << name;
    EXPECT_NE(command_table().find(events[name]["sent_by"].get<std::string>()), nullptr) << name;
  }
}

class ContractCase : public ::testing::TestWithParam<std::string> {};

TEST_P(ContractCase, AnswersWithTheContractsShapeOrTextAndSendsItsEvents) {
  const std::string& id = GetParam();
  const std::string name = id.substr(0, id.find('/'));
  const Json& example = contract()["commands"][name]["cases"][id.substr(id.find('/') + 1)];
  const auto prepare = preparations().find(id);
  ASSERT_NE(prepare, preparations().end()) << "no prepared state for " << id;
  Scene scene;
  scene.set_env("HOME", (scene.dir / "home").string());
  scene.set_env(liftcore::update::MANIFEST_VARIABLE, std::nullopt);
  prepare->second(scene);
  if (scene.needs_root && ::geteuid() != 0) GTEST_SKIP() << id << " starts the privileged operation: needs root";
  if (!scene.unavailable.empty()) GTEST_SKIP() << scene.unavailable;
  AppState state(scene.smoke, scene.preview);
  if (scene.before_call) scene.before_call(state);
  banklift_test::RecordingHost host;
  banklift_test::RecordingOpener opener;
  App app(state, host, opener.opener());

  const Json args = in_home(example["args"], scene.home());
  const Reply reply = scene.call_instead ? scene.call_instead(args) : banklift_test::call(app, name, args);
  if (example.contains("error")) {
    ASSERT_FALSE(reply) << "answered " << reply->dump();
    EXPECT_EQ(reply.error(), example["error"].get<std::string>());
  } else {
    ASSERT_TRUE(reply) << "rejected with " << reply.error();
    EXPECT_EQ(shape_difference(example["reply"], *reply, name), "") << reply->dump();
  }

  std::set<std::string> named;
  if (example.contains("events")) {
    for (const Json& event : example["events"]) named.insert(event.get<std::string>());
  }
  std::set<std::string> sent;
  for (const auto& [event, payload] : host.events()) {
    sent.insert(event);
    const Json& events = contract()["events"];
    ASSERT_TRUE(events.contains(event)) << event << " is not among the contract's events";
    EXPECT_EQ(events[event]["sent_by"], name) << event;
    EXPECT_EQ(shape_difference(events[event]["payload"], payload, event), "") << payload.dump();
  }
  EXPECT_EQ(sent, named) << "the events sent are not the ones the case names";
}

INSTANTIATE_TEST_SUITE_P(Cases, ContractCase, ::testing::ValuesIn(case_ids()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string text = info.param;
                           text.replace(text.find('/'), 1, "__");
                           return text;
                         });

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
