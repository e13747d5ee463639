/*
 * Turns a table of subcommands into a command-line parser and into the help, usage and error texts
 * which that parser returns. Control starts in parse_cli, which builds the table once and gives it
 * to parse_with; that function answers the first argument itself or passes the tokens from index 2
 * on to the help or subcommand parser. The result is either a finished command or a ParseExit, and
 * parse_cli alone prints and ends the process. Values are stored under the field name of their
 * ArgSpec and read back by the row's make function under the same text, so the names in a row and
 * in its make must agree.
 */
#include "liftcli/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "build_config.hpp"
#include "liftcore/records/i18n.hpp"
#include "liftcore/components/authorizer.hpp"

namespace liftcli {

namespace {

// Not a row of the table: parse_with tests for this word before it looks up a subcommand, and
// root_help adds its line by hand. A table row with the same name would be listed but never
// reached.
constexpr std::string_view HELP_COMMAND = "help";
constexpr std::string_view HELP_COMMAND_ABOUT = "Print this message or the help of the given subcommand(s)";

// Forms the usage error of the parser: the reason, the usage line of the
// command it concerns, and where to look for more.
ParseExit usage_error(std::string_view message, std::string_view usage) {
  // The text goes to standard error with exit code 2, and standard output stays empty, so a script
  // that reads the output never takes an error for a result.
  std::string err = "error: ";
  err += message;
  err += "\n\nUsage: ";
  err += usage;
  err += "\n\nFor more information, try '--help'.\n";
  return ParseExit{2, "", std::move(err)};
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// "--output <OUTPUT>", "--keep-work" or "<SOURCE>", as errors and usage show an argument.
std::string display(const ArgSpec& arg) {
  switch (arg.form) {
    case ArgForm::Positional: return "<" + arg.value_name() + ">";
    case ArgForm::Option: return "--" + arg.long_name() + " <" + arg.value_name() + ">";
    case ArgForm::Flag: return "--" + arg.long_name();
  }
  // Reached only by a form without a case above, since each case returns.
  return arg.name;
}

// The separator goes between items only, so an empty list gives an empty text and a single item
// stands alone.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += separator;
    text += items[i];
  }
  return text;
}

std::string root_usage(const RootSpec& root) { return root.name + " [OPTIONS] <COMMAND>"; }

// Builds the line in a fixed order, whatever the order in the table: optional arguments folded
// into [OPTIONS], then required options, then the positional. "stage" gives "banklift stage
// [OPTIONS] --output <OUTPUT> <SOURCE>", though its row lists the source first. The help option
// does not count as optional here, so "catalog" gives just "banklift catalog".
std::string sub_usage(const RootSpec& root, const SubcommandSpec& sub) {
  std::string usage = root.name + " " + sub.name;
  bool has_optional = std::ranges::any_of(
      sub.args, [](const ArgSpec& a) { return a.form != ArgForm::Positional && !a.required; });
  if (has_optional) usage += " [OPTIONS]";
  // Appended piece by piece: GCC 12 at -O3 reports a false overlap
  // (-Wrestrict) for " " + text.
  for (const ArgSpec& arg : sub.args) {
    if (arg.form == ArgForm::Option && arg.required) usage.append(" ").append(display(arg));
  }
  for (const ArgSpec& arg : sub.args) {
    if (arg.form == ArgForm::Positional) usage.append(" ").append(display(arg));
  }
  return usage;
}

std::string help_usage(const RootSpec& root) { return root.name + " help [COMMAND]"; }

// Two-column lines: the left column padded to its widest entry.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Widths are counted in bytes, which equals the columns on screen only for ASCII text in the
  // left column.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string text;
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    // The subtraction cannot wrap, as width is the largest left size. With "-h, --help" (10) and
    // "-V, --version" (13), the first gets 13 - 10 + 2 = 5 spaces and the second 2. A row without
    // right text gets no padding, so no line ends in blanks.
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    text += line + "\n";
  }
  return text;
}

// Joins whichever parts exist, so an argument with no help, default or list gives an empty text,
// and columns then prints its left side alone.
std::string describe(const ArgSpec& arg) {
  std::vector<std::string> parts;
  if (!arg.help.empty()) parts.push_back(arg.help);
  if (arg.default_value) parts.push_back("[default: " + *arg.default_value + "]");
  if (!arg.possible_values.empty()) {
    parts.push_back("[possible values: " + join(arg.possible_values, ", ") + "]");
  }
  return join(parts, " ");
}

