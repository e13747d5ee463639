/*
 * Decides from the command line whether the process runs a privileged operation, writes a check
 * report or opens the window, and carries out the first two. choose_mode() gets the case from
 * mode_kind(), whose count tests guarantee that the words it then copies exist. Arguments that fit
 * no form lead to the window with default options, not to an error.
 */
#include "desktop/liftdesk/entry.hpp"

#include <charconv>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/exec.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_output.hpp"
#include "liftcore/media/package_check.hpp"
#include "liftcore/install/system_install.hpp"

namespace liftdesk::entry {

namespace {

constexpr double MIN_HEIGHT = 500.0;
constexpr double MAX_HEIGHT = 4000.0;

void print_error_line(const std::string& text) { liftcore::abnormal_end::print_failure(text); }

}  // namespace

std::optional<double> preview_height(const std::string& text) {
  // Rust-like number syntax: an optional sign, digits with an optional
  // fraction and exponent; nothing before or after.
  std::string_view digits(text);
  // from_chars takes a minus sign but no plus, so one plus is dropped here and any further sign is
  // refused. "+800" gives 800, while "+-800", "-800" and a lone "+" give nothing.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  double value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  // The whole text must be used up: "800px" parses as 800 but stops before "px", so it is refused.
  if (error != std::errc() || stop != end) return std::nullopt;
  // NaN fails both comparisons, infinities the range.
  if (!(value >= MIN_HEIGHT && value <= MAX_HEIGHT)) return std::nullopt;
  return value;
}

// The count includes the program's own name. A system operation thus needs at least one word after
// its flag, and a check report exactly two; with three words after its flag it falls through to
// the window.
ModeKind mode_kind(std::size_t count, std::string_view first) {
  if (count >= 3 && first == liftcore::system_install::SYSTEM_OPERATION_FLAG) return ModeKind::SystemOperation;
  if (count == 4 && first == "--check-report") return ModeKind::CheckReport;
  return ModeKind::Window;
}

Mode choose_mode(const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  // Without a second word an empty view stands in, so args[1] is not read past the end.
  switch (mode_kind(n, n > 1 ? std::string_view(args[1]) : std::string_view())) {
    case ModeKind::SystemOperation:
      return SystemOperation{std::vector<std::string>(args.begin() + 2, args.end())};
    case ModeKind::CheckReport:
      return CheckReport{args[2], args[3]};
    case ModeKind::Window:
      break;
  }
  StartOptions options;
  if (n == 3 && args[1] == "--smoke-report") options.smoke_report = args[2];
  if ((n == 3 || n == 4) && args[1] == "--preview") {
    options.preview_language = args[2];
    // An unusable height leaves this option empty but keeps the language.
    if (n == 4) options.preview_height = preview_height(args[3]);
  }
  return options;
}

int run_system_operation(const SystemOperation& mode) {
  return liftcore::system_install::print_entry_answer(liftcore::system_install::privileged_main(mode.words));
}

// The order matters: the signal handlers must be in place before the check starts its tools, and
// the report is written only after the check has succeeded. A failure at any of the three steps
// prints its text and returns 1.
int run_check_report(const CheckReport& mode) {
  namespace pc = liftcore::package_check;
  // An interrupt (SIGINT, SIGTERM, SIGHUP) stops the running tool; the check
  // then cleans up and fails like any other failure (no report is written).
  if (liftcore::Status handled = liftcore::cancel::install_signal_handlers(); !handled) {
    print_error_line(handled.error().text());
    return 1;
  }
  liftcore::Result<pc::PackageReport> report = pc::check_package_with(
      mode.installer, liftcore::util::print_progress, std::nullopt, std::nullopt, liftcore::exec::SYSTEM, std::nullopt);
  if (!report) {
    print_error_line(report.error().text());
    return 1;
  }
  const std::string text = liftcore::json_util::to_pretty(report->to_value());
  if (liftcore::Status written = liftcore::util::write_report_file(mode.report, text); !written) {
    print_error_line(written.error().text());
    return 1;
  }
  return 0;
}

}  // namespace liftdesk::entry
