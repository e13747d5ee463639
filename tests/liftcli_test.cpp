// The command-line program's parser over a table of every argument form, its
// own table, and the shared helpers and printers, in process.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "liftcli/cli.hpp"
#include "liftcli/commands.hpp"
#include "liftcli/output.hpp"
#include "support/temp_dir.hpp"

namespace {

using liftcli::ArgForm;
using liftcli::ArgSpec;
using liftcli::Json;
using liftcli::ParsedArgs;
using liftcli::ParseExit;
using liftcli::RootSpec;
using liftcli::SubcommandSpec;

// Runs the command line's parser in process against a small hand-built command table, then checks
// the real table and the functions that shape reports, print them and write files. The fixture's
// rows share one callback that stores the parsed values, so a test parses first and reads the
// stored values afterwards. A parse gives either a command or an exit holding a code and the text
// for each output stream. The later tests call the library directly and often compare whole texts,
// so wording, key order and spacing are part of what they hold fixed.
ArgSpec arg(std::string name, ArgForm form, bool required, std::string help = "") {
  ArgSpec made;
  made.name = std::move(name);
  made.form = form;
  made.required = required;
  made.help = std::move(help);
  return made;
}

// A table with every argument form the program's rows use; `make` hands the
// parsed values to the test.
struct Fixture {
  std::optional<ParsedArgs> parsed;
  RootSpec root;

  Fixture() {
    root.name = "banklift";
    root.version = "0.2.3";
    root.about = "Root about";
    // The callback holds a pointer to this fixture, and the table keeps copies of it. Copying or
    // moving a Fixture would leave the new table writing into the old object.
    auto keep = [this](const ParsedArgs& args) -> liftcli::Command {
      parsed = args;
      return liftcli::InspectVvd{};
    };
    ArgSpec language = arg("language", ArgForm::Option, false);
    language.default_value = "zh-CN";
    language.possible_values = {"zh-CN", "ja", "en"};
    root.subcommands.push_back(SubcommandSpec{"about", "About about", {language}, keep});
    // Argument names carry underscores in the table and in lookups, while the user types dashes:
    // compare_root is given as --compare-root and shown in help as COMPARE_ROOT.
    root.subcommands.push_back(SubcommandSpec{
        "stage",
        "Stage about",
        {arg("source", ArgForm::Positional, true), arg("output", ArgForm::Option, true),
         arg("keep_work", ArgForm::Flag, false, "Keep intermediate cabinets for analysis"),
         arg("compare_root", ArgForm::Option, false, "Optional existing directory")},
        keep});
    root.subcommands.push_back(SubcommandSpec{"catalog", "Catalog about", {}, keep});
  }

