#include "liftcore/official.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace liftcore::official {
namespace {

// The compiled-in values keep the forms configure checks, so a check built on
// them can never be disabled by an empty or malformed digest.
TEST(OfficialTest, ValuesHaveTheirForms) {
  const Values& v = values();
  const std::regex hex64("^[0-9a-f]{64}$");
  for (const auto& s : v.installer_artwork_sha256) EXPECT_TRUE(std::regex_match(s, hex64));
  ASSERT_EQ(v.date2id.size(), 5u);
  int native = 0;
  for (const auto& b : v.date2id) {
    EXPECT_TRUE(std::regex_match(b.sha256, hex64));
    native += b.native ? 1 : 0;
  }
  EXPECT_EQ(native, 4);
  EXPECT_TRUE(std::regex_match(v.windows_authorizer_sha256, hex64));
  EXPECT_TRUE(std::regex_match(v.mac_updater_zip_sha256, hex64));
  EXPECT_TRUE(std::regex_match(v.signing_team_id, std::regex("^[A-Z0-9]{10}$")));
  EXPECT_EQ(v.update_host.find('/'), std::string::npos);
  EXPECT_EQ(v.update_host.find('@'), std::string::npos);
}

}  // namespace
}  // namespace liftcore::official
