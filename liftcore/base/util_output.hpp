// What the programs print and log of their own: progress and error lines on
// standard error, and the logged runs of the command line's staging tools.
// Callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"

namespace liftcore::util {

namespace fs = std::filesystem;

// The command-line program's staging runs its tools to completion, however
// long they take, and leaves one log per run.

// The argument list as a bracketed list of `py_repr` texts: ['7z', 'l', 'a b'].
std::string format_argv(const std::vector<std::string>& argv);

// Runs argv (program first, no shell) without a time-out, standard input the
// null device, and writes the log "$ " + format_argv + "\n" + standard output
// + standard error (as text, invalid UTF-8 replaced) to `log`, replacing any
// file there. Gives standard output as text; a program that cannot start is
// an Io error without a log, a non-zero exit "Command failed (<code>); see <log>".
// Every tool run so (the extractor, 7z) reads untrusted media: it runs
// within MEDIA_TOOL_MEMORY, and a run whose output or log would pass
// MEDIA_TOOL_OUTPUT is ended there and fails as killed (code -9), its log
// holding the first MEDIA_TOOL_OUTPUT bytes.
Result<std::string> run_logged(const std::vector<std::string>& argv, const fs::path& log);

// The path of `name` on the search path as text, or "Missing dependency:
// <name>; install it before extraction".
Result<std::string> dependency(std::string_view name);

// `prefix`, `text` and a line feed written to standard error with one write
// and flushed, so that lines printed from several threads stay whole.
void print_stderr_line(std::string_view prefix, std::string_view text);

// "… <phase>" on standard error: the progress callback that report-writing
// entries of both programs hand to the core's checks and extractions.
void print_progress(std::string_view phase);

}  // namespace liftcore::util
