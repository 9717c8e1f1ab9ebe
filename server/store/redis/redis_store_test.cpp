// What the Redis store promises beyond every store's contract (which
// store_contract_test runs against it): its keys, their times to live, the
// pieces an upload goes in, foreign keys, credentials and databases.
#include "server/store/redis/redis_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "server/store/redis/redis_link.h"
#include "server/store/redis/redis_store_testing.h"
#include "tests/redis_server.h"

namespace ombrix::server {
namespace {

using ombrix::testing::RedisServer;
using namespace std::chrono_literals;

class RedisStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<ItemStore> makeStore(const std::string& url, std::chrono::milliseconds retention = 1h,
                                       std::string prefix = "ombrix:") {
    return makeRedisStore(url, retention, std::move(prefix));
  }
  std::set<std::string> keys(const RedisServer& r) { return redisKeys(r); }

  RedisServer redis_;
  std::unique_ptr<ItemStore> store_ = makeStore(redis_.Url());
  StoreDriver drive_{*store_};
};

TEST_F(RedisStoreTest, AClaimMovesTheItemAsideUntilItsLastByteOrItsRelease) {
  struct Case {
    size_t size;
    size_t piece;
  };
  // The head is 32 KiB: all of a smaller item comes with the claim. Whatever
  // the size, the claim moves the item to a claim key of its own (so that a
  // claim whose reply is lost can be put back), deleted by the last read or
  // the release. Tiny pieces are gathered into whole ones before they go.
  const Case cases[] = {{0, 1000}, {32 * 1024, 32 * 1024}, {32 * 1024 + 1, 4096}, {256 * 1024, 1}, {3 * kMiB + 17, 1000}};
  for (const Case& c : cases) {
    const std::string id = newId();
    const std::string data = pattern(c.size, static_cast<unsigned>(c.size));
    ASSERT_TRUE(drive_.Store(id, data, c.piece).ok()) << c.size;
    EXPECT_EQ(keys(redis_), std::set<std::string>{"ombrix:{" + id + "}"}) << c.size;
    auto [item, st] = drive_.Claim(id, std::nullopt);
    ASSERT_TRUE(st.ok()) << c.size << ": " << st.message();
    const std::set<std::string> claimed = keys(redis_);
    ASSERT_EQ(claimed.size(), 1u) << c.size;
    EXPECT_EQ(claimed.begin()->rfind("ombrix:{" + id + "}:claim:", 0), 0u) << *claimed.begin();
    EXPECT_TRUE(drive_.Drain(*item, 100000) == data) << c.size;
    if (c.size > 32 * 1024) {
      EXPECT_TRUE(keys(redis_).empty()) << c.size << ": " << redis_.Cli({"KEYS", "*"});
    }
    drive_.Release(std::move(item));
    EXPECT_TRUE(keys(redis_).empty()) << c.size << ": " << redis_.Cli({"KEYS", "*"});
  }
}

TEST_F(RedisStoreTest, ItemsLiveInOneHashSlotUnderThePrefix) {
  auto other = makeStore(redis_.Url(), 1h, "team-a:");
  StoreDriver d(*other);
  const std::string id = newId();
  ASSERT_TRUE(d.Store(id, pattern(300 * 1024)).ok());
  EXPECT_EQ(keys(redis_), std::set<std::string>{"team-a:{" + id + "}"});
  // Another prefix is another store: it does not see the item.
  EXPECT_EQ(fetch(drive_, id), failed(Kind::kNotFound));
  auto [item, st] = d.Claim(id, std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  const std::set<std::string> claimed = keys(redis_);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed.begin()->rfind("team-a:{" + id + "}:claim:", 0), 0u) << *claimed.begin();
  // The claim keeps the item's own time-to-live, so that one put back is
  // as it was.
  const int pttl = std::stoi(redis_.Cli({"PTTL", *claimed.begin()}));
  EXPECT_GT(pttl, 59 * 60 * 1000);
  EXPECT_LE(pttl, 60 * 60 * 1000);
  // A claim given up before the end is deleted with its release.
  d.Release(std::move(item));
  EXPECT_TRUE(keys(redis_).empty());
  // And one given up without a release, as it is destroyed.
  const std::string id2 = newId();
  ASSERT_TRUE(d.Store(id2, pattern(300 * 1024)).ok());
  auto [item2, st2] = d.Claim(id2, std::nullopt);
  ASSERT_TRUE(st2.ok()) << st2.message();
  d.Drop(std::move(item2));
  (void)d.Ready();  // behind the deletion on the same connection
  EXPECT_TRUE(keys(redis_).empty());
  EXPECT_EQ(CheckRedisPrefix("a{b").kind(), Kind::kInvalidArgument);
  EXPECT_EQ(CheckRedisPrefix("a}b").kind(), Kind::kInvalidArgument);
  EXPECT_EQ(CheckRedisPrefix("a\nb").kind(), Kind::kInvalidArgument);
  EXPECT_TRUE(CheckRedisPrefix("").ok());
  EXPECT_TRUE(CheckRedisPrefix("ombrix:prod:").ok());
}

TEST_F(RedisStoreTest, UnfinishedUploadIsOnlyATemporaryThatExpires) {
  const std::string id = newId();
  std::unique_ptr<ItemWriter> w;
  {
    // Written from a network thread that then goes away (a crashed server,
    // as far as Redis can tell): the temporary stays until it expires.
    StoreDriver gone(*store_);
    auto [made, st] = gone.Begin(id);
    ASSERT_TRUE(st.ok()) << st.message();
    w = std::move(made);
    ASSERT_TRUE(gone.Append(*w, pattern(600 * 1024)).ok());
  }
  EXPECT_EQ(keys(redis_), std::set<std::string>{"ombrix:{" + id + "}:up"});
  EXPECT_EQ(fetch(drive_, id), failed(Kind::kNotFound));
  EXPECT_EQ(drive_.Inspect(id, std::nullopt).status.kind(), Kind::kNotFound);
  const int pttl = std::stoi(redis_.Cli({"PTTL", "ombrix:{" + id + "}:up"}));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 2 * 60 * 1000);
  w.reset();
  EXPECT_EQ(keys(redis_), std::set<std::string>{"ombrix:{" + id + "}:up"});

