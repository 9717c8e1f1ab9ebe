#include "server/store/redis/redis_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/store/redis/redis_store_testing.h"
#include "tests/redis_server.h"

namespace ombrix::server {
namespace {

using ombrix::testing::RedisServer;
using namespace std::chrono_literals;

// Every case runs both ways: through the blocking calls of the file pool,
// and through the calls of a network thread (see Way).
class WayTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override { currentWay() = GetParam(); }
  void TearDown() override { currentWay() = Way::kBlocking; }
};

class RedisStoreTest : public WayTest {
 protected:
  std::unique_ptr<ItemStore> makeStore(const std::string& url, std::chrono::milliseconds retention = 1h,
                                       std::string prefix = "ombrix:") {
    return makeRedisStore(url, retention, std::move(prefix));
  }
  std::set<std::string> keys(const RedisServer& r) { return redisKeys(r); }

  RedisServer redis_;
  std::unique_ptr<ItemStore> store_ = makeStore(redis_.Url());
};

TEST_P(RedisStoreTest, RoundTripAtBoundarySizes) {
  struct Case {
    size_t size;
    size_t piece;
  };
  // The head is 32 KiB (all of a smaller item comes with the claim), pieces
  // go to Redis in 256 KiB, reads come back in at most 256 KiB.
  const Case cases[] = {{0, 1000},           {1, 1000},           {511, 100},         {512, 512},
                        {32 * 1024 - 1, 7},  {32 * 1024, 32 * 1024}, {32 * 1024 + 1, 4096}, {256 * 1024 - 1, 65536},
                        {256 * 1024, 1},     {256 * 1024 + 1, 256 * 1024 + 1}, {3 * kMiB + 17, 1000}, {9 * kMiB, 9 * kMiB}};
  for (const Case& c : cases) {
    const std::string id = newId();
    const std::string data = pattern(c.size, static_cast<unsigned>(c.size));
    ASSERT_TRUE(store(*store_, id, data, c.piece).ok()) << c.size;
    auto [info, ist] = store_->Inspect(id, std::nullopt);
    ASSERT_TRUE(ist.ok()) << c.size << ": " << ist.message();
    EXPECT_EQ(info.size, static_cast<int64_t>(c.size)) << c.size;
    EXPECT_EQ(info.head, data.substr(0, 32 * 1024)) << c.size;
    auto [item, st] = claim(*store_, id, std::nullopt);
    ASSERT_TRUE(st.ok()) << c.size << ": " << st.message();
    EXPECT_GE(item->head().size(), std::min<size_t>(c.size, 512)) << c.size;
    // A small item left Redis with its claim: letting it go is no network
    // work. A larger one keeps a claim key until its last byte is read.
    EXPECT_EQ(item->ReleasesQuickly(), c.size <= 32 * 1024) << c.size;
    // Odd read sizes cross the piece boundaries.
    EXPECT_TRUE(Drain(*item, 100000) == data) << c.size;
    EXPECT_TRUE(item->ReleasesQuickly()) << c.size;
    EXPECT_EQ(fetch(*store_, id), failed(Kind::kNotFound)) << c.size;
    item.reset();
    EXPECT_TRUE(keys(redis_).empty()) << c.size << ": " << redis_.Cli({"KEYS", "*"});
  }
}

TEST_P(RedisStoreTest, ItemsLiveInOneHashSlotUnderThePrefix) {
  auto other = makeStore(redis_.Url(), 1h, "team-a:");
  const std::string id = newId();
  ASSERT_TRUE(store(*other, id, pattern(300 * 1024)).ok());
  EXPECT_EQ(keys(redis_), std::set<std::string>{"team-a:{" + id + "}"});
  // Another prefix is another store: it does not see the item.
  EXPECT_EQ(fetch(*store_, id), failed(Kind::kNotFound));
  auto [item, st] = other->Claim(id, std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  const std::set<std::string> claimed = keys(redis_);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed.begin()->rfind("team-a:{" + id + "}:claim:", 0), 0u) << *claimed.begin();
  const int pttl = std::stoi(redis_.Cli({"PTTL", *claimed.begin()}));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 5 * 60 * 1000);
  // A claim given up before the end is deleted with its object.
  item.reset();
  EXPECT_TRUE(keys(redis_).empty());
  EXPECT_EQ(CheckRedisPrefix("a{b").kind(), Kind::kInvalidArgument);
  EXPECT_EQ(CheckRedisPrefix("a}b").kind(), Kind::kInvalidArgument);
  EXPECT_EQ(CheckRedisPrefix("a\nb").kind(), Kind::kInvalidArgument);
  EXPECT_TRUE(CheckRedisPrefix("").ok());
  EXPECT_TRUE(CheckRedisPrefix("ombrix:prod:").ok());
}

