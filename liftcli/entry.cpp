#include "liftcli/entry.hpp"

#include <string>
#include <vector>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/install/system_install.hpp"
#include "liftcli/cli.hpp"
#include "liftcli/commands.hpp"

namespace liftcli {

namespace {

constexpr int FAILURE_EXIT_CODE = 2;

// Without allocating: the road is chosen before its guard is set.
bool all_utf8(std::span<char* const> args) {
  for (const char* arg : args) {
    if (!liftcore::util::is_valid_utf8(arg)) return false;
  }
  return true;
}

}  // namespace

int main(std::span<char* const> raw_args) {
  namespace system_install = liftcore::system_install;
  // The privileged road: the same request line the desktop program answers,
  // served without the parser, failing (memory included) as it does.
  if (raw_args.size() >= 3 && raw_args[1] == system_install::SYSTEM_OPERATION_FLAG && all_utf8(raw_args)) {
    return liftcore::abnormal_end::run_guarded("", 1, [&] {
      const std::vector<std::string> words(raw_args.begin() + 2, raw_args.end());
      return system_install::print_entry_answer(system_install::privileged_main(words));
    });
  }
  // Memory or a library running out anywhere is one more failure: the
  // subcommand's clean-up, then its ERROR line.
  return liftcore::abnormal_end::run_guarded("ERROR: ", FAILURE_EXIT_CODE, [&] {
    // Every argument is text from here on; paths that are not UTF-8 could
    // not be reported faithfully, so they are refused before anything runs.
    if (!all_utf8(raw_args)) {
      liftcore::abnormal_end::print_failure("Arguments must be valid UTF-8 text");
      return FAILURE_EXIT_CODE;
    }
    Cli cli = parse_cli(std::vector<std::string>(raw_args.begin(), raw_args.end()));
    liftcore::Status status = run_command(cli);
    if (!status) {
      liftcore::abnormal_end::print_failure(status.error().text());
      return FAILURE_EXIT_CODE;
    }
    return 0;
  });
}

}  // namespace liftcli
