/*
 * Builds every error with its final display text, folding numbers and positions into it; only the
 * Io makers also keep the system number apart, for os_error().
 */
#include "liftcore/base/error.hpp"

#include <cerrno>

#include "liftcore/base/host_os.hpp"

namespace liftcore::error {

Error Error::message(std::string text) { return Error(Kind::Message, std::move(text)); }

Error Error::rejected(std::string text) { return Error(Kind::Rejected, std::move(text)); }

Error Error::io(int os_error) {
  return Error(Kind::Io, host_os::error_text(os_error) + " (os error " + std::to_string(os_error) + ")", os_error);
}

// Call this straight after the failing call, as anything run in between may change errno.
Error Error::last_io() { return io(errno); }

Error Error::io_text(std::string text, int os_error) { return Error(Kind::Io, std::move(text), os_error); }

Error Error::plist(std::string text, std::optional<std::uint64_t> offset) {
  // Offset 0 is a real position and is shown, whereas a line of 0 below means unknown and drops
  // the column too.
  if (offset) text += " (offset " + std::to_string(*offset) + ")";
  return Error(Kind::Plist, std::move(text));
}

Error Error::json(std::string text, std::uint64_t line, std::uint64_t column) {
  if (line != 0) text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return Error(Kind::Json, std::move(text));
}

Error Error::zip(std::string text) { return Error(Kind::Zip, std::move(text)); }

}  // namespace liftcore::error