TEST_P(RedisStoreTest, UnfinishedUploadIsOnlyATemporaryThatExpires) {
  const std::string id = newId();
  auto [w, st] = store_->Begin(id);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(w->Append(pattern(600 * 1024)).ok());
  EXPECT_EQ(keys(redis_), std::set<std::string>{"ombrix:{" + id + "}:up"});
  EXPECT_EQ(fetch(*store_, id), failed(Kind::kNotFound));
  EXPECT_EQ(store_->Inspect(id, std::nullopt).status.kind(), Kind::kNotFound);
  const int pttl = std::stoi(redis_.Cli({"PTTL", "ombrix:{" + id + "}:up"}));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 2 * 60 * 1000);
  // Dropped by a thread that never talked to Redis (a crashed request, as far
  // as Redis can tell): the temporary stays until it expires.
  std::thread([&] { w.reset(); }).join();
  EXPECT_EQ(keys(redis_), std::set<std::string>{"ombrix:{" + id + "}:up"});

  // Dropped by the thread that wrote it: removed at once.
  const std::string id2 = newId();
  auto [w2, st2] = store_->Begin(id2);
  ASSERT_TRUE(st2.ok());
  ASSERT_TRUE(w2->Append(pattern(300 * 1024)).ok());
  w2.reset();
  EXPECT_EQ(keys(redis_), std::set<std::string>{"ombrix:{" + id + "}:up"});
}

TEST_P(RedisStoreTest, UploadWhoseTemporaryExpiredFailsAndLeavesNothing) {
  auto [address, pst] = ParseRedisUrl(redis_.Url());
  RedisStoreOptions o;
  o.address = address;
  o.retention = 1h;
  o.upload_ttl = 100ms;
  auto s = NewRedisStore(o);
  const std::string id = newId();
  auto [w, st] = s->Begin(id);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(w->Append(pattern(256 * 1024)).ok());
  ASSERT_TRUE(waitUntil([&] { return keys(redis_).empty(); }));
  EXPECT_EQ(w->Commit({}).kind(), Kind::kIOError);
  EXPECT_TRUE(keys(redis_).empty());
}

TEST_P(RedisStoreTest, RetentionIsEachItemsTimeToLive) {
  auto s = makeStore(redis_.Url(), 300ms);
  const std::string small = newId(), large = newId();
  ASSERT_TRUE(store(*s, small, "tiny").ok());
  ASSERT_TRUE(store(*s, large, pattern(kMiB)).ok());
  for (const std::string& id : {small, large}) {
    const int pttl = std::stoi(redis_.Cli({"PTTL", "ombrix:{" + id + "}"}));
    EXPECT_GT(pttl, 0) << id;
    EXPECT_LE(pttl, 300) << id;
  }
  ASSERT_TRUE(waitUntil([&] { return keys(redis_).empty(); }));
  EXPECT_EQ(fetch(*s, small), failed(Kind::kNotFound));
  EXPECT_EQ(fetch(*s, large), failed(Kind::kNotFound));
  // The sweep has nothing to do and removes nothing.
  const std::string kept = newId();
  ASSERT_TRUE(store(*store_, kept, "kept").ok());
  store_->Sweep(0, INT64_MAX);
  EXPECT_EQ(fetch(*store_, kept), "kept");
}

TEST_P(RedisStoreTest, KeyProofGuardsItemsWithAVerifier) {
  const std::string proof(32, 'p');
  const std::string verifier = sha256(proof);
  const std::string wrong(32, 'q');
  for (size_t size : {size_t{10}, size_t{200 * 1024}}) {
    const std::string id = newId();
    const std::string data = pattern(size);
    ASSERT_TRUE(store(*store_, id, data, 64 * 1024, verifier).ok());
    struct Attempt {
      std::optional<std::string_view> proof;
      const char* what;
    };
    const Attempt refused[] = {{std::nullopt, "no proof"}, {wrong, "wrong proof"}, {"", "empty proof"},
                               {verifier, "the verifier itself"}, {std::string_view(proof).substr(0, 31), "short"}};
    for (const Attempt& a : refused) {
      EXPECT_EQ(claim(*store_, id, a.proof).status.kind(), Kind::kPermissionDenied) << size << " " << a.what;
      EXPECT_EQ(store_->Inspect(id, a.proof).status.kind(), Kind::kPermissionDenied) << size << " " << a.what;
    }
    // Untouched: the same key, its time-to-live still running.
    EXPECT_EQ(keys(redis_), std::set<std::string>{"ombrix:{" + id + "}"});
    EXPECT_GT(std::stoi(redis_.Cli({"PTTL", "ombrix:{" + id + "}"})), 0);
    auto [info, ist] = store_->Inspect(id, proof);
    ASSERT_TRUE(ist.ok()) << ist.message();
    EXPECT_EQ(info.size, static_cast<int64_t>(size));
    EXPECT_TRUE(fetch(*store_, id, proof) == data) << size;
  }
  // An item without a verifier goes to any claim, with a proof or without.
  const std::string open1 = newId(), open2 = newId();
  ASSERT_TRUE(store(*store_, open1, "one").ok());
  ASSERT_TRUE(store(*store_, open2, "two").ok());
  EXPECT_EQ(fetch(*store_, open1, wrong), "one");
  EXPECT_EQ(fetch(*store_, open2), "two");
  // A verifier of the wrong length is refused and nothing is stored.
  const std::string bad = newId();
  EXPECT_EQ(store(*store_, bad, "x", 1, "short").kind(), Kind::kInvalidArgument);
  EXPECT_TRUE(keys(redis_).empty());
}

