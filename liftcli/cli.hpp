// The command-line vocabulary of `banklift` and the parser that reads it.
//
// The vocabulary is a table: one row per subcommand (name, about text, its
// arguments) and a function that turns the parsed values into that
// subcommand's record. A subcommand is added by writing its record, adding it
// to `Command`, adding its row in `build_subcommands` and its arm in the
// dispatcher; the compiler refuses a record without an arm.
//
// Help, usage and error texts are all produced here from the table, so no
// subcommand prints its own usage. Nothing here keeps state; parsing is a
// pure function of the table and the arguments until `parse_cli` exits.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace liftcli {

// ---- Records of the subcommands ---------------------------------------------

struct About {
  std::string language;
};
struct Stage {
  std::string source;
  std::string output;
  bool keep_work = false;
  std::optional<std::string> compare_root;
};
struct InspectVvd {
  std::string file;
};
// "date-plan" and "registration-plan" take the same arguments.
struct PlanArgs {
  std::string manifest;
  std::optional<std::string> destination_plist;
  std::optional<std::string> source_plist;
  std::optional<std::string> date_helper;
  std::string output;
};
struct DatePlan : PlanArgs {};
struct RegistrationPlan : PlanArgs {};
struct SandboxInstall {
  std::string manifest;
  std::optional<std::string> template_plist;
  std::optional<std::string> date_helper;
  std::string root;
};
struct SandboxUninstall {
  std::string root;
};
// No arguments.
struct Catalog {};
struct CheckAuthorizer {
  std::string mode;
};
// No arguments.
struct CheckUpdate {};
// No arguments.
struct CheckWindowsV2 {};
// No arguments.
struct CheckWindowsVoiceRefs {};
struct Preflight {
  std::string mode;
};
struct ExtractWindowsAuthorizer {
  std::string package;
  std::string output;
};
struct InspectInput {
  std::string source;
};
struct VerifyInput {
  std::string source;
  std::string output;
};
struct Check {
  std::string source;
  std::optional<std::string> stage_to;
  std::optional<std::string> output;
  std::optional<std::string> log_root;
};

// Exactly one subcommand, in table order.
using Command = std::variant<About, Stage, InspectVvd, DatePlan, RegistrationPlan, SandboxInstall, SandboxUninstall,
                             Catalog, CheckAuthorizer, CheckUpdate, CheckWindowsV2, CheckWindowsVoiceRefs, Preflight,
                             ExtractWindowsAuthorizer, InspectInput, VerifyInput, Check>;

// The parsed command line.
struct Cli {
  Command command;
};

// ---- The table ----------------------------------------------------------------

enum class ArgForm {
  Positional,  // a bare value, always required, at most one per subcommand
  Option,      // --long-name VALUE or --long-name=VALUE, single-valued
  Flag,        // --long-name, no value; present means true
};

struct ArgSpec {
  std::string name;  // the record field: "date_helper"
  ArgForm form = ArgForm::Option;
  bool required = false;
  std::optional<std::string> default_value;
  std::vector<std::string> possible_values;  // empty: any text; else exact, case-sensitive
  std::string help;                          // "" when the argument has none

  // "date-helper": the name with each underscore turned into a hyphen.
  std::string long_name() const;
  // "DATE_HELPER": the name in upper case.
  std::string value_name() const;
};

// The values one subcommand was given, by argument name.
class ParsedArgs {
 public:
  void set_value(const std::string& name, std::string value) { values_[name] = std::move(value); }
  void set_flag(const std::string& name) { flags_.insert(name); }
  bool has(std::string_view name) const { return values_.contains(name) || flags_.contains(name); }

  // An optional argument: its value, or nothing when it was not given.
  std::optional<std::string> optional(std::string_view name) const;
  // A positional, a required option or one with a default: always present
  // after a successful parse.
  std::string value(std::string_view name) const;
  bool flag(std::string_view name) const { return flags_.contains(name); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::set<std::string, std::less<>> flags_;
};

struct SubcommandSpec {
  std::string name;
  std::string about;
  std::vector<ArgSpec> args;
  std::function<Command(const ParsedArgs&)> make;
};

struct RootSpec {
  std::string name;
  std::string version;
  std::string about;
  std::vector<SubcommandSpec> subcommands;
};

// The root command with its subcommands.
RootSpec build_cli();
// Appends the subcommands, in table order, each with its arguments in order.
void build_subcommands(RootSpec& root);

// ---- Parsing -----------------------------------------------------------------

// How the parser ends the process instead of handing on a command line:
// help, the version, or a usage error, with what to print where.
struct ParseExit {
  int code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};
using ParseOutcome = std::variant<Cli, ParseExit>;

// Parses the process arguments (program path first) against a table.
ParseOutcome parse_with(const RootSpec& root, const std::vector<std::string>& args);

// Parses against the program's own table; prints and ends the process on
// help (0), the version (0) and usage errors (2).
Cli parse_cli(const std::vector<std::string>& args);

// The generated texts, exposed for the parser's own tests.
std::string root_help(const RootSpec& root);
std::string subcommand_help(const RootSpec& root, const SubcommandSpec& sub);

}  // namespace liftcli
