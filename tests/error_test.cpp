/*
 * Pins down the kind and display text that Error's factory functions produce, and checks which
 * kinds count as refusals.
 */
#include "liftcore/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace liftcore {
namespace {

TEST(ErrorTest, DisplayTextPerKind) {
  struct Case {
    Error error;
    error::Kind kind;
    std::string text;
  };
  // Position details show up in the text just where the factory was given them: plist with 42 ends
  // in "(offset 42)", without it the message stands alone. Both io factories share Kind::Io, but a
  // bare errno such as ENOENT (2) also gets its number appended.
  const Case cases[] = {
      {Error::message("Invalid path"), error::Kind::Message, "Invalid path"},
      {Error::rejected("ZIP checksum mismatch"), error::Kind::Rejected, "ZIP checksum mismatch"},
      {Error::io(ENOENT), error::Kind::Io, "No such file or directory (os error 2)"},
      {Error::io_text("broken pipe"), error::Kind::Io, "broken pipe"},
      {Error::plist("bad trailer", 42), error::Kind::Plist, "bad trailer (offset 42)"},
      {Error::plist("bad value"), error::Kind::Plist, "bad value"},
      {Error::json("missing field `name`", 3, 7), error::Kind::Json,
       "missing field `name` at line 3 column 7"},
      {Error::json("EOF while parsing"), error::Kind::Json, "EOF while parsing"},
      {Error::zip("specified file not found in archive"), error::Kind::Zip,
       "specified file not found in archive"},
  };
  for (const Case& c : cases) {
    // All rows share these assertions, so the expected text is streamed to tell which row failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(ErrorTest, RefusalsAreMessageOrRejected) {
  EXPECT_TRUE(Error::message("x").is_refusal());
  EXPECT_TRUE(Error::rejected("x").is_refusal());
  EXPECT_FALSE(Error::io(EACCES).is_refusal());
  EXPECT_EQ(Error::io(EACCES).os_error(), EACCES);
}

}  // namespace
}  // namespace liftcore