  liftcli::ParseOutcome parse(std::vector<std::string> args) {
    // Clears the last result, so a failed parse can't pass by showing values from the one before
    // it.
    parsed.reset();
    // The parser expects the program's path as the first word, so {"stage", "src"} goes in as
    // three words and an empty list as one.
    args.insert(args.begin(), "/usr/bin/banklift");
    return liftcli::parse_with(root, args);
  }
};

TEST(LiftcliParser, ValuesDefaultsAndForms) {
  Fixture f;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> source, output, compare_root;
    bool keep_work;
  };
  // A single dash counts as an ordinary value for the positional and for the option. After a
  // double dash nothing is read as an option, so --src becomes the source. Options may stand
  // before or after the positional, and --output=out means the same as --output out.
  const std::vector<Case> cases = {
      {{"stage", "src", "--output", "out"}, "src", "out", std::nullopt, false},
      {{"stage", "--output=out", "--keep-work", "src"}, "src", "out", std::nullopt, true},
      // A word after the flag is the positional value.
      {{"stage", "--keep-work", "src", "--output", "out", "--compare-root", "ref"}, "src", "out", "ref", true},
      {{"stage", "--output", "out", "--", "--src"}, "--src", "out", std::nullopt, false},
      {{"stage", "-", "--output", "-"}, "-", "-", std::nullopt, false},
      {{"stage", "src", "--output="}, "src", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto outcome = f.parse(c.args);
    // The streamed text is evaluated only when the assertion fails. On success the outcome holds a
    // Cli, and asking it for a ParseExit would throw.
    ASSERT_TRUE(std::holds_alternative<liftcli::Cli>(outcome)) << std::get<ParseExit>(outcome).err;
    ASSERT_TRUE(f.parsed);
    EXPECT_EQ(f.parsed->optional("source"), c.source);
    EXPECT_EQ(f.parsed->optional("output"), c.output);
    EXPECT_EQ(f.parsed->optional("compare_root"), c.compare_root);
    EXPECT_EQ(f.parsed->flag("keep_work"), c.keep_work);
  }

  ASSERT_TRUE(std::holds_alternative<liftcli::Cli>(f.parse({"about"})));
  EXPECT_EQ(f.parsed->value("language"), "zh-CN");
  ASSERT_TRUE(std::holds_alternative<liftcli::Cli>(f.parse({"about", "--language=ja"})));
  EXPECT_EQ(f.parsed->value("language"), "ja");
}

TEST(LiftcliParser, UsageErrors) {
  Fixture f;
  struct Case {
    std::vector<std::string> args;
    std::string reason;
    std::string usage;
  };
  const std::string stage_usage = "Usage: banklift stage [OPTIONS] --output <OUTPUT> <SOURCE>";
  // Matching is exact: --outp is not taken as short for --output, and Catalog is not catalog. A
  // word such as --keep-work is not taken as the value of the option before it, so that option is
  // reported as lacking one. Missing arguments are listed in the order of the usage line. The
  // catalog usages end in a line break, which proves that no [OPTIONS] follows for a command
  // without arguments.
  const std::vector<Case> cases = {
      {{"about", "--language", "EN"}, "invalid value 'EN' for '--language <LANGUAGE>'\n  [possible values: zh-CN, ja, en]",
       "Usage: banklift about [OPTIONS]"},
      {{"about", "--language", "ja", "--language", "en"},
       "the argument '--language <LANGUAGE>' cannot be used multiple times", "Usage: banklift about [OPTIONS]"},
      {{"about", "--language"}, "a value is required for '--language <LANGUAGE>' but none was supplied",
       "Usage: banklift about [OPTIONS]"},
      {{"stage", "src"}, "the following required arguments were not provided:\n  --output <OUTPUT>", stage_usage},
      {{"stage"}, "the following required arguments were not provided:\n  --output <OUTPUT>\n  <SOURCE>", stage_usage},
      {{"stage", "--keep-work", "a", "b", "--output", "o"}, "unexpected argument 'b' found", stage_usage},
      {{"stage", "a", "--output", "o", "--keep-work", "--keep-work"},
       "the argument '--keep-work' cannot be used multiple times", stage_usage},
      {{"stage", "a", "--output", "o", "--keep-work=false"},
       "unexpected value 'false' for '--keep-work' found; no more were expected", stage_usage},
      {{"stage", "a", "--output", "--keep-work"}, "a value is required for '--output <OUTPUT>' but none was supplied",
       stage_usage},
      {{"stage", "a", "--output", "o", "--outp", "x"}, "unexpected argument '--outp' found", stage_usage},
      {{"stage", "a", "--output", "o", "-k"}, "unexpected argument '-k' found", stage_usage},
      {{"catalog", "x"}, "unexpected argument 'x' found", "Usage: banklift catalog\n"},
      {{"catalog", "stage"}, "unexpected argument 'stage' found", "Usage: banklift catalog\n"},
      {{"Catalog"}, "unrecognized subcommand 'Catalog'", "Usage: banklift [OPTIONS] <COMMAND>"},
      {{"help", "catalog", "stage"}, "unexpected argument 'stage' found", "Usage: banklift help [COMMAND]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto outcome = f.parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    const ParseExit& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_TRUE(exit.err.starts_with("error: " + c.reason + "\n\n")) << exit.err;
    EXPECT_NE(exit.err.find(c.usage), std::string::npos) << exit.err;
    EXPECT_FALSE(f.parsed) << "no record is made after a usage error";
  }
}

TEST(LiftcliParser, HelpTextsCarryNamesDefaultsAndPossibleValues) {
  Fixture f;
  // The lambda returns a std::string by value, so the text outlives the local outcome it was read
  // from. It uses EXPECT because the fatal ASSERT forms return without a value and would not
  // compile in a function that returns one.
  auto help_of = [&](std::vector<std::string> args) {
    auto outcome = f.parse(std::move(args));
    EXPECT_TRUE(std::holds_alternative<ParseExit>(outcome));
    const ParseExit& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.err, "");
    return exit.out;
  };
  // Help wins over a missing required argument: SOURCE isn't given here, yet the exit code is 0.
  const std::string stage = help_of({"stage", "--output", "o", "-h"});
  // Descriptions start two spaces after the longest entry, --compare-root with its value name, and
  // shorter entries are padded to that column. Entries without a description get no padding, so
  // their lines have no trailing spaces.
  EXPECT_EQ(stage,
            "Stage about\n\n"
            "Usage: banklift stage [OPTIONS] --output <OUTPUT> <SOURCE>\n\n"
            "Arguments:\n"
            "  <SOURCE>\n\n"
            "Options:\n"
            "      --output <OUTPUT>\n"
            "      --keep-work                    Keep intermediate cabinets for analysis\n"
            "      --compare-root <COMPARE_ROOT>  Optional existing directory\n"
            "  -h, --help                         Print help\n");
  EXPECT_EQ(help_of({"help", "stage"}), stage);
  EXPECT_NE(help_of({"about", "--help"}).find("--language <LANGUAGE>  [default: zh-CN] [possible values: zh-CN, ja, en]"),
            std::string::npos);
  const std::string root = help_of({"help"});
  // The commands keep the order of the table. The parser adds the help row at the end itself,
  // since the table has none.
  EXPECT_EQ(root,
            "Root about\n\n"
            "Usage: banklift [OPTIONS] <COMMAND>\n\n"
            "Commands:\n"
            "  about    About about\n"
            "  stage    Stage about\n"
            "  catalog  Catalog about\n"
            "  help     Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
  // An option before the command name belongs to the program, so -h shows the root help and stage
  // is ignored.
  EXPECT_EQ(help_of({"-h", "stage"}), root);
  EXPECT_NE(help_of({"help", "help"}).find("Usage: banklift help [COMMAND]"), std::string::npos);

  // Without any argument the same help is a refusal on standard error.
  auto outcome = f.parse({});
  const ParseExit& bare = std::get<ParseExit>(outcome);
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, root);
}

TEST(LiftcliTable, SubcommandsAreUniqueAndTheirArgumentsWellFormed) {
  const RootSpec root = liftcli::build_cli();
  EXPECT_EQ(root.name, "banklift");
  EXPECT_EQ(root.version, "0.2.3");
  EXPECT_EQ(root.about, "V2 installer staging prototype; no system writes");
  std::set<std::string> names;
  for (const SubcommandSpec& sub : root.subcommands) {
    SCOPED_TRACE(sub.name);
    EXPECT_TRUE(names.insert(sub.name).second);
    // The parser supplies help by itself, so a row of that name would clash with it.
    EXPECT_NE(sub.name, "help");
    EXPECT_FALSE(sub.about.empty());
    EXPECT_TRUE(sub.make);
    int positionals = 0;
    for (const ArgSpec& a : sub.args) {
      if (a.form == ArgForm::Positional) ++positionals;
      // A default outside the listed values would make the help advertise a value that is refused
      // when typed, as EN is for language above.
      if (a.default_value && !a.possible_values.empty()) {
        EXPECT_NE(std::ranges::find(a.possible_values, *a.default_value), a.possible_values.end());
      }
    }
    EXPECT_LE(positionals, 1);
  }
}

TEST(LiftcliHelpers, BanksArrayHelpers) {
  const Json banks = Json::parse(R"([
    {"name": "Rin", "component_id": "BDEN8AP2FLTKTDBA"},
    {"name": 5, "component_id": 7},
    "not an object",
    {"component_id": "X"}
  ])");
  // The result keeps one slot for each bank, so positions still match the input. A value that
  // isn't text is passed on as it stands (5), and null fills a slot with no name to read.
  EXPECT_EQ(liftcli::bank_names(banks), Json::parse(R"(["Rin", 5, null, null])"));
  EXPECT_EQ(liftcli::bank_ids(banks), (std::vector<std::string>{"BDEN8AP2FLTKTDBA", "", "", "X"}));
  // The second bank's id is a number and the third entry has none at all, so the check fails. An
  // empty list passes, as there is no bank without an id.
  EXPECT_FALSE(liftcli::all_banks_have_ids(banks));
  EXPECT_TRUE(liftcli::all_banks_have_ids(Json::array()));
  EXPECT_TRUE(liftcli::all_banks_have_ids(Json::parse(R"([{"component_id": ""}])")));
  EXPECT_EQ(liftcli::bank_names(Json::object()), Json::array());

