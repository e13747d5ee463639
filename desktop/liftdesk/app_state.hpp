// The little state the desktop program keeps for its whole life, the locks
// that guard the two changing parts of it, the process-wide macOS version
// and the rule that turns a core error into the text rejecting a page call.
//
// Threads: `smoke_report` and `preview` are fixed before the first command
// and read without a lock. `check_cache` and `last_scan` are reached only
// through their own `Poisonable` lock; no code path holds both at once.
// `batch_folders` guards itself with a lock that is only ever taken last and
// held briefly. `macos_version` may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/media/check_cache.hpp"
#include "liftcore/install/environment.hpp"
#include "desktop/liftdesk/batch_folders.hpp"

namespace liftdesk {

using Json = liftcore::json_util::Value;

// The rejection of a command that takes a lock a failed task left behind.
inline constexpr std::string_view POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

// A value behind a mutex that remembers whether a holder failed abnormally:
// when a `Guard` is destroyed while an exception unwinds through it, the lock
// is poisoned for the rest of the process, and every later `lock` releases it
// at once and fails with POISONED_LOCK_TEXT without touching the value.
template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  template <class... A>
  explicit Poisonable(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    Guard(Poisonable& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits while another holder has the lock (it never fails for that).
  std::expected<Guard, std::string> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(POISONED_LOCK_TEXT));
    return Guard(*this, std::move(lock));
  }

  // For the exit handler and tests; true once and for all.
  bool poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // written only by a holder, under the lock
  T value_{};
};

struct AppState {
  AppState() = default;
  AppState(std::optional<std::string> smoke, std::optional<std::string> preview_language)
      : smoke_report(std::move(smoke)), preview(std::move(preview_language)) {}

  // The text given after "--smoke-report", unchanged.
  std::optional<std::string> smoke_report;
  // The language given after "--preview", unchecked.
  std::optional<std::string> preview;
  // Inspected installers; held by a batch check for its whole run and by
  // the exit handler, which closes it.
  Poisonable<liftcore::check_cache::CheckCache> check_cache;
  // The last complete scan report, replaced whole by each successful scan.
  Poisonable<std::optional<Json>> last_scan;
  // The batch folders this process's checks made: the earlier ones are
  // removed when a check starts, the rest at exit.
  BatchFolders batch_folders;
};

// The text that rejects a page call for a core error: its display text,
// unchanged. The core's error kinds already carry the forms the page shows
// (JSON errors with " at line L column C" where the line is known,
// operating-system errors with " (os error N)").
inline std::string error_text(const liftcore::Error& error) { return error.text(); }

// The macOS version (MACOS_VERSION): computed by the first caller, from
// "/System/Library/CoreServices/SystemVersion.plist" or else the sw_vers
// tool, and kept for the life of the process; possibly empty. Callers that
// arrive during the computation wait for it.
const std::string& macos_version();

// The system's version file holds a handful of names and numbers, well under
// a kilobyte; one larger than this is not the system's, and the version then
// comes from sw_vers, as when the file cannot be read.
inline constexpr std::size_t MAX_SYSTEM_VERSION_BYTES = std::size_t{1} << 20;

// The computation itself, with the system root (where "System/Library/..."
// is looked for) and the probe given. Never fails.
std::string macos_version_with(const std::filesystem::path& system_root,
                               const liftcore::environment::ProbeFn& probe);

}  // namespace liftdesk
