/*
 * Checks how the machine is judged fit to run Intel programs, and what the start-up preflight
 * makes of that judgement. The main table replaces the system tools with a scripted probe, so
 * reports for many macOS versions and processors can be tested on any host; both the probes run
 * and the exact report text are compared. The real probe is then tried on the platform's tools and
 * on small shell commands. Further tables cover reading the major version, merging fields into a
 * report, and when the authorizer scan is run.
 */
#include "liftcore/install/environment.hpp"

#include <sys/utsname.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "liftcore/base/json_util.hpp"
#include "support/temp_dir.hpp"

namespace liftcore::environment {
namespace {

using banklift_test::TempDir;
using banklift_test::write_file;
using json_util::Value;

const std::vector<std::string> VERSION_PROBE = {std::string(build_config::SW_VERS), "-productVersion"};
const std::vector<std::string> ARM64_PROBE = {std::string(build_config::SYSCTL), "-n",
                                              "hw.optional.arm64"};
const std::vector<std::string> MACHINE_PROBE = {std::string(build_config::SYSCTL), "-n",
                                                "hw.machine"};
// The arch tool runs the program after it as an Intel one, so the exit code is the whole answer:
// the table uses code 0 with empty output for a pass.
const std::vector<std::string> INTEL_PROBE = {std::string(build_config::ARCH), "-x86_64",
                                              std::string(build_config::TRUE_TOOL)};

// The arguments are compared in full, so a probe with the right program but another option fails
// the test.
struct Step {
  std::vector<std::string> argv;
  ProbeOutput answer;
};

struct Case {
  const char* name;
  // When system and architecture are left out, the table expects "Darwin" and "x86_64"; rows set
  // them to reach the other branches.
  std::optional<std::string> system;
  std::optional<std::string> architecture;
  std::vector<Step> steps;  // the probes expected, in order, with their answers
  // Compared as text, so a changed key order fails as surely as a changed value.
  const char* report;       // compact JSON, keys in their order
};

// Rows that need output together with a failure, or an error text together with code 0, spell out
// the answer instead of using these two helpers.
ProbeOutput ok(std::string out) { return {0, std::move(out), ""}; }
// A positive code is an exit status. The rows use -1 for a program that could not be started or
// ran out of time.
ProbeOutput failed(std::int32_t code, std::string err) { return {code, "", std::move(err)}; }

// The rows follow the order of the checks. A system name other than exactly "Darwin" ends the
// check without a probe. The version comes next, then the arm64 key: 0 means Intel, 1 Apple
// silicon, anything else a failed check. If the key cannot be read, hw.machine is asked, but for
// major version 10 in an x86_64 process alone. Apple silicon then gets the Intel probe up to major
// 27; at 28 the state is unsupported without a probe. Intel hardware has no such limit, as the row
// with 31.0 shows.
const std::vector<Case>& cases() {
  // In a failed check the probe's error text is reported if there is one, otherwise a fixed
  // sentence: "2" alone gives "Cannot identify hardware", "2" with "odd answer" gives "odd
  // answer". After the hw.machine fallback it is still the arm64 probe's text that counts. The
  // version stays null until it has been accepted, so output "14.0" with exit code 1 leaves it
  // null, while a later hardware failure keeps it. A failed Intel probe reports its error even
  // when that is empty.
  static const std::vector<Case> table = {
      {"lower-case darwin runs no probe", "darwin", std::nullopt, {},
       R"j({"state":"unsupported-platform","system":"darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":null,"intel_execution":"not-tested","system_modified":false})j"},
      {"another system", "Linux", "arm64", {},
       R"j({"state":"unsupported-platform","system":"Linux","process_architecture":"arm64","hardware":"unknown","macos_version":null,"intel_execution":"not-tested","system_modified":false})j"},
      {"Intel Mac", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("14.5")}, {ARM64_PROBE, ok("0")}},
       R"j({"state":"ready","system":"Darwin","process_architecture":"x86_64","hardware":"intel","macos_version":"14.5","intel_execution":"native","system_modified":false})j"},
      {"Intel Mac on a recent major is not limited", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("31.0")}, {ARM64_PROBE, ok("0")}},
       R"j({"state":"ready","system":"Darwin","process_architecture":"x86_64","hardware":"intel","macos_version":"31.0","intel_execution":"native","system_modified":false})j"},
      {"version without a leading number", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("Version 14")}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":null,"intel_execution":"not-tested","system_modified":false,"error":"Cannot read macOS version"})j"},
      {"version probe exits 1 silently", std::nullopt, std::nullopt,
       {{VERSION_PROBE, failed(1, "")}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":null,"intel_execution":"not-tested","system_modified":false,"error":"Cannot read macOS version"})j"},
      {"version probe fails with a text", std::nullopt, std::nullopt,
       {{VERSION_PROBE, failed(-1, "No such file or directory (os error 2)")}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":null,"intel_execution":"not-tested","system_modified":false,"error":"No such file or directory (os error 2)"})j"},
      {"version probe prints a number but exits 1", std::nullopt, std::nullopt,
       {{VERSION_PROBE, {1, "14.0", ""}}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":null,"intel_execution":"not-tested","system_modified":false,"error":"Cannot read macOS version"})j"},
      {"major beyond 32 bits", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("4294967296.1")}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":null,"intel_execution":"not-tested","system_modified":false,"error":"Cannot read macOS version"})j"},
      {"arm64 key prints 2", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("14.0")}, {ARM64_PROBE, ok("2")}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":"14.0","intel_execution":"not-tested","system_modified":false,"error":"Cannot identify hardware"})j"},
      {"arm64 key prints 2 with a standard error text", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("14.0")}, {ARM64_PROBE, {0, "2", "odd answer"}}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":"14.0","intel_execution":"not-tested","system_modified":false,"error":"odd answer"})j"},
      {"macOS 10.15 falls back to hw.machine", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("10.15.7")},
        {ARM64_PROBE, failed(1, "sysctl: unknown oid 'hw.optional.arm64'")},
        {MACHINE_PROBE, ok("x86_64")}},
       R"j({"state":"ready","system":"Darwin","process_architecture":"x86_64","hardware":"intel","macos_version":"10.15.7","intel_execution":"native","system_modified":false})j"},
      {"macOS 10.15 with another machine names the arm64 probe's error", std::nullopt,
       std::nullopt,
       {{VERSION_PROBE, ok("10.15.7")},
        {ARM64_PROBE, failed(1, "sysctl: unknown oid 'hw.optional.arm64'")},
        {MACHINE_PROBE, {0, "i386", "machine probe text"}}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":"10.15.7","intel_execution":"not-tested","system_modified":false,"error":"sysctl: unknown oid 'hw.optional.arm64'"})j"},
      {"macOS 10.15, both probes fail silently", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("10.15")}, {ARM64_PROBE, failed(1, "")},
        {MACHINE_PROBE, failed(1, "machine probe text")}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":"10.15","intel_execution":"not-tested","system_modified":false,"error":"Cannot identify hardware"})j"},
      {"macOS 11 on Intel has no fallback", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("11.7")}, {ARM64_PROBE, failed(1, "unknown oid")}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"x86_64","hardware":"unknown","macos_version":"11.7","intel_execution":"not-tested","system_modified":false,"error":"unknown oid"})j"},
      {"macOS 10 fallback only for an x86_64 process", std::nullopt, "arm64",
       {{VERSION_PROBE, ok("10.15")}, {ARM64_PROBE, failed(1, "unknown oid")}},
       R"j({"state":"check-failed","system":"Darwin","process_architecture":"arm64","hardware":"unknown","macos_version":"10.15","intel_execution":"not-tested","system_modified":false,"error":"unknown oid"})j"},
      {"Intel hardware, arm64 process", std::nullopt, "arm64",
       {{VERSION_PROBE, ok("14.0")}, {ARM64_PROBE, ok("0")}},
       R"j({"state":"unsupported-architecture","system":"Darwin","process_architecture":"arm64","hardware":"unknown","macos_version":"14.0","intel_execution":"not-tested","system_modified":false})j"},
      {"Apple silicon, macOS 27.1 still probed", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("27.1")}, {ARM64_PROBE, ok("1")}, {INTEL_PROBE, ok("")}},
       R"j({"state":"ready","system":"Darwin","process_architecture":"x86_64","hardware":"apple-silicon","macos_version":"27.1","intel_execution":"rosetta-probe-passed","system_modified":false,"message":"Intel 执行环境检测通过；不等于激活器端到端测试通过。"})j"},
      {"Apple silicon, macOS 28.0 not probed", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("28.0")}, {ARM64_PROBE, ok("1")}},
       R"j({"state":"unsupported-legacy-runtime","system":"Darwin","process_architecture":"x86_64","hardware":"apple-silicon","macos_version":"28.0","intel_execution":"not-tested","system_modified":false,"message":"此系统不在旧版 Intel 激活器的支持范围内，不能承诺通过安装 Rosetta 解决。"})j"},
      {"Apple silicon, Intel probe timed out", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("14.2.1")}, {ARM64_PROBE, ok("1")}, {INTEL_PROBE, failed(-1, "timed out")}},
       R"j({"state":"intel-runtime-unavailable","system":"Darwin","process_architecture":"x86_64","hardware":"apple-silicon","macos_version":"14.2.1","intel_execution":"failed","system_modified":false,"error":"timed out","message":"无法运行 Intel 程序。请检查或安装 Rosetta 后重新检测。"})j"},
      {"Apple silicon, Intel probe fails silently", std::nullopt, std::nullopt,
       {{VERSION_PROBE, ok("12.0")}, {ARM64_PROBE, ok("1")}, {INTEL_PROBE, failed(1, "")}},
       R"j({"state":"intel-runtime-unavailable","system":"Darwin","process_architecture":"x86_64","hardware":"apple-silicon","macos_version":"12.0","intel_execution":"failed","system_modified":false,"error":"","message":"无法运行 Intel 程序。请检查或安装 Rosetta 后重新检测。"})j"},
      {"Apple silicon ignores the process architecture", std::nullopt, "arm64",
       {{VERSION_PROBE, ok("+13.1")}, {ARM64_PROBE, ok("1")}, {INTEL_PROBE, ok("")}},
       R"j({"state":"ready","system":"Darwin","process_architecture":"arm64","hardware":"apple-silicon","macos_version":"+13.1","intel_execution":"rosetta-probe-passed","system_modified":false,"message":"Intel 执行环境检测通过；不等于激活器端到端测试通过。"})j"},
  };
  return table;
}