  for (const char* tested : {"kagamine-act1", "kagamine-act2", "sonika-v2"}) {
    EXPECT_TRUE(liftcli::is_tested_profile(tested)) << tested;
  }
  for (const char* other : {"KAGAMINE-ACT1", "Sonika-V2", "kagamine-act3", "", "miku-v2"}) {
    EXPECT_FALSE(liftcli::is_tested_profile(other)) << other;
  }
}

TEST(LiftcliStage, SummaryOfAManifest) {
  banklift_test::TempDir dir;
  const Json manifest = Json::parse(R"({"schema_version": 1, "state": "staged-not-installed",
    "profile": "kagamine-act1", "banks": [{"name": "Rin", "files": []}, {"name": "Len"}]})");
  auto summary = liftcli::stage_summary(manifest, (dir / "out").string());
  ASSERT_TRUE(summary);
  // The keys come out in the order they were added, and schema_version and the banks' files are
  // left behind. The path is pasted in without escaping, so the comparison relies on a temporary
  // path free of quotes and backslashes.
  EXPECT_EQ(summary->dump(), R"({"state":"staged-not-installed","profile":"kagamine-act1","banks":["Rin","Len"],)"
                             R"("manifest":")" + (dir / "out" / "manifest.json").string() + R"(","comparison":null})");

  // A relative output is taken against the current folder; missing members are null.
  auto relative = liftcli::stage_summary(Json::parse(R"({"comparison": []})"), "staged");
  ASSERT_TRUE(relative);
  EXPECT_EQ((*relative)["manifest"], (std::filesystem::current_path() / "staged" / "manifest.json").string());
  EXPECT_EQ((*relative)["banks"], Json::array());
  EXPECT_TRUE((*relative)["state"].is_null());
  EXPECT_EQ((*relative)["comparison"], Json::array());
}

