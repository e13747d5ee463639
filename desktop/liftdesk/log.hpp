// The desktop program's diagnostic lines and the events of long commands.
//
// `log_line` writes a tagged line ("[ui] ...", "[startup] ...",
// "[panic] ...") on standard error and, in smoke mode, appends it with a
// local time stamp to the smoke report's path with ".log" appended. Each
// call opens, appends in one write and closes; no lock, so any thread may
// call it, and it never fails: a log that cannot be written is dropped.
//
// The emitters send "progress" and "batch_step" through the host; any
// thread, failures dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/liftdesk/app.hpp"

namespace liftdesk {

void log_line(const std::optional<std::string>& smoke_report, std::string_view line);
// The same at a given time (the time stamp is that time's local clock).
void log_line_at(const std::optional<std::string>& smoke_report, std::string_view line,
                 std::chrono::system_clock::time_point when);
// "HH:MM:SS.mmm" of the local time.
std::string log_time_stamp(std::chrono::system_clock::time_point when);

// "progress" with {"phase": phase}.
void emit_progress(App& app, std::string_view phase);
// "batch_step" with the step object unchanged.
void emit_batch_step(App& app, const Json& step);

}  // namespace liftdesk