TEST(CheckEnvironment, TableOfProbeAnswers) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Index of the next expected step. The scripted probe holds it by reference, so after the run
    // it tells how many probes were made.
    std::size_t next = 0;
    const ProbeFn scripted = [&](const std::vector<std::string>& argv) -> ProbeOutput {
      // A probe too many is recorded as a failure and still gets an answer, so the check can
      // finish without reading past the end of the steps.
      if (next >= c.steps.size()) {
        ADD_FAILURE() << "unexpected probe " << argv.front();
        return failed(-1, "unexpected");
      }
      // Not fatal: the scripted answer is given even if the arguments differ, so the report is
      // compared as well.
      EXPECT_EQ(argv, c.steps[next].argv) << "probe " << next;
      return c.steps[next++].answer;
    };
    const Value report = check_environment(c.system, c.architecture, scripted);
    EXPECT_EQ(json_util::to_compact(report), c.report);
    // Catches the opposite case, a probe that was expected but not made, which the scripted
    // function cannot notice by itself.
    EXPECT_EQ(next, c.steps.size()) << "probes run";
  }
}

// The real probe against the platform tools this build uses: on Linux, the
// stand-ins answering from the kernel's machine name.
TEST(CheckEnvironment, PlatformToolsThroughTheRealProbe) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const std::string machine = names.machine;
  const Value report = check_environment(std::nullopt, std::nullopt, probe);
  // The version can be predicted only if the build names its own tool folder; elsewhere it is
  // whatever the host has, so it is not compared.
  if (!build_config::STAND_IN_DIR.empty()) {
    EXPECT_EQ(report["macos_version"], std::string(build_config::STAND_IN_MACOS_VERSION));
  }
  // On an x86_64 machine every field of the verdict is fixed. On arm64 the state also depends on
  // the system version and on whether Intel programs run there, so the hardware alone is checked.
  if (machine == "x86_64") {
    EXPECT_EQ(report["state"], "ready");
    EXPECT_EQ(report["hardware"], "intel");
    EXPECT_EQ(report["intel_execution"], "native");
  } else if (machine == "aarch64" || machine == "arm64") {
    EXPECT_EQ(report["hardware"], "apple-silicon");
  }
  EXPECT_EQ(report["system_modified"], false);
}

