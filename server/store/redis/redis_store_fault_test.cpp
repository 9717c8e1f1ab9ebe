// The Redis store when Redis goes away: stopped, frozen, killed in the middle
// of uploads. The store is never recreated; it must recover by itself.
#include "server/store/redis/redis_store.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/store/redis/redis_store_testing.h"
#include "tests/redis_server.h"

namespace ombrix::server {
namespace {

using ombrix::testing::RedisOptions;
using ombrix::testing::RedisServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each way of using the store, reduced to the kind of its outcome.
struct Operations {
  ItemStore& store;
  Kind Ready() { return store.Ready().kind(); }
  Kind Begin() { return store.Begin(newId()).status.kind(); }
  Kind Upload() { return ombrix::server::store(store, newId(), pattern(kMiB)).kind(); }
  Kind Claim() { return store.Claim(newId(), std::nullopt).status.kind(); }
  Kind Inspect() { return store.Inspect(newId(), std::nullopt).status.kind(); }
  // The same from a network thread, whose calls share its one connection.
  Kind StoreNow() {
    return runNow<base::Status>([this](const net::any_io_executor& ex, ItemStore::StoreDone done) {
             store.StoreNow(ex, newId(), "small", {}, std::move(done));
           })
        .kind();
  }
  Kind ClaimNow() {
    return runNow<base::Result<std::unique_ptr<ClaimedItem>>>(
               [this](const net::any_io_executor& ex, ItemStore::ClaimDone done) {
                 store.ClaimNow(ex, newId(), std::nullopt, std::move(done));
               })
        .status.kind();
  }
  // Both at once on this thread's one connection: each gets its own answer.
  std::pair<Kind, Kind> BothNow() {
    std::optional<Kind> stored, claimed;
    net::io_context& ioc = threadContext();
    store.StoreNow(ioc.get_executor(), newId(), "small", {}, [&](base::Status st) { stored = st.kind(); });
    store.ClaimNow(ioc.get_executor(), newId(), std::nullopt,
                   [&](base::Result<std::unique_ptr<ClaimedItem>> r) { claimed = r.status.kind(); });
    runUntil([&] { return stored && claimed; });
    return {*stored, *claimed};
  }
};

// Every operation gives kUnavailable within the 2 s limit (plus slack): each
// on a fresh thread of its own, all at once, and on this thread, whose
// connections were in use before, a blocking claim and then the two calls
// of a network thread at once (two limits in turn).
void expectAllUnavailable(ItemStore& s, const char* why) {
  Operations ops{s};
  const std::pair<const char*, Kind (Operations::*)()> all[] = {
      {"ready", &Operations::Ready},   {"begin", &Operations::Begin},    {"upload", &Operations::Upload},
      {"claim", &Operations::Claim},   {"inspect", &Operations::Inspect}, {"store now", &Operations::StoreNow},
      {"claim now", &Operations::ClaimNow}};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (const auto& [what, op] : all) {
    threads.emplace_back([&ops, why, what = what, op = op] {
      EXPECT_EQ((ops.*op)(), Kind::kUnavailable) << why << ": " << what << " on a fresh thread";
    });
  }
  EXPECT_EQ(ops.Claim(), Kind::kUnavailable) << why << ": claim on a thread that was connected";
  const auto [stored, claimed] = ops.BothNow();
  EXPECT_EQ(stored, Kind::kUnavailable) << why << ": store now on a thread that was connected";
  EXPECT_EQ(claimed, Kind::kUnavailable) << why << ": claim now, sent behind it";
  for (auto& th : threads) th.join();
  EXPECT_LT(Clock::now() - start, 6500ms) << why;
}

// Both ways, on this thread: its connections were in use before the fault.
void expectWorking(ItemStore& s, const char* why) {
  EXPECT_TRUE(s.Ready().ok()) << why;
  for (Way way : {Way::kBlocking, Way::kNow}) {
    currentWay() = way;
    for (size_t size : {size_t{5}, 3 * kMiB}) {
      const std::string id = newId();
      const std::string data = pattern(size, 3);
      ASSERT_TRUE(store(s, id, data).ok()) << why;
      EXPECT_TRUE(fetch(s, id) == data) << why;
    }
  }
  currentWay() = Way::kBlocking;
}

TEST(RedisStoreFaultTest, StoppedRedisIsUnavailableUntilItComesBack) {
  RedisServer redis;
  auto s = makeRedisStore(redis.Url());
  expectWorking(*s, "before");
  // A large item half read when Redis goes: its reads fail, nothing hangs.
  const std::string id = newId();
  ASSERT_TRUE(store(*s, id, pattern(2 * kMiB)).ok());
  auto [item, st] = s->Claim(id, std::nullopt);
  ASSERT_TRUE(st.ok());
  // An upload under way when Redis goes fails as unavailable, to its end.
  auto [w, wst] = s->Begin(newId());
  ASSERT_TRUE(wst.ok());
  ASSERT_TRUE(w->Append(pattern(300 * 1024)).ok());
  redis.Stop(SIGTERM);
  EXPECT_EQ(w->Append(pattern(300 * 1024)).kind(), Kind::kUnavailable);
  EXPECT_EQ(w->Commit({}).kind(), Kind::kUnavailable);
  w.reset();
  char buf[1024];
  EXPECT_EQ(item->Read(buf, sizeof buf).status.kind(), Kind::kUnavailable);
  item.reset();
  expectAllUnavailable(*s, "stopped");
  ASSERT_TRUE(redis.Start());
  expectWorking(*s, "restarted");
}

TEST(RedisStoreFaultTest, FrozenRedisTimesOutAndRecovers) {
  RedisServer redis;
  auto s = makeRedisStore(redis.UnixUrl());
  expectWorking(*s, "before");
  redis.Pause();
  expectAllUnavailable(*s, "frozen");
  redis.Resume();
  expectWorking(*s, "resumed");
}

// SIGKILL in the middle of many uploads, Redis syncing every write to its
// append-only file: after the restart every acknowledged item is there whole,
// and nothing else is an item.
TEST(RedisStoreFaultTest, KilledDuringUploadsKeepsAcknowledgedItemsAndNoPartialOne) {
  RedisOptions options;
  options.append_only = true;
  RedisServer redis(options);
  auto s = makeRedisStore(redis.Url());
  constexpr int kThreads = 8;
  std::mutex mu;
  std::map<std::string, std::string> acknowledged;  // id to body
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned n = 0; !stop; ++n) {
        const std::string id = newId();
        const std::string data = pattern((n % 5) * 700 * 1024 + 100, t * 1000 + n);
        if (store(*s, id, data, 100 * 1024).ok()) {
          std::lock_guard<std::mutex> lock(mu);
          acknowledged[id] = data;
          ++done;
        }
      }
    });
  }
  ASSERT_TRUE(waitUntil([&] { return done.load() >= 20; }, 60s));
  EXPECT_EQ(redis.Stop(SIGKILL), 128 + SIGKILL);
  stop = true;
  for (auto& th : threads) th.join();
  ASSERT_TRUE(redis.Start());
  std::set<std::string> items;
  for (const std::string& key : redisKeys(redis)) {
    if (key.size() >= 3 && key.substr(key.size() - 3) == ":up") continue;  // unfinished: it expires
    items.insert(key.substr(8, 36));
    EXPECT_EQ(key, "ombrix:{" + key.substr(8, 36) + "}");
  }
  for (const auto& [id, data] : acknowledged) {
    EXPECT_EQ(items.count(id), 1u) << id;
    EXPECT_TRUE(fetch(*s, id) == data) << id;
    items.erase(id);
  }
  // An item committed just as Redis died, whose reply never came back, may be
  // there; it must be whole: a body of the patterned sizes.
  for (const std::string& id : items) {
    auto [info, st] = s->Inspect(id, std::nullopt);
    ASSERT_TRUE(st.ok()) << id;
    EXPECT_EQ(info.size % (700 * 1024), 100) << id;
  }
  EXPECT_LE(items.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace ombrix::server
