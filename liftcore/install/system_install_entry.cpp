// The privileged entry both programs run as root: the checks and the clean
// environment before anything is created, and the table of operations the
// words after "--system-operation" may name.
#include "liftcore/install/system_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "build_config.hpp"

namespace liftcore::system_install {

namespace {

using OperationRun = Result<json_util::Value> (*)(const Installer&, const std::vector<std::string>&);

struct Operation {
  std::string_view name;
  std::size_t min_words;  // the operation itself included
  std::size_t max_words;
  OperationRun run;
};

constexpr std::size_t ANY_COUNT = std::numeric_limits<std::size_t>::max();

// The variables that name a temporary folder to the standard library.
constexpr std::array<const char*, 4> TEMPORARY_FOLDER_VARIABLES = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};

Result<json_util::Value> run_install(const Installer& installer, const std::vector<std::string>& words) {
  // The user confirmed unlisted versions before asking for administrator
  // rights; the dates come from the verified helper, never from the caller.
  return installer.install(fs::path(words[1]), fs::path(words[2]), true, std::nullopt);
}

Result<json_util::Value> run_uninstall(const Installer& installer, const std::vector<std::string>& words) {
  return installer.uninstall(words[1]);
}

Result<json_util::Value> run_uninstall_many(const Installer& installer,
                                            const std::vector<std::string>& words) {
  return installer.uninstall_many(std::vector<std::string>(words.begin() + 1, words.end()));
}

Result<json_util::Value> run_restore(const Installer& installer, const std::vector<std::string>& words) {
  return installer.restore(std::vector<std::string>(words.begin() + 1, words.end()));
}

Result<json_util::Value> run_recover(const Installer& installer, const std::vector<std::string>&) {
  return installer.recover();
}

constexpr std::array<Operation, 5> OPERATIONS = {{
    {"install", 3, 3, run_install},
    {"uninstall", 2, 2, run_uninstall},
    {"uninstall-many", 2, ANY_COUNT, run_uninstall_many},
    {"restore", 2, ANY_COUNT, run_restore},
    {"recover", 1, 1, run_recover},
}};

}  // namespace

Result<json_util::Value> privileged_main_with(const std::vector<std::string>& words,
                                              const fs::path& root, const fs::path& registration) {
  if (::geteuid() != 0) return fail_message("Administrator authorization required");
  // Everything the installer creates gets its mode from the installer, not
  // from whatever mask the requesting user's session handed down.
  ::umask(022);
  // Nor does any temporary folder of that session: every temporary file
  // goes to the system's own, where no user can rename another's folder.
  for (const char* name : TEMPORARY_FOLDER_VARIABLES) ::unsetenv(name);
  auto installer = Installer::create(root, registration);
  if (!installer) return fail(installer.error());
  if (!words.empty()) {
    for (const Operation& operation : OPERATIONS) {
      if (words.front() != operation.name || words.size() < operation.min_words ||
          words.size() > operation.max_words) {
        continue;
      }
      return operation.run(*installer, words);
    }
  }
  return fail_message("Invalid installer operation");
}

Result<json_util::Value> privileged_main(const std::vector<std::string>& words) {
  return privileged_main_with(words, fs::path(build_config::STATE_ROOT),
                              fs::path(build_config::SYSTEM_REGISTRATION));
}

int print_entry_answer(const Result<json_util::Value>& answer) {
  if (!answer) {
    const std::string line = answer.error().text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  const std::string line = json_util::to_compact(*answer) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace liftcore::system_install