TEST(LiftcliHelpers, ReportSerialisers) {
  const std::vector<liftcore::types::CheckedFile> files = {{"a.ddb", 12, std::string(64, 'a')}};
  EXPECT_EQ(liftcore::json_util::to_compact(liftcli::checked_files_json(files)),
            R"([{"name":"a.ddb","size":12,"sha256":")" + std::string(64, 'a') + R"("}])");
  EXPECT_EQ(liftcli::checked_files_json({}), Json::array());

  Json object = Json::object();
  object["state"] = "ok";
  // The errors are appended at the moment of the call, after state and before policy. The place of
  // this call therefore decides where scan_errors stands in the report.
  liftcli::insert_scan_errors(object, {"first", "second"});
  object["policy"] = "p";
  EXPECT_EQ(liftcore::json_util::to_compact(object), R"({"state":"ok","scan_errors":["first","second"],"policy":"p"})");
}

TEST(LiftcliHelpers, WriteNewFileNeverReplaces) {
  banklift_test::TempDir dir;
  const auto path = dir / "plan.json";
  ASSERT_TRUE(liftcli::write_new_file(path, "first"));
  EXPECT_EQ(banklift_test::read_file(path), "first");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // 0077 masks the permission bits for group and others. A mode of 0600 leaves 0, while 0644 would
  // leave 0044 and fail.
  EXPECT_EQ(info.st_mode & 0077, 0u) << "readable by the owner only";

  auto again = liftcli::write_new_file(path, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "File exists (os error 17)");
  EXPECT_EQ(banklift_test::read_file(path), "first");

  // A dangling link is refused too, and nothing is created behind it.
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(liftcli::write_new_file(dir / "link", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));

  EXPECT_FALSE(liftcli::write_new_file(dir / "missing" / "x.json", "x"));
}

