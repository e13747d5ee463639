#include "liftcli/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/i18n.hpp"
#include "liftcore/records/vvd.hpp"
#include "liftcore/media/entry.hpp"
#include "liftcore/media/package_check.hpp"
#include "liftcore/install/environment.hpp"
#include "liftcore/windows_updater/authorizer_package.hpp"
#include "liftcore/components/authorizer.hpp"
#include "liftcore/components/update.hpp"
#include "liftcore/components/windows_v2.hpp"
#include "liftcore/components/windows_voice_refs.hpp"
#include "liftcore/staging/sandbox.hpp"
#include "liftcore/staging/sandbox_ownership.hpp"
#include "liftcore/staging/stage.hpp"
#include "liftcli/output.hpp"
#include "liftcli/verify_input.hpp"

namespace liftcli {

namespace {

using liftcore::fail;

// The whole file; descriptors are small, so more than the reader accepts is
// not read: one byte over the limit is enough for its refusal.
Result<std::string> read_descriptor(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::last_io());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(Error::last_io());
  if (!S_ISREG(info.st_mode)) return fail(liftcore::util::wrong_kind(path, info.st_mode, "a regular file"));
  std::string bytes;
  char buffer[16384];
  while (bytes.size() <= liftcore::vvd::MAX_VVD_BYTES) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_io());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Status run(const About& args) {
  auto strings = liftcore::i18n::load_strings(args.language);
  if (!strings) return fail(strings.error());
  return print_text(about_text(*strings));
}

Status run(const Stage& args) {
  // An interrupt (SIGINT, SIGTERM, SIGHUP) stops the tool that runs; staging
  // then ends as any failure does, with its failure marker beside the logs.
  // A signal that comes once the manifest is being written (the run's commit
  // point, see liftcore::stage) stops nothing: the staging is complete, and
  // the summary says so.
  if (Status handled = liftcore::cancel::install_signal_handlers(); !handled) return handled;
  Result<Json> manifest = liftcore::stage::extract(args.source, args.output, args.keep_work, args.compare_root);
  if (!manifest) return fail(manifest.error());
  Result<Json> summary = stage_summary(*manifest, args.output);
  return print_result(summary);
}

Status run(const InspectVvd& args) {
  Result<std::string> bytes = read_descriptor(args.file);
  if (!bytes) return fail(bytes.error());
  Result<liftcore::vvd::VvdFields> fields = liftcore::vvd::parse_vvd(*bytes);
  if (!fields) return fail(fields.error());
  return print_json(fields->to_json());
}

std::optional<std::filesystem::path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

// An interrupt (SIGINT, SIGTERM, SIGHUP) stops the date helper while it runs,
// and the plan between the files it writes (a file being written is finished
// first); the plan then ends as any failure does, its output folder keeping
// the files written before. Once the receipt is being written the plan
// finishes.
Status run_plan_arm(std::string_view kind, const PlanArgs& args) {
  if (Status handled = liftcore::cancel::install_signal_handlers(); !handled) return handled;
  return run_plan(kind, args.manifest, optional_path(args.destination_plist), optional_path(args.source_plist),
                  optional_path(args.date_helper), args.output);
}

Status run(const DatePlan& args) { return run_plan_arm("date-plan", args); }

Status run(const RegistrationPlan& args) { return run_plan_arm("registration-plan", args); }

Status run(const SandboxInstall& args) {
  // An interrupt (SIGINT, SIGTERM, SIGHUP) stops the copying and hashing
  // between blocks; the install then ends as any failure does: build folder
  // removed, lock released.
  if (Status handled = liftcore::cancel::install_signal_handlers(); !handled) return handled;
  Result<Json> result = liftcore::sandbox::sandbox_install(args.manifest, optional_path(args.template_plist), args.root,
                                                           require_sandbox_date_helper(optional_path(args.date_helper)),
                                                           std::nullopt);
  return print_result(result);
}

Status run(const SandboxUninstall& args) {
  // An interrupt (SIGINT, SIGTERM, SIGHUP) stops the hashing between blocks;
  // the sandbox stays (or is moved back) where it was and the lock is
  // released.
  if (Status handled = liftcore::cancel::install_signal_handlers(); !handled) return handled;
  Result<Json> result = liftcore::sandbox::sandbox_uninstall(args.root);
  return print_result(result);
}

Status run(const Catalog&) {
  Result<liftcore::catalog::Catalog> catalog = liftcore::catalog::load_catalog();
  if (!catalog) return fail(catalog.error());
  return print_json(liftcore::catalog::summary(std::move(*catalog)));
}

Status run(const CheckAuthorizer& args) {
  namespace authorizer = liftcore::authorizer;
  Result<authorizer::AuthorizerScan> scan =
      authorizer::scan_authorizers(std::nullopt, authorizer::signature_check, args.mode);
  if (!scan) return fail(scan.error());
  // The core's object gives the members their order; the scan's errors are
  // written by this program's own serialiser, in place.
  Json report = authorizer::to_json(*scan);
  insert_scan_errors(report, scan->scan_errors);
  return print_json(report);
}

// Never fails: an unreachable or unusable manifest is the "unavailable" answer.
Status run(const CheckUpdate&) { return print_json(liftcore::update::check()); }

// This program runs on macOS, where neither Windows report examines anything.
Status run(const CheckWindowsV2&) {
  return print_json(liftcore::windows_v2::status_report("not_applicable", {}, std::nullopt));
}

Status run(const CheckWindowsVoiceRefs&) {
  return print_json(liftcore::windows_voice_refs::scan_report("not_applicable", {}, {}, std::nullopt));
}

Status run(const VerifyInput& args) { return run_verify_input(args.source, args.output); }

Status run(const Check& args) {
  // An interrupt (SIGINT, SIGTERM, SIGHUP) stops the tool that runs, and the
  // check ends through its usual clean-up (image detached, work folder
  // removed, what it staged taken out again) as a failure. Past the check's
  // last point of cancellation (just before the staged manifest) a signal
  // stops nothing.
  if (Status handled = liftcore::cancel::install_signal_handlers(); !handled) return handled;
  std::optional<std::filesystem::path> log_root;
  if (args.log_root) log_root = std::filesystem::path(*args.log_root);
  std::optional<std::filesystem::path> stage;
  if (args.stage_to) stage = std::filesystem::path(*args.stage_to);
  Result<liftcore::package_check::PackageReport> report = liftcore::package_check::check_package_with(
      args.source, print_progress, log_root, stage, liftcore::exec::SYSTEM, std::nullopt);
  if (!report) return fail(report.error());
  // The check has passed and staged; a failure of this arm's own steps is a
  // failure of the run, which leaves the stage as it found it.
  const auto unstage = [&] {
    if (stage) liftcore::package_check::unstage(*stage, *report);
  };
  const liftcore::abnormal_end::Cleanup on_abnormal_end([&](std::string_view) { unstage(); });
  Status reported = [&]() -> Status {
    Json value = report->to_value();
    // Each bank's "files" and "extras" lists go through this program's own
    // serialiser, in place, so that they keep their order among the members.
    Json& banks = value["banks"];
    for (std::size_t i = 0; i < report->banks.size() && i < banks.size(); ++i) {
      const liftcore::types::CheckedBank& bank = report->banks[i];
      banks[i]["files"] = checked_files_json(bank.files);
      if (bank.extras) banks[i]["extras"] = checked_files_json(*bank.extras);
    }
    if (args.output) {
      if (Status saved = liftcore::util::save_json(*args.output, value); !saved) return saved;
    }
    return print_json(value);
  }();
  if (!reported) unstage();
  return reported;
}

Status run(const Preflight& args) {
  namespace environment = liftcore::environment;
  environment::EnvironmentReport machine =
      environment::check_environment(std::nullopt, std::nullopt, environment::probe);
  Result<Json> report =
      environment::startup_preflight_with(args.mode, std::move(machine), liftcore::authorizer::scan_report);
  return print_result(report);
}

// Names and sizes only: nothing is opened, run or written.
Status run(const InspectInput& args) {
  Result<Json> report = liftcore::entry::inspect_entry(args.source);
  return print_result(report);
}

Status run(const ExtractWindowsAuthorizer& args) {
  namespace ap = liftcore::authorizer_package;
  // An interrupt (SIGINT, SIGTERM, SIGHUP) ends the run as a failure with its
  // ERROR line; the extraction's temporary files are anonymous, so nothing
  // stays behind. The last point of cancellation is before the output is
  // made: once the program is being written, the run finishes.
  if (Status handled = liftcore::cancel::install_signal_handlers(); !handled) return handled;
  const std::filesystem::path output(args.output);
  const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
  Result<std::string> program = ap::extract_authorizer(args.package, folder, print_progress);
  if (!program) return fail(program.error());
  if (Status go_on = liftcore::cancel::check(); !go_on) return go_on;
  if (Status placed = liftcore::durable::create_file(output, *program, liftcore::durable::FileMode::less_umask(0666));
      !placed) {
    return placed;
  }
  Json report = Json::object();
  report["output"] = args.output;
  report["size"] = static_cast<std::uint64_t>(program->size());
  report["version"] = "5.0.3.1";
  report["sha256"] = ap::official_program().sha256;
  report["executed"] = false;
  return print_json(report);
}

}  // namespace

Result<Json> stage_summary(const Json& manifest, const std::string& output) {
  Result<std::filesystem::path> absolute = liftcore::util::output_path(output);
  if (!absolute) return fail(absolute.error());
  const auto member = [&](const char* key) {
    return manifest.is_object() && manifest.contains(key) ? manifest[key] : Json(nullptr);
  };
  Json summary = Json::object();
  summary["state"] = member("state");
  summary["profile"] = member("profile");
  summary["banks"] = bank_names(member("banks"));
  summary["manifest"] = liftcore::util::path_string(*absolute / "manifest.json");
  summary["comparison"] = member("comparison");
  return summary;
}

std::string about_text(const nlohmann::ordered_json& strings) {
  std::string text;
  for (const char* key : {"app_title", "author", "social", "prototype_notice"}) {
    auto it = strings.is_object() ? strings.find(key) : strings.end();
    text += it != strings.end() && it->is_string() ? it->get<std::string>() : std::string(key);
    text += "\n";
  }
  return text;
}

Status run_command(const Cli& cli) {
  return std::visit([](const auto& args) { return run(args); }, cli.command);
}

}  // namespace liftcli
