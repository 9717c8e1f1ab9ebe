#include "client/owner.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace ombrix::client {
namespace {

TEST(OwnerTest, TokenIsFreshAndItsVerifierIsTheHashOfItsBytes) {
  auto [a, ast] = NewOwnerToken();
  auto [b, bst] = NewOwnerToken();
  ASSERT_TRUE(ast.ok() && bst.ok());
  EXPECT_EQ(a.size(), 44u);
  EXPECT_NE(a, b);
  // SHA-256 of 32 zero bytes, a known answer.
  const std::string zeros = base::Base64Encode(std::string(32, '\0'), base::Base64Alphabet::kUrlSafe);
  EXPECT_EQ(OwnerVerifierHeader(zeros), "Ombrix-Owner-Verifier: Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU=");
  EXPECT_EQ(OwnerVerifierHeader("not a token"), "");
  EXPECT_EQ(OwnerVerifierHeader(base::Base64Encode("short", base::Base64Alphabet::kUrlSafe)), "");
}

TEST(OwnerTest, ReceiptsAreReadAndAnythingElseRefused) {
  struct Case {
    const char* body;
    bool ok;
    const char* state;
    const char* delivered_at;
  } const cases[] = {
      {R"({"state":"waiting","expires_at":"2027-01-03T05:00:00Z"})", true, "waiting", ""},
      {R"({"state":"delivered","expires_at":"x","delivered_at":"2027-01-03T04:00:00Z"})", true, "delivered",
       "2027-01-03T04:00:00Z"},
      {R"({"state":"revoked"})", true, "revoked", ""},
      {R"({"state":"burnt"})", false, "", ""},
      {R"({"state":1})", false, "", ""},
      {R"(["waiting"])", false, "", ""},
      {"", false, "", ""},
      {"File not found", false, "", ""},
  };
  for (const Case& c : cases) {
    auto [r, st] = ParseReceipt(c.body);
    EXPECT_EQ(st.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(r.state, c.state) << c.body;
    EXPECT_EQ(r.delivered_at, c.delivered_at) << c.body;
  }
}

}  // namespace
}  // namespace ombrix::client
