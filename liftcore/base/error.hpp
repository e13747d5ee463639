// The one error type of the core library. Every fallible operation returns
// Result<T>; nothing is thrown across module boundaries. The display text is
// exactly what the user reads, so each kind fixes its own form.
// Error values are plain values: copy and move them freely between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace liftcore::error {

enum class Kind { Message, Rejected, Io, Plist, Json, Zip };

class Error {
 public:
  // A refusal or check of the system's own.
  static Error message(std::string text);
  // A refusal of the official updater extraction (the only user of this kind).
  static Error rejected(std::string text);
  // An operating-system error by its number: "<description> (os error N)".
  static Error io(int os_error);
  // An operating-system error from the current errno.
  static Error last_io();
  // An input-output error shown as the text given, carrying the system error
  // number when there is one (0: none).
  static Error io_text(std::string text, int os_error = 0);
  // A property-list reader or writer error, with the byte offset when known.
  static Error plist(std::string text, std::optional<std::uint64_t> offset = std::nullopt);
  // A JSON reader or writer error, with its position when the line is known (not 0).
  static Error json(std::string text, std::uint64_t line = 0, std::uint64_t column = 0);
  // A ZIP reader error, shown as it is.
  static Error zip(std::string text);

  Kind kind() const { return kind_; }
  // The display text: what every interface shows, with nothing added.
  const std::string& text() const { return text_; }
  // The system error number of an Io error made from one; 0 otherwise.
  int os_error() const { return os_error_; }

  bool is_refusal() const { return kind_ == Kind::Message || kind_ == Kind::Rejected; }

 private:
  Error(Kind kind, std::string text, int os_error = 0)
      : kind_(kind), text_(std::move(text)), os_error_(os_error) {}
  Kind kind_;
  std::string text_;
  int os_error_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The error of a failed Result, for `return fail(...)` in functions returning one.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_message(std::string text) {
  return std::unexpected<Error>(Error::message(std::move(text)));
}

// Moves a value into its place, or passes the failure on: for readers that
// fill a record one member at a time.
template <class T, class Into>
Status assign(Result<T> value, Into& into) {
  if (!value) return fail(value.error());
  into = std::move(*value);
  return {};
}

}  // namespace liftcore::error

namespace liftcore {
using error::assign;
using error::Error;
using error::fail;
using error::fail_message;
using error::Result;
using error::Status;
}  // namespace liftcore