TEST_P(RedisStoreTest, NamesThatAreNotItemsAreNotFoundAndForeignKeysStay) {
  for (const char* name : {"", ".", "..", "x", "../etc/passwd", "ombrix:{x}", "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                           "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}) {
    EXPECT_EQ(claim(*store_, name, std::nullopt).status.kind(), Kind::kNotFound) << name;
    EXPECT_EQ(store_->Inspect(name, std::nullopt).status.kind(), Kind::kNotFound) << name;
  }
  EXPECT_EQ(store_->Begin("not-an-item").status.kind(), Kind::kInvalidArgument);
  // Keys that someone else put under an item's name are not served or touched.
  const std::string list = newId(), shortstr = newId(), badformat = newId();
  redis_.Cli({"RPUSH", "ombrix:{" + list + "}", "a"});
  redis_.Cli({"SET", "ombrix:{" + shortstr + "}", "plain value"});
  redis_.Cli({"SET", "ombrix:{" + badformat + "}", std::string(40, 'z')});
  for (const std::string& id : {list, shortstr, badformat}) {
    EXPECT_EQ(claim(*store_, id, std::nullopt).status.kind(), Kind::kIOError) << id;
    EXPECT_EQ(store_->Inspect(id, std::nullopt).status.kind(), Kind::kIOError) << id;
  }
  EXPECT_EQ(keys(redis_).size(), 3u);
  // A committed item never replaces one that exists.
  EXPECT_EQ(store(*store_, shortstr, "new").kind(), Kind::kIOError);
  EXPECT_EQ(store(*store_, shortstr, pattern(kMiB)).kind(), Kind::kIOError);
  EXPECT_EQ(redis_.Cli({"GET", "ombrix:{" + shortstr + "}"}), "plain value");
  EXPECT_EQ(keys(redis_).size(), 3u);
}

// Many claims of one item at once, over many connections and two stores (as
// two servers would be): exactly one gets it.
TEST_P(RedisStoreTest, RacingClaimsHaveExactlyOneWinner) {
  auto second = makeStore(redis_.Url());
  constexpr int kThreads = 64;
  for (size_t size : {size_t{1400}, size_t{100 * 1024}}) {
    std::vector<std::string> ids;
    const std::string data = pattern(size);
    for (int i = 0; i < 8; ++i) {
      ids.push_back(newId());
      ASSERT_TRUE(store(*store_, ids.back(), data).ok());
    }
    for (const std::string& id : ids) {
      std::atomic<int> winners{0}, not_found{0}, ready{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ItemStore& s = t % 2 == 0 ? *store_ : *second;
          ready++;
          while (ready.load() < kThreads) std::this_thread::yield();
          auto [item, st] = claim(s, id, std::nullopt);
          if (st.ok()) {
            winners++;
            EXPECT_TRUE(Drain(*item) == data);
          } else {
            EXPECT_EQ(st.kind(), Kind::kNotFound) << st.message();
            not_found++;
          }
        });
      }
      for (auto& th : threads) th.join();
      EXPECT_EQ(winners.load(), 1) << size;
      EXPECT_EQ(not_found.load(), kThreads - 1) << size;
    }
    EXPECT_TRUE(keys(redis_).empty()) << size;
  }
}

TEST_P(RedisStoreTest, UsageCountsWhatThisServerStoredAndDelivered) {
  const std::string a = newId(), b = newId();
  ASSERT_TRUE(store(*store_, a, pattern(1000)).ok());
  ASSERT_TRUE(store(*store_, b, pattern(300 * 1024)).ok());
  StoreUsage u = store_->Usage();
  EXPECT_EQ(u.items, 2);
  EXPECT_EQ(u.bytes, 1000 + 300 * 1024);
  EXPECT_TRUE(fetch(*store_, b).size() == 300 * 1024);
  u = store_->Usage();
  EXPECT_EQ(u.items, 1);
  EXPECT_EQ(u.bytes, 1000);
}

class RedisStoreAuthTest : public WayTest {};

