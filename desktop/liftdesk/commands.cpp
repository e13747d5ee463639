/*
 * Finds a call's command by name, decodes its JSON arguments against the declared types and runs
 * the handler, at once or as a spawned task. Decoding runs inside the same guard as the handler,
 * so a bad argument is an ordinary rejection while an exception becomes a logged failure. The
 * typed getters of Args rely on decode_one() having stored the variant alternative that belongs to
 * the declared type. Tasks keep a pointer into the table, so it must not change once calls begin.
 */
#include "desktop/liftdesk/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>

#include "liftcore/base/json_util.hpp"
#include "desktop/liftdesk/log.hpp"

namespace liftdesk {
namespace {

// Each text completes the "must be" sentence of decode_args(), so it needs its article and no full
// stop.
std::string type_name(ArgType type) {
  switch (type) {
    case ArgType::Text: return "a text";
    case ArgType::Boolean: return "true or false";
    case ArgType::Int32: return "a 32-bit integer";
    case ArgType::TextList: return "a list of texts";
    case ArgType::Any: return "a JSON value";
    case ArgType::Selection: return "a list of [text, text, true/false] lists";
  }
  return "a value";
}

// One element that is not a string refuses the whole list, while an empty array is accepted as an
// empty list.
std::optional<std::vector<std::string>> text_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_string()) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::optional<std::vector<SelectionItem>> selection_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<SelectionItem> items;
  for (const Json& element : value) {
    // The array and length tests come first, so elements 0 to 2 exist when they are read. An
    // element with two or four entries refuses the whole selection.
    if (!element.is_array() || element.size() != 3 || !element[0].is_string() || !element[1].is_string() ||
        !element[2].is_boolean()) {
      return std::nullopt;
    }
    items.push_back({element[0].get<std::string>(), element[1].get<std::string>(), element[2].get<bool>()});
  }
  return items;
}

std::optional<Args::Value> decode_one(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::Text:
      if (value.is_string()) return Args::Value(value.get<std::string>());
      break;
    case ArgType::Boolean:
      if (value.is_boolean()) return Args::Value(value.get<bool>());
      break;
    case ArgType::Int32:
      if (value.is_number_integer()) {
        // The JSON value holds an integer as either unsigned or signed, so each is compared in its
        // own 64-bit type before it is narrowed. 2147483647 passes and 2147483648 is refused;
        // -2147483648 passes through the signed branch. A number written as 1.0 is floating-point
        // and never gets here.
        if (value.is_number_unsigned()) {
          const auto n = value.get<std::uint64_t>();
          if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return Args::Value(static_cast<std::int32_t>(n));
          }
        } else {
          const auto n = value.get<std::int64_t>();
          if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
            return Args::Value(static_cast<std::int32_t>(n));
          }
        }
      }
      break;
    case ArgType::TextList:
      if (auto texts = text_list(value)) return Args::Value(std::move(*texts));
      break;
    // Null is accepted here too, so such an argument may be null but still may not be absent.
    case ArgType::Any:
      return Args::Value(value);
    case ArgType::Selection:
      if (auto items = selection_list(value)) return Args::Value(std::move(*items));
      break;
  }
  return std::nullopt;
}

// A mismatch here lies between a handler and its own command's declaration, because decode_one()
// has already checked what the page sent.
template <class T>
const T& get_as(const Args::Value& value, std::string_view name) {
  if (const T* typed = std::get_if<T>(&value)) return *typed;
  throw std::logic_error("argument " + std::string(name) + " asked for as another type");
}

}  // namespace

// The reference points into values_, so it is good only while the Args lives and until the next
// add(), which may move the elements.
const Args::Value& Args::find(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  throw std::logic_error("argument " + std::string(name) + " was not declared");
}

const std::string& Args::text(std::string_view name) const { return get_as<std::string>(find(name), name); }
bool Args::boolean(std::string_view name) const { return get_as<bool>(find(name), name); }
std::int32_t Args::int32(std::string_view name) const { return get_as<std::int32_t>(find(name), name); }
const std::vector<std::string>& Args::texts(std::string_view name) const {
  return get_as<std::vector<std::string>>(find(name), name);
}
const Json& Args::any(std::string_view name) const { return get_as<Json>(find(name), name); }
const std::vector<SelectionItem>& Args::selection(std::string_view name) const {
  return get_as<std::vector<SelectionItem>>(find(name), name);
}

