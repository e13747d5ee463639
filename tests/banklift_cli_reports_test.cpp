// The built `banklift` program as a child process: help, versions and usage
// errors, "about", "inspect-vvd", the reports (catalog, updates, Authorizer
// scans, preflight, the Windows-only reports), the Windows Authorizer
// extraction and the privileged road's refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/records/i18n.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/install/environment.hpp"
#include "liftcore/windows_updater/authorizer_package.hpp"
#include "liftcore/components/authorizer.hpp"
#include "liftcore/components/windows_v2.hpp"
#include "liftcore/components/windows_voice_refs.hpp"
#include "support/authorizer_bundle.hpp"
#include "support/banklift_cli.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/users.hpp"

namespace {

namespace fs = std::filesystem;
using namespace banklift_test::cli;
using banklift_test::sealed_authorizer;
using banklift_test::TempDir;
using banklift_test::write_file;

// Ends with its own newline, so a row that appends "\nUsage: banklift" demands exactly one blank
// line between this sentence and the usage line.
const std::string ROOT_ABOUT = "V2 installer staging prototype; no system writes\n";

// Help that was asked for goes to standard output with code 0. The same help after a bare call
// goes to standard error with code 2, so a script that forgets its arguments sees a failure.
TEST(BankliftProgram, RootHelpVersionAndUsageErrors) {
  // A row holds a label, the arguments, the exit code and what standard output and standard error
  // must hold. The .vvd names in these rows are never created: the expected messages are about the
  // arguments, so the refusal has to come before any file is opened. In the last row the byte 0xFF
  // can't occur in UTF-8, and the hex escape ends at the dot because a dot is no hex digit.
  const std::vector<Case> cases = {
      {"no arguments: help as a refusal", {}, 2, NOTHING, containing(ROOT_ABOUT + "\nUsage: banklift")},
      {"--version", {"--version"}, 0, exactly("banklift 0.2.3\n"), NOTHING},
      {"-V", {"-V"}, 0, exactly("banklift 0.2.3\n"), NOTHING},
      {"--help", {"--help"}, 0, containing(ROOT_ABOUT), NOTHING},
      {"-h", {"-h"}, 0, containing("Commands:\n"), NOTHING},
      {"help subcommand", {"help"}, 0, containing("  help "), NOTHING},
      {"help of a subcommand", {"help", "inspect-vvd"}, 0,
       containing("Read V2 VVD identity without changing it\n\nUsage: banklift inspect-vvd <FILE>"), NOTHING},
      {"subcommand --help", {"inspect-vvd", "--help"}, 0, containing("Usage: banklift inspect-vvd <FILE>"),
       NOTHING},
      {"help of an unknown subcommand", {"help", "frobnicate"}, 2, NOTHING,
       usage_error("unrecognized subcommand 'frobnicate'")},
      {"unknown subcommand", {"frobnicate"}, 2, NOTHING, usage_error("unrecognized subcommand 'frobnicate'")},
      {"unknown root option", {"--frobnicate"}, 2, NOTHING, usage_error("unexpected argument '--frobnicate'")},
      {"version after a subcommand", {"inspect-vvd", "--version"}, 2, NOTHING,
       usage_error("unexpected argument '--version' found")},
      {"-V after a subcommand", {"inspect-vvd", "x.vvd", "-V"}, 2, NOTHING,
       usage_error("unexpected argument '-V' found")},
      {"missing positional", {"inspect-vvd"}, 2, NOTHING,
       usage_error("the following required arguments were not provided:\n  <FILE>")},
      {"surplus positional", {"inspect-vvd", "a.vvd", "b.vvd"}, 2, NOTHING,
       usage_error("unexpected argument 'b.vvd' found")},
      {"unknown option of a subcommand", {"inspect-vvd", "a.vvd", "--output", "x"}, 2, NOTHING,
       usage_error("unexpected argument '--output' found")},
      // Only in second place and with an operation after it is the word special.
      {"--system-operation alone", {"--system-operation"}, 2, NOTHING,
       usage_error("unexpected argument '--system-operation' found")},
      {"--system-operation after a subcommand", {"inspect-vvd", "--system-operation", "recover"}, 2, NOTHING,
       usage_error("unexpected argument '--system-operation' found")},
      {"argument that is not UTF-8", {"inspect-vvd", "bad\xff.vvd"}, 2, NOTHING,
       exactly("ERROR: Arguments must be valid UTF-8 text\n")},
  };
  for (const Case& c : cases) check(c);
}

// The newlines on both sides of the searched text tie it to a whole line, and the line must be the
// subcommand's own usage, with its <FILE>, not that of the root command.
TEST(BankliftProgram, UsageErrorsCarryTheUsageLine) {
  ProgramRun run = run_banklift({"inspect-vvd"});
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("\nUsage: banklift inspect-vvd <FILE>\n"), std::string::npos) << run.err;
}