TEST(Probe, OutputsDecodedAndTrimmed) {
  TempDir dir;
  const auto script = dir / "tool";
  // Standard output has blank lines, a space and a tab around the version. Standard error starts
  // with the UTF-8 bytes of U+2003, a space outside ASCII, and has the byte 0xFF in the middle,
  // which is not valid UTF-8. The doubled backslashes leave the escapes for the shell's printf to
  // interpret.
  write_file(script,
             "#!/bin/sh\nprintf '\\n\\n 14.5\\t\\n\\n'\nprintf '\\342\\200\\203 bad \\377 text \\n' >&2\n"
             "exit 3\n");
  // The probe runs the file directly, so it needs the execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const ProbeOutput out = probe({script.string(), "-productVersion"});
  // A non-zero exit code does not discard the output: the code and both texts are all kept.
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(out.stdout_text, "14.5");
  // The wide space is trimmed like an ordinary one, and the invalid byte has become U+FFFD, the
  // replacement character, so the text can go into a JSON report.
  EXPECT_EQ(out.stderr_text, "bad \xef\xbf\xbd text");
}

TEST(Probe, ArgumentsPassedAndSignalsNegative) {
  // The word after the script becomes $0, so "$@" holds "a b" and "-n". printf repeats its format
  // for each argument, and the single "a b|" shows that the space did not split the argument.
  EXPECT_EQ(probe({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "-n"}).stdout_text,
            "a b|-n|");
  // $$ is the shell's own process id, so the shell ends itself by SIGTERM, which is signal 15 and
  // is reported as -15.
  const ProbeOutput killed = probe({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.code, -15);
}

TEST(Probe, MissingProgramIsAFailedProbe) {
  TempDir dir;
  const ProbeOutput out = probe({(dir / "absent").string()});
  // A program that cannot be started is an ordinary answer with code -1, the same form the table
  // of environments uses, so callers need no separate path for it.
  EXPECT_EQ(out.code, -1);
  EXPECT_FALSE(out.stderr_text.empty());
  EXPECT_EQ(out.stdout_text, "");
}

TEST(MajorVersion, Table) {
  // The part before the first dot must be ASCII digits with at most one "+" in front, and must fit
  // 32 unsigned bits: 4294967295 is the largest value taken, 4294967296 is refused rather than
  // wrapped to 0. Leading zeros are fine, so "00012.1" gives 12. Spaces are not skipped, so the
  // text has to be trimmed beforehand, as the probe does.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> table = {
      {"10.15.7", 10},   {"10", 10},      {"", std::nullopt},  {".5", std::nullopt},
      {"4294967296.1", std::nullopt},     {"4294967295", 4294967295u},
      {"+11.2", 11},     {"00012.1", 12}, {"+", std::nullopt}, {"+.1", std::nullopt},
      {"++1", std::nullopt}, {"-1", std::nullopt}, {" 14", std::nullopt},
      {"14 ", std::nullopt}, {"1a.2", std::nullopt},
      {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits are not ASCII digits
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : table) {
    EXPECT_EQ(major_version(text), expected) << text;
  }
}

TEST(InsertFields, ExistingKeysKeepTheirPlaceNewOnesAppend) {
  Value object = Value::object();
  object["a"] = 1;
  object["b"] = 2;
  // "c" comes twice: the first time it is appended after "b", the second time its value is
  // replaced where it stands, so it stays before "d". A null for "a" is stored as a value and does
  // not remove the key.
  insert_fields(object, {{"c", "x"}, {"a", nullptr}, {"d", true}, {"c", "y"}});
  EXPECT_EQ(json_util::to_compact(object), R"j({"a":null,"b":2,"c":"y","d":true})j");
}

// ---- start-up preflight ----------------------------------------------------------

// A scanner that records each call and answers with a fixed report.
struct ScriptedScanner {
  // Shows whether the scan ran, how often, and with which mode.
  std::vector<std::string> modes;
  // Kept as a result rather than a plain value, so a test can also make the scan fail.
  Result<Value> answer = Value::parse(R"({"state":"offline-candidate-found","mode":"offline"})");
  // The function holds a pointer to this object, so the scanner must outlive it. The answer is
  // read at the time of the call, so a test can change it between runs.
  AuthorizerScanner callable() {
    return [this](std::string_view mode) -> Result<Value> {
      modes.emplace_back(mode);
      return answer;
    };
  }
};

// Takes a JSON value instead of a string, so that a state of the wrong type can be tried too.
Value environment_in(const Value& state) {
  Value report = Value::object();
  report["state"] = state;
  report["system"] = "Darwin";
  return report;
}

TEST(StartupPreflight, ScanRunsOnlyWhereAnAuthorizerCanBeUsed) {
  // The quotes make this a JSON string, since it is pasted into the expected report as it stands;
  // rows without a warning pass the bare word null.
  const std::string warning = "\"" + std::string(DATE_COMPONENT_WARNING) + "\"";
  const std::string scan = R"({"state":"offline-candidate-found","mode":"offline"})";
  struct Row {
    const char* label;
    Value state;
    const char* mode;
    std::string expected;  // compact, with {env} for the environment report
  };
  // Builds the report for a run in which the scan took place. Its state is that of the scan, not
  // of the environment, and both arguments are pieces of JSON text.
  const auto full = [&](const char* legacy, const std::string& warn) {
    return R"({"state":"offline-candidate-found","environment":{env},"authorizer":)" + scan +
           R"(,"legacy_authorizer_required":)" + legacy + R"(,"installation_dependency_warning":)" + warn + "}";
  };
  // An offline scan also runs where Intel programs cannot, because its result is still of use
  // there, but the report then carries the dependency warning. The legacy online mode needs a
  // ready environment. In any other state the scan is left out, the authorizer is null and the
  // environment's own state is reported, with an empty text if that state is missing or is not a
  // string.
  const std::vector<Row> rows = {
      {"ready, offline", "ready", "offline", full("false", "null")},
      {"ready, legacy online", "ready", "legacy-online", full("true", "null")},
      {"no Intel runtime, offline", "intel-runtime-unavailable", "offline", full("false", warning)},
      {"legacy runtime unsupported, offline", "unsupported-legacy-runtime", "offline", full("false", warning)},
      {"no Intel runtime, legacy online", "intel-runtime-unavailable", "legacy-online",
       R"({"state":"intel-runtime-unavailable","environment":{env},"authorizer":null})"},
      {"legacy runtime unsupported, legacy online", "unsupported-legacy-runtime", "legacy-online",
       R"({"state":"unsupported-legacy-runtime","environment":{env},"authorizer":null})"},
      {"another platform", "unsupported-platform", "offline",
       R"({"state":"unsupported-platform","environment":{env},"authorizer":null})"},
      {"check failed", "check-failed", "legacy-online",
       R"({"state":"check-failed","environment":{env},"authorizer":null})"},
      {"state not a text", 3, "offline", R"({"state":"","environment":{env},"authorizer":null})"},
      {"state missing", nullptr, "offline", R"({"state":"","environment":{env},"authorizer":null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Value environment = environment_in(row.state);
    // A null state in a row stands for a missing key, so the key is taken out instead of being
    // tested as null.
    if (row.state.is_null()) environment.erase("state");
    std::string expected = row.expected;
    // Replaces the 5 characters of "{env}". Each row must contain it, because replace throws when
    // the search finds nothing. The environment is expected back unchanged inside the report.
    expected.replace(expected.find("{env}"), 5, environment.dump());
    ScriptedScanner scanner;
    auto report = startup_preflight_with(row.mode, environment, scanner.callable());
    ASSERT_TRUE(report.has_value()) << report.error().text();
    EXPECT_EQ(report->dump(), expected);
    // The expected text also decides whether the scanner should have been called: a null
    // authorizer means no call, anything else exactly one call with the row's mode.
    const bool scanned = expected.find(R"("authorizer":null)") == std::string::npos;
    EXPECT_EQ(scanner.modes, scanned ? std::vector<std::string>{row.mode} : std::vector<std::string>{});
  }
}

TEST(StartupPreflight, ScanStateAndErrorPassUnchanged) {
  ScriptedScanner scanner;
  // A scan report without a state: the result must not borrow "ready" from the environment.
  scanner.answer = Value::parse(R"({"mode":"offline"})");
  auto without_state = startup_preflight_with("offline", environment_in("ready"), scanner.callable());
  ASSERT_TRUE(without_state.has_value());
  EXPECT_TRUE((*without_state)["state"].is_null()) << without_state->dump();

  // An error from the scan becomes the error of the whole preflight; it is not wrapped in a
  // report, although the environment is ready.
  scanner.answer = fail(Error::message("Unknown activation mode"));
  auto failed = startup_preflight_with("offline", environment_in("ready"), scanner.callable());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Unknown activation mode");
}

}  // namespace
}  // namespace liftcore::environment
