// The sender's terms on the Redis store, where each item's time-to-live is
// its expiry.
#define OMBRIX_TERMS_SUITE RedisDropTermsTest
#include "tests/drop_terms.h"

namespace ombrix::testing {

Backend TermsBackend() { return Backend::kRedis; }

namespace {

TEST(RedisTermsTest, ItemLivesInRedisUntilItsExpiry) {
  TermsServer server;
  Owner owner;
  HttpReply up = server.Upload("x", owner.VerifierHeader() + "Ombrix-Expires: 10m\r\n");
  ASSERT_EQ(up.status, 200);
  const long ttl = std::stol(server.redis()->Cli({"PTTL", "drop:{" + up.body + "}"}));
  EXPECT_GT(ttl, 590L * 1000);
  EXPECT_LE(ttl, 601L * 1000);
  // A body of several pieces commits with its owner record in the same step.
  HttpReply big = server.Upload(std::string(600 * 1024, 'a'), owner.VerifierHeader() + "Ombrix-Expires: 5m\r\n");
  ASSERT_EQ(big.status, 200) << big.raw;
  const long big_ttl = std::stol(server.redis()->Cli({"PTTL", "drop:{" + big.body + "}"}));
  EXPECT_GT(big_ttl, 290L * 1000);
  EXPECT_LE(big_ttl, 301L * 1000);
  HttpReply receipt = server.Receipt(big.body, owner);
  EXPECT_EQ(StateOf(receipt), "waiting") << receipt.raw;
  EXPECT_EQ(FieldOf(receipt, "expires_at"), big.Header("Ombrix-Expires-At"));
  // Delivered in pieces, it is recorded as delivered all the same.
  HttpReply got = server.Ask("GET", "/download/" + big.body);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), 600u * 1024);
  EXPECT_EQ(StateOf(server.Receipt(big.body, owner)), "delivered");
}

}  // namespace
}  // namespace ombrix::testing