// The four lines of "about" in a language, from the embedded table itself.
std::string about_lines(std::string_view language) {
  auto strings = liftcore::i18n::load_strings(language);
  // An ASSERT would return without a value, which doesn't compile in a function that returns a
  // string. So the failure is recorded here and the next line keeps the empty result from being
  // dereferenced.
  EXPECT_TRUE(strings.has_value());
  if (!strings) return "";
  std::string text;
  // The order of the keys is the order of the printed lines. The callers compare the whole text,
  // so swapping two keys here breaks every successful "about" row.
  for (const char* key : {"app_title", "author", "social", "prototype_notice"}) {
    // get<std::string>() throws if the table holds something other than a string under the key,
    // which ends the calling test as failed.
    text += (*strings)[key].get<std::string>() + "\n";
  }
  return text;
}

TEST(BankliftProgram, AboutPrintsFourLinesInTheChosenLanguage) {
  // If two languages had the same text, the rows below could pass with --language ignored. This
  // also stops the test when neither table loads, since both texts would then be empty and equal.
  ASSERT_NE(about_lines("ja"), about_lines("en"));
  // The value is accepted both as the next argument and after an equals sign, and is compared with
  // case: "en" is taken, "EN" refused. A repeated option is refused instead of letting the last
  // one win.
  const std::vector<Case> cases = {
      {"default language", {"about"}, 0, exactly(about_lines("zh-CN")), NOTHING},
      {"English", {"about", "--language", "en"}, 0, exactly(about_lines("en")), NOTHING},
      {"Japanese", {"about", "--language=ja"}, 0, exactly(about_lines("ja")), NOTHING},
      {"Brazilian Portuguese", {"about", "--language", "pt-BR"}, 0, exactly(about_lines("pt-BR")), NOTHING},
      {"language in upper case", {"about", "--language", "EN"}, 2, NOTHING,
       usage_error("invalid value 'EN' for '--language <LANGUAGE>'\n"
                   "  [possible values: zh-CN, ja, ko, en, es, pt-BR]")},
      {"language twice", {"about", "--language", "en", "--language", "ja"}, 2, NOTHING,
       usage_error("the argument '--language <LANGUAGE>' cannot be used multiple times")},
      {"language without value", {"about", "--language"}, 2, NOTHING,
       usage_error("a value is required for '--language <LANGUAGE>' but none was supplied")},
      {"surplus argument", {"about", "en"}, 2, NOTHING, usage_error("unexpected argument 'en' found")},
      {"help lists default and values", {"help", "about"}, 0,
       containing("--language <LANGUAGE>  [default: zh-CN] [possible values: zh-CN, ja, ko, en, es, pt-BR]"),
       NOTHING},
  };
  for (const Case& c : cases) check(c);
}

// A descriptor as the format stores it: every byte but CR and LF XOR-ed.
std::string vvd_bytes(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string plain;
  // Gives one line per pair in the order of the vector, for example
  // "ID":=:"VOCALOID:VIRTUAL:VOICE" followed by CR LF.
  for (const auto& [key, value] : fields) plain += "\"" + key + "\":=:\"" + value + "\"\r\n";
  // XOR with a fixed value undoes itself, so the same step would also decode. A quote (0x22)
  // becomes 8 (0x38), I (0x49) becomes S (0x53) and D (0x44) becomes ^ (0x5E), so "ID" with its
  // quotes is stored as 8S^8. The line ends stay plain. A field must not contain 0x17 or 0x10,
  // since these would turn into CR and LF and split the line.
  for (char& c : plain) {
    if (c != '\r' && c != '\n') c = static_cast<char>(static_cast<unsigned char>(c) ^ 0x1A);
  }
  return plain;
}

// The accepted baseline that the tests below copy and alter. It is a list of pairs and not a map
// because the order counts: the output is compared in file order, and one test reaches the voice
// name by its index 3.
const std::vector<std::pair<std::string, std::string>> VALID_FIELDS = {
    {"ID", "VOCALOID:VIRTUAL:VOICE"},
    {"FORMAT", "2.0.0.0"},
    {"VOICEIDSTR", "BDEN8AP2FLTKTDBA"},
    {"VOICENAME", "Sweet_Ann"},
};

