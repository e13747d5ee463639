// The built `banklift` program run as a child process: arguments in, exit
// code, standard output and standard error out, checked against a table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "liftcore/components/authorizer.hpp"
#include "liftcore/windows_updater/authorizer_package.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/catalog.hpp"
#include "liftcore/install/environment.hpp"
#include "liftcore/base/i18n.hpp"
#include "liftcore/base/official.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "liftcore/base/util.hpp"
#include "liftcore/components/windows_v2.hpp"
#include "liftcore/components/windows_voice_refs.hpp"
#include "support/authorizer_bundle.hpp"
#include "support/kagamine_media.hpp"
#include "support/media.hpp"
#include "support/staged_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using banklift_test::sealed_authorizer;
using banklift_test::TempDir;
using banklift_test::write_file;

fs::path program_path() {
  const char* env = std::getenv("BANKLIFT_BUILD_DIR");
  fs::path build = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(BANKLIFT_BUILD_DIR);
  return build / "liftcli" / "banklift";
}

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// This process's environment with some variables set to other values.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (!overrides.contains(text.substr(0, text.find('=')))) env.push_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

ProgramRun run_banklift(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt,
                        const std::optional<std::vector<std::string>>& env = std::nullopt) {
  liftcore::util::Command command;
  command.program = program_path();
  command.args = args;
  command.cwd = cwd;
  command.env = env;
  auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(120));
  EXPECT_TRUE(outcome.has_value());
  if (!outcome) return {};
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  EXPECT_NE(finished, nullptr) << "banklift timed out";
  if (finished == nullptr) return {};
  return ProgramRun{liftcore::util::exit_code(finished->wait_status), finished->stdout_bytes, finished->stderr_bytes};
}

// An expected text: exactly this, or only containing this.
struct Text {
  std::string text;
  bool exact = true;
};
Text exactly(std::string text) { return Text{std::move(text), true}; }
Text containing(std::string text) { return Text{std::move(text), false}; }
const Text kNothing = exactly("");

void expect_text(const std::string& actual, const Text& expected, const char* stream) {
  if (expected.exact) {
    EXPECT_EQ(actual, expected.text) << stream;
  } else {
    EXPECT_NE(actual.find(expected.text), std::string::npos) << stream << " lacks: " << expected.text
                                                             << "\nactual:\n" << actual;
  }
}

struct Case {
  std::string label;
  std::vector<std::string> args;
  int code;
  Text out;
  Text err;
};

void check(const Case& c, const std::optional<fs::path>& cwd = std::nullopt) {
  SCOPED_TRACE(c.label);
  ProgramRun run = run_banklift(c.args, cwd);
  EXPECT_EQ(run.code, c.code) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;
  expect_text(run.out, c.out, "stdout");
  expect_text(run.err, c.err, "stderr");
}

const std::string kRootAbout = "V2 installer staging prototype; no system writes\n";

// A usage error: the parser's reason, then a usage line, exit code 2.
Text usage_error(const std::string& reason) { return containing("error: " + reason); }

TEST(BankliftProgram, RootHelpVersionAndUsageErrors) {
  const std::vector<Case> cases = {
      {"no arguments: help as a refusal", {}, 2, kNothing, containing(kRootAbout + "\nUsage: banklift")},
      {"--version", {"--version"}, 0, exactly("banklift 0.2.3\n"), kNothing},
      {"-V", {"-V"}, 0, exactly("banklift 0.2.3\n"), kNothing},
      {"--help", {"--help"}, 0, containing(kRootAbout), kNothing},
      {"-h", {"-h"}, 0, containing("Commands:\n"), kNothing},
      {"help subcommand", {"help"}, 0, containing("  help "), kNothing},
      {"help of a subcommand", {"help", "inspect-vvd"}, 0,
       containing("Read V2 VVD identity without changing it\n\nUsage: banklift inspect-vvd <FILE>"), kNothing},
      {"subcommand --help", {"inspect-vvd", "--help"}, 0, containing("Usage: banklift inspect-vvd <FILE>"),
       kNothing},
      {"help of an unknown subcommand", {"help", "frobnicate"}, 2, kNothing,
       usage_error("unrecognized subcommand 'frobnicate'")},
      {"unknown subcommand", {"frobnicate"}, 2, kNothing, usage_error("unrecognized subcommand 'frobnicate'")},
      {"unknown root option", {"--frobnicate"}, 2, kNothing, usage_error("unexpected argument '--frobnicate'")},
      {"version after a subcommand", {"inspect-vvd", "--version"}, 2, kNothing,
       usage_error("unexpected argument '--version' found")},
      {"-V after a subcommand", {"inspect-vvd", "x.vvd", "-V"}, 2, kNothing,
       usage_error("unexpected argument '-V' found")},
      {"missing positional", {"inspect-vvd"}, 2, kNothing,
       usage_error("the following required arguments were not provided:\n  <FILE>")},
      {"surplus positional", {"inspect-vvd", "a.vvd", "b.vvd"}, 2, kNothing,
       usage_error("unexpected argument 'b.vvd' found")},
      {"unknown option of a subcommand", {"inspect-vvd", "a.vvd", "--output", "x"}, 2, kNothing,
       usage_error("unexpected argument '--output' found")},
      // Only in second place and with an operation after it is the word special.
      {"--system-operation alone", {"--system-operation"}, 2, kNothing,
       usage_error("unexpected argument '--system-operation' found")},
      {"--system-operation after a subcommand", {"inspect-vvd", "--system-operation", "recover"}, 2, kNothing,
       usage_error("unexpected argument '--system-operation' found")},
      {"argument that is not UTF-8", {"inspect-vvd", "bad\xff.vvd"}, 2, kNothing,
       exactly("ERROR: Arguments must be valid UTF-8 text\n")},
  };
  for (const Case& c : cases) check(c);
}