TEST_P(RedisStoreAuthTest, PasswordAndAclUser) {
  ombrix::testing::RedisOptions password_options;
  password_options.password = "pass word@1";
  RedisServer with_password(password_options);
  ombrix::testing::RedisOptions user_options;
  user_options.extra = {"--user", "default", "off", "--user", "alice", "on", ">wonder land", "~ombrix:*", "+@all"};
  RedisServer with_user(user_options);
  const std::string alice = "redis://alice:wonder%20land@127.0.0.1:" + std::to_string(with_user.port());
  struct Case {
    std::string url;
    std::string prefix;
    Kind ready;
  };
  const Case cases[] = {
      {"redis://:pass%20word%401@127.0.0.1:" + std::to_string(with_password.port()), "ombrix:", Kind::kOk},
      {"redis://:bad-guess@127.0.0.1:" + std::to_string(with_password.port()), "ombrix:", Kind::kUnavailable},
      {"redis://127.0.0.1:" + std::to_string(with_password.port()), "ombrix:", Kind::kUnavailable},
      {alice, "ombrix:", Kind::kOk},
      {"redis://alice:bad-guess@127.0.0.1:" + std::to_string(with_user.port()), "ombrix:", Kind::kUnavailable},
      {"redis://127.0.0.1:" + std::to_string(with_user.port()), "ombrix:", Kind::kUnavailable},
  };
  for (const Case& c : cases) {
    auto [address, pst] = ParseRedisUrl(c.url);
    ASSERT_TRUE(pst.ok()) << c.url;
    RedisStoreOptions o;
    o.address = address;
    o.prefix = c.prefix;
    o.retention = 1h;
    auto s = NewRedisStore(o);
    base::Status ready = s->Ready();
    EXPECT_EQ(ready.kind(), c.ready) << c.url << ": " << ready.message();
    for (const char* secret : {"bad-guess", "pass word", "pass%20word", "wonder"}) {
      EXPECT_EQ(ready.message().find(secret), std::string::npos) << ready.message();
    }
    const std::string id = newId();
    const std::string data = pattern(400 * 1024);
    if (c.ready != Kind::kOk) {
      base::Status sst = store(*s, id, data);
      EXPECT_EQ(sst.kind(), Kind::kUnavailable) << c.url << ": " << sst.message();
      EXPECT_EQ(claim(*s, id, std::nullopt).status.kind(), Kind::kUnavailable) << c.url;
      // The small form too, which a network thread sends in one step.
      base::Status small = store(*s, newId(), "x");
      EXPECT_EQ(small.kind(), Kind::kUnavailable) << c.url << ": " << small.message();
      for (const char* secret : {"bad-guess", "pass word", "pass%20word", "wonder"}) {
        EXPECT_EQ(small.message().find(secret), std::string::npos) << small.message();
      }
      continue;
    }
    ASSERT_TRUE(store(*s, id, data).ok()) << c.url;
    EXPECT_TRUE(fetch(*s, id) == data) << c.url;
  }
  // Alice may touch only keys under "ombrix:": under another prefix the
  // scripts are refused, and nothing is stored.
  auto [address, pst] = ParseRedisUrl(alice);
  RedisStoreOptions o;
  o.address = address;
  o.prefix = "elsewhere:";
  o.retention = 1h;
  auto s = NewRedisStore(o);
  EXPECT_TRUE(s->Ready().ok());
  EXPECT_EQ(store(*s, newId(), "x").kind(), Kind::kUnavailable);
  EXPECT_EQ(store(*s, newId(), pattern(kMiB)).kind(), Kind::kUnavailable);
}

TEST_P(RedisStoreTest, UnixSocketAndDatabase) {
  auto s = makeStore(redis_.UnixUrl() + "?db=5");
  const std::string id = newId();
  ASSERT_TRUE(store(*s, id, pattern(500 * 1024)).ok());
  EXPECT_TRUE(keys(redis_).empty());  // database 0
  EXPECT_EQ(redis_.Cli({"-n", "5", "KEYS", "*"}), "ombrix:{" + id + "}");
  EXPECT_TRUE(fetch(*s, id) == pattern(500 * 1024));
  const std::string small = newId();
  ASSERT_TRUE(store(*s, small, "in five").ok());
  EXPECT_EQ(redis_.Cli({"-n", "5", "KEYS", "*"}), "ombrix:{" + small + "}");
  EXPECT_EQ(fetch(*s, small), "in five");
}

INSTANTIATE_TEST_SUITE_P(Ways, RedisStoreTest, ::testing::Values(Way::kBlocking, Way::kNow), WayName);
INSTANTIATE_TEST_SUITE_P(Ways, RedisStoreAuthTest, ::testing::Values(Way::kBlocking, Way::kNow), WayName);

}  // namespace
}  // namespace ombrix::server