TEST(BankliftProgram, InspectVvdPrintsTheFieldsInFileOrder) {
  TempDir dir;
  write_file(dir / "ann.vvd", vvd_bytes(VALID_FIELDS));
  // A tab and another control character are escaped, the solidus is not.
  auto fields = VALID_FIELDS;
  // Index 3 is VOICENAME in VALID_FIELDS, so inserting a field before it would silently change
  // another one here.
  fields[3].second = "Ann\tV2\x01";
  // The C++ literal holds a single backslash, which the expected JSON text shows doubled. The key
  // isn't one of the four baseline fields, so this also shows that additional fields are printed
  // and not dropped.
  fields.emplace_back("EXTRA", "a/b \\ c");
  write_file(dir / "miku.vvd", vvd_bytes(fields));
  // A name that starts with a hyphen would be read as an option. It can only be passed bare after
  // "--", which is why its row uses a relative name and needs the folder given to check().
  write_file(dir / "-dash.vvd", vvd_bytes(VALID_FIELDS));

  // Compared as raw text and not as parsed JSON, so the order of the fields, the indent of two
  // spaces and the final newline are all part of the check.
  const std::string ann =
      "{\n"
      "  \"ID\": \"VOCALOID:VIRTUAL:VOICE\",\n"
      "  \"FORMAT\": \"2.0.0.0\",\n"
      "  \"VOICEIDSTR\": \"BDEN8AP2FLTKTDBA\",\n"
      "  \"VOICENAME\": \"Sweet_Ann\"\n"
      "}\n";
  const std::vector<Case> cases = {
      {"plain descriptor", {"inspect-vvd", (dir / "ann.vvd").string()}, 0, exactly(ann), NOTHING},
      {"tab and control character", {"inspect-vvd", (dir / "miku.vvd").string()}, 0,
       exactly("{\n"
               "  \"ID\": \"VOCALOID:VIRTUAL:VOICE\",\n"
               "  \"FORMAT\": \"2.0.0.0\",\n"
               "  \"VOICEIDSTR\": \"BDEN8AP2FLTKTDBA\",\n"
               "  \"VOICENAME\": \"Ann\\tV2\\u0001\",\n"
               "  \"EXTRA\": \"a/b \\\\ c\"\n"
               "}\n"),
       NOTHING},
      {"two hyphens end the options", {"inspect-vvd", "--", "-dash.vvd"}, 0, exactly(ann), NOTHING},
  };
  // The second argument is the folder against which relative names such as -dash.vvd are resolved.
  for (const Case& c : cases) check(c, dir.path());
}

