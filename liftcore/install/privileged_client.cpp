/*
 * Runs one operation with administrator rights by having osascript start this same program again,
 * and returns what that process prints as JSON. request_operation finds the program's own path and
 * passes it to request_operation_with, which gets the script from request_script, runs it and
 * reads the outcome. The command passes through two languages, so it is quoted twice from the
 * inside out: shell_quote for each word, then string_literal for the joined line. Swapping or
 * skipping a layer would let a space or quote in a path change the command.
 */
#include "liftcore/install/privileged_client.hpp"

#include <unistd.h>

#include <array>
#include <system_error>
#include <variant>

#include "build_config.hpp"
#include "liftcore/base/host_os.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/install/system_install.hpp"

namespace liftcore::privileged_client {

namespace {

// The elevated process starts with a fixed search path, whatever the
// caller's environment holds.
constexpr std::string_view ELEVATED_PATH = "PATH=/usr/bin:/bin";

// Lists what may stay bare; anything else, such as a space, "$", ";" or a byte outside ASCII,
// makes shell_quote wrap the whole word.
bool is_shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (const char c : text) safe = safe && is_shell_safe(c);
  if (safe) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted part is closed, a double-quoted
      // apostrophe is added and a new part is opened. The text it's becomes 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string string_literal(std::string_view text) {
  static constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string literal = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': literal += "\\\""; break;
      case '\\': literal += "\\\\"; break;
      case '\b': literal += "\\b"; break;
      case '\t': literal += "\\t"; break;
      case '\n': literal += "\\n"; break;
      case '\f': literal += "\\f"; break;
      case '\r': literal += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          literal += "\\u00";
          literal += HEX[static_cast<unsigned char>(c) >> 4];
          literal += HEX[static_cast<unsigned char>(c) & 0x0F];
        } else {
          literal += c;
        }
    }
  }
  literal += '"';
  return literal;
}

Result<std::string> request_script(const std::string& program, std::string_view operation,
                                   const std::vector<std::string>& arguments) {
  // Only the program path is checked, as env stops looking for assignments at the first word
  // without "="; the operation and its arguments come after that word and may contain it.
  if (program.find('=') != std::string::npos) {
    return fail_message("Cannot request administrator rights for a program whose path holds \"=\": " +
                        util::py_repr(program) + "; move the program to a folder without \"=\" in its path");
  }
  // The order is fixed by env: assignments first, then the program, then the program's own
  // arguments.
  std::vector<std::string> words = {std::string(build_config::ENV), std::string(ELEVATED_PATH),
                                    program, std::string(system_install::SYSTEM_OPERATION_FLAG), std::string(operation)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::string command_line;
  for (const auto& word : words) {
    if (!command_line.empty()) command_line += ' ';
    // Quoting word by word keeps an argument with spaces as one argument: "a b" is joined as 'a b'
    // and arrives whole.
    command_line += shell_quote(word);
  }
  return "do shell script " + string_literal(command_line) + " with administrator privileges";
}

Result<fs::path> current_executable() {
  if (auto path = host_os::executable_path()) return *path;
  return fail(Error::io(ENOENT));
}

Result<json_util::Value> request_operation_with(const fs::path& osascript, const fs::path& program,
                                                std::string_view operation,
                                                const std::vector<std::string>& arguments,
                                                std::chrono::seconds timeout) {
  // Built before any process starts, so a refused path returns its error without a password
  // prompt.
  auto script = request_script(util::path_string(program), operation, arguments);
  if (!script) return fail(script.error());

  util::Command command;
  command.program = osascript;
  // The script travels as a single argument and no shell reads it at this stage; the shell quoting
  // inside it is for the command that osascript starts.
  command.args = {"-e", *script};
  auto outcome = util::run_with_timeout(command, timeout);
  if (!outcome) return fail(outcome.error());
  if (std::holds_alternative<util::TimedOut>(*outcome)) {
    return fail_message("Authorization timed out");
  }
  const auto& finished = std::get<util::Finished>(*outcome);
  // Output counts as an answer only after exit status 0. If it is not valid JSON, the result of
  // the parse is what the caller gets.
  if (util::exit_code(finished.wait_status) == 0) {
    return json_util::parse(finished.stdout_bytes, json_util::Duplicates::KeepFirstPlace);
  }
  // The elevated process's own error text, or the system's on a dismissed
  // authorisation; no answer is parsed then.
  return fail_message(util::trim_white_space(util::lossy_utf8(finished.stderr_bytes)));
}

Result<json_util::Value> request_operation(std::string_view operation,
                                           const std::vector<std::string>& arguments) {
  auto program = current_executable();
  if (!program) return fail(program.error());
  return request_operation_with(fs::path(build_config::OSASCRIPT), *program, operation, arguments,
                                REQUEST_TIMEOUT);
}

}  // namespace liftcore::privileged_client
