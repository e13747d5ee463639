// What the programs print and log of their own: the logged tool runs of
// staging and the dependency look-up before them, and lines and progress on
// standard error.
#include "liftcore/base/util_output.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"

#include <signal.h>

#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

namespace liftcore::util {

std::string format_argv(const std::vector<std::string>& argv) {
  std::string text = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ", ";
    text += py_repr(argv[i]);
  }
  return text + "]";
}

Result<std::string> run_logged(const std::vector<std::string>& argv, const fs::path& log) {
  if (argv.empty()) return fail_message("No program given to run");
  auto outcome = run_with_timeout(media_tool_command(argv), std::nullopt);
  if (!outcome) return fail(outcome.error());
  // Without a deadline the run always finishes.
  Finished& finished = std::get<Finished>(*outcome);

  // Each stream as text, its bytes let go at once: an output near the bound
  // is held no more than twice, as text and in the log.
  std::string output = lossy_utf8(std::exchange(finished.stdout_bytes, {}));
  const std::string errors = lossy_utf8(std::exchange(finished.stderr_bytes, {}));
  std::string text = "$ " + format_argv(argv) + "\n";
  text.reserve(text.size() + output.size() + errors.size());
  text += output;
  text += errors;
  const bool cut = cut_text(text, MEDIA_TOOL_OUTPUT);
  if (auto written = write_report_file(log, text); !written) return fail(written.error());

  // The runner killed a tool whose output passed the bound; one that had just
  // ended on its own, or whose log alone is past it, fails alike.
  const int code = finished.output_truncated || cut ? -SIGKILL : exit_code(finished.wait_status);
  if (code != 0) {
    return fail_message("Command failed (" + std::to_string(code) + "); see " + path_string(log));
  }
  return output;
}

Result<std::string> dependency(std::string_view name) {
  if (auto found = which(name)) return path_string(*found);
  return fail_message("Missing dependency: " + std::string(name) + "; install it before extraction");
}

void print_stderr_line(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += text;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void print_progress(std::string_view phase) { print_stderr_line("\u2026 ", phase); }

}  // namespace liftcore::util