  // Dropped while the thread that wrote it lives: removed at once.
  const std::string id2 = newId();
  auto [w2, st2] = drive_.Begin(id2);
  ASSERT_TRUE(st2.ok());
  ASSERT_TRUE(drive_.Append(*w2, pattern(300 * 1024)).ok());
  EXPECT_EQ(keys(redis_).size(), 2u);
  drive_.Drop(std::move(w2));
  (void)drive_.Ready();
  EXPECT_EQ(keys(redis_), std::set<std::string>{"ombrix:{" + id + "}:up"});
}

TEST_F(RedisStoreTest, UploadWhoseTemporaryExpiredFailsAndLeavesNothing) {
  auto [address, pst] = ParseRedisUrl(redis_.Url());
  RedisStoreOptions o;
  o.address = address;
  o.retention = 1h;
  o.upload_ttl = 100ms;
  auto s = NewRedisStore(o);
  StoreDriver d(*s);
  const std::string id = newId();
  auto [w, st] = d.Begin(id);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(d.Append(*w, pattern(256 * 1024)).ok());
  ASSERT_TRUE(waitUntil([&] { return keys(redis_).empty(); }));
  EXPECT_EQ(d.Commit(*w).kind(), Kind::kIOError);
  EXPECT_TRUE(keys(redis_).empty());
  d.Drop(std::move(w));
}

