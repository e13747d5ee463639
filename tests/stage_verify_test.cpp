// The catalog check of a staged bank: which identity, name and files pass for
// an installer edition, against a catalog whose accepted payloads are the
// test's own, and the fail-closed built-in values.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "liftcore/base/util_hash.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/staging/staged_inputs.hpp"
#include "support/kagamine_media.hpp"

namespace {

namespace st = liftcore::stage;
using liftcore::util::sha256_hex;
using namespace banklift_test::kagamine;

// Several refusals share this one text: another edition, a wrong file count, a changed digest, a
// changed size, and the built-in catalog. The tests compare it whole, so it shows that a bank was
// turned down on its payload but not which of those differences did it.
const std::string UNVERIFIED =
    "Unverified voice payload: possible trial/demo, alternate release or modified files; import blocked";

// Names and contents are paired by index, so names must come in the order ddb, ddi, vvd, and at
// most four may be given, as contents has no fifth entry. Size and digest come from the same
// bytes, so a bank starts out consistent and a case can spoil a single field.
st::StagedBank staged_rin(const Bank& rin, const std::vector<std::string>& names) {
  st::StagedBank bank;
  bank.name = "Rin";
  bank.component_id = RIN_ID;
  const std::vector<std::string> contents{rin.ddb, rin.ddi, rin.vvd, "fourth"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    bank.files.push_back({names[i], contents[i].size(), sha256_hex(contents[i])});
  }
  return bank;
}

TEST(VerifyBank, IdentityNameAndPayloadOfTheProfile) {
  Bank rin;
  rin.ddb = "ddb bytes";
  rin.ddi = "ddi bytes";
  rin.vvd = "vvd bytes";
  rin.stem = "rin";
  rin.id = RIN_ID;
  auto catalog = liftcore::catalog::load_catalog_with(catalog_for({rin}, "kagamine-act1"));
  ASSERT_TRUE(catalog) << catalog.error().text();

  const std::vector<std::string> plain{"voices/x/rin.ddb", "voices/x/rin.ddi", "voices/x/rin.vvd"};
  auto found = liftcore::catalog::verify_bank(staged_rin(rin, plain), "kagamine-act1", *catalog);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ((*found)->bank_name, "Rin");
  // Names are compared by their lower-cased base name.
  EXPECT_TRUE(liftcore::catalog::verify_bank(staged_rin(rin, {"RIN.DDB", "a/RIN.DDI", "Rin.Vvd"}), "kagamine-act1",
                                             *catalog));

  struct Case {
    std::string label;
    st::StagedBank bank;
    std::string profile;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"other edition", staged_rin(rin, plain), "kagamine-act2", UNVERIFIED});
  cases.push_back({"fourth file", staged_rin(rin, {plain[0], plain[1], plain[2], "voices/x/extra.txt"}),
                   "kagamine-act1", UNVERIFIED});
  cases.push_back({"two files", staged_rin(rin, {plain[0], plain[1]}), "kagamine-act1", UNVERIFIED});
  // Only the letter case of the first digest changes, so this case pins down that digests are
  // compared as exact text. The cast to unsigned char is needed because toupper is undefined for
  // negative values other than EOF.
  st::StagedBank upper_digest = staged_rin(rin, plain);
  for (char& c : upper_digest.files[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cases.push_back({"digest in upper case", upper_digest, "kagamine-act1", UNVERIFIED});
  st::StagedBank other_size = staged_rin(rin, plain);
  // The digest still matches the accepted file here, so the refusal has to come from the size
  // alone.
  other_size.files[1].size += 1;
  cases.push_back({"other size", other_size, "kagamine-act1", UNVERIFIED});
  // Both x/Rin.vvd and y/rin.vvd reduce to rin.vvd. The second also carries the wrong contents for
  // the catalog, yet the expected message names the duplicate, so that check has to win over the
  // payload comparison.
  cases.push_back({"names equal but for case", staged_rin(rin, {plain[0], "x/Rin.vvd", "y/rin.vvd"}),
                   "kagamine-act1", "Duplicate voice filename"});
  st::StagedBank unknown = staged_rin(rin, plain);
  unknown.component_id = "ZZZZZZZZZZZZZZZ9";
  cases.push_back({"unknown component", unknown, "kagamine-act1", "Unsupported component ID; no installation changes made"});
  st::StagedBank renamed = staged_rin(rin, plain);
  renamed.name = "rin";
  cases.push_back({"voice name in other case", renamed, "kagamine-act1", "Known component ID has mismatched voice name"});
  st::StagedBank big_al = staged_rin(rin, plain);
  big_al.component_id = "BEGP8BT3FMXLTEBD";
  big_al.name = "BigAL";  // the alias the installer check accepts is no match here
  cases.push_back({"alias", big_al, "kagamine-act1", "Known component ID has mismatched voice name"});
  st::StagedBank miku = staged_rin(rin, plain);
  // Identity and name are expected to get through for this component; the message says that its
  // payload is what has no validated entry.
  miku.component_id = "BHHN4EF9BRWTNHAB";
  miku.name = "Miku";
  cases.push_back({"mapping-only component", miku, "kagamine-act1",
                   "Known V2 component, but installer payload has not been validated yet"});

  for (const Case& c : cases) {
    auto result = liftcore::catalog::verify_bank(c.bank, c.profile, *catalog);
    // An accepted bank ends the test here, because the next line reads error(), which only a
    // refused result holds.
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().text(), c.message) << c.label;
  }

  // The built-in catalog's fail-closed digests accept no real files.
  auto builtin = liftcore::catalog::load_catalog();
  ASSERT_TRUE(builtin);
  EXPECT_EQ(liftcore::catalog::verify_bank(staged_rin(rin, plain), "kagamine-act1", *builtin).error().text(),
            UNVERIFIED);
}

}  // namespace
