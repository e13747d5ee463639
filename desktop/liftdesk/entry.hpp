// The desktop program's entry: which of its five modes the process arguments
// ask for, and the two modes that run to completion without a window.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace liftdesk::entry {

// What the window is started with; all three are optional.
struct StartOptions {
  std::optional<std::string> smoke_report;
  std::optional<std::string> preview_language;
  // Logical pixels, already limited to 500..4000.
  std::optional<double> preview_height;
};

// The program started again by itself with administrator rights: the
// operation name and its arguments.
struct SystemOperation {
  std::vector<std::string> words;
};

// A non-interactive check of one installer written to a report file.
struct CheckReport {
  std::string installer;
  std::string report;
};

using Mode = std::variant<SystemOperation, CheckReport, StartOptions>;

// Which mode the arguments ask for, from their count (program path
// included) and the first argument after the program path, without
// allocating: the two modes without a window are told apart from a start
// before the guarded road that they run in is set.
enum class ModeKind { SystemOperation, CheckReport, Window };
ModeKind mode_kind(std::size_t count, std::string_view first);

// Option words are compared whole and case-sensitively, and the argument
// count must match exactly; anything else is a normal start without options.
Mode choose_mode(const std::vector<std::string>& args);

// The preview height: a decimal number from 500 to 4000 (both included), or
// nothing when the text does not parse or lies outside.
std::optional<double> preview_height(const std::string& text);

// Prints the compact answer line (exit code 0) or the error (exit code 1).
int run_system_operation(const SystemOperation& mode);

// Checks the installer with progress lines on standard error and writes the
// pretty report; exit code 0, or 1 with the error's text on standard error.
int run_check_report(const CheckReport& mode);

}  // namespace liftdesk::entry