TEST(BankliftProgram, UsageErrorsCarryTheUsageLine) {
  ProgramRun run = run_banklift({"inspect-vvd"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("\nUsage: banklift inspect-vvd <FILE>\n"), std::string::npos) << run.err;
}

// The four lines of "about" in a language, from the embedded table itself.
std::string about_lines(std::string_view language) {
  auto strings = liftcore::i18n::load_strings(language);
  EXPECT_TRUE(strings.has_value());
  if (!strings) return "";
  std::string text;
  for (const char* key : {"app_title", "author", "social", "prototype_notice"}) {
    text += (*strings)[key].get<std::string>() + "\n";
  }
  return text;
}

TEST(BankliftProgram, AboutPrintsFourLinesInTheChosenLanguage) {
  ASSERT_NE(about_lines("ja"), about_lines("en"));
  const std::vector<Case> cases = {
      {"default language", {"about"}, 0, exactly(about_lines("zh-CN")), kNothing},
      {"English", {"about", "--language", "en"}, 0, exactly(about_lines("en")), kNothing},
      {"Japanese", {"about", "--language=ja"}, 0, exactly(about_lines("ja")), kNothing},
      {"Brazilian Portuguese", {"about", "--language", "pt-BR"}, 0, exactly(about_lines("pt-BR")), kNothing},
      {"language in upper case", {"about", "--language", "EN"}, 2, kNothing,
       usage_error("invalid value 'EN' for '--language <LANGUAGE>'\n"
                   "  [possible values: zh-CN, ja, ko, en, es, pt-BR]")},
      {"language twice", {"about", "--language", "en", "--language", "ja"}, 2, kNothing,
       usage_error("the argument '--language <LANGUAGE>' cannot be used multiple times")},
      {"language without value", {"about", "--language"}, 2, kNothing,
       usage_error("a value is required for '--language <LANGUAGE>' but none was supplied")},
      {"surplus argument", {"about", "en"}, 2, kNothing, usage_error("unexpected argument 'en' found")},
      {"help lists default and values", {"help", "about"}, 0,
       containing("--language <LANGUAGE>  [default: zh-CN] [possible values: zh-CN, ja, ko, en, es, pt-BR]"),
       kNothing},
  };
  for (const Case& c : cases) check(c);
}

// A descriptor as the format stores it: every byte but CR and LF XOR-ed.
std::string vvd_bytes(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string plain;
  for (const auto& [key, value] : fields) plain += "\"" + key + "\":=:\"" + value + "\"\r\n";
  for (char& c : plain) {
    if (c != '\r' && c != '\n') c = static_cast<char>(static_cast<unsigned char>(c) ^ 0x1A);
  }
  return plain;
}

const std::vector<std::pair<std::string, std::string>> kValidFields = {
    {"ID", "VOCALOID:VIRTUAL:VOICE"},
    {"FORMAT", "2.0.0.0"},
    {"VOICEIDSTR", "BDEN8AP2FLTKTDBA"},
    {"VOICENAME", "Sweet_Ann"},
};

TEST(BankliftProgram, InspectVvdPrintsTheFieldsInFileOrder) {
  TempDir dir;
  write_file(dir / "ann.vvd", vvd_bytes(kValidFields));
  // A tab and another control character are escaped, the solidus is not.
  auto fields = kValidFields;
  fields[3].second = "Ann\tV2\x01";
  fields.emplace_back("EXTRA", "a/b \\ c");
  write_file(dir / "miku.vvd", vvd_bytes(fields));
  write_file(dir / "-dash.vvd", vvd_bytes(kValidFields));

  const std::string ann =
      "{\n"
      "  \"ID\": \"VOCALOID:VIRTUAL:VOICE\",\n"
      "  \"FORMAT\": \"2.0.0.0\",\n"
      "  \"VOICEIDSTR\": \"BDEN8AP2FLTKTDBA\",\n"
      "  \"VOICENAME\": \"Sweet_Ann\"\n"
      "}\n";
  const std::vector<Case> cases = {
      {"plain descriptor", {"inspect-vvd", (dir / "ann.vvd").string()}, 0, exactly(ann), kNothing},
      {"tab and control character", {"inspect-vvd", (dir / "miku.vvd").string()}, 0,
       exactly("{\n"
               "  \"ID\": \"VOCALOID:VIRTUAL:VOICE\",\n"
               "  \"FORMAT\": \"2.0.0.0\",\n"
               "  \"VOICEIDSTR\": \"BDEN8AP2FLTKTDBA\",\n"
               "  \"VOICENAME\": \"Ann\\tV2\\u0001\",\n"
               "  \"EXTRA\": \"a/b \\\\ c\"\n"
               "}\n"),
       kNothing},
      {"two hyphens end the options", {"inspect-vvd", "--", "-dash.vvd"}, 0, exactly(ann), kNothing},
  };
  for (const Case& c : cases) check(c, dir.path());
}

TEST(BankliftProgram, InspectVvdRefusalsPrintOneErrorLine) {
  TempDir dir;
  auto with = [](std::string key, std::string value) {
    auto fields = kValidFields;
    for (auto& field : fields) {
      if (field.first == key) field.second = value;
    }
    return vvd_bytes(fields);
  };
  write_file(dir / "v3.vvd", with("FORMAT", "3.0.0.0"));
  write_file(dir / "badid.vvd", with("VOICEIDSTR", "bden8ap2fltktdba"));
  write_file(dir / "noname.vvd", with("VOICENAME", ""));
  write_file(dir / "garbage.vvd", vvd_bytes(kValidFields) + "no field here\r\n");
  std::string large = vvd_bytes(kValidFields);
  large.resize(65537, 'x');
  write_file(dir / "large.vvd", large);
  write_file(dir / "utf8.vvd", with("VOICENAME", "初音ミク"));
  ASSERT_EQ(::mkfifo((dir / "fifo.vvd").c_str(), 0600), 0);
  write_file(dir / "dup.vvd", vvd_bytes(kValidFields) + vvd_bytes({{"FORMAT", "2.0.0.0"}}));

  const std::vector<Case> cases = {
      {"not V2", {"inspect-vvd", "v3.vvd"}, 2, kNothing, exactly("ERROR: Not supported V2 voice metadata\n")},
      {"bad identifier", {"inspect-vvd", "badid.vvd"}, 2, kNothing, exactly("ERROR: Invalid voice component ID\n")},
      {"empty name", {"inspect-vvd", "noname.vvd"}, 2, kNothing, exactly("ERROR: Missing voice name\n")},
      {"not ASCII", {"inspect-vvd", "utf8.vvd"}, 2, kNothing, exactly("ERROR: Unsupported VVD encoding\n")},
      {"a line that is no field", {"inspect-vvd", "garbage.vvd"}, 2, kNothing,
       exactly("ERROR: Malformed/duplicate VVD field\n")},
      {"a repeated key", {"inspect-vvd", "dup.vvd"}, 2, kNothing, exactly("ERROR: Malformed/duplicate VVD field\n")},
      {"one byte over the limit", {"inspect-vvd", "large.vvd"}, 2, kNothing,
       exactly("ERROR: VVD metadata too large\n")},
      {"missing file", {"inspect-vvd", "absent.vvd"}, 2, kNothing,
       exactly("ERROR: No such file or directory (os error 2)\n")},
      {"a FIFO is not waited on", {"inspect-vvd", "fifo.vvd"}, 2, kNothing,
       exactly("ERROR: Not a regular file: 'fifo.vvd'\n")},
      {"a folder", {"inspect-vvd", "."}, 2, kNothing, exactly("ERROR: Is a directory (os error 21)\n")},
  };
  for (const Case& c : cases) check(c, dir.path());
}

// ---- reports without arguments -------------------------------------------------------

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A successful run: exit code 0, nothing on standard error, one pretty JSON
// document on standard output.
nlohmann::ordered_json report_of(const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& env = std::nullopt) {
  ProgramRun run = run_banklift(args, std::nullopt, env);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
  auto parsed = nlohmann::ordered_json::parse(run.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << run.out;
  // Printed in the program's one report form.
  EXPECT_EQ(run.out, parsed.dump(2, ' ', false) + "\n");
  return parsed;
}

TEST(BankliftReports, CatalogListsTheBuiltInMappings) {
  const nlohmann::ordered_json items = report_of({"catalog"});
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.size(), 35u);
  std::vector<std::string> names;
  int mapping_only = 0;
  int verified = 0;
  for (const auto& item : items) {
    EXPECT_EQ(keys_of(item), (std::vector<std::string>{"component_id", "name", "status", "profiles"})) << item;
    names.push_back(item["name"].get<std::string>());
    if (item["status"] == "mapping-only") {
      ++mapping_only;
      EXPECT_EQ(item["profiles"], nlohmann::ordered_json::array()) << item;
    } else {
      ++verified;
      EXPECT_EQ(item["status"], "installer-payload-verified") << item;
      EXPECT_EQ(item["profiles"].size(), 1u) << item;
    }
  }
  EXPECT_EQ(mapping_only, 30);
  EXPECT_EQ(verified, 5);
  EXPECT_EQ(names.front(), "Big AL");
  EXPECT_EQ(names.back(), "Yuki");
  const auto at = [&](std::string_view name) { return std::ranges::find(names, name) - names.begin(); };
  EXPECT_EQ(at("u_piko"), at("Tonio") + 1);
  EXPECT_EQ(at("VY1"), at("u_piko") + 1);
  // Every verified item as the catalog holds it: Rin's first edition, say.
  const auto rin = std::ranges::find_if(items, [](const auto& item) { return item["name"] == "Rin"; });
  ASSERT_NE(rin, items.end());
  EXPECT_EQ(rin->dump(),
            R"({"component_id":"BEMKBBT6KMZPYEB9","name":"Rin","status":"installer-payload-verified",)"
            R"("profiles":["kagamine-act1"]})");
}

TEST(BankliftReports, WindowsReportsAreNotApplicable) {
  const auto v2 = report_of({"check-windows-v2"});
  EXPECT_EQ(keys_of(v2), (std::vector<std::string>{"schema_version", "applicable", "state", "show_warning", "checks",
                                                   "error", "activation_state", "conflict_state",
                                                   "recommended_updater_version",
                                                   "recommended_authorizer_file_version", "download_url",
                                                   "system_modified"}));
  EXPECT_EQ(v2, liftcore::windows_v2::status_report("not_applicable", {}, std::nullopt));
  EXPECT_EQ(v2["state"], "not_applicable");
  EXPECT_EQ(v2["applicable"], false);
  EXPECT_EQ(v2["show_warning"], false);
  EXPECT_EQ(v2["checks"], nlohmann::ordered_json::array());

  const auto refs = report_of({"check-windows-voice-refs"});
  EXPECT_EQ(keys_of(refs), (std::vector<std::string>{"schema_version", "applicable", "state", "show_warning",
                                                     "entries", "view_errors", "error", "system_modified", "scope",
                                                     "activation_state", "payload_identity_state", "ownership",
                                                     "automatic_cleanup", "cleanup_available",
                                                     "required_cleanup_order"}));
  EXPECT_EQ(refs, liftcore::windows_voice_refs::scan_report("not_applicable", {}, {}, std::nullopt));
  EXPECT_EQ(refs["state"], "not_applicable");
  EXPECT_EQ(refs["applicable"], false);
  EXPECT_EQ(refs["show_warning"], false);
  EXPECT_EQ(refs["entries"], nlohmann::ordered_json::array());
}

TEST(BankliftReports, CommandsWithoutArgumentsRefuseAny) {
  const std::vector<Case> cases = {
      {"catalog with a value", {"catalog", "all"}, 2, kNothing, usage_error("unexpected argument 'all' found")},
      {"catalog with an option", {"catalog", "--mode", "offline"}, 2, kNothing,
       usage_error("unexpected argument '--mode' found")},
      {"check-windows-v2 with a value", {"check-windows-v2", "x"}, 2, kNothing,
       usage_error("unexpected argument 'x' found")},
      {"check-windows-voice-refs with an option", {"check-windows-voice-refs", "--output=x"}, 2, kNothing,
       usage_error("unexpected argument '--output' found")},
      {"catalog help", {"catalog", "--help"}, 0,
       containing("List 35 mappings and their payload verification status\n\nUsage: banklift catalog\n"), kNothing},
  };
  for (const Case& c : cases) check(c);
}

// ---- check-update -------------------------------------------------------------------------

// The update manifest comes from a local file here; nothing goes to the network.
TEST(BankliftCheckUpdate, AnswersFromTheManifestFile) {
  TempDir dir;
  write_file(dir / "newer.json",
             R"({"macos": {"version": "0.3", "released": "2026-01-02", "notes": {"en": ["Faster checks"]}},)"
             R"( "windows": {"version": "9.9"}})");
  write_file(dir / "same.json", R"({"macos": {"version": "0.2.3"}})");
  write_file(dir / "broken.json", R"({"macos": )");
  auto with_manifest = [&](const std::string& name) {
    return environment_with({{"BANK_LIFT_UPDATE_MANIFEST", (dir / name).string()}});
  };

  const auto newer = report_of({"check-update"}, with_manifest("newer.json"));
  EXPECT_EQ(newer.dump(), R"({"state":"available","current":"0.2.3","version":"0.3","released":"2026-01-02",)"
                          R"("notes":{"en":["Faster checks"]}})");
  EXPECT_EQ(report_of({"check-update"}, with_manifest("same.json")).dump(), R"({"state":"current","current":"0.2.3"})");

  // Failures are answers too: exit code 0 and the reason in the report.
  for (const std::string name : {"absent.json", "broken.json"}) {
    SCOPED_TRACE(name);
    const auto unavailable = report_of({"check-update"}, with_manifest(name));
    EXPECT_EQ(keys_of(unavailable), (std::vector<std::string>{"state", "current", "reason"}));
    EXPECT_EQ(unavailable["state"], "unavailable");
    EXPECT_EQ(unavailable["current"], "0.2.3");
    EXPECT_TRUE(unavailable["reason"].is_string() && !unavailable["reason"].empty()) << unavailable;
  }
  check({"check-update with a value", {"check-update", "now"}, 2, kNothing,
         usage_error("unexpected argument 'now' found")});
}

// ---- check-authorizer -------------------------------------------------------------------

const std::vector<std::string> kScanKeys = {"state",       "mode",   "selected",         "authorizers",
                                            "scan_errors", "policy", "offline_evidence", "system_modified"};

TEST(BankliftCheckAuthorizer, ScansTheApplicationsFolderOfHome) {
  TempDir home;
  const fs::path apps = home / "Applications";
  const std::string official_team = liftcore::official::values().signing_team_id;
  const std::string other_team = official_team == "AAAAAAAAAA" ? "BBBBBBBBBB" : "AAAAAAAAAA";
  sealed_authorizer(apps / "Authorizer 6.app", "6.1.0", official_team);
  sealed_authorizer(apps / "Authorizer 5.app", "5.3.1", official_team);
  sealed_authorizer(apps / "Other team.app", "7.0.0", other_team);
  const auto env = environment_with({{"HOME", home.path().string()}});

  const auto offline = report_of({"check-authorizer"}, env);
  EXPECT_EQ(keys_of(offline), kScanKeys);
  EXPECT_EQ(offline["state"], "offline-candidate-found");
  EXPECT_EQ(offline["mode"], "offline");
  EXPECT_EQ(offline["selected"], (apps / "Authorizer 6.app").string());
  ASSERT_EQ(offline["authorizers"].size(), 3u);
  EXPECT_EQ(offline["authorizers"][0].dump(),
            nlohmann::ordered_json({{"path", (apps / "Authorizer 5.app").string()},
                                    {"version", "5.3.1"},
                                    {"build", "b5.3.1"},
                                    {"signature_valid", true},
                                    {"signature_error", nullptr},
                                    {"activation_eligible", true},
                                    {"offline_eligible", false}})
                .dump());
  const auto& other = offline["authorizers"][2];
  EXPECT_EQ(other["path"], (apps / "Other team.app").string());
  EXPECT_EQ(other["signature_valid"], false);
  EXPECT_TRUE(other["signature_error"].is_string() && !other["signature_error"].empty()) << other;
  EXPECT_EQ(other["offline_eligible"], false);
  EXPECT_EQ(offline["scan_errors"], nlohmann::ordered_json::array());
  EXPECT_EQ(offline["system_modified"], false);

  const auto legacy = report_of({"check-authorizer", "--mode=legacy-online"}, env);
  EXPECT_EQ(legacy["state"], "ready");
  EXPECT_EQ(legacy["mode"], "legacy-online");
  EXPECT_EQ(legacy["selected"], (apps / "Authorizer 5.app").string());
  EXPECT_EQ(legacy["authorizers"], offline["authorizers"]);

  // The same object the core builds for the same scan.
  auto scan = liftcore::authorizer::scan_authorizers(std::vector<std::string>{apps.string()},
                                                     liftcore::authorizer::signature_check, "legacy-online");
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(legacy, liftcore::authorizer::to_json(*scan));
}

TEST(BankliftCheckAuthorizer, NoAuthorizerAndModeRefusals) {
  TempDir home;
  const auto env = environment_with({{"HOME", home.path().string()}});
  for (const std::string mode : {"offline", "legacy-online"}) {
    SCOPED_TRACE(mode);
    const auto report = report_of({"check-authorizer", "--mode", mode}, env);
    EXPECT_EQ(keys_of(report), kScanKeys);
    EXPECT_EQ(report["state"], mode == "offline" ? "needs-official-authorizer" : "needs-5.3.1-package");
    EXPECT_EQ(report["mode"], mode);
    EXPECT_TRUE(report["selected"].is_null());
    EXPECT_EQ(report["authorizers"], nlohmann::ordered_json::array());
    EXPECT_EQ(report["scan_errors"], nlohmann::ordered_json::array());
    EXPECT_EQ(report["policy"], liftcore::authorizer::POLICY);
    EXPECT_EQ(report["offline_evidence"], liftcore::authorizer::OFFLINE_EVIDENCE);
    EXPECT_EQ(report["system_modified"], false);
  }
  const std::vector<Case> cases = {
      {"unknown mode", {"check-authorizer", "--mode", "online"}, 2, kNothing,
       usage_error("invalid value 'online' for '--mode <MODE>'\n  [possible values: offline, legacy-online]")},
      {"mode in upper case", {"check-authorizer", "--mode=OFFLINE"}, 2, kNothing,
       usage_error("invalid value 'OFFLINE' for '--mode <MODE>'")},
      {"mode twice", {"check-authorizer", "--mode", "offline", "--mode", "offline"}, 2, kNothing,
       usage_error("the argument '--mode <MODE>' cannot be used multiple times")},
      {"help lists default and values", {"help", "check-authorizer"}, 0,
       containing("--mode <MODE>  [default: offline] [possible values: offline, legacy-online]"), kNothing},
  };
  for (const Case& c : cases) check(c);
}

// ---- preflight --------------------------------------------------------------------

// The stand-ins answer as a supported Intel Mac, so the scan always runs here;
// the report is the machine's answer followed by what check-authorizer prints.
TEST(BankliftPreflight, EnvironmentThenTheAuthorizerScan) {
  TempDir home;
  const auto env = environment_with({{"HOME", home.path().string()}});
  const auto machine = liftcore::environment::check_environment(std::nullopt, std::nullopt,
                                                                liftcore::environment::probe);
  ASSERT_EQ(machine["state"], "ready") << machine;
  auto expected = [&](const std::string& mode) {
    const auto scan = report_of({"check-authorizer", "--mode", mode}, env);
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["state"] = scan["state"];
    report["environment"] = machine;
    report["authorizer"] = scan;
    report["legacy_authorizer_required"] = mode == "legacy-online";
    report["installation_dependency_warning"] = nullptr;
    return report.dump();
  };

  const auto nothing_installed = report_of({"preflight"}, env);
  EXPECT_EQ(nothing_installed.dump(), expected("offline"));
  EXPECT_EQ(nothing_installed["state"], "needs-official-authorizer");

  sealed_authorizer(home / "Applications" / "Authorizer 5.app", "5.3.1", liftcore::official::values().signing_team_id);
  const auto legacy = report_of({"preflight", "--mode=legacy-online"}, env);
  EXPECT_EQ(legacy.dump(), expected("legacy-online"));
  // The scan's state, not the machine's.
  EXPECT_EQ(legacy["state"], "ready");
  EXPECT_EQ(legacy["authorizer"]["selected"], (home / "Applications" / "Authorizer 5.app").string());

  const std::vector<Case> cases = {
      {"unknown mode", {"preflight", "--mode", "online"}, 2, kNothing,
       usage_error("invalid value 'online' for '--mode <MODE>'\n  [possible values: offline, legacy-online]")},
      {"surplus argument", {"preflight", "offline"}, 2, kNothing, usage_error("unexpected argument 'offline' found")},
      {"help", {"help", "preflight"}, 0,
       containing("Discover official offline Authorizer; legacy online is optional\n\nUsage: banklift preflight "
                  "[OPTIONS]\n"),
       kNothing},
      {"help lists default and values", {"preflight", "--help"}, 0,
       containing("--mode <MODE>  [default: offline] [possible values: offline, legacy-online]"), kNothing},
  };
  for (const Case& c : cases) check(c);
}

// ---- check -----------------------------------------------------------------------

const std::string kAnnId = "BDEN8AP2FLTKTDBA";

// An installer folder with a licence, the registration script and one bank.
nlohmann::json small_installer() {
  using nlohmann::json;
  json groups = json::array();
  groups.push_back({{"name", "Licence"}, {"files", json::array({{{"path", "License.txt"}, {"text", "licence text"}}})}});
  groups.push_back({{"name", "Script"},
                    {"files", json::array({{{"path", "setup.inx"},
                                            {"inx", {{"banks", json::array({{{"id", kAnnId}, {"name", "Sweet_Ann"}}})}}}}})}});
  groups.push_back({{"name", "Voice"},
                    {"files", json::array({{{"path", "Ann\\ann.ddb"}, {"random", 40000}},
                                           {{"path", "Ann\\ann.ddi"}, {"random", 3000}, {"compressed", false}},
                                           {{"path", "Ann\\ann.vvd"}, {"vvd", {{"id", kAnnId}, {"name", "Sweet_Ann"}}}}})}});
  return {{"kind", "installer"}, {"setup_bmp", true}, {"cabinets", {{"groups", groups}}}};
}

class BankliftCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("unshield")) GTEST_SKIP() << "unshield is not installed";
    banklift_test::make_media(small_installer(), installer());
    ASSERT_TRUE(fs::exists(installer() / "data1.hdr"));
  }
  fs::path installer() const { return dir / "installer"; }
  TempDir dir;
  TempDir logs;
};

