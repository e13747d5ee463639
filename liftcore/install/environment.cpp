/*
 * Finds out what the machine can run by calling a few system tools and reading their output.
 * check_environment starts from a report filled with defaults and overwrites fields as the probes
 * answer: first the macOS version, then the hardware, then on Apple silicon a trial run of an
 * Intel program. The first step that fails sets the final state and ends the check, so later
 * fields keep their defaults. startup_preflight_with takes the finished report, decides from its
 * state and the mode whether a scan makes sense, and joins both answers. The external calls go
 * through the callback; probe is the one that starts processes.
 */
#include "liftcore/install/environment.hpp"

#include <chrono>
#include <limits>
#include <variant>

#include "build_config.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftcore::environment {

namespace {

using json_util::Value;

constexpr std::chrono::seconds PROBE_TIMEOUT{15};
// The probed tools print a line or two; anything near this is not theirs.
constexpr std::size_t PROBE_OUTPUT_LIMIT = std::size_t{1} << 20;

// The last major version on Apple silicon for which the legacy Intel
// Authorizer is still worth probing.
constexpr std::uint32_t LAST_PROBED_MAJOR = 27;

constexpr std::string_view MESSAGE_UNSUPPORTED_LEGACY =
    "此系统不在旧版 Intel 激活器的支持范围内，不能承诺通过安装 Rosetta 解决。";
constexpr std::string_view MESSAGE_INTEL_UNAVAILABLE =
    "无法运行 Intel 程序。请检查或安装 Rosetta 后重新检测。";
constexpr std::string_view MESSAGE_ROSETTA_PASSED =
    "Intel 执行环境检测通过；不等于激活器端到端测试通过。";

// Puts the common keys in place before any probe, which fixes their order in the output. A check
// that ends early leaves the values set here, so "not-tested" means that the Intel trial was not
// reached.
Value starting_report(const std::string& system_name, const std::string& process_architecture) {
  Value report = Value::object();
  report["state"] = "unknown";
  report["system"] = system_name;
  report["process_architecture"] = process_architecture;
  report["hardware"] = "unknown";
  report["macos_version"] = nullptr;
  report["intel_execution"] = "not-tested";
  report["system_modified"] = false;
  return report;
}

// A tool can exit with 0 and still print something unusable, leaving its error text empty; the
// fallback then keeps "error" from being blank.
std::string or_default(const std::string& text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

enum class Hardware { Intel, AppleSilicon, Unidentified };

// Asks the hardware instead of trusting process_architecture, since a process translated by
// Rosetta sees itself as x86_64 on Apple silicon. arm64_probe is handed back so the caller can
// report that probe's error text.
Hardware identify_hardware(std::uint32_t major, const std::string& process_architecture,
                           const ProbeFn& probe_command, ProbeOutput& arm64_probe) {
  const std::string sysctl(build_config::SYSCTL);
  arm64_probe = probe_command({sysctl, "-n", "hw.optional.arm64"});
  if (arm64_probe.code == 0) {
    if (arm64_probe.stdout_text == "1") return Hardware::AppleSilicon;
    if (arm64_probe.stdout_text == "0") return Hardware::Intel;
    // The query worked but answered neither "1" nor "0"; the older key is not tried in that case.
    return Hardware::Unidentified;
  }
  // Intel Macs before macOS 11 do not know the key at all.
  if (major == 10 && process_architecture == "x86_64") {
    // Kept local: if this query fails too, the caller still reports the error of the first one.
    const ProbeOutput machine = probe_command({sysctl, "-n", "hw.machine"});
    if (machine.code == 0 && machine.stdout_text == "x86_64") return Hardware::Intel;
  }
  return Hardware::Unidentified;
}

void check_apple_silicon(Value& report, std::uint32_t major, const ProbeFn& probe_command) {
  // Set before the outcomes split, so the hardware is named even when the Intel trial fails or is
  // not made.
  insert_fields(report, {{"hardware", "apple-silicon"}});
  // Version 27 is still probed, 28 is not. "intel_execution" then stays "not-tested", because
  // nothing was run.
  if (major > LAST_PROBED_MAJOR) {
    insert_fields(report, {{"state", "unsupported-legacy-runtime"},
                           {"message", MESSAGE_UNSUPPORTED_LEGACY}});
    return;
  }
  // Starts a small program as x86_64 and looks at its exit status alone. A timeout or a failed
  // start leaves the code at -1 and counts as unavailable as well.
  const ProbeOutput intel =
      probe_command({std::string(build_config::ARCH), "-x86_64", std::string(build_config::TRUE_TOOL)});
  if (intel.code != 0) {
    insert_fields(report, {{"state", "intel-runtime-unavailable"},
                           {"intel_execution", "failed"},
                           {"error", intel.stderr_text},
                           {"message", MESSAGE_INTEL_UNAVAILABLE}});
    return;
  }
  insert_fields(report, {{"state", "ready"},
                         {"intel_execution", "rosetta-probe-passed"},
                         {"message", MESSAGE_ROSETTA_PASSED}});
}

}  // namespace

// The failures handled here leave the code at its default of -1 and put the reason in stderr_text,
// so callers test the code alone and need no separate error path.
ProbeOutput probe(const std::vector<std::string>& argv) {
  ProbeOutput output;
  if (argv.empty()) {
    output.stderr_text = "No program to probe";
    return output;
  }
  util::Command command = util::command_for(argv);
  command.stdout_limit = PROBE_OUTPUT_LIMIT;
  command.stderr_limit = PROBE_OUTPUT_LIMIT;
  auto outcome = util::run_with_timeout(command, PROBE_TIMEOUT);
  if (!outcome) {
    output.stderr_text = outcome.error().text();
    return output;
  }
  if (std::holds_alternative<util::TimedOut>(*outcome)) {
    output.stderr_text = "timed out";
    return output;
  }
  const auto& finished = std::get<util::Finished>(*outcome);
  output.code = util::exit_code(finished.wait_status);
  // Trimming matters to the callers: sysctl ends its line with a newline, and identify_hardware
  // compares the text exactly with "1" and "0".
  output.stdout_text = util::trim_white_space(util::lossy_utf8(finished.stdout_bytes));
  output.stderr_text = util::trim_white_space(util::lossy_utf8(finished.stderr_bytes));
  return output;
}

// For example "14.5.1" gives 14 and "+14" gives 14, while "", "+", ".5" and "14a" give nothing.
std::optional<std::uint32_t> major_version(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : major) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value enters the next step at no more than 4294967295, and ten
    // times that plus nine fits easily in 64 bits. Testing after the loop would let a long digit
    // string wrap round.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void insert_fields(json_util::Value& object,
                   const std::vector<std::pair<std::string, json_util::Value>>& fields) {
  // ordered_json keeps an existing key in its place and appends a new one.
  for (const auto& [key, value] : fields) object[key] = value;
}