std::expected<Args, std::string> decode_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                             const Json& arguments) {
  Args args;
  for (const ArgSpec& declared : specs) {
    // For anything but an object, end() stands in and no key is looked up; the test below then
    // reports the first declared argument as missing. A command that declares no arguments skips
    // the loop and accepts any JSON value, even null.
    const auto found = arguments.is_object() ? arguments.find(declared.name) : arguments.end();
    if (!arguments.is_object() || found == arguments.end()) {
      return std::unexpected("Command " + std::string(command) + ": the argument \"" + declared.name +
                             "\" is missing");
    }
    auto value = decode_one(declared.type, *found);
    if (!value) {
      return std::unexpected("Command " + std::string(command) + ": the argument \"" + declared.name + "\" must be " +
                             type_name(declared.type));
    }
    args.add(declared.name, std::move(*value));
  }
  return args;
}

void CommandTable::add(Command command) {
  // find() returns the first match, so a second command of the same name could never be reached.
  if (find(command.name) != nullptr) {
    std::fprintf(stderr, "command %s added twice to the table\n", command.name.c_str());
    std::abort();
  }
  commands_.push_back(std::move(command));
}

// The pointer goes into the vector, so a later add() may leave it dangling.
const Command* CommandTable::find(std::string_view name) const {
  for (const Command& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

const CommandTable& command_table() {
  // A local static is initialized once even when several threads arrive together; the others wait
  // until the table is complete.
  static const CommandTable table = [] {
    CommandTable t;
    add_short_commands(t);
    add_scan_commands(t);
    add_batch_commands(t);
    add_system_commands(t);
    add_install_commands(t);
    add_extract_commands(t);
    add_update_commands(t);
    add_windows_commands(t);
    return t;
  }();
  return table;
}

std::string unknown_command_text(std::string_view name) { return "Unknown command: " + std::string(name); }

std::string task_failed_text(std::string_view name) {
  return "The command " + std::string(name) + " failed inside the program";
}

// A Reply that holds an error passes through unchanged and is not logged. The exception's own text
// goes to the log only, while the page gets the general sentence. The second catch takes thrown
// values that do not derive from std::exception, which have no text to read.
Reply run_guarded(std::string_view name, AppState& state, const std::function<Reply()>& work) {
  std::string what;
  try {
    return work();
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
    what = "unknown exception";
  }
  log_line(state.smoke_report, "[panic] command " + std::string(name) + " failed: " + what);
  return std::unexpected(task_failed_text(name));
}

namespace {

Reply run_command(const Command& command, App& app, const Json& arguments) {
  return run_guarded(command.name, app.state(), [&]() -> Reply {
    auto args = decode_args(command.name, command.args, arguments);
    if (!args) return std::unexpected(args.error());
    return command.handler(*args, app.state(), app);
  });
}

}  // namespace

bool invoke_handler_with(const CommandTable& table, App& app, std::string_view name, const Json& arguments,
                         ReplyFn reply) {
  const Command* command = table.find(name);
  if (command == nullptr) return false;
  // The short path answers while the caller's arguments are still alive. The long path may run
  // after the caller has returned, so its task copies the arguments and takes over the reply
  // function.
  if (command->kind == Kind::Short) {
    reply(run_command(*command, app, arguments));
    return true;
  }
  // The table outlives every task: the program's is static, a test's
  // outlives its App, whose destructor waits for the tasks.
  app.spawn([command, &app, arguments, reply = std::move(reply)] { reply(run_command(*command, app, arguments)); });
  return true;
}

bool invoke_handler(App& app, std::string_view name, const Json& arguments, ReplyFn reply) {
  return invoke_handler_with(command_table(), app, name, arguments, std::move(reply));
}

}  // namespace liftdesk