const std::string kProgress = "\u2026 reading_package\n";

TEST_F(BankliftCheck, ReportIsPrintedAndProgressGoesToStandardError) {
  ProgramRun run = run_banklift({"check", installer().string(), "--log-root", logs.path().string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with(kProgress)) << run.err;
  EXPECT_NE(run.err.find("\u2026 checking_cab\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\u2026 identifying_voice\n"), std::string::npos) << run.err;
  ASSERT_TRUE(run.out.ends_with("}\n"));
  const auto report = nlohmann::ordered_json::parse(run.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"integrity", "banks", "installer_files", "cabinets", "tested_files", "logs",
                                            "source_status"}));
  EXPECT_EQ(report["integrity"], "passed");
  ASSERT_EQ(report["banks"].size(), 1u);
  EXPECT_EQ(report["banks"][0]["component_id"], kAnnId);
  EXPECT_TRUE(report["logs"].get<std::string>().starts_with(logs.path().string())) << report["logs"];
  // Pretty form with two-space indentation.
  EXPECT_TRUE(run.out.starts_with("{\n  \"integrity\": \"passed\",\n")) << run.out.substr(0, 80);
}

TEST_F(BankliftCheck, OutputFileAndStagingHoldTheSameReport) {
  const fs::path stage = dir / "stage";
  fs::create_directory(stage);
  const fs::path output = dir / "report.json";
  write_file(output, "an older report");  // replaced, as a report file may be
  ProgramRun run = run_banklift({"check", installer().string(), "--stage-to", stage.string(), "--output",
                                 output.string(), "--log-root", logs.path().string()});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto printed = nlohmann::ordered_json::parse(run.out);
  const auto saved = nlohmann::ordered_json::parse(banklift_test::read_file(output));
  EXPECT_EQ(printed, saved);
  ASSERT_TRUE(printed.contains("manifest"));
  EXPECT_EQ(fs::path(printed["manifest"].get<std::string>()), stage / "manifest.json");
  EXPECT_TRUE(fs::exists(stage / "manifest.json"));
}

