// What the programs print and log of their own: the logged tool runs of
// staging and the dependency look-up before them, and lines and progress on
// standard error.
#include "liftcore/base/util.hpp"

#include <cstdio>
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
  Command command{fs::path(argv.front()), std::vector<std::string>(argv.begin() + 1, argv.end()),
                  std::nullopt, std::nullopt};
  auto outcome = run_with_timeout(command, std::nullopt);
  if (!outcome) return fail(outcome.error());
  // Without a deadline the run always finishes.
  Finished& finished = std::get<Finished>(*outcome);

  std::string output = lossy_utf8(finished.stdout_bytes);
  const std::string text = "$ " + format_argv(argv) + "\n" + output + lossy_utf8(finished.stderr_bytes);
  if (auto written = write_report_file(log, text); !written) return fail(written.error());

  const int code = exit_code(finished.wait_status);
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
