/*
 * Checks the form of the compiled-in values, not whether they are the right ones: one values()
 * result is tested field by field for length, allowed characters and agreement between fields.
 */
#include "liftcore/records/official.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace liftcore::official {
namespace {

// The compiled-in values keep the forms configure checks, so a check built on
// them can never be disabled by an empty or malformed digest.
bool is_hex64(const std::string& s) {
  // The length test is what rejects an empty string, as all_of holds for no characters; uppercase
  // hex fails too.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST(OfficialTest, ValuesHaveTheirForms) {
  const Values& v = values();
  for (const auto& s : v.installer_artwork_sha256) EXPECT_TRUE(is_hex64(s));
  ASSERT_EQ(v.date2id.size(), 5u);
  int native = 0;
  for (const auto& b : v.date2id) {
    EXPECT_TRUE(is_hex64(b.sha256));
    native += b.native ? 1 : 0;
  }
  // Of the five builds exactly one is not native, so adding a build changes these counts.
  EXPECT_EQ(native, 4);
  EXPECT_TRUE(is_hex64(v.windows_authorizer_sha256));
  EXPECT_TRUE(is_hex64(v.mac_updater_zip_sha256));
  // This digest must repeat one listed above, so replacing that build means changing both.
  EXPECT_TRUE(std::any_of(v.date2id.begin(), v.date2id.end(),
                          [&](const DateHelperBuild& b) { return b.sha256 == v.mac_updater_helper_sha256; }));
  ASSERT_EQ(v.signing_team_id.size(), 10u);
  for (char c : v.signing_team_id) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  EXPECT_EQ(v.update_host.find('/'), std::string::npos);
  EXPECT_EQ(v.update_host.find('@'), std::string::npos);
  for (const std::string* link : {&v.links.update, &v.links.official, &v.links.legacy, &v.links.windows_legacy,
                                  &v.links.v6, &v.links.v7}) {
    EXPECT_TRUE(link->starts_with("https://")) << *link;
    EXPECT_EQ(link->find_first_of("@ \"'\\"), std::string::npos) << *link;
  }
  // Unlike the links, this may hold an @, but nothing that would begin a query.
  EXPECT_EQ(v.contact_address.find_first_of("?&:/ "), std::string::npos);
}

}  // namespace
}  // namespace liftcore::official