TEST_F(BankliftCheck, Refusals) {
  const fs::path stage = dir / "full";
  fs::create_directory(stage);
  write_file(stage / "x", "x");
  const std::vector<Case> cases = {
      {"missing source", {"check"}, 2, kNothing,
       usage_error("the following required arguments were not provided:\n  <SOURCE>")},
      {"--output twice", {"check", "a", "--output", "x", "--output", "y"}, 2, kNothing,
       usage_error("the argument '--output <OUTPUT>' cannot be used multiple times")},
      {"--stage-to without value", {"check", "a", "--stage-to"}, 2, kNothing,
       usage_error("a value is required for '--stage-to <STAGE_TO>' but none was supplied")},
      {"help lists the options", {"help", "check"}, 0,
       containing("--stage-to <STAGE_TO>  Empty directory to receive the staged voice files and manifest.json"),
       kNothing},
      {"missing installer", {"check", (dir / "absent").string(), "--log-root", logs.path().string()}, 2, kNothing,
       containing("ERROR: ")},
  };
  for (const Case& c : cases) check(c);

  // A failing check prints nothing and writes no --output file.
  const fs::path output = dir / "never.json";
  ProgramRun run = run_banklift({"check", installer().string(), "--stage-to", stage.string(), "--output",
                                 output.string(), "--log-root", logs.path().string()});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("ERROR: "), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(output));

  // An --output that cannot be written ends the run before anything is printed.
  run = run_banklift({"check", installer().string(), "--output", (dir / "no-folder" / "r.json").string(),
                      "--log-root", logs.path().string()});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("ERROR: No such file or directory"), std::string::npos) << run.err;
}

// ---- stage -------------------------------------------------------------------------

TEST(BankliftStage, HelpAndUsageErrors) {
  const std::vector<Case> cases = {
      {"help", {"help", "stage"}, 0,
       containing("Extract supported ACT1/ACT2 ISO/directory to a new staging directory\n\nUsage: banklift stage "
                  "[OPTIONS] --output <OUTPUT> <SOURCE>"),
       kNothing},
      {"help lists the flag", {"stage", "--help"}, 0, containing("--keep-work"), kNothing},
      {"help lists the compare root", {"stage", "--help"}, 0,
       containing("--compare-root <COMPARE_ROOT>  Optional existing directory containing component-ID folders"),
       kNothing},
      {"no --output", {"stage", "media.iso"}, 2, kNothing,
       usage_error("the following required arguments were not provided:\n  --output <OUTPUT>")},
      {"--keep-work takes no value", {"stage", "a.iso", "--output", "o", "--keep-work", "b.iso"}, 2, kNothing,
       usage_error("unexpected argument 'b.iso' found")},
  };
  for (const Case& c : cases) check(c);
}

TEST(BankliftStage, OutputRulesAndTheFailClosedCatalog) {
  if (!liftcore::util::which("unshield") || !liftcore::util::which("7z")) GTEST_SKIP() << "unshield or 7z missing";
  using namespace banklift_test::kagamine;
  TempDir dir;
  const fs::path installer = dir / "installer";
  banklift_test::make_media(medium({bank("Rin", kRinId), bank("Len", kLenId)}), installer);

  fs::create_directories(dir / "exists");
  const std::vector<Case> cases = {
      {"existing output", {"stage", installer.string(), "--output", (dir / "exists").string()}, 2, kNothing,
       exactly("ERROR: Output must be a new directory (no overwrite/resume)\n")},
      {"output inside the installer", {"stage", installer.string(), "--output", (installer / "out").string()}, 2,
       kNothing, exactly("ERROR: Output must not be inside source\n")},
      {"missing source", {"stage", (dir / "absent").string(), "--output", (dir / "o1").string()}, 2, kNothing,
       exactly("ERROR: No such file or directory (os error 2)\n")},
  };
  for (const Case& c : cases) check(c);
  EXPECT_TRUE(fs::is_empty(dir / "exists"));
  EXPECT_FALSE(fs::exists(installer / "out"));
  EXPECT_FALSE(fs::exists(dir / "o1"));

  // With the built-in, fail-closed digests a medium goes through every step
  // and is then refused: nothing printed, the marker left in the relative output.
  const std::string refusal =
      "Unverified voice payload: possible trial/demo, alternate release or modified files; import blocked";
  ProgramRun run = run_banklift({"stage", installer.string(), "--output", "staged"}, dir.path());
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ERROR: " + refusal + "\n");
  EXPECT_EQ(banklift_test::read_file(dir / "staged" / "failure.json"),
            "{\n  \"state\": \"failed-do-not-install\",\n  \"error\": \"" + refusal + "\"\n}\n");
  EXPECT_TRUE(fs::exists(dir / "staged" / "voices" / kRinId / "rin.ddb"));
  EXPECT_FALSE(fs::exists(dir / "staged" / "manifest.json"));
}