EnvironmentReport check_environment(const std::optional<std::string>& system_name,
                                    const std::optional<std::string>& process_architecture,
                                    const ProbeFn& probe_command) {
  const std::string system = system_name.value_or("Darwin");
  const std::string architecture = process_architecture.value_or("x86_64");
  Value report = starting_report(system, architecture);

  // Other systems get their answer before any probe runs, as the tools used below belong to macOS.
  if (system != "Darwin") {
    insert_fields(report, {{"state", "unsupported-platform"}});
    return report;
  }

  const ProbeOutput version = probe_command({std::string(build_config::SW_VERS), "-productVersion"});
  // Output of a failed command is ignored, even if it looks like a version.
  const auto major = version.code == 0 ? major_version(version.stdout_text) : std::nullopt;
  if (!major) {
    insert_fields(report, {{"state", "check-failed"},
                           {"error", or_default(version.stderr_text, "Cannot read macOS version")}});
    return report;
  }
  // The full text is reported, such as "14.5", although the decisions below use only the major
  // number.
  insert_fields(report, {{"macos_version", version.stdout_text}});

  // Filled by identify_hardware before the cases are entered, so the error text read below belongs
  // to a finished probe.
  ProbeOutput arm64_probe;
  switch (identify_hardware(*major, architecture, probe_command, arm64_probe)) {
    case Hardware::Unidentified:
      insert_fields(report,
                    {{"state", "check-failed"},
                     {"error", or_default(arm64_probe.stderr_text, "Cannot identify hardware")}});
      return report;
    case Hardware::Intel:
      // The macOS version is not limited on Intel hardware.
      if (architecture == "x86_64") {
        insert_fields(report,
                      {{"state", "ready"}, {"hardware", "intel"}, {"intel_execution", "native"}});
      } else {
        insert_fields(report, {{"state", "unsupported-architecture"}});
      }
      return report;
    case Hardware::AppleSilicon:
      check_apple_silicon(report, *major, probe_command);
      return report;
  }
  return report;
}

Result<json_util::Value> startup_preflight_with(std::string_view mode, EnvironmentReport environment,
                                                const AuthorizerScanner& scanner) {
  const auto state_member = environment.is_object() ? environment.find("state") : environment.end();
  // A report that is not an object, or has no text state, counts as the empty state and is not
  // scanned. The state is copied out here because environment is moved into the result later.
  const std::string state =
      state_member != environment.end() && state_member->is_string() ? state_member->get<std::string>() : "";
  // Without the Intel runtime only the offline Authorizer can still be used;
  // its first installation then depends on a date component that runs here.
  const bool without_intel = state == "intel-runtime-unavailable" || state == "unsupported-legacy-runtime";
  // On such a Mac the mode "offline" goes on to the scan with a warning, while "legacy-online"
  // stops with the environment's own state.
  const bool warn = mode == "offline" && without_intel;
  if (state != "ready" && !warn) {
    Value report = Value::object();
    report["state"] = state;
    report["environment"] = std::move(environment);
    report["authorizer"] = nullptr;
    return report;
  }
  // From here the overall state is the scanner's, not the environment's: a ready Mac can still
  // report whatever state the scan found.
  Result<Value> scan = scanner(mode);
  if (!scan) return fail(std::move(scan.error()));
  Value report = Value::object();
  // Points into the scan report, so the state must be copied before the report is moved into
  // "authorizer" below. A scan without a state gives null.
  const auto scan_state = scan->is_object() ? scan->find("state") : scan->end();
  report["state"] = scan_state != scan->end() ? *scan_state : Value(nullptr);
  report["environment"] = std::move(environment);
  report["authorizer"] = std::move(*scan);
  report["legacy_authorizer_required"] = mode == "legacy-online";
  report["installation_dependency_warning"] = warn ? Value(DATE_COMPONENT_WARNING) : Value(nullptr);
  return report;
}

}  // namespace liftcore::environment
