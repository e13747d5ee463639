// What the command table needs of the window around it. The GTK/WebKit
// shell implements `Host`; the tests implement it with recording doubles,
// so the whole table runs in-process without a display.
//
// The page's own dialogs (liftShell.dialog) are served by the shell
// directly: no command shows a dialog, so there is no dialog interface here.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "liftcore/base/json_util.hpp"

namespace liftdesk {

class Host {
 public:
  virtual ~Host() = default;
  // Sends an event ("progress", "batch_step") with its payload to every
  // page. Called from worker threads: the shell hands the delivery to its
  // main loop. A failure to deliver is dropped.
  virtual void emit(std::string_view event, const liftcore::json_util::Value& payload) = 0;
  // Asks the shell to leave its event loop and end the process with this
  // code (after closing the check cache). Called on the main thread; returns
  // at once, the exit happens when the loop next runs.
  virtual void exit(int code) = 0;
  // The installed program's resource folder (the one that holds
  // "third_party"), when the shell can tell it.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
};

// Hands a target (an address or a path) to the system to open. Succeeds, or
// fails with the text that rejects the page's call. May block; never called
// on the main thread by the table.
using Opener = std::function<std::expected<void, std::string>(const std::string& target)>;

// The installed program's data folder, fixed at build time: what a shell
// without a folder of its own answers as `resource_dir`.
std::filesystem::path installed_data_dir();

}  // namespace liftdesk
