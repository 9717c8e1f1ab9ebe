// The sender's terms on the directory store, and what only that store has:
// the start-up sweep, items of an older server without terms, records on disk.
#define OMBRIX_TERMS_SUITE DirectoryDropTermsTest
#include "tests/drop_terms.h"

#include <sys/time.h>

namespace ombrix::testing {

Backend TermsBackend() { return Backend::kDirectory; }

namespace {

// Sets the modification time of `path` to `age_s` seconds ago.
void Age(const std::string& path, int64_t age_s) {
  const int64_t then = NowSeconds() - age_s;
  timeval times[2] = {{static_cast<time_t>(then), 0}, {static_cast<time_t>(then), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// What an expired item's waiting room looked like while the server was
// down: the start-up sweep clears it before anyone asks.
TEST(DirectoryTermsTest, StartUpSweepRemovesWhatExpiredMeanwhile) {
  TermsServer server("1h");
  Owner owner;
  HttpReply up = server.Upload("soon gone", owner.VerifierHeader() + "Ombrix-Expires: 1s\r\n");
  ASSERT_EQ(up.status, 200);
  const std::string id = up.body;
  ASSERT_EQ(server.process().Stop(SIGTERM), 0);
  // An item of an older server, with no terms: it lives for the retention
  // from its modification time. One is past it, one is not.
  const std::string old_id = "11111111-2222-4333-8444-555555555555";
  const std::string young_id = "11111111-2222-4333-8444-666666666666";
  WriteFile(server.storage() + "/" + old_id, "old");
  WriteFile(server.storage() + "/" + young_id, "young");
  Age(server.storage() + "/" + old_id, 2 * 3600);
  Age(server.storage() + "/" + young_id, 30 * 60);
  // The item with terms expires while nothing runs.
  while (NowSeconds() <= ParseUtc(up.Header("Ombrix-Expires-At"))) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  server.Start();
  EXPECT_TRUE(server.WaitForLog("Expired and removed: " + old_id));
  EXPECT_TRUE(server.WaitForLog("Expired and removed: " + id));
  EXPECT_FALSE(FileExists(server.storage() + "/" + old_id));
  EXPECT_FALSE(FileExists(server.storage() + "/" + id));
  EXPECT_TRUE(FileExists(server.storage() + "/" + young_id));
  HttpReply receipt = server.Receipt(id, owner);
  EXPECT_EQ(StateOf(receipt), "expired") << receipt.raw;
  EXPECT_EQ(FieldOf(receipt, "expires_at"), up.Header("Ombrix-Expires-At"));
  HttpReply young = server.Ask("GET", "/download/" + young_id);
  EXPECT_EQ(young.status, 200);
  EXPECT_EQ(young.body, "young");
}

// An item of an older server past its retention is not served, though no
// sweep has come yet.
TEST(DirectoryTermsTest, ItemWithoutTermsExpiresByItsAge) {
  TermsServer server("1h");
  const std::string id = "11111111-2222-4333-8444-777777777777";
  WriteFile(server.storage() + "/" + id, "old");
  Age(server.storage() + "/" + id, 2 * 3600);
  HttpReply r = server.Ask("GET", "/download/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(FileExists(server.storage() + "/" + id));
  EXPECT_TRUE(server.WaitForLog("Expired and removed: " + id));
}

// A record is kept a day past its item's expiry; the sweep then removes
// it, and a damaged one at once. Nothing of the content is in one.
TEST(DirectoryTermsTest, RecordsHoldNoContentAndAreSweptInTime) {
  TermsServer server;
  Owner owner;
  Key key;
  HttpReply up = server.Upload("secret sealed text",
                               "Ombrix-Verifier: " + UrlSafe(key.verifier) + "\r\n" + owner.VerifierHeader());
  ASSERT_EQ(up.status, 200);
  const std::string id = up.body;
  ASSERT_EQ(server.Ask("GET", "/download/" + id, "Ombrix-Proof: " + UrlSafe(key.proof) + "\r\n").status, 200);
  const std::string record = server.storage() + "/.ombrix-record-" + id;
  const std::string bytes = ReadFile(record);
  ASSERT_EQ(bytes.size(), 50u);
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  EXPECT_NE(bytes.find(owner.verifier), std::string::npos);
  EXPECT_EQ(bytes.find(owner.token), std::string::npos);
  EXPECT_EQ(ListDir(server.storage()), std::vector<std::string>{".ombrix-record-" + id});

  // Records of other items: one whose item expired two days ago, one
  // damaged, one fresh (this one). The start-up sweep keeps only the last.
  ASSERT_EQ(server.process().Stop(SIGTERM), 0);
  std::string stale = bytes;
  const int64_t two_days_ago = (NowSeconds() - 2 * 24 * 3600) * 1'000'000'000LL;
  for (int i = 0; i < 8; ++i) stale[10 + i] = static_cast<char>((two_days_ago >> (56 - 8 * i)) & 0xff);
  const std::string stale_id = "11111111-2222-4333-8444-888888888888";
  const std::string damaged_id = "11111111-2222-4333-8444-999999999999";
  WriteFile(server.storage() + "/.ombrix-record-" + stale_id, stale);
  WriteFile(server.storage() + "/.ombrix-record-" + damaged_id, "R");
  EXPECT_EQ(server.Receipt(id, owner).status, 0) << "the server is down";
  server.Start();
  HttpReply fresh = server.Receipt(id, owner);
  EXPECT_EQ(StateOf(fresh), "delivered");
  // The sweep runs on its own thread: its end shows as the stale record gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FileExists(server.storage() + "/.ombrix-record-" + stale_id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ListDir(server.storage()), std::vector<std::string>{".ombrix-record-" + id});
}

}  // namespace
}  // namespace ombrix::testing