TEST_F(RedisStoreTest, RetentionIsEachItemsTimeToLive) {
  auto s = makeStore(redis_.Url(), 300ms);
  StoreDriver d(*s);
  const std::string small = newId(), large = newId();
  ASSERT_TRUE(d.Store(small, "tiny").ok());
  ASSERT_TRUE(d.Store(large, pattern(kMiB)).ok());
  for (const std::string& id : {small, large}) {
    const int pttl = std::stoi(redis_.Cli({"PTTL", "ombrix:{" + id + "}"}));
    EXPECT_GT(pttl, 0) << id;
    EXPECT_LE(pttl, 300) << id;
  }
  ASSERT_TRUE(waitUntil([&] { return keys(redis_).empty(); }));
  EXPECT_EQ(fetch(d, small), failed(Kind::kNotFound));
  EXPECT_EQ(fetch(d, large), failed(Kind::kNotFound));
  // The sweep has nothing to do and removes nothing.
  const std::string kept = newId();
  ASSERT_TRUE(drive_.Store(kept, "kept").ok());
  EXPECT_EQ(drive_.Sweep(0, INT64_MAX), 0);
  EXPECT_EQ(fetch(drive_, kept), "kept");
}

// How many times Redis has run a script since it started.
int scriptCalls(const RedisServer& r) {
  const std::string stats = r.Cli({"INFO", "commandstats"});
  int calls = 0;
  for (const char* name : {"cmdstat_evalsha:calls=", "cmdstat_eval:calls="}) {
    const size_t at = stats.find(name);
    if (at != std::string::npos) calls += std::atoi(stats.c_str() + at + std::strlen(name));
  }
  return calls;
}

// An item with a verifier is kept under its verifier's key, its name holding
// only its header (the marker): the right proof claims it with native
// commands, and only a refused claim runs the script that tells why.
TEST_F(RedisStoreTest, ItemsWithAVerifierLiveUnderItAndTheRightProofNeedsNoScript) {
  const std::string proof(32, 'p');
  const std::string verifier = sha256(proof);
  const std::string under = base::HexEncode(verifier);
  for (size_t size : {size_t{10}, size_t{200 * 1024}}) {
    const std::string id = newId();
    const std::string data = pattern(size);
    ASSERT_TRUE(drive_.Store(id, data, 64 * 1024, verifier).ok());
    const std::set<std::string> stored = {"ombrix:{" + id + "}", "ombrix:{" + id + "}:" + under};
    EXPECT_EQ(keys(redis_), stored) << size;
    EXPECT_EQ(redis_.Cli({"STRLEN", "ombrix:{" + id + "}"}), "33") << size;
    const std::string other(32, 'q');
    const std::optional<std::string_view> refused[] = {std::nullopt, "", std::string_view(other)};
    for (std::optional<std::string_view> wrong : refused) {
      EXPECT_EQ(drive_.Claim(id, wrong).status.kind(), Kind::kPermissionDenied) << size;
      EXPECT_EQ(drive_.Inspect(id, wrong).status.kind(), Kind::kPermissionDenied) << size;
    }
    // Refused claims leave both keys and their time-to-live.
    EXPECT_EQ(keys(redis_), stored) << size;
    for (const std::string& key : stored) EXPECT_GT(std::stoi(redis_.Cli({"PTTL", key})), 0) << key;
    const int scripts = scriptCalls(redis_);
    auto [info, ist] = drive_.Inspect(id, std::string_view(proof));
    ASSERT_TRUE(ist.ok()) << ist.message();
    EXPECT_EQ(info.size, static_cast<int64_t>(size));
    auto [item, st] = drive_.Claim(id, std::string_view(proof));
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(scriptCalls(redis_), scripts) << size << ": the look and the claim ran a script";
    EXPECT_TRUE(drive_.Drain(*item, 64 * 1024) == data) << size;
    drive_.Release(std::move(item));
    EXPECT_TRUE(keys(redis_).empty()) << size << ": " << redis_.Cli({"KEYS", "*"});
    // Gone: the right proof finds nothing, a wrong one is still refused
    // until the marker goes with the release (it has).
    EXPECT_EQ(drive_.Claim(id, std::string_view(proof)).status.kind(), Kind::kNotFound) << size;
    EXPECT_EQ(drive_.Inspect(id, std::string_view(proof)).status.kind(), Kind::kNotFound) << size;
  }
}