TEST(BankliftProgram, InspectVvdRefusalsPrintOneErrorLine) {
  TempDir dir;
  // Each call starts from a fresh copy of the valid fields and replaces one value, so a refusal
  // can only come from that value. A key that isn't in VALID_FIELDS changes nothing and would
  // leave the file valid.
  auto with = [](std::string key, std::string value) {
    auto fields = VALID_FIELDS;
    for (auto& field : fields) {
      if (field.first == key) field.second = value;
    }
    return vvd_bytes(fields);
  };
  write_file(dir / "v3.vvd", with("FORMAT", "3.0.0.0"));
  write_file(dir / "badid.vvd", with("VOICEIDSTR", "bden8ap2fltktdba"));
  write_file(dir / "noname.vvd", with("VOICENAME", ""));
  // The added line is not encoded. Decoding turns its first letter n (0x6E) into t (0x74), so it
  // doesn't start with a quote and is no field, while the four lines before it remain valid.
  write_file(dir / "garbage.vvd", vvd_bytes(VALID_FIELDS) + "no field here\r\n");
  std::string large = vvd_bytes(VALID_FIELDS);
  // 65537 is 65536 + 1. The filler is no valid field either, so the expected "too large" message
  // also fixes the order: the size is judged before the fields.
  large.resize(65537, 'x');
  write_file(dir / "large.vvd", large);
  // XOR with 0x1A leaves the top bit alone, so the bytes of these characters are still outside
  // ASCII in the stored file and again after decoding.
  write_file(dir / "utf8.vvd", with("VOICENAME", "初音ミク"));
  // Nothing ever opens the writing end, so a plain blocking open for reading would hang. The
  // ASSERT matters because without the FIFO the row would meet a missing file instead.
  ASSERT_EQ(::mkfifo((dir / "fifo.vvd").c_str(), 0600), 0);
  // The repeated FORMAT has the same value as the first one, so it is the repetition itself that
  // is refused and not a contradiction between two values.
  write_file(dir / "dup.vvd", vvd_bytes(VALID_FIELDS) + vvd_bytes({{"FORMAT", "2.0.0.0"}}));

  // The messages that quote a path repeat it as it was typed, so these rows pass relative names.
  // With absolute ones the expected text would change with each temporary folder.
  const std::vector<Case> cases = {
      {"not V2", {"inspect-vvd", "v3.vvd"}, 2, NOTHING, exactly("ERROR: Not supported V2 voice metadata\n")},
      {"bad identifier", {"inspect-vvd", "badid.vvd"}, 2, NOTHING, exactly("ERROR: Invalid voice component ID\n")},
      {"empty name", {"inspect-vvd", "noname.vvd"}, 2, NOTHING, exactly("ERROR: Missing voice name\n")},
      {"not ASCII", {"inspect-vvd", "utf8.vvd"}, 2, NOTHING, exactly("ERROR: Unsupported VVD encoding\n")},
      {"a line that is no field", {"inspect-vvd", "garbage.vvd"}, 2, NOTHING,
       exactly("ERROR: Malformed/duplicate VVD field\n")},
      {"a repeated key", {"inspect-vvd", "dup.vvd"}, 2, NOTHING, exactly("ERROR: Malformed/duplicate VVD field\n")},
      {"one byte over the limit", {"inspect-vvd", "large.vvd"}, 2, NOTHING,
       exactly("ERROR: VVD metadata too large\n")},
      {"missing file", {"inspect-vvd", "absent.vvd"}, 2, NOTHING,
       exactly("ERROR: No such file or directory (os error 2)\n")},
      {"a FIFO is not waited on", {"inspect-vvd", "fifo.vvd"}, 2, NOTHING,
       exactly("ERROR: Expected a regular file: 'fifo.vvd' is a named pipe (FIFO)\n")},
      {"a folder", {"inspect-vvd", "."}, 2, NOTHING, exactly("ERROR: Expected a regular file: '.' is a folder\n")},
      {"a device", {"inspect-vvd", "/dev/null"}, 2, NOTHING,
       exactly("ERROR: Expected a regular file: '/dev/null' is a character device\n")},
  };
  for (const Case& c : cases) check(c, dir.path());
}