// ---- check interrupted ----------------------------------------------------------------

// `banklift` started in the background with both outputs in files.
struct BackgroundRun {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

BackgroundRun start_banklift(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const fs::path& outputs) {
  BackgroundRun run{-1, outputs / "stdout", outputs / "stderr"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text{program_path().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// Gone, or a zombie until its new parent reaps it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
}

// An extractor stand-in that writes its process id to `marker`, then blocks.
void write_blocking_extractor(const fs::path& program, const fs::path& marker) {
  write_file(program, "#!/bin/sh\necho $$ > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" +
                          marker.string() + "'\nexec sleep 600\n");
  fs::permissions(program, fs::perms::owner_all);
}

// The id of the blocking extractor once it runs, or nothing when banklift
// ended before it started one (its standard error then says why).
std::optional<pid_t> wait_for_extractor(const BackgroundRun& run, const fs::path& marker) {
  while (!fs::exists(marker)) {
    int status = 0;
    if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
      ADD_FAILURE() << "banklift ended before the extractor ran:\n" << banklift_test::read_file(run.err);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<pid_t>(std::stol(banklift_test::read_file(marker)));
}

// A termination signal while the extractor runs: the extractor (a stand-in
// that blocks) is killed, an attached image detached, the work folder removed,
// and the program fails with its usual code.
TEST(BankliftCheckInterrupted, SignalStopsTheToolAndCleansUp) {
  struct Source {
    std::string label;
    bool iso;
    int signal_number;
  };
  for (const Source& source : {Source{"installer folder, SIGINT", false, SIGINT}, Source{"ISO image, SIGTERM", true, SIGTERM}}) {
    SCOPED_TRACE(source.label);
    if (source.iso && !fs::exists("/dev/fuse")) {
      std::cout << "skipped: /dev/fuse is missing, FUSE mounts are impossible here\n";
      continue;
    }
    TempDir dir;
    TempDir temp;  // the program's TMPDIR: holds its work folder
    nlohmann::json description = small_installer();
    if (source.iso) description["iso"] = "media.iso";
    banklift_test::make_media(description, dir / "media");
    const fs::path entry = source.iso ? dir / "media.iso" : dir / "media";
    ASSERT_TRUE(fs::exists(entry));

    const fs::path marker = dir / "extractor-pid";
    const fs::path extractor = dir / "unshield";
    write_blocking_extractor(extractor, marker);
    const BackgroundRun run = start_banklift(
        {"check", entry.string(), "--log-root", (dir / "logs").string()},
        environment_with({{"TMPDIR", temp.path().string()}, {"BANKLIFT_UNSHIELD", extractor.string()}}), dir.path());
    ASSERT_GT(run.pid, 0);

    const std::optional<pid_t> tool = wait_for_extractor(run, marker);
    ASSERT_TRUE(tool.has_value());
    // The work folder, and for the image its mount, exist while the tool runs.
    ASSERT_FALSE(fs::is_empty(temp.path()));
    ASSERT_EQ(::kill(run.pid, source.signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(banklift_test::read_file(run.out), "");
    EXPECT_NE(banklift_test::read_file(run.err).find("ERROR: "), std::string::npos) << banklift_test::read_file(run.err);
    EXPECT_TRUE(process_gone(*tool));
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(banklift_test::read_file("/proc/self/mountinfo").find(temp.path().string()), std::string::npos);
  }
}

// ---- inspect-input ------------------------------------------------------------------

// A two-disc installer folder: Disk1 with data1.cab and data1.hdr, Disk2 with
// data2.cab, setup.exe above the discs and a copy in Disk1; also an ISO image.
class BankliftInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("xorriso")) GTEST_SKIP() << "xorriso is not installed";
    using nlohmann::json;
    const json cabinets = {
        {"volume_size", 30000},
        {"groups", json::array({{{"name", "Voice"}, {"files", json::array({{{"path", "a.bin"}, {"random", 40000}}})}}})}};
    banklift_test::make_media({{"kind", "installer"}, {"disks", true}, {"iso", "disc.iso"}, {"cabinets", cabinets}},
                              installer());
    ASSERT_TRUE(fs::exists(installer() / "Disk2" / "data2.cab"));
    fs::copy_file(installer() / "setup.exe", installer() / "Disk1" / "setup.exe");
  }
  fs::path root() const { return fs::canonical(dir.path()); }
  fs::path installer() const { return root() / "installer"; }
  fs::path iso() const { return root() / "disc.iso"; }
  TempDir dir;
};

std::string size_of(const fs::path& path) { return std::to_string(fs::file_size(path)); }

TEST_F(BankliftInputs, InspectInputReportsTheFolderItResolvesTo) {
  const fs::path cab1 = installer() / "Disk1" / "data1.cab";
  const fs::path hdr = installer() / "Disk1" / "data1.hdr";
  const fs::path cab2 = installer() / "Disk2" / "data2.cab";
  const std::string total =
      std::to_string(fs::file_size(cab1) + fs::file_size(hdr) + fs::file_size(cab2));
  auto folder_report = [&](const fs::path& entry) {
    return "{\n"
           "  \"entry\": \"" + entry.string() + "\",\n"
           "  \"container\": \"" + installer().string() + "\",\n"
           "  \"kind\": \"installshield-companion-files\",\n"
           "  \"cabinet_count\": 2,\n"
           "  \"total_cabinet_bytes\": " + total + ",\n"
           "  \"files\": [\n"
           "    {\n"
           "      \"path\": \"" + cab1.string() + "\",\n"
           "      \"size\": " + size_of(cab1) + "\n"
           "    },\n"
           "    {\n"
           "      \"path\": \"" + hdr.string() + "\",\n"
           "      \"size\": " + size_of(hdr) + "\n"
           "    },\n"
           "    {\n"
           "      \"path\": \"" + cab2.string() + "\",\n"
           "      \"size\": " + size_of(cab2) + "\n"
           "    }\n"
           "  ],\n"
           "  \"integrity\": \"structure-only; full cabinet testing is performed by stage/verify-input\",\n"
           "  \"system_modified\": false\n"
           "}\n";
  };
  fs::create_directory_symlink(installer(), root() / "link");
  const std::vector<Case> cases = {
      {"the folder", {"inspect-input", installer().string()}, 0, exactly(folder_report(installer())), kNothing},
      // The folder above the disc, as the setup program's resolution decides.
      {"setup.exe in Disk1", {"inspect-input", (installer() / "Disk1" / "setup.exe").string()}, 0,
       exactly(folder_report(installer() / "Disk1" / "setup.exe")), kNothing},
      {"through a link", {"inspect-input", "link"}, 0, exactly(folder_report(installer())), kNothing},
      {"the image", {"inspect-input", "disc.iso"}, 0,
       exactly("{\n"
               "  \"entry\": \"" + iso().string() + "\",\n"
               "  \"container\": \"" + iso().string() + "\",\n"
               "  \"kind\": \"iso\",\n"
               "  \"integrity\": \"not-tested\",\n"
               "  \"system_modified\": false\n"
               "}\n"),
       kNothing},
  };
  for (const Case& c : cases) check(c, root());

  // A leading "~" is the home folder; upper-case volume names still count.
  fs::rename(cab1, installer() / "Disk1" / "DATA1.CAB");
  ProgramRun run = run_banklift({"inspect-input", "~/installer"}, std::nullopt,
                                environment_with({{"HOME", root().string()}}));
  ASSERT_EQ(run.code, 0) << run.err;
  const auto report = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(report["entry"], installer().string());
  EXPECT_EQ(report["cabinet_count"], 2);
  EXPECT_EQ(report["files"][0]["path"], (installer() / "Disk1" / "DATA1.CAB").string());
}

TEST_F(BankliftInputs, InspectInputRefusals) {
  write_file(root() / "notes.txt", "text");
  write_file(root() / "fake" / "setup.exe", "not a program");
  fs::create_directories(root() / "half");
  write_file(root() / "half" / "data1.cab", "cabinet");
  fs::copy_file(installer() / "setup.exe", root() / "alone.exe");
  const std::vector<Case> cases = {
      {"missing path", {"inspect-input", "absent"}, 2, kNothing,
       exactly("ERROR: No such file or directory (os error 2)\n")},
      {"another kind of file", {"inspect-input", "notes.txt"}, 2, kNothing,
       exactly("ERROR: Supported input: setup.exe with companion files, ISO, or installer directory\n")},
      {"not a program", {"inspect-input", "fake/setup.exe"}, 2, kNothing,
       exactly("ERROR: Not a Windows executable entry file\n")},
      {"a program without its volumes", {"inspect-input", "alone.exe"}, 2, kNothing,
       exactly("ERROR: Missing companion data1.cab/data1.hdr, or unsupported self-contained EXE; keep the complete "
               "installer folder\n")},
      // Only the program beside data1.cab and data1.hdr, or in the disc above them, names an installer.
      {"setup.exe above the discs", {"inspect-input", "installer/setup.exe"}, 2, kNothing,
       exactly("ERROR: Missing companion data1.cab/data1.hdr, or unsupported self-contained EXE; keep the complete "
               "installer folder\n")},
      {"a folder without its header", {"inspect-input", "half"}, 2, kNothing,
       exactly("ERROR: Missing data1.cab/data1.hdr\n")},
      {"missing source", {"inspect-input"}, 2, kNothing,
       usage_error("the following required arguments were not provided:\n  <SOURCE>")},
      {"help", {"help", "inspect-input"}, 0,
       containing("Resolve setup.exe and its companion volumes without executing it\n\n"
                  "Usage: banklift inspect-input <SOURCE>\n"),
       kNothing},
  };
  for (const Case& c : cases) check(c, root());
}

// ---- verify-input -------------------------------------------------------------------

// The names of everything below a folder, relative to it, sorted.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::ranges::sort(names);
  return names;
}

std::string digest_of(const fs::path& path) {
  auto sha256 = liftcore::util::digest(path);
  EXPECT_TRUE(sha256.has_value());
  return sha256 ? *sha256 : "";
}

class BankliftVerifyInput : public BankliftInputs {
 protected:
  void SetUp() override {
    if (!liftcore::util::which("unshield") || !liftcore::util::which("7z")) GTEST_SKIP() << "unshield or 7z missing";
    BankliftInputs::SetUp();
  }
  // The report of a passed test of this installer's volumes.
  std::string passed_report(const fs::path& entry) const {
    const fs::path disk1 = installer() / "Disk1";
    auto file = [](const std::string& name, const fs::path& volume) {
      return "    {\n"
             "      \"name\": \"" + name + "\",\n"
             "      \"sha256\": \"" + digest_of(volume) + "\"\n"
             "    }";
    };
    return "{\n"
           "  \"entry\": \"" + entry.string() + "\",\n"
           "  \"outer_cabinet_test\": \"passed\",\n"
           "  \"import_support\": \"not-evaluated\",\n"
           "  \"vendor_authenticity\": \"not-proven\",\n"
           "  \"files\": [\n" +
           file("data1.cab", disk1 / volume_names[0]) + ",\n" + file("data1.hdr", disk1 / volume_names[1]) + ",\n" +
           file("data2.cab", installer() / "Disk2" / "data2.cab") + "\n"
           "  ]\n"
           "}\n";
  }
  std::vector<std::string> volume_names = {"data1.cab", "data1.hdr"};
};

const std::vector<std::string> kFolderLogs = {"logs/integrity-list.txt", "logs/integrity-test.txt"};

TEST_F(BankliftVerifyInput, PassedTestWritesTheReportItPrints) {
  // Volumes named in upper and mixed case are reported in lower case.
  fs::rename(installer() / "Disk1" / "data1.cab", installer() / "Disk1" / "DATA1.CAB");
  fs::rename(installer() / "Disk1" / "data1.hdr", installer() / "Disk1" / "Data1.Hdr");
  volume_names = {"DATA1.CAB", "Data1.Hdr"};
  const std::vector<std::string> folder_output = {"integrity.json", "logs", "logs/integrity-list.txt",
                                                  "logs/integrity-test.txt"};
  struct Row {
    const char* label;
    std::string source;
    fs::path entry;
    std::string output;
    std::vector<std::string> left;
  };
  const std::vector<Row> rows = {
      {"installer folder", "installer", installer(), "out/folder", folder_output},
      {"output with a trailing slash", "installer", installer(), "out/slash/", folder_output},
      // The entry is the program named, though its folder is what is tested.
      {"setup.exe in Disk1", "installer/Disk1/setup.exe", installer() / "Disk1" / "setup.exe", "out/setup",
       folder_output},
      // An image is a file: an output beside it is not inside any installer.
      {"ISO image, output in its folder", "disc.iso", iso(), "image-out",
       {"integrity.json", "logs", "logs/integrity-list.txt", "logs/integrity-test.txt", "logs/iso-extract.txt",
        "logs/iso-list.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string expected = passed_report(row.entry);
    check({row.label, {"verify-input", row.source, "--output", row.output}, 0, exactly(expected), kNothing}, root());
    EXPECT_EQ(tree(root() / row.output), row.left);
    EXPECT_EQ(banklift_test::read_file(root() / row.output / "integrity.json"), expected);
  }
  // A second run into the same folder is refused and changes nothing.
  check({"same output again", {"verify-input", "installer", "--output", "out/folder"}, 2, kNothing,
         exactly("ERROR: Output must be a new directory\n")},
        root());
  EXPECT_EQ(tree(root() / "out" / "folder"), folder_output);
}

TEST_F(BankliftVerifyInput, RefusalsBeforeAnythingIsCreated) {
  fs::create_directory(root() / "empty");
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  write_file(root() / "file", "x");
  write_file(root() / "notes.txt", "text");
  const std::vector<std::string> before = tree(root());
  const std::vector<Case> cases = {
      {"existing empty folder", {"verify-input", "installer", "--output", "empty"}, 2, kNothing,
       exactly("ERROR: Output must be a new directory\n")},
      {"existing file", {"verify-input", "installer", "--output", "file"}, 2, kNothing,
       exactly("ERROR: Output must be a new directory\n")},
      // Nothing exists through the link, but its name is taken: the one mkdir refuses it.
      {"dangling link", {"verify-input", "installer", "--output", "dangling"}, 2, kNothing,
       exactly("ERROR: Output must be a new directory\n")},
      {"inside the installer", {"verify-input", "installer", "--output", "installer/Disk2/out"}, 2, kNothing,
       exactly("ERROR: Output must not be inside installer\n")},
      {"inside the installer named by its program",
       {"verify-input", "installer/Disk1/setup.exe", "--output", "installer/out"}, 2, kNothing,
       exactly("ERROR: Output must not be inside installer\n")},
      {"below a file", {"verify-input", "installer", "--output", "file/out"}, 2, kNothing,
       exactly("ERROR: Not a directory (os error 20)\n")},
      {"unsupported source", {"verify-input", "notes.txt", "--output", "out"}, 2, kNothing,
       exactly("ERROR: Supported input: setup.exe with companion files, ISO, or installer directory\n")},
      {"missing source", {"verify-input", "absent", "--output", "out"}, 2, kNothing,
       exactly("ERROR: No such file or directory (os error 2)\n")},
      {"missing --output", {"verify-input", "installer"}, 2, kNothing,
       usage_error("the following required arguments were not provided:\n  --output <OUTPUT>")},
      {"help", {"help", "verify-input"}, 0,
       containing("Test outer CAB payload completeness; does not grant voice import support\n\n"
                  "Usage: banklift verify-input --output <OUTPUT> <SOURCE>\n"),
       kNothing},
  };
  for (const Case& c : cases) check(c, root());
  EXPECT_EQ(tree(root()), before);
}

// A failed verification: no report, the message in "failure.json" and on
// standard error, the logs of the runs made, and no "work".
void expect_failure(const fs::path& output, const std::string& message, const std::vector<std::string>& logs,
                    const ProgramRun& run) {
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ERROR: " + message + "\n");
  std::vector<std::string> left = {"failure.json", "logs"};
  left.insert(left.end(), logs.begin(), logs.end());
  EXPECT_EQ(tree(output), left);
  EXPECT_EQ(banklift_test::read_file(output / "failure.json"),
            "{\n  \"error\": " + nlohmann::json(message).dump() + "\n}\n");
}

TEST_F(BankliftVerifyInput, FailedVerificationLeavesItsLogsAndFailureFile) {
  using nlohmann::json;
  const json corrupt = {
      {"kind", "installer"},
      {"cabinets",
       {{"groups", json::array({{{"name", "Voice"},
                                 {"files", json::array({{{"path", "a.bin"}, {"random", 4000}, {"corrupt", "md5"}}})}}})}}}};
  banklift_test::make_media(corrupt, root() / "corrupt");
  fs::create_directories(root() / "ambiguous" / "Disk1");
  fs::create_directories(root() / "ambiguous" / "Disk2");
  for (const char* name : {"data1.cab", "data1.hdr"}) {
    fs::copy_file(installer() / "Disk1" / name, root() / "ambiguous" / "Disk1" / name);
  }
  // The same second volume on two discs.
  fs::copy_file(installer() / "Disk2" / "data2.cab", root() / "ambiguous" / "Disk1" / "data2.cab");
  fs::copy_file(installer() / "Disk2" / "data2.cab", root() / "ambiguous" / "Disk2" / "Data2.cab");

  {
    SCOPED_TRACE("the extractor's test fails");
    const fs::path output = root() / "corrupt-out";
    ProgramRun run = run_banklift({"verify-input", "corrupt", "--output", output.string()}, root());
    // unshield's own exit code is its business; the log is ours.
    const std::string prefix = "Command failed (";
    const std::string suffix = "); see " + (output / "logs" / "integrity-test.txt").string();
    ASSERT_TRUE(run.err.starts_with("ERROR: " + prefix) && run.err.ends_with(suffix + "\n")) << run.err;
    expect_failure(output, run.err.substr(7, run.err.size() - 8), kFolderLogs, run);
    EXPECT_NE(banklift_test::read_file(output / "logs" / "integrity-test.txt").find("$ ['"), std::string::npos);
  }
  {
    SCOPED_TRACE("duplicate volume names across discs");
    const fs::path output = root() / "ambiguous-out";
    expect_failure(output, "Duplicate cabinet basenames across discs", {},
                   run_banklift({"verify-input", "ambiguous", "--output", output.string()}, root()));
  }
  {
    // Resolved with "~" expanded, but the argument itself names no path.
    SCOPED_TRACE("a literal tilde");
    const fs::path output = root() / "tilde-out";
    expect_failure(output, "No such file or directory (os error 2)", kFolderLogs,
                   run_banklift({"verify-input", "~/installer", "--output", output.string()}, root(),
                                environment_with({{"HOME", root().string()}})));
  }
}

// A termination signal while the extractor runs (a stand-in on the search
// path that blocks): its process group is stopped and the run ends as a
// failed verification does.
TEST_F(BankliftVerifyInput, SignalEndsTheRunAsAFailure) {
  const fs::path tools = root() / "tools";
  const fs::path marker = root() / "extractor-pid";
  fs::create_directory(tools);
  write_blocking_extractor(tools / "unshield", marker);
  const char* path = std::getenv("PATH");
  const auto env = environment_with({{"PATH", tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  struct Row {
    const char* label;
    std::string source;
    int signal_number;
    std::vector<std::string> logs;
  };
  const std::vector<Row> rows = {
      // The logs of the runs that finished; the stopped run itself leaves none.
      {"installer folder, SIGTERM", "installer", SIGTERM, {}},
      {"ISO image, SIGINT", "disc.iso", SIGINT, {"logs/iso-extract.txt", "logs/iso-list.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove(marker);
    const fs::path output = root() / ("interrupted-" + std::to_string(row.signal_number));
    TempDir outputs;
    const BackgroundRun run =
        start_banklift({"verify-input", (root() / row.source).string(), "--output", output.string()}, env,
                       outputs.path());
    ASSERT_GT(run.pid, 0);
    const std::optional<pid_t> tool = wait_for_extractor(run, marker);
    ASSERT_TRUE(tool.has_value());
    ASSERT_TRUE(fs::exists(output / "work" / "cabs" / "data1.cab"));
    ASSERT_EQ(::kill(run.pid, row.signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    expect_failure(output, "Operation canceled (os error 125)", row.logs,
                   ProgramRun{WEXITSTATUS(status), banklift_test::read_file(run.out),
                              banklift_test::read_file(run.err)});
    EXPECT_TRUE(process_gone(*tool));
  }
}

// A check whose temporary folder lies on a small volume of its own: a tmpfs of
// `mebibytes` mounted in a private mount namespace, TMPDIR pointing to it.
ProgramRun check_on_small_volume(const fs::path& installer, const fs::path& logs, const fs::path& mount_point,
                                 int mebibytes) {
  fs::create_directories(mount_point);
  const auto unshare = liftcore::util::which("unshare");
  if (!unshare) return ProgramRun{-1, "", "unshare not found"};
  liftcore::util::Command command;
  command.program = *unshare;
  command.args = {"-rm", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=\"$1\"m tmpfs \"$2\" || exit 99; TMPDIR=\"$2\" exec \"$3\" check \"$4\" "
                  "--log-root \"$5\"",
                  "sh", std::to_string(mebibytes), mount_point.string(), program_path().string(), installer.string(),
                  logs.string()};
  auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(120));
  if (!outcome) return ProgramRun{-1, "", outcome.error().text()};
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  if (finished == nullptr) return ProgramRun{-1, "", "banklift timed out"};
  return ProgramRun{liftcore::util::exit_code(finished->wait_status), finished->stdout_bytes, finished->stderr_bytes};
}

TEST_F(BankliftCheck, CabinetsAreCopiedOnlyWhereThereIsRoomForThem) {
  // 640 MiB: the installer and the 512 MiB margin fit; a sparse gibibyte
  // volume does not, and must be refused before the copy fills the volume.
  ProgramRun fits = check_on_small_volume(installer(), logs.path(), dir / "tmp1", 640);
  if (fits.code == 99 || fits.code == -1) GTEST_SKIP() << "no private tmpfs here: " << fits.err;
  ASSERT_EQ(fits.code, 0) << fits.err;

  {
    std::ofstream volume(installer() / "data2.cab", std::ios::binary);
    volume.seekp((std::streamoff{1} << 30) - 1);
    volume.put('\0');
  }
  ProgramRun refused = check_on_small_volume(installer(), logs.path(), dir / "tmp2", 640);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("ERROR: Not enough temporary space or package exceeds 8 GiB limit"), std::string::npos)
      << refused.err;
}

// ---- extract-windows-authorizer ----------------------------------------------------

// An MSI (msitools) holding an MS cabinet (gcab) with one program of the
// official size: its digest is this fixture's, never the built-in one.
fs::path official_size_msi(const fs::path& dir) {
  std::mt19937 rng(5);
  std::string program(liftcore::authorizer_package::AUTHORIZER_SIZE, '\0');
  for (char& c : program) c = static_cast<char>(rng());
  fs::create_directories(dir / "cab");
  write_file(dir / "cab" / "Authorizer.exe", program);
  auto gcab = banklift_test::run_tool("gcab", {"-c", "-z", "-n", (dir / "Data1.cab").string(), "Authorizer.exe"},
                                      dir / "cab");
  EXPECT_EQ(gcab.code, 0) << gcab.err;
  const fs::path msi = dir / "editor.msi";
  auto build = banklift_test::run_tool("msibuild", {msi.string(), "-a", "Data1.cab", (dir / "Data1.cab").string()});
  EXPECT_EQ(build.code, 0) << build.err;
  return msi;
}

TEST(BankliftExtractWindowsAuthorizer, PublicRoadRefusesWithoutWritingAnything) {
  if (!liftcore::util::which("gcab") || !liftcore::util::which("msibuild")) GTEST_SKIP() << "msitools or gcab missing";
  TempDir dir;
  const fs::path msi = official_size_msi(dir / "fixture");
  fs::create_directory(dir / "out");
  write_file(dir / "out" / "existing.exe", "keep me");
  write_file(dir / "text.zip", "not an archive");
  const std::vector<Case> cases = {
      // The built-in digest matches no fixture, so the right size alone is not enough.
      {"program of the official size, other digest", {"extract-windows-authorizer", msi.string(), "--output", "out/a.exe"}, 2,
       kNothing, exactly("\u2026 verifying\n\u2026 extracting\nERROR: authorizer_package_without_authorizer\n")},
      {"output without a folder part", {"extract-windows-authorizer", msi.string(), "--output", "a.exe"}, 2, kNothing,
       containing("ERROR: authorizer_package_without_authorizer\n")},
      {"existing output", {"extract-windows-authorizer", msi.string(), "--output", "out/existing.exe"}, 2, kNothing,
       containing("ERROR: authorizer_package_without_authorizer\n")},
      {"unrecognised package", {"extract-windows-authorizer", "text.zip", "--output", "out/b.exe"}, 2, kNothing,
       exactly("\u2026 verifying\nERROR: authorizer_package_unsupported\n")},
      {"missing package", {"extract-windows-authorizer", "--output", "out/c.exe"}, 2, kNothing,
       usage_error("the following required arguments were not provided:\n  <PACKAGE>")},
      {"missing output", {"extract-windows-authorizer", msi.string()}, 2, kNothing,
       usage_error("the following required arguments were not provided:\n  --output <OUTPUT>")},
  };
  for (const Case& c : cases) check(c, dir.path());
  // Nothing was written or left behind, and the existing file is unchanged.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "out")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"existing.exe"});
  EXPECT_EQ(banklift_test::read_file(dir / "out" / "existing.exe"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "a.exe"));
}

// ---- --system-operation -------------------------------------------------------------

// In second place and followed by an operation, the word takes the privileged
// road: without administrator rights the refusal, bare, and exit code 1.
TEST(BankliftProgram, SystemOperationAsNormalUserIsRefused) {
  std::vector<std::string> as_user;
  if (::geteuid() == 0) as_user = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"recover"}, std::vector<std::string>{"restore", "ABCDEFGHIJKLMNOP"}}) {
    SCOPED_TRACE(words.front());
    std::vector<std::string> args = as_user;
    args.push_back(program_path().string());
    args.push_back("--system-operation");
    args.insert(args.end(), words.begin(), words.end());
    liftcore::util::Command command;
    if (as_user.empty()) {
      command.program = program_path();
      command.args.assign(args.begin() + 1, args.end());
    } else {
      command.program = "/usr/bin/setpriv";
      command.args = args;
    }
    auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.has_value());
    const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(liftcore::util::exit_code(finished->wait_status), 1);
    EXPECT_EQ(finished->stdout_bytes, "");
    EXPECT_EQ(finished->stderr_bytes, "Administrator authorization required\n");
  }
}

// ---- Sandbox and plan subcommands ---------------------------------------------

TEST(BankliftSandbox, HelpListsTheFourSubcommands) {
  const std::vector<Case> cases = {
      {"date-plan explains its options", {"date-plan", "--help"}, 0,
       containing("Read-only original registration snapshot to inherit dates"),
       kNothing},
      {"registration-plan lists them bare", {"help", "registration-plan"}, 0,
       containing("Usage: banklift registration-plan [OPTIONS] --manifest <MANIFEST> --output <OUTPUT>"), kNothing},
      {"sandbox-install usage", {"sandbox-install", "--help"}, 0,
       containing("Usage: banklift sandbox-install [OPTIONS] --manifest <MANIFEST> --root <ROOT>"), kNothing},
      {"sandbox-uninstall without root", {"sandbox-uninstall"}, 2, kNothing,
       usage_error("the following required arguments were not provided:\n  --root <ROOT>")},
  };
  for (const Case& c : cases) check(c);
  // One line each, in table order after "inspect-vvd" (the column width
  // follows the longest name of the table).
  const std::string help = run_banklift({"help"}).out;
  std::size_t at = help.find("  inspect-vvd ");
  for (const auto& [name, about] : std::vector<std::pair<std::string, std::string>>{
           {"date-plan", "Generate date-only plist preview; never writes the source plist"},
           {"registration-plan", "Preview V2-to-V5 Date + Version metadata only"},
           {"sandbox-install", "Deploy voices and full plist only inside an isolated new directory"},
           {"sandbox-uninstall", "Remove only an unchanged tool-owned sandbox"}}) {
    const std::size_t line = help.find("\n  " + name + " ", at);
    ASSERT_NE(line, std::string::npos) << name << "\n" << help;
    const std::size_t end = help.find('\n', line + 1);
    EXPECT_TRUE(help.substr(line + 1, end - line - 1).ends_with(" " + about)) << name;
    at = line + 1;
  }
  ProgramRun bare = run_banklift({"help", "registration-plan"});
  EXPECT_EQ(bare.out.find("Read-only"), std::string::npos) << bare.out;
}

TEST(BankliftSandbox, InstallAndUninstallAsProcesses) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  const fs::path root = dir / "sandbox";
  // The built-in catalog accepts none of the fixture banks: refused before
  // anything is written.
  check({"built-in catalog", {"sandbox-install", "--manifest", staged.manifest_path().string(), "--root", root.string()},
         2, kNothing,
         exactly("ERROR: Unverified voice payload: possible trial/demo, alternate release or modified files; import "
                 "blocked\n")});
  EXPECT_FALSE(fs::exists(root));
  write_file(staged.dir() / "failure.json", "{}");
  check({"staging failed", {"sandbox-install", "--manifest", staged.manifest_path().string(), "--root", root.string()},
         2, kNothing, exactly("ERROR: Staging failed; this folder must not be installed\n")});
  fs::remove(staged.dir() / "failure.json");

  // A sandbox built through the seams, removed by the program.
  auto built = liftcore::sandbox::sandbox_install_with(
      staged.manifest_path(), std::nullopt, root,
      [](std::chrono::year_month_day) -> liftcore::Result<std::string> { return std::string("PROCESSTOKEN0001"); },
      staged.catalog(), staged.artwork_table(), liftcore::sandbox::file_copier);
  ASSERT_TRUE(built) << built.error().text();
  check({"installed again with the built-in catalog",
         {"sandbox-install", "--manifest", staged.manifest_path().string(), "--root", root.string()}, 2, kNothing,
         containing("ERROR: Unverified voice payload")});
  ProgramRun removed = run_banklift({"sandbox-uninstall", "--root", "sandbox"}, dir.path());
  ASSERT_EQ(removed.code, 0) << removed.err;
  const auto report = nlohmann::ordered_json::parse(removed.out);
  EXPECT_EQ(report["state"], "isolated-uninstalled");
  EXPECT_EQ(report["root"], root.string());
  EXPECT_TRUE(fs::is_directory(report["recovery_archive"].get<std::string>()));
  EXPECT_FALSE(fs::exists(root));
  check({"uninstalled twice", {"sandbox-uninstall", "--root", root.string()}, 2, kNothing,
         exactly("ERROR: Not an owned sandbox directory\n")});
}

TEST(BankliftSandbox, PlansAsProcesses) {
  TempDir dir;
  banklift_test::StagedFolder staged(dir.path());
  // Both banks keep their dates: no helper needed.
  const std::string plist =
      "<?xml version=\"1.0\"?><plist><dict><key>Voice</key><dict><key>Components</key><dict>"
      "<key>BEMKBBT6KMZPYEB9</key><dict><key>Date</key><string>DESTTOKEN0000001</string></dict>"
      "<key>BLLN5G89CTYTPLCB</key><dict><key>Date</key><string>DESTTOKEN0000002</string></dict>"
      "</dict></dict></dict></plist>";
  write_file(dir / "destination.plist", plist);
  const std::string manifest = staged.manifest_path().string();
  for (const char* kind : {"date-plan", "registration-plan"}) {
    SCOPED_TRACE(kind);
    const std::string output = std::string(kind) + "-out";
    ProgramRun run = run_banklift({kind, "--manifest", manifest, "--destination-plist", (dir / "destination.plist").string(),
                                   "--output", output},
                                  dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    const auto report = nlohmann::ordered_json::parse(run.out);
    EXPECT_EQ(report["output"], (dir / output).string());
    EXPECT_EQ(report["date_changes"], 0);
    EXPECT_EQ(report["version_changes"], std::string(kind) == "date-plan" ? 0 : 2);
    EXPECT_EQ(report["resolutions"][1]["action"], "preserve-destination");
    EXPECT_EQ(banklift_test::read_file(dir / "destination.plist"), plist);
    EXPECT_TRUE(fs::exists(dir / output / (std::string(kind) + ".json")));
    check({"same output again", {kind, "--manifest", manifest, "--destination-plist", (dir / "destination.plist").string(),
                                 "--output", (dir / output).string()},
           2, kNothing, exactly("ERROR: Output must be a new directory\n")});
  }
  check({"new date without helper", {"date-plan", "--manifest", manifest, "--output", (dir / "none").string()}, 2,
         kNothing, exactly("ERROR: New dates require --date-helper from the original 5.3.1 installer\n")});
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// A termination signal while staging runs the extractor: the extractor's
// group is stopped and staging ends as any failure does, with the failure
// marker beside the logs of the steps before.
TEST(BankliftStageInterrupted, SignalEndsStagingAsAFailure) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    TempDir dir;
    banklift_test::make_media(small_installer(), dir / "media");
    // An unshield on the search path that records its id and blocks.
    const fs::path marker = dir / "extractor-pid";
    fs::create_directories(dir / "bin");
    write_blocking_extractor(dir / "bin" / "unshield", marker);
    const char* path = std::getenv("PATH");
    const BackgroundRun run = start_banklift(
        {"stage", (dir / "media").string(), "--output", (dir / "staged").string()},
        environment_with({{"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}}), dir.path());
    ASSERT_GT(run.pid, 0);

    const std::optional<pid_t> tool = wait_for_extractor(run, marker);
    ASSERT_TRUE(tool.has_value());
    int status = 0;
    ASSERT_EQ(::kill(run.pid, signal_number), 0);
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(banklift_test::read_file(run.out), "");
    const std::string cancelled = liftcore::cancel::cancelled().text();
    EXPECT_EQ(banklift_test::read_file(run.err), "ERROR: " + cancelled + "\n");
    EXPECT_EQ(banklift_test::read_file(dir / "staged" / "failure.json"),
              "{\n  \"state\": \"failed-do-not-install\",\n  \"error\": \"" + cancelled + "\"\n}\n");
    EXPECT_TRUE(fs::is_directory(dir / "staged" / "logs"));
    EXPECT_TRUE(fs::exists(dir / "staged" / "work" / "cabs" / "data1.cab"));
    EXPECT_TRUE(process_gone(*tool));
  }
}

}  // namespace