// An item with an owner: its record is written once the name is taken and
// says "delivered" once a claim is through. A claim whose record was never
// told (its server died between the two) reads as delivered while the
// item's marker is there, and as expired once that has gone with the item.
TEST_F(RedisStoreTest, OwnerRecordFollowsTheClaimOfAnItemUnderItsVerifier) {
  const std::string proof(32, 'p'), token(32, 't');
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  auto store = [&](const std::string& id) {
    auto [w, st] = drive_.Begin(id);
    ASSERT_TRUE(st.ok()) << st.message();
    w->SetTerms(ItemTerms{now_ns + int64_t{3600} * 1'000'000'000, sha256(token)});
    ASSERT_TRUE(drive_.Commit(*w, sha256(proof), "the body").ok());
    drive_.Drop(std::move(w));
  };
  const std::string id = newId();
  store(id);
  const std::string name = "ombrix:{" + id + "}", under = name + ":" + base::HexEncode(sha256(proof));
  EXPECT_EQ(keys(redis_), (std::set<std::string>{name, under, name + ":owner"}));
  EXPECT_EQ(drive_.Receipt(id, token, now_ns).value.state, ItemState::kWaiting);
  EXPECT_EQ(fetch(drive_, id, proof), "the body");
  EXPECT_EQ(redis_.Cli({"HGET", name + ":owner", "s"}), "delivered");
  EXPECT_EQ(keys(redis_), std::set<std::string>{name + ":owner"});

  const std::string lost = newId();
  store(lost);
  const std::string lost_name = "ombrix:{" + lost + "}";
  redis_.Cli({"RENAME", lost_name + ":" + base::HexEncode(sha256(proof)), lost_name + ":claim:0"});
  EXPECT_EQ(drive_.Receipt(lost, token, now_ns).value.state, ItemState::kDelivered);
  redis_.Cli({"DEL", lost_name, lost_name + ":claim:0"});
  EXPECT_EQ(drive_.Receipt(lost, token, now_ns).value.state, ItemState::kExpired);
}

// Items kept under their name (as every item was before they went under
// their verifiers) are still served, refused and put back as they were.
TEST_F(RedisStoreTest, ItemsStoredUnderTheirNameStillServe) {
  // A proof whose verifier holds no zero byte, so that redis-cli can write
  // the header.
  std::string proof(32, 'a');
  while (sha256(proof).find('\0') != std::string::npos) proof[0]++;
  const std::string verifier = sha256(proof);
  const std::string id = newId();
  const std::string key = "ombrix:{" + id + "}";
  redis_.Cli({"SET", key, std::string(1, '\1') + verifier + "the body", "PX", "600000"});
  EXPECT_EQ(drive_.Claim(id, std::string_view(std::string(32, 'q'))).status.kind(), Kind::kPermissionDenied);
  EXPECT_EQ(drive_.Claim(id, std::nullopt).status.kind(), Kind::kPermissionDenied);
  EXPECT_EQ(keys(redis_), std::set<std::string>{key});
  auto [info, ist] = drive_.Inspect(id, std::string_view(proof));
  ASSERT_TRUE(ist.ok()) << ist.message();
  EXPECT_EQ(info.head, "the body");
  EXPECT_EQ(fetch(drive_, id, proof), "the body");
  EXPECT_TRUE(keys(redis_).empty());
  EXPECT_EQ(fetch(drive_, id, proof), failed(Kind::kNotFound));
  // The usage counts never had it, and take nothing off for it.
  EXPECT_EQ(redis_.Cli({"KEYS", "ombrix:usage:*"}), "");
}

// The usage counts are the fleet's, in Redis: what one server stores,
// another counts, and what another claims leaves every count.
TEST_F(RedisStoreTest, UsageIsTheFleetsFromRedis) {
  auto other = makeStore(redis_.Url());
  StoreDriver b(*other);
  const std::string proof(32, 'p');
  const std::string one = newId(), two = newId();
  ASSERT_TRUE(drive_.Store(one, pattern(1000), 64 * 1024, sha256(proof)).ok());
  ASSERT_TRUE(drive_.Store(two, pattern(300 * 1024)).ok());
  // Each server sends its changes within a moment; its own reads see them
  // at once.
  EXPECT_EQ(drive_.Usage().items, 2);
  EXPECT_TRUE(waitUntil([&] {
    const StoreUsage u = b.Usage();
    return u.items == 2 && u.bytes == 1000 + 300 * 1024;
  })) << b.Usage().items;
  EXPECT_TRUE(fetch(b, one, proof) == pattern(1000));
  EXPECT_EQ(b.Usage().items, 1);
  EXPECT_TRUE(waitUntil([&] {
    const StoreUsage u = drive_.Usage();
    return u.items == 1 && u.bytes == 300 * 1024;
  })) << drive_.Usage().items;
  EXPECT_TRUE(fetch(b, two) == pattern(300 * 1024));
  EXPECT_TRUE(waitUntil([&] {
    const StoreUsage u = drive_.Usage();
    return u.items == 0 && u.bytes == 0;
  })) << drive_.Usage().items;
  // A bucket whose items have all expired counts for nothing, and goes.
  redis_.Cli({"HSET", "ombrix:usage:{0}", "1", std::to_string((int64_t{7} << 40) + 700)});
  EXPECT_EQ(drive_.Usage().items, 0);
  EXPECT_TRUE(waitUntil([&] { return redis_.Cli({"HEXISTS", "ombrix:usage:{0}", "1"}) == "0"; }));
}

TEST(RedisUsageTest, ItemsAndBytesComeApartAgain) {
  const struct {
    int64_t items, bytes;
  } cases[] = {{0, 0}, {1, 10}, {-1, -10}, {3, (int64_t{1} << 39) - 1}, {-2, -((int64_t{1} << 39) - 1)}, {1, -5}};
  for (const auto& c : cases) {
    const StoreUsage u = redisstore::UnpackUsage(redisstore::PackUsage(c.items, c.bytes));
    EXPECT_EQ(u.items, c.items) << c.items << " " << c.bytes;
    EXPECT_EQ(u.bytes, c.bytes) << c.items << " " << c.bytes;
  }
}

TEST_F(RedisStoreTest, ForeignKeysUnderAnItemsNameAreNotServedOrTouched) {
  const std::string shortstr = newId(), badformat = newId();
  redis_.Cli({"SET", "ombrix:{" + shortstr + "}", "plain value"});
  redis_.Cli({"SET", "ombrix:{" + badformat + "}", std::string(40, 'z')});
  for (const std::string& id : {shortstr, badformat}) {
    EXPECT_EQ(drive_.Claim(id, std::nullopt).status.kind(), Kind::kIOError) << id;
    EXPECT_EQ(drive_.Inspect(id, std::nullopt).status.kind(), Kind::kIOError) << id;
  }
  // A committed item never replaces one that exists.
  EXPECT_EQ(drive_.Store(shortstr, "new").kind(), Kind::kIOError);
  EXPECT_EQ(drive_.Store(shortstr, pattern(kMiB)).kind(), Kind::kIOError);
  EXPECT_EQ(redis_.Cli({"GET", "ombrix:{" + shortstr + "}"}), "plain value");
  (void)drive_.Ready();
  EXPECT_EQ(keys(redis_).size(), 2u);
}

TEST(RedisStoreAuthTest, PasswordAndAclUser) {
  ombrix::testing::RedisOptions password_options;
  password_options.password = "pass word@1";
  RedisServer with_password(password_options);
  ombrix::testing::RedisOptions user_options;
  user_options.extra = {"--user", "default", "off", "--user", "alice", "on", ">wonder land", "~ombrix:*", "+@all"};
  RedisServer with_user(user_options);
  const std::string alice = "redis://alice:wonder%20land@127.0.0.1:" + std::to_string(with_user.port());
  struct Case {
    std::string url;
    Kind ready;
  };
  const Case cases[] = {
      {"redis://:pass%20word%401@127.0.0.1:" + std::to_string(with_password.port()), Kind::kOk},
      {"redis://:bad-guess@127.0.0.1:" + std::to_string(with_password.port()), Kind::kUnavailable},
      {"redis://127.0.0.1:" + std::to_string(with_password.port()), Kind::kUnavailable},
      {alice, Kind::kOk},
      {"redis://alice:bad-guess@127.0.0.1:" + std::to_string(with_user.port()), Kind::kUnavailable},
      {"redis://127.0.0.1:" + std::to_string(with_user.port()), Kind::kUnavailable},
  };
  for (const Case& c : cases) {
    auto s = makeRedisStore(c.url);
    StoreDriver d(*s);
    base::Status ready = d.Ready();
    EXPECT_EQ(ready.kind(), c.ready) << c.url << ": " << ready.message();
    for (const char* secret : {"bad-guess", "pass word", "pass%20word", "wonder"}) {
      EXPECT_EQ(ready.message().find(secret), std::string::npos) << ready.message();
    }
    const std::string id = newId();
    const std::string data = pattern(400 * 1024);
    if (c.ready != Kind::kOk) {
      base::Status sst = d.Store(id, data);
      EXPECT_EQ(sst.kind(), Kind::kUnavailable) << c.url << ": " << sst.message();
      EXPECT_EQ(d.Claim(id, std::nullopt).status.kind(), Kind::kUnavailable) << c.url;
      // The small form too, which goes in one step.
      base::Status small = d.Store(newId(), "x");
      EXPECT_EQ(small.kind(), Kind::kUnavailable) << c.url << ": " << small.message();
      for (const char* secret : {"bad-guess", "pass word", "pass%20word", "wonder"}) {
        EXPECT_EQ(small.message().find(secret), std::string::npos) << small.message();
      }
      continue;
    }
    ASSERT_TRUE(d.Store(id, data).ok()) << c.url;
    EXPECT_TRUE(fetch(d, id) == data) << c.url;
  }
  // Alice may touch only keys under "ombrix:": under another prefix the
  // scripts are refused, nothing is stored, and the store is not ready,
  // since it can write nothing.
  auto s = makeRedisStore(alice, 1h, "elsewhere:");
  StoreDriver d(*s);
  EXPECT_EQ(d.Ready().kind(), Kind::kUnavailable);
  EXPECT_EQ(d.Store(newId(), "x").kind(), Kind::kUnavailable);
  EXPECT_EQ(d.Store(newId(), pattern(kMiB)).kind(), Kind::kUnavailable);
}

TEST_F(RedisStoreTest, UnixSocketAndDatabase) {
  auto s = makeStore(redis_.UnixUrl() + "?db=5");
  StoreDriver d(*s);
  const std::string id = newId();
  ASSERT_TRUE(d.Store(id, pattern(500 * 1024)).ok());
  EXPECT_TRUE(keys(redis_).empty());  // database 0
  EXPECT_EQ(redis_.Cli({"-n", "5", "KEYS", "ombrix:{*"}), "ombrix:{" + id + "}");
  EXPECT_TRUE(fetch(d, id) == pattern(500 * 1024));
  const std::string small = newId();
  ASSERT_TRUE(d.Store(small, "in five").ok());
  EXPECT_EQ(redis_.Cli({"-n", "5", "KEYS", "ombrix:{*"}), "ombrix:{" + small + "}");
  EXPECT_EQ(fetch(d, small), "in five");
}

}  // namespace
}  // namespace ombrix::server