// ---- reports without arguments -------------------------------------------------------

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  // ordered_json walks its members in insertion order, so comparing the result with a list checks
  // the order of the keys as well as their presence. An empty or null value gives an empty list.
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A successful run: exit code 0, nothing on standard error, one pretty JSON
// document on standard output.
nlohmann::ordered_json report_of(const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& env = std::nullopt) {
  ProgramRun run = run_banklift(args, std::nullopt, env);
  // These checks are EXPECTs because the function returns a value. After a failure it still
  // returns whatever was parsed, so callers that index into the report first assert its shape or
  // size.
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
  // With the last argument false, bad text gives a discarded value instead of an exception. The
  // ordered type keeps the keys as printed; with a sorting one, printing the document again below
  // couldn't reproduce the program's bytes.
  auto parsed = nlohmann::ordered_json::parse(run.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << run.out;
  // Printed in the program's one report form.
  EXPECT_EQ(run.out, parsed.dump(2, ' ', false) + "\n");
  return parsed;
}

TEST(BankliftReports, CatalogListsTheBuiltInMappings) {
  const nlohmann::ordered_json items = report_of({"catalog"});
  ASSERT_TRUE(items.is_array());
  // Fatal, because front() and back() below need a list that isn't empty. The total is the 30
  // mapping-only and 5 verified items counted in the loop.
  ASSERT_EQ(items.size(), 35u);
  std::vector<std::string> names;
  int mapping_only = 0;
  int verified = 0;
  for (const auto& item : items) {
    EXPECT_EQ(keys_of(item), (std::vector<std::string>{"component_id", "name", "status", "profiles"})) << item;
    names.push_back(item["name"].get<std::string>());
    // Only two states are allowed: whatever isn't "mapping-only" must be
    // "installer-payload-verified", so a third state fails in the other branch. The profiles
    // follow the state, none for a mere mapping and exactly one for a verified item.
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
  // Gives the position of a name, or 35, the size of the list, if it is absent. Since Yuki is
  // last, a missing u_piko can't pass as the neighbour of Tonio.
  const auto at = [&](std::string_view name) { return std::ranges::find(names, name) - names.begin(); };
  // Pins the place that an order ignoring case gives. By plain byte values the small u (0x75)
  // would come after Y (0x59) and u_piko would land behind Yuki.
  EXPECT_EQ(at("u_piko"), at("Tonio") + 1);
  EXPECT_EQ(at("VY1"), at("u_piko") + 1);
  // Every verified item as the catalog holds it: Rin's first edition, say.
  const auto rin = std::ranges::find_if(items, [](const auto& item) { return item["name"] == "Rin"; });
  // Fatal, since the iterator is dereferenced next.
  ASSERT_NE(rin, items.end());
  EXPECT_EQ(rin->dump(),
            R"({"component_id":"BEMKBBT6KMZPYEB9","name":"Rin","status":"installer-payload-verified",)"
            R"("profiles":["kagamine-act1"]})");
}

// Each report is checked in two ways: against the object that the core function builds, which
// shows that the command adds and loses nothing, and against literal values, which would still
// notice a change made in the core itself.
TEST(BankliftReports, WindowsReportsAreNotApplicable) {
  const auto v2 = report_of({"check-windows-v2"});
  EXPECT_EQ(keys_of(v2), (std::vector<std::string>{"schema_version", "applicable", "state", "show_warning", "checks",
                                                   "error", "activation_state", "conflict_state",
                                                   "recommended_updater_version",
                                                   "recommended_authorizer_file_version", "download_url",
                                                   "system_modified"}));
  // The expected object is built in the test process with the same state, no checks and no error,
  // and must equal what the child process printed.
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
  // The two empty lists and the nullopt stand for a scan that found no entries and met no errors.
  EXPECT_EQ(refs, liftcore::windows_voice_refs::scan_report("not_applicable", {}, {}, std::nullopt));
  EXPECT_EQ(refs["state"], "not_applicable");
  EXPECT_EQ(refs["applicable"], false);
  EXPECT_EQ(refs["show_warning"], false);
  EXPECT_EQ(refs["entries"], nlohmann::ordered_json::array());
}

TEST(BankliftReports, CommandsWithoutArgumentsRefuseAny) {
  // For --output=x the message names only the option, without the equals sign and the value.
  const std::vector<Case> cases = {
      {"catalog with a value", {"catalog", "all"}, 2, NOTHING, usage_error("unexpected argument 'all' found")},
      {"catalog with an option", {"catalog", "--mode", "offline"}, 2, NOTHING,
       usage_error("unexpected argument '--mode' found")},
      {"check-windows-v2 with a value", {"check-windows-v2", "x"}, 2, NOTHING,
       usage_error("unexpected argument 'x' found")},
      {"check-windows-voice-refs with an option", {"check-windows-voice-refs", "--output=x"}, 2, NOTHING,
       usage_error("unexpected argument '--output' found")},
      {"catalog help", {"catalog", "--help"}, 0,
       containing("List 35 mappings and their payload verification status\n\nUsage: banklift catalog\n"), NOTHING},
  };
  for (const Case& c : cases) check(c);
}

// ---- check-update -------------------------------------------------------------------------

// The update manifest comes from a local file here; nothing goes to the network.
TEST(BankliftCheckUpdate, AnswersFromTheManifestFile) {
  TempDir dir;
  // The Windows entry has the higher version, 9.9, yet the answer below must be 0.3, so only the
  // macOS entry may count. 0.3 is newer than 0.2.3 because the second number decides, 3 against 2,
  // although it has fewer parts.
  write_file(dir / "newer.json",
             R"({"macos": {"version": "0.3", "released": "2026-01-02", "notes": {"en": ["Faster checks"]}},)"
             R"( "windows": {"version": "9.9"}})");
  write_file(dir / "same.json", R"({"macos": {"version": "0.2.3"}})");
  // Cut off after the key, so this isn't valid JSON. The other failing name used below,
  // absent.json, is deliberately never written.
  write_file(dir / "broken.json", R"({"macos": )");
  // Points the child process at one of the files through its environment, so the test process's
  // own environment needs no change.
  auto with_manifest = [&](const std::string& name) {
    return environment_with({{"BANK_LIFT_UPDATE_MANIFEST", (dir / name).string()}});
  };

  // The release date and the notes are passed on from the manifest as they stand, and the compact
  // dump pins the order of the keys too.
  const auto newer = report_of({"check-update"}, with_manifest("newer.json"));
  EXPECT_EQ(newer.dump(), R"({"state":"available","current":"0.2.3","version":"0.3","released":"2026-01-02",)"
                          R"("notes":{"en":["Faster checks"]}})");
  // When the versions are equal the report has just these two keys, with no version, date or
  // notes.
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
  check({"check-update with a value", {"check-update", "now"}, 2, NOTHING,
         usage_error("unexpected argument 'now' found")});
}

// ---- check-authorizer -------------------------------------------------------------------

const std::vector<std::string> SCAN_KEYS = {"state",       "mode",   "selected",         "authorizers",
                                            "scan_errors", "policy", "offline_evidence", "system_modified"};

TEST(BankliftCheckAuthorizer, ScansTheApplicationsFolderOfHome) {
  // HOME of the child process is set to this folder, so the scan finds the bundles made here and
  // not those of whoever runs the tests.
  TempDir home;
  const fs::path apps = home / "Applications";
  const std::string official_team = liftcore::official::values().signing_team_id;
  // Must differ from the official identifier whatever that is. The second literal is used only if
  // the official one happens to be the first.
  const std::string other_team = official_team == "AAAAAAAAAA" ? "BBBBBBBBBB" : "AAAAAAAAAA";
  // Created in another order than the one expected: the report lists 5, 6 and then "Other team",
  // so the indexes 0 and 2 below rely on the order by path and not on creation.
  sealed_authorizer(apps / "Authorizer 6.app", "6.1.0", official_team);
  sealed_authorizer(apps / "Authorizer 5.app", "5.3.1", official_team);
  sealed_authorizer(apps / "Other team.app", "7.0.0", other_team);
  const auto env = environment_with({{"HOME", home.path().string()}});

  const auto offline = report_of({"check-authorizer"}, env);
  EXPECT_EQ(keys_of(offline), SCAN_KEYS);
  EXPECT_EQ(offline["state"], "offline-candidate-found");
  EXPECT_EQ(offline["mode"], "offline");
  // Offline mode takes 6.1.0. The 7.0.0 bundle is out because its signature is not accepted, and
  // 5.3.1 because it isn't eligible offline, as the entries below show.
  EXPECT_EQ(offline["selected"], (apps / "Authorizer 6.app").string());
  // Fatal, because the entries are reached by index from here on.
  ASSERT_EQ(offline["authorizers"].size(), 3u);
  // The whole entry is compared as text, which fixes its keys and their order. It shows that the
  // two kinds of eligibility are separate: 5.3.1 can serve for activation but not offline.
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
  // The older 5.3.1 is chosen although 6.1.0 is present and properly signed, so this mode doesn't
  // simply take the newest version.
  EXPECT_EQ(legacy["selected"], (apps / "Authorizer 5.app").string());
  // The mode changes which bundle is selected, not how the bundles are described: both lists must
  // be equal.
  EXPECT_EQ(legacy["authorizers"], offline["authorizers"]);

  // The same object the core builds for the same scan.
  auto scan = liftcore::authorizer::scan_authorizers(std::vector<std::string>{apps.string()},
                                                     liftcore::authorizer::signature_check, "legacy-online");
  // The scan is repeated in the test process over the same folder and with the same signature
  // check. It must succeed before it is dereferenced for the comparison.
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(legacy, liftcore::authorizer::to_json(*scan));
}

TEST(BankliftCheckAuthorizer, NoAuthorizerAndModeRefusals) {
  // No Applications folder is made in this home. The empty scan_errors expected below mean that a
  // missing folder counts as nothing found and not as a failed scan.
  TempDir home;
  const auto env = environment_with({{"HOME", home.path().string()}});
  for (const std::string mode : {"offline", "legacy-online"}) {
    SCOPED_TRACE(mode);
    const auto report = report_of({"check-authorizer", "--mode", mode}, env);
    EXPECT_EQ(keys_of(report), SCAN_KEYS);
    // Each mode asks for something else when nothing is found: any official Authorizer that suits
    // offline use, or the specific 5.3.1 package.
    EXPECT_EQ(report["state"], mode == "offline" ? "needs-official-authorizer" : "needs-5.3.1-package");
    EXPECT_EQ(report["mode"], mode);
    // The key is still there with a null value, as the comparison with SCAN_KEYS demands, so
    // readers of the report needn't handle an absent key.
    EXPECT_TRUE(report["selected"].is_null());
    EXPECT_EQ(report["authorizers"], nlohmann::ordered_json::array());
    EXPECT_EQ(report["scan_errors"], nlohmann::ordered_json::array());
    EXPECT_EQ(report["policy"], liftcore::authorizer::POLICY);
    EXPECT_EQ(report["offline_evidence"], liftcore::authorizer::OFFLINE_EVIDENCE);
    EXPECT_EQ(report["system_modified"], false);
  }
  // Giving --mode twice is refused even when both values are the same.
  const std::vector<Case> cases = {
      {"unknown mode", {"check-authorizer", "--mode", "online"}, 2, NOTHING,
       usage_error("invalid value 'online' for '--mode <MODE>'\n  [possible values: offline, legacy-online]")},
      {"mode in upper case", {"check-authorizer", "--mode=OFFLINE"}, 2, NOTHING,
       usage_error("invalid value 'OFFLINE' for '--mode <MODE>'")},
      {"mode twice", {"check-authorizer", "--mode", "offline", "--mode", "offline"}, 2, NOTHING,
       usage_error("the argument '--mode <MODE>' cannot be used multiple times")},
      {"help lists default and values", {"help", "check-authorizer"}, 0,
       containing("--mode <MODE>  [default: offline] [possible values: offline, legacy-online]"), NOTHING},
  };
  for (const Case& c : cases) check(c);
}

// ---- preflight --------------------------------------------------------------------

// The stand-ins answer as a supported Intel Mac, so the scan always runs here;
// the report is the machine's answer followed by what check-authorizer prints.
TEST(BankliftPreflight, EnvironmentThenTheAuthorizerScan) {
  TempDir home;
  const auto env = environment_with({{"HOME", home.path().string()}});
  // Worked out once in the test process, while each preflight run works it out again in the child.
  // The comparisons hold only if both get the same answer.
  const auto machine = liftcore::environment::check_environment(std::nullopt, std::nullopt,
                                                                liftcore::environment::probe);
  // Fatal, because on a machine that isn't ready the rest of the test would compare the wrong kind
  // of report.
  ASSERT_EQ(machine["state"], "ready") << machine;
  // Runs check-authorizer anew at each call, so it must be called after the home folder has the
  // contents that the preflight run saw. The members are added in the order in which they are
  // printed, because the result is compared as text.
  auto expected = [&](const std::string& mode) {
    const auto scan = report_of({"check-authorizer", "--mode", mode}, env);
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["state"] = scan["state"];
    report["environment"] = machine;
    report["authorizer"] = scan;
    // Follows the requested mode alone and not what the scan found: it stays true in the second
    // run below, where 5.3.1 is present.
    report["legacy_authorizer_required"] = mode == "legacy-online";
    report["installation_dependency_warning"] = nullptr;
    return report.dump();
  };

  // This run has to come before the bundle is added below, as it covers the empty home.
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
      {"unknown mode", {"preflight", "--mode", "online"}, 2, NOTHING,
       usage_error("invalid value 'online' for '--mode <MODE>'\n  [possible values: offline, legacy-online]")},
      {"surplus argument", {"preflight", "offline"}, 2, NOTHING, usage_error("unexpected argument 'offline' found")},
      {"help", {"help", "preflight"}, 0,
       containing("Discover official offline Authorizer; legacy online is optional\n\nUsage: banklift preflight "
                  "[OPTIONS]\n"),
       NOTHING},
      {"help lists default and values", {"preflight", "--help"}, 0,
       containing("--mode <MODE>  [default: offline] [possible values: offline, legacy-online]"), NOTHING},
  };
  for (const Case& c : cases) check(c);
}

// ---- extract-windows-authorizer ----------------------------------------------------

// An MSI (msitools) holding an MS cabinet (gcab) with one program of the
// official size: its digest is this fixture's, never the built-in one.
fs::path official_size_msi(const fs::path& dir) {
  // The fixed seed gives the same bytes on each run, since the C++ standard defines the output of
  // this generator exactly. The digest of the fixture therefore never varies between runs.
  std::mt19937 rng(5);
  // With the exact size the program can't be turned away for its length, so the refusal has to
  // come from its contents.
  std::string program(liftcore::authorizer_package::AUTHORIZER_SIZE, '\0');
  for (char& c : program) c = static_cast<char>(rng());
  // Also creates the parent folder, which the caller passes in without having made it.
  fs::create_directories(dir / "cab");
  write_file(dir / "cab" / "Authorizer.exe", program);
  // Run inside the folder of the program and given its bare name, so the cabinet holds
  // "Authorizer.exe" without a path.
  auto gcab = banklift_test::run_tool("gcab", {"-c", "-z", "-n", (dir / "Data1.cab").string(), "Authorizer.exe"},
                                      dir / "cab");
  // The function returns a path, so a fatal check isn't possible here. If a tool fails, the
  // failure is recorded with its error text and the test goes on with an incomplete package.
  EXPECT_EQ(gcab.code, 0) << gcab.err;
  const fs::path msi = dir / "editor.msi";
  // Adds the cabinet to the MSI as a stream named Data1.cab.
  auto build = banklift_test::run_tool("msibuild", {msi.string(), "-a", "Data1.cab", (dir / "Data1.cab").string()});
  EXPECT_EQ(build.code, 0) << build.err;
  return msi;
}

TEST(BankliftExtractWindowsAuthorizer, PublicRoadRefusesWithoutWritingAnything) {
  // Both tools are needed to build the fixture, so without either of them the test is skipped
  // before it creates anything.
  if (!liftcore::util::which("gcab") || !liftcore::util::which("msibuild")) GTEST_SKIP() << "msitools or gcab missing";
  TempDir dir;
  const fs::path msi = official_size_msi(dir / "fixture");
  fs::create_directory(dir / "out");
  write_file(dir / "out" / "existing.exe", "keep me");
  write_file(dir / "text.zip", "not an archive");
  // The progress lines show how far a run came: the text file stops after "verifying", while the
  // MSI also reaches "extracting". The three rows with the MSI get the same error whatever their
  // output path, so the contents are refused before an existing target would matter.
  const std::vector<Case> cases = {
      // The built-in digest matches no fixture, so the right size alone is not enough.
      {"program of the official size, other digest", {"extract-windows-authorizer", msi.string(), "--output", "out/a.exe"}, 2,
       NOTHING, exactly("\u2026 verifying\n\u2026 extracting\nERROR: authorizer_package_without_authorizer\n")},
      {"output without a folder part", {"extract-windows-authorizer", msi.string(), "--output", "a.exe"}, 2, NOTHING,
       containing("ERROR: authorizer_package_without_authorizer\n")},
      {"existing output", {"extract-windows-authorizer", msi.string(), "--output", "out/existing.exe"}, 2, NOTHING,
       containing("ERROR: authorizer_package_without_authorizer\n")},
      {"unrecognised package", {"extract-windows-authorizer", "text.zip", "--output", "out/b.exe"}, 2, NOTHING,
       exactly("\u2026 verifying\nERROR: authorizer_package_unsupported\n")},
      {"missing package", {"extract-windows-authorizer", "--output", "out/c.exe"}, 2, NOTHING,
       usage_error("the following required arguments were not provided:\n  <PACKAGE>")},
      {"missing output", {"extract-windows-authorizer", msi.string()}, 2, NOTHING,
       usage_error("the following required arguments were not provided:\n  --output <OUTPUT>")},
  };
  // Relative outputs are resolved in the temporary folder, so a file written by mistake would land
  // where the checks below look.
  for (const Case& c : cases) check(c, dir.path());
  // Nothing was written or left behind, and the existing file is unchanged.
  std::vector<std::string> left;
  // Listing the folder, instead of testing for the expected names, also reveals a temporary file
  // under some other name.
  for (const auto& entry : fs::directory_iterator(dir / "out")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"existing.exe"});
  EXPECT_EQ(banklift_test::read_file(dir / "out" / "existing.exe"), "keep me");
  // This output had no folder part, so it would appear beside "out" and the listing above couldn't
  // show it.
  EXPECT_FALSE(fs::exists(dir / "a.exe"));
}