std::string help_of_help(const RootSpec& root) {
  std::string text(HELP_COMMAND_ABOUT);
  text += "\n\nUsage: " + help_usage(root) + "\n\nArguments:\n";
  text += columns({{"[COMMAND]", "Print help for the subcommand(s)"}});
  text += "\nOptions:\n";
  text += columns({{"-h, --help", "Print help"}});
  return text;
}

// Exact match; the result points into root.subcommands, so it holds only while that vector is
// neither changed nor destroyed. Null means there is no such row.
const SubcommandSpec* find_subcommand(const RootSpec& root, std::string_view name) {
  for (const SubcommandSpec& sub : root.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// Row builders for the argument table.
ArgSpec positional(std::string name, std::string help = "") {
  ArgSpec arg;
  arg.name = std::move(name);
  arg.form = ArgForm::Positional;
  // The parser demands a positional because of its form and does not consult this value for it.
  arg.required = true;
  arg.help = std::move(help);
  return arg;
}
ArgSpec option(std::string name, bool required, std::string help = "") {
  ArgSpec arg;
  arg.name = std::move(name);
  arg.form = ArgForm::Option;
  arg.required = required;
  arg.help = std::move(help);
  return arg;
}
// required keeps its default of false, so a flag is counted under [OPTIONS] and is never reported
// as missing.
ArgSpec flag(std::string name, std::string help = "") {
  ArgSpec arg;
  arg.name = std::move(name);
  arg.form = ArgForm::Flag;
  arg.help = std::move(help);
  return arg;
}
// An optional option whose value is one of a fixed list, with a default.
ArgSpec choice(std::string name, std::string default_value,
                std::vector<std::string> possible_values) {
  // Not required, so that an absent option is filled from the default instead of being reported.
  // The default is stored without the check that typed values go through, so it must itself be one
  // of possible_values.
  ArgSpec arg = option(std::move(name), false);
  arg.default_value = std::move(default_value);
  arg.possible_values = std::move(possible_values);
  return arg;
}

// --mode of the Authorizer scans: "offline" unless asked otherwise.
ArgSpec activation_mode() {
  // The default is the first entry of the shared list, so reordering that list changes what both
  // subcommands using this argument do when --mode is left out.
  return choice("mode", std::string(liftcore::authorizer::ACTIVATION_MODES[0]),
                {liftcore::authorizer::ACTIVATION_MODES.begin(), liftcore::authorizer::ACTIVATION_MODES.end()});
}

bool is_help(std::string_view token) { return token == "-h" || token == "--help"; }

// Looks like an option rather than a value: "-" alone is a value.
bool is_dash_token(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

// Takes at most one word, the subcommand to explain, and always ends in a ParseExit. Tokens are
// judged from left to right and the first decisive one wins: "help stage --help" prints the help
// of "help", while "help stage extra --help" is an error about 'extra'.
ParseOutcome parse_help_command(const RootSpec& root, const std::vector<std::string>& args,
                                std::size_t first) {
  std::optional<std::string> wanted;
  bool only_values = false;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (!only_values && token == "--") {
      // From here on dashes have no special meaning: "help -- --help" looks for a subcommand named
      // "--help" and reports it as unrecognized.
      only_values = true;
    } else if (!only_values && is_help(token)) {
      return ParseExit{0, help_of_help(root), ""};
    } else if ((!only_values && is_dash_token(token)) || wanted) {
      return usage_error("unexpected argument " + in_quotes(token) + " found", help_usage(root));
    } else {
      wanted = token;
    }
  }
  // Asked for explicitly, the root help goes to standard output with code 0; parse_with sends the
  // same text to standard error with code 2 when there are no arguments.
  if (!wanted) return ParseExit{0, root_help(root), ""};
  if (*wanted == HELP_COMMAND) return ParseExit{0, help_of_help(root), ""};
  const SubcommandSpec* sub = find_subcommand(root, *wanted);
  if (sub == nullptr) {
    return usage_error("unrecognized subcommand " + in_quotes(*wanted), help_usage(root));
  }
  return ParseExit{0, subcommand_help(root, *sub), ""};
}

// Works in two passes. The first walks the tokens and stores values, ending at the first error or
// help request; the second goes through the table to fill in defaults and collect what is missing.
// Only then is the record made, so make can rely on the required values being there.
ParseOutcome parse_subcommand(const RootSpec& root, const SubcommandSpec& sub,
                              const std::vector<std::string>& args, std::size_t first) {
  const std::string usage = sub_usage(root, sub);
  ParsedArgs parsed;
  bool only_values = false;

  auto find_named = [&](std::string_view long_name) -> const ArgSpec* {
    for (const ArgSpec& arg : sub.args) {
      if (arg.form != ArgForm::Positional && arg.long_name() == long_name) return &arg;
    }
    return nullptr;
  };
  // Finds the first positional of the row only. A second one could never receive a value and would
  // always be reported as missing, hence the limit of one per subcommand.
  auto positional = [&]() -> const ArgSpec* {
    for (const ArgSpec& arg : sub.args) {
      if (arg.form == ArgForm::Positional) return &arg;
    }
    return nullptr;
  };

  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& token = args[i];
    // Only the first "--" is a marker; a later one is taken as a value. One that follows an option
    // needing a value is not seen here, because the option branch looks ahead and refuses it.
    if (!only_values && token == "--") {
      only_values = true;
      continue;
    }
    // Help is answered before required arguments are checked, so "stage --help" works without a
    // source or output. An error in an earlier token still comes first.
    if (!only_values && is_help(token)) return ParseExit{0, subcommand_help(root, sub), ""};
    if (!only_values && token.starts_with("--")) {
      std::size_t equals = token.find('=');
      // The name ends at the first '=', so a value may contain more of them: in "--output=a=b" the
      // sign is at 8, the name is the 6 characters from 2, "output", and the value is "a=b".
      std::string long_name = token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const ArgSpec* arg = find_named(long_name);
      if (arg == nullptr) {
        // Cut before the '=', so the message names the option without its value; with no '=' the
        // whole token is shown.
        return usage_error("unexpected argument " + in_quotes(token.substr(0, equals)) + " found", usage);
      }
      // Tested before any value is read, so a repeated option is refused even when both values are
      // equal. An earlier value is never overwritten.
      if (parsed.has(arg->name)) {
        return usage_error("the argument " + in_quotes(display(*arg)) + " cannot be used multiple times",
                           usage);
      }
      if (arg->form == ArgForm::Flag) {
        // The presence of '=' decides, not the text after it, so "--keep-work=" is refused just as
        // "--keep-work=yes" is.
        if (equals != std::string::npos) {
          return usage_error("unexpected value " + in_quotes(token.substr(equals + 1)) + " for " +
                                 in_quotes(display(*arg)) + " found; no more were expected",
                             usage);
        }
        parsed.set_flag(arg->name);
        continue;
      }
      std::string value;
      if (equals != std::string::npos) {
        // May be empty: "--output=" counts as given, with an empty value. This spelling is also
        // the way to pass a value that starts with a dash, such as "--output=-x".
        value = token.substr(equals + 1);
      } else if (i + 1 < args.size() && !is_dash_token(args[i + 1])) {
        // Advancing the index consumes the value, so the loop does not read it again as a
        // positional. The look-ahead refuses a dash token, so "--output --keep-work" reports a
        // missing value instead of taking the flag as a path; "-" alone is accepted.
        value = args[++i];
      } else {
        return usage_error("a value is required for " + in_quotes(display(*arg)) + " but none was supplied",
                           usage);
      }
      // Both spellings of an option meet here, so an empty value from "--mode=" is checked against
      // the list too.
      if (!arg->possible_values.empty() &&
          std::ranges::find(arg->possible_values, value) == arg->possible_values.end()) {
        return usage_error("invalid value " + in_quotes(value) + " for " + in_quotes(display(*arg)) +
                               "\n  [possible values: " + join(arg->possible_values, ", ") + "]",
                           usage);
      }
      parsed.set_value(arg->name, std::move(value));
      continue;
    }
    // Only tokens with a single dash get this far, such as "-o": apart from -h there are no short
    // options.
    if (!only_values && is_dash_token(token)) {
      return usage_error("unexpected argument " + in_quotes(token) + " found", usage);
    }
    const ArgSpec* arg = positional();
    // One test covers two cases: a subcommand that takes no positional, and a second bare value
    // after the positional has been filled.
    if (arg == nullptr || parsed.has(arg->name)) {
      return usage_error("unexpected argument " + in_quotes(token) + " found", usage);
    }
    parsed.set_value(arg->name, token);
  }

  // Listed as the usage line shows them: required options, then the positional.
  std::vector<std::string> missing;
  // Options and positionals are collected in separate loops because a row may list the positional
  // first, as "stage" does. Without arguments it reports "--output <OUTPUT>" and then "<SOURCE>".
  for (const ArgSpec& arg : sub.args) {
    if (parsed.has(arg.name)) continue;
    if (arg.form == ArgForm::Option && arg.required) {
      missing.push_back(display(arg));
    } else if (arg.default_value) {
      // Stored like a typed value, so make cannot tell a default from the same text given by the
      // user.
      parsed.set_value(arg.name, *arg.default_value);
    }
  }
  for (const ArgSpec& arg : sub.args) {
    if (arg.form == ArgForm::Positional && !parsed.has(arg.name)) missing.push_back(display(arg));
  }
  if (!missing.empty()) {
    return usage_error("the following required arguments were not provided:\n  " + join(missing, "\n  "),
                       usage);
  }
  return Cli{sub.make(parsed)};
}

}  // namespace

