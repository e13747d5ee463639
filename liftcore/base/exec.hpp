// The seam through which the media inspection runs external programs, so a
// caller can substitute its own runner. SystemRunner has no state; SYSTEM is
// the one shared instance the programs' entry points hand down.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/util_process.hpp"

namespace liftcore::exec {

struct CommandOutput {
  std::string stdout_bytes;  // empty when timed out
  std::string stderr_bytes;  // empty when timed out
  std::int32_t code = 0;     // exit status, minus the signal, -1 otherwise or on time-out
  bool timed_out = false;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // argv[0] is the program; the rest are its arguments, passed without a
  // shell. Output past a stream's limit (1 GiB) ends the program, which then
  // counts as killed (code -9).
  virtual Result<CommandOutput> run(const std::vector<std::string>& argv,
                                    std::chrono::seconds timeout) const = 0;
  // The same for a tool that reads untrusted media (the extractor), within
  // util::MEDIA_TOOL_MEMORY and util::MEDIA_TOOL_OUTPUT: past either it ends
  // as a program killed or failing does. A runner that starts no process of
  // its own (a script in a test) may leave this to `run`, the default.
  virtual Result<CommandOutput> run_media_tool(const std::vector<std::string>& argv,
                                               std::chrono::seconds timeout) const;
  // The same for a clean-up tool (a detach), which must run with whatever
  // memory is left (util::Command::clean_up). A runner that starts no
  // process of its own may leave this to `run`, the default.
  virtual Result<CommandOutput> run_clean_up(const std::vector<std::string>& argv,
                                             std::chrono::seconds timeout) const;
  virtual bool is_mount_point(const std::filesystem::path& path) const;
};

class SystemRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::vector<std::string>& argv,
                            std::chrono::seconds timeout) const override;
  Result<CommandOutput> run_media_tool(const std::vector<std::string>& argv,
                                       std::chrono::seconds timeout) const override;
  Result<CommandOutput> run_clean_up(const std::vector<std::string>& argv,
                                     std::chrono::seconds timeout) const override;
};

extern const SystemRunner SYSTEM;

}  // namespace liftcore::exec