TEST(LiftcliHelpers, DateEncodersWithoutHelperNameTheOption) {
  const std::chrono::year_month_day date{std::chrono::year{2024}, std::chrono::month{5}, std::chrono::day{1}};
  // The call without a helper still returns a function, and the error comes when that function is
  // given a date.
  auto plan = liftcli::require_date_helper(std::nullopt)(date);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "New dates require --date-helper from the original 5.3.1 installer");
  auto sandbox = liftcli::require_sandbox_date_helper(std::nullopt)(date);
  ASSERT_FALSE(sandbox);
  EXPECT_EQ(sandbox.error().text(), "Missing date-helper for first-install date");

  // With a helper the core's check speaks: a file that is no official build.
  banklift_test::TempDir dir;
  banklift_test::write_file(dir / "date2id", "#!/bin/sh\necho AAAAAAAAAAAAAAAA\n");
  auto refused = liftcli::require_date_helper(dir / "date2id")(date);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text(), "New dates require --date-helper from the original 5.3.1 installer");
}

TEST(LiftcliAbout, MissingOrNonTextValuesPrintTheirKey) {
  // The number 3 is no text and social is absent, so both print their key instead. The output
  // order is fixed by the function: app_title comes before author, although the table has them the
  // other way round, and other is ignored.
  const Json table = Json::parse(R"({"author": "A", "app_title": "T", "prototype_notice": 3, "other": "x"})");
  EXPECT_EQ(liftcli::about_text(table), "T\nA\nsocial\nprototype_notice\n");
}

TEST(LiftcliPrinters, JsonReportForm) {
  Json report = Json::object();
  report["name"] = "初音ミク";
  report["text"] = "a\tb\x1f/\"\\";
  report["list"] = Json::array();
  report["object"] = Json::object();
  // Too large for 32 bits, whose unsigned limit is 4294967295, so a narrowed number would show in
  // the output.
  report["size"] = 123456789012ULL;
  report["nested"] = Json::array({1, Json::object({{"k", nullptr}})});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(liftcli::print_json(report));
  // Non-ASCII text is written as it is, empty containers stay on one line, nesting indents by two
  // spaces, and a line break closes the report.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\n"
            "  \"name\": \"初音ミク\",\n"
            "  \"text\": \"a\\tb\\u001f/\\\"\\\\\",\n"
            "  \"list\": [],\n"
            "  \"object\": {},\n"
            "  \"size\": 123456789012,\n"
            "  \"nested\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ]\n"
            "}\n");

  // Progress goes to standard error, so it doesn't mix with a report on standard output.
  testing::internal::CaptureStderr();
  liftcli::print_progress("checking_cab");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\u2026 checking_cab\n");
}

}  // namespace