std::string ArgSpec::long_name() const {
  std::string text = name;
  std::ranges::replace(text, '_', '-');
  return text;
}

std::string ArgSpec::value_name() const {
  std::string text = name;
  for (char& c : text) {
    // Only a to z are changed, independent of the locale; underscores stay, so "date_helper"
    // becomes "DATE_HELPER" while its long name has a hyphen.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::optional<std::string> ParsedArgs::optional(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// An absent name gives an empty text, not an error. A misspelt name in a make function therefore
// compiles and yields an empty field; arguments that may be absent are read with optional instead.
std::string ParsedArgs::value(std::string_view name) const { return optional(name).value_or(""); }

std::string root_help(const RootSpec& root) {
  std::string text = root.about + "\n\nUsage: " + root_usage(root) + "\n\nCommands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const SubcommandSpec& sub : root.subcommands) rows.emplace_back(sub.name, sub.about);
  // Added after the table rows, so "help" is listed last, and its width counts in the alignment of
  // the others.
  rows.emplace_back(std::string(HELP_COMMAND), std::string(HELP_COMMAND_ABOUT));
  text += columns(rows);
  text += "\nOptions:\n";
  text += columns({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
  return text;
}

std::string subcommand_help(const RootSpec& root, const SubcommandSpec& sub) {
  std::string text = sub.about + "\n\nUsage: " + sub_usage(root, sub) + "\n";
  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgSpec& arg : sub.args) {
    if (arg.form == ArgForm::Positional) {
      positionals.emplace_back(display(arg), describe(arg));
    } else {
      // Aligned after the room a short letter would take.
      options.emplace_back("    " + display(arg), describe(arg));
    }
  }
  // Appended last, so the options section is never empty; the arguments section is left out when
  // the subcommand has no positional.
  options.emplace_back("-h, --help", "Print help");
  if (!positionals.empty()) text += "\nArguments:\n" + columns(positionals);
  text += "\nOptions:\n" + columns(options);
  return text;
}

ParseOutcome parse_with(const RootSpec& root, const std::vector<std::string>& args) {
  // Started without any argument: the help, but as a refusal.
  if (args.size() <= 1) return ParseExit{2, "", root_help(root)};
  const std::string& token = args[1];
  // Only the first argument is looked at, so anything after a leading --help or --version is
  // ignored, even if it would be an error elsewhere.
  if (is_help(token)) return ParseExit{0, root_help(root), ""};
  if (token == "-V" || token == "--version") return ParseExit{0, root.name + " " + root.version + "\n", ""};
  // A lone "-" is not a dash token and goes on to be reported as an unrecognized subcommand.
  if (is_dash_token(token)) {
    return usage_error("unexpected argument " + in_quotes(token) + " found", root_usage(root));
  }
  if (token == HELP_COMMAND) return parse_help_command(root, args, 2);
  const SubcommandSpec* sub = find_subcommand(root, token);
  if (sub == nullptr) return usage_error("unrecognized subcommand " + in_quotes(token), root_usage(root));
  return parse_subcommand(root, *sub, args, 2);
}

Cli parse_cli(const std::vector<std::string>& args) {
  // Built on the first call and kept for the life of the process. The parsers take it by const
  // reference, so pointers into its rows stay valid while they run.
  static const RootSpec root = build_cli();
  ParseOutcome outcome = parse_with(root, args);
  if (Cli* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const ParseExit& exit = std::get<ParseExit>(outcome);
  // At most one of the two texts is filled, and writing an empty one prints nothing, so no case
  // distinction is needed.
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  // Does not return, which is why no value follows. Destructors of local objects are not run, so
  // callers should hold nothing that depends on them.
  std::exit(exit.code);
}

RootSpec build_cli() {
  RootSpec root{
      .name = "banklift",
      .version = std::string(liftcore::build_config::VERSION),
      .about = "V2 installer staging prototype; no system writes",
      .subcommands = {},
  };
  build_subcommands(root);
  return root;
}

// Each make fills its record by position, so its values must follow the order of the fields in the
// struct. Two neighbouring text fields that change places, such as source and output, would still
// compile.
void build_subcommands(RootSpec& root) {
  auto& subs = root.subcommands;

  // The default language lets "about" run without arguments. An unsupported language is refused by
  // the parser, before the command starts.
  subs.push_back(SubcommandSpec{
      .name = "about",
      .about = "Show author and prototype status in Chinese, Japanese, Korean, English, Spanish, "
               "or Brazilian Portuguese",
      .args = {choice("language", "zh-CN",
                      {liftcore::i18n::SUPPORTED_LANGUAGES.begin(), liftcore::i18n::SUPPORTED_LANGUAGES.end()})},
      .make = [](const ParsedArgs& a) -> Command { return About{a.value("language")}; },
  });

  // Names here are the field names with underscores; the user types "--keep-work" and
  // "--compare-root". An absent compare_root stays nothing and does not become an empty path.
  subs.push_back(SubcommandSpec{
      .name = "stage",
      .about = "Extract supported ACT1/ACT2 ISO/directory to a new staging directory",
      .args = {positional("source"), option("output", true),
               flag("keep_work", "Keep intermediate cabinets for analysis"),
               option("compare_root", false, "Optional existing directory containing component-ID folders")},
      .make = [](const ParsedArgs& a) -> Command {
        return Stage{a.value("source"), a.value("output"), a.flag("keep_work"), a.optional("compare_root")};
      },
  });

  subs.push_back(SubcommandSpec{
      .name = "inspect-vvd",
      .about = "Read V2 VVD identity without changing it",
      .args = {positional("file")},
      .make = [](const ParsedArgs& a) -> Command { return InspectVvd{a.value("file")}; },
  });

  // The two plan subcommands share their arguments; only "date-plan" explains them.
  auto plan_args = [](bool with_help) {
    // Without help the text is empty, and describe then leaves it out, so "registration-plan"
    // shows these options without an explanation.
    auto help = [with_help](const char* text) { return with_help ? std::string(text) : std::string(); };
    return std::vector<ArgSpec>{
        option("manifest", true),
        option("destination_plist", false, help("Read-only current target registration snapshot")),
        option("source_plist", false, help("Read-only original registration snapshot to inherit dates")),
        option("date_helper", false, help("Original 5.3.1 Editor.pkg/Scripts/date2id (required for new dates)")),
        option("output", true),
    };
  };
  // Captures nothing and is copied into both make functions below. They live in the table long
  // after this function returns, so capturing it by reference would leave them dangling.
  auto plan_record = [](const ParsedArgs& a) {
    return PlanArgs{a.value("manifest"), a.optional("destination_plist"), a.optional("source_plist"),
                    a.optional("date_helper"), a.value("output")};
  };

  subs.push_back(SubcommandSpec{
      .name = "date-plan",
      .about = "Generate date-only plist preview; never writes the source plist",
      .args = plan_args(true),
      .make = [plan_record](const ParsedArgs& a) -> Command { return DatePlan{plan_record(a)}; },
  });

  // Builds the same fields as "date-plan" but wraps them in a type of its own; that type is what
  // tells the dispatcher which of the two plans to run.
  subs.push_back(SubcommandSpec{
      .name = "registration-plan",
      .about = "Preview V2-to-V5 Date + Version metadata only",
      .args = plan_args(false),
      .make = [plan_record](const ParsedArgs& a) -> Command { return RegistrationPlan{plan_record(a)}; },
  });

  subs.push_back(SubcommandSpec{
      .name = "sandbox-install",
      .about = "Deploy voices and full plist only inside an isolated new directory",
      .args = {option("manifest", true), option("template_plist", false, "Optional existing plist, used only to preserve dates"),
               option("date_helper", false), option("root", true)},
      .make = [](const ParsedArgs& a) -> Command {
        return SandboxInstall{a.value("manifest"), a.optional("template_plist"), a.optional("date_helper"),
                              a.value("root")};
      },
  });

  subs.push_back(SubcommandSpec{
      .name = "sandbox-uninstall",
      .about = "Remove only an unchanged tool-owned sandbox",
      .args = {option("root", true)},
      .make = [](const ParsedArgs& a) -> Command { return SandboxUninstall{a.value("root")}; },
  });

  // With no arguments in the row, anything after the name other than a help request or a "--"
  // marker is a usage error.
  subs.push_back(SubcommandSpec{
      .name = "catalog",
      .about = "List 35 mappings and their payload verification status",
      .args = {},
      .make = [](const ParsedArgs&) -> Command { return Catalog{}; },
  });

  subs.push_back(SubcommandSpec{
      .name = "check-authorizer",
      .about = "Read-only scan for official offline or legacy online Authorizer",
      .args = {activation_mode()},
      .make = [](const ParsedArgs& a) -> Command { return CheckAuthorizer{a.value("mode")}; },
  });

  subs.push_back(SubcommandSpec{
      .name = "check-update",
      .about = "Ask the download site whether a newer version exists; nothing is downloaded or installed",
      .args = {},
      .make = [](const ParsedArgs&) -> Command { return CheckUpdate{}; },
  });

  subs.push_back(SubcommandSpec{
      .name = "check-windows-v2",
      .about = "Read-only native VOCALOID2 installation-marker preflight (Windows only)",
      .args = {},
      .make = [](const ParsedArgs&) -> Command { return CheckWindowsV2{}; },
  });

  subs.push_back(SubcommandSpec{
      .name = "check-windows-voice-refs",
      .about = "Read-only dangling V5 references to catalogued V2 payloads (Windows only)",
      .args = {},
      .make = [](const ParsedArgs&) -> Command { return CheckWindowsVoiceRefs{}; },
  });

  subs.push_back(SubcommandSpec{
      .name = "preflight",
      .about = "Discover official offline Authorizer; legacy online is optional",
      .args = {activation_mode()},
      .make = [](const ParsedArgs& a) -> Command { return Preflight{a.value("mode")}; },
  });

  // Both arguments are required, so the usage line has no [OPTIONS]: "banklift
  // extract-windows-authorizer --output <OUTPUT> <PACKAGE>".
  subs.push_back(SubcommandSpec{
      .name = "extract-windows-authorizer",
      .about = "Extract the Authorizer 5.0.3.1 from the official VOCALOID5 5.3.1 Windows updater; nothing in it "
               "is executed",
      .args = {positional("package", "VOCALOID5_Update_5.3.1_Win.zip, or the editor update ZIP / EXE / MSI inside it"),
               option("output", true, "New file to write the verified program to")},
      .make = [](const ParsedArgs& a) -> Command {
        return ExtractWindowsAuthorizer{a.value("package"), a.value("output")};
      },
  });

  subs.push_back(SubcommandSpec{
      .name = "inspect-input",
      .about = "Resolve setup.exe and its companion volumes without executing it",
      .args = {positional("source")},
      .make = [](const ParsedArgs& a) -> Command { return InspectInput{a.value("source")}; },
  });

  subs.push_back(SubcommandSpec{
      .name = "verify-input",
      .about = "Test outer CAB payload completeness; does not grant voice import support",
      .args = {positional("source"), option("output", true)},
      .make = [](const ParsedArgs& a) -> Command { return VerifyInput{a.value("source"), a.value("output")}; },
  });

  // Unlike in the other rows, output is optional here and is read with optional. The command tests
  // whether each of these values is present, so a missing one must arrive as nothing: an empty
  // text would count as a path that was given. The log folder's default appears only in the help
  // text, so the parser fills in nothing for it.
  subs.push_back(SubcommandSpec{
      .name = "check",
      .about = "Inspect an installer the way the desktop app does (full CAB tests, no execution)",
      .args = {positional("source"),
               option("stage_to", false, "Empty directory to receive the staged voice files and manifest.json"),
               option("output", false, "Write the JSON report here as well as printing it"),
               option("log_root", false, "Directory for inspection logs (default: ~/Library/Logs/Banklift)")},
      .make = [](const ParsedArgs& a) -> Command {
        return Check{a.value("source"), a.optional("stage_to"), a.optional("output"), a.optional("log_root")};
      },
  });
}

}  // namespace liftcli
