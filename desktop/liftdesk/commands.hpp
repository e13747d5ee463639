// The command table behind the page's calls. Each command is data: its
// name, its kind, the arguments it decodes from the page's JSON object and
// its handler. `invoke_handler` looks a call up, decodes its arguments and
// runs the handler: a short command on the calling (main) thread, answering
// before it returns; a long command as a task on a thread of its own,
// answering later from that thread.
//
// Every call is answered exactly once, through the reply function: a JSON
// value resolves the page's promise (null for commands without a result), a
// text rejects it. An exception escaping a handler is a failure of the
// program, not of the call: it is caught at the task's boundary, logged as
// one "[panic] ..." line, poisons the lock it was holding, and rejects the
// call with `task_failed_text`.
//
// The table is built once and then only read; any thread may dispatch.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/liftdesk/app.hpp"
#include "desktop/liftdesk/app_state.hpp"

namespace liftdesk {

// One outcome of a command: the value that resolves the page's call, or the
// text that rejects it.
using Reply = std::expected<Json, std::string>;
// Receives the one outcome of a call. For a long command it is called on the
// task's thread: the shell hands the answer to its main loop.
using ReplyFn = std::function<void(Reply)>;

enum class Kind {
  Short,  // runs on the calling thread; the window waits for it
  Long,   // runs on a thread of its own; the window stays responsive
};

enum class ArgType {
  Text,       // a JSON string
  Boolean,    // a JSON boolean
  Int32,      // a JSON integer that fits a signed 32-bit integer
  TextList,   // a JSON array of strings
  Any,        // any JSON value
  Selection,  // a JSON array of [text, text, boolean] arrays
};

struct ArgSpec {
  std::string name;  // the key in the page's argument object, as the page writes it
  ArgType type;
};

// One element of a Selection argument: [component identifier, kind, artwork wanted].
struct SelectionItem {
  std::string component_id;
  std::string kind;
  bool artwork = false;
};

// The decoded arguments of one call, by name. Asking for a name the command
// did not declare, or as another type, is a programming error: it throws
// std::logic_error, which the panic boundary turns into a failed task.
class Args {
 public:
  const std::string& text(std::string_view name) const;
  bool boolean(std::string_view name) const;
  std::int32_t int32(std::string_view name) const;
  const std::vector<std::string>& texts(std::string_view name) const;
  const Json& any(std::string_view name) const;
  const std::vector<SelectionItem>& selection(std::string_view name) const;

  using Value = std::variant<std::string, bool, std::int32_t, std::vector<std::string>, Json,
                             std::vector<SelectionItem>>;
  void add(std::string name, Value value) { values_.emplace_back(std::move(name), std::move(value)); }

 private:
  const Value& find(std::string_view name) const;
  std::vector<std::pair<std::string, Value>> values_;
};

// Decodes the declared arguments in their order; the first one missing or of
// another type gives the decoding text naming the argument and the command.
// Keys the command does not declare are ignored; an argument object that is
// not an object counts as empty.
std::expected<Args, std::string> decode_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                             const Json& arguments);

// Handlers get the decoded arguments, the application state and the
// application handle (which also reaches the state, the host and the opener).
using Handler = std::function<Reply(const Args& args, AppState& state, App& app)>;

struct Command {
  std::string name;
  Kind kind = Kind::Short;
  std::vector<ArgSpec> args;
  Handler handler;
};

class CommandTable {
 public:
  // Adding a name twice is a programming error (the process aborts).
  void add(Command command);
  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// The program's table: every group below, added once, on first use.
const CommandTable& command_table();

// The groups, one per source file; each adds its commands to the table.
void add_short_commands(CommandTable& table);    // bootstrap, strings, notice, diag, exit_app,
                                                 // write_smoke_report, set_update_check,
                                                 // open_link, open_notices
void add_update_commands(CommandTable& table);   // check_update
void add_windows_commands(CommandTable& table);  // the six Windows stubs
void add_scan_commands(CommandTable& table);     // scan, open_authorizer
void add_install_commands(CommandTable& table);  // prepare_install, helper_state, owned_entries
void add_batch_commands(CommandTable& table);    // check_batch_command
void add_system_commands(CommandTable& table);   // run_system
void add_extract_commands(CommandTable& table);  // extract_update, extract_date_package

// Dispatches one call through the program's table. Returns false, without
// calling `reply`, when the name is not in the table: the shell then
// rejects the call with `unknown_command_text`.
bool invoke_handler(App& app, std::string_view name, const Json& arguments, ReplyFn reply);
// The same through another table (tests).
bool invoke_handler_with(const CommandTable& table, App& app, std::string_view name, const Json& arguments,
                         ReplyFn reply);

std::string unknown_command_text(std::string_view name);
// The rejection of a call whose task failed abnormally.
std::string task_failed_text(std::string_view name);

// Runs a handler inside the panic boundary: an escaping exception becomes
// the "[panic] ..." log line and the task-failed rejection. invoke_handler
// uses it for every command.
Reply run_guarded(std::string_view name, AppState& state, const std::function<Reply()>& work);

}  // namespace liftdesk