// ---- --system-operation -------------------------------------------------------------

// In second place and followed by an operation, the word takes the privileged
// road: without administrator rights the refusal, bare, and exit code 1.
TEST(BankliftProgram, SystemOperationAsNormalUserIsRefused) {
  std::vector<std::string> argv;
  // Root would not get the refusal, so in that case the command starts with a prefix that runs the
  // program as an unprivileged user. Otherwise the list begins with the program itself.
  if (::geteuid() == 0) argv = banklift_test::AS_NOBODY;
  argv.push_back(program_path().string());
  argv.push_back("--system-operation");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"recover"}, std::vector<std::string>{"restore", "ABCDEFGHIJKLMNOP"}}) {
    SCOPED_TRACE(words.front());
    liftcore::util::Command command;
    // The first word is the program to start and the rest are its arguments. For a normal user
    // that is banklift with --system-operation and recover; for root it is the first word of the
    // prefix, with banklift among the arguments.
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.args.insert(command.args.end(), words.begin(), words.end());
    // The limit of 60 seconds turns a child that waits, for example for a password, into a failed
    // test instead of a hang.
    auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.has_value());
    const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
    // The outcome is a variant, and the pointer is null if it holds anything but a finished run.
    // It must be checked before the status and the output are read.
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(liftcore::util::exit_code(finished->wait_status), 1);
    EXPECT_EQ(finished->stdout_bytes, "");
    // The whole of standard error is compared, so the "ERROR: " prefix of the inspect-vvd refusals
    // must not appear here.
    EXPECT_EQ(finished->stderr_bytes, "Administrator authorization required\n");
  }
}

}  // namespace
