// The media generator's descriptors, read back by the product's own readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "liftcore/records/vvd.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace {

using banklift_test::make_media;
using banklift_test::read_file;
using banklift_test::TempDir;

TEST(MediaGeneratorTest, VoiceDescriptorsReadBack) {
  TempDir tmp;
  make_media({{"kind", "vvd"}, {"id", "BEGP8BT3FMXLTEBD"}, {"name", "Big AL"},
              {"extra", {{"VOICEVERSION", "1.0"}}}},
             tmp / "big.vvd");
  const auto parsed = liftcore::vvd::parse_vvd(read_file(tmp / "big.vvd"));
  // The rest reads through parsed, so the test must stop here if the descriptor was refused.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->voice_id(), "BEGP8BT3FMXLTEBD");
  EXPECT_EQ(parsed->voice_name(), "Big AL");
  EXPECT_EQ(parsed->get("VOICEVERSION"), "1.0");

  // The lines are given as they should stand, joined by a plain line feed, instead of being built
  // from fields. This descriptor has to be refused with the message about V2 metadata, not with a
  // general parsing error.
  make_media({{"kind", "vvd"}, {"newline", "\n"},
              {"lines", {"\"ID\":=:\"VOCALOID:VIRTUAL:VOICE\"", "\"FORMAT\":=:\"2.0.0.1\""}}},
             tmp / "old.vvd");
  const auto refused = liftcore::vvd::parse_vvd(read_file(tmp / "old.vvd"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Not supported V2 voice metadata");
}

}  // namespace
