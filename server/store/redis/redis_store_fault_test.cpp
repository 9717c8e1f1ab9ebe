// The Redis store when Redis goes away: stopped, frozen, killed in the middle
// of uploads. The store is never recreated; it must recover by itself.
#include "server/store/redis/redis_store.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Each operation, reduced to the kind of its outcome, made through a driver
// (a network thread) of its own.
struct Operations {
  ItemStore& store;
  Kind Ready() { return StoreDriver(store).Ready().kind(); }
  Kind Upload() { return StoreDriver(store).Store(newId(), pattern(kMiB)).kind(); }
  Kind StoreSmall() { return StoreDriver(store).Store(newId(), "small").kind(); }
  Kind Claim() { return StoreDriver(store).Claim(newId(), std::nullopt).status.kind(); }
  Kind Inspect() { return StoreDriver(store).Inspect(newId(), std::nullopt).status.kind(); }
};

// Every operation gives kUnavailable within the 2 s limit (plus slack): each
// on a fresh network thread of its own, all at once, and on `d`, whose
// connection was in use before, a claim and then a small upload and a claim
// at once, the claim sent behind the upload (two limits in turn).
void expectAllUnavailable(ItemStore& s, StoreDriver& d, const char* why) {
  Operations ops{s};
  const std::pair<const char*, Kind (Operations::*)()> all[] = {
      {"ready", &Operations::Ready},   {"upload", &Operations::Upload},   {"small upload", &Operations::StoreSmall},
      {"claim", &Operations::Claim},   {"inspect", &Operations::Inspect}};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (const auto& [what, op] : all) {
    threads.emplace_back([&ops, why, what = what, op = op] {
      EXPECT_EQ((ops.*op)(), Kind::kUnavailable) << why << ": " << what << " on a fresh thread";
    });
  }
  EXPECT_EQ(d.Claim(newId(), std::nullopt).status.kind(), Kind::kUnavailable) << why << ": claim on a thread that was connected";
  std::promise<Kind> stored, claimed;
  auto writer = std::make_shared<std::unique_ptr<ItemWriter>>();
  net::post(d.executor(), [&] {
    s.Begin(d.executor(), newId(), [&, writer, ex = d.executor()](base::Result<std::unique_ptr<ItemWriter>> w) {
      *writer = std::move(w.value);
      (*writer)->Commit(ex, "small", {}, [&](base::Status st) { stored.set_value(st.kind()); });
      s.Claim(ex, newId(), std::nullopt,
              [&](base::Result<std::unique_ptr<ClaimedItem>> r) { claimed.set_value(r.status.kind()); });
    });
  });
  EXPECT_EQ(stored.get_future().get(), Kind::kUnavailable) << why << ": small upload on a thread that was connected";
  EXPECT_EQ(claimed.get_future().get(), Kind::kUnavailable) << why << ": claim, sent behind it";
  d.Drop(std::move(*writer));
  for (auto& th : threads) th.join();
  EXPECT_LT(Clock::now() - start, 6500ms) << why;
}

// On `d`, whose connection was in use before the fault.
void expectWorking(StoreDriver& d, const char* why) {
  EXPECT_TRUE(d.Ready().ok()) << why;
  for (size_t size : {size_t{5}, 3 * kMiB}) {
    const std::string id = newId();
    const std::string data = pattern(size, 3);
    ASSERT_TRUE(d.Store(id, data).ok()) << why;
    EXPECT_TRUE(fetch(d, id) == data) << why;
  }
}

TEST(RedisStoreFaultTest, StoppedRedisIsUnavailableUntilItComesBack) {
  RedisServer redis;
  auto s = makeRedisStore(redis.Url());
  StoreDriver d(*s);
  expectWorking(d, "before");
  // A large item half read when Redis goes: its reads fail, nothing hangs.
  const std::string id = newId();
  ASSERT_TRUE(d.Store(id, pattern(2 * kMiB)).ok());
  auto [item, st] = d.Claim(id, std::nullopt);
  ASSERT_TRUE(st.ok());
  // An upload under way when Redis goes fails as unavailable, to its end.
  auto [w, wst] = d.Begin(newId());
  ASSERT_TRUE(wst.ok());
  ASSERT_TRUE(d.Append(*w, pattern(300 * 1024)).ok());
  redis.Stop(SIGTERM);
  EXPECT_EQ(d.Append(*w, pattern(300 * 1024)).kind(), Kind::kUnavailable);
  EXPECT_EQ(d.Commit(*w).kind(), Kind::kUnavailable);
  d.Drop(std::move(w));
  char buf[1024];
  EXPECT_EQ(d.Read(*item, buf, sizeof buf).status.kind(), Kind::kUnavailable);
  d.Drop(std::move(item));
  expectAllUnavailable(*s, d, "stopped");
  ASSERT_TRUE(redis.Start());
  expectWorking(d, "restarted");
}

TEST(RedisStoreFaultTest, FrozenRedisTimesOutAndRecovers) {
  RedisServer redis;
  auto s = makeRedisStore(redis.UnixUrl());
  StoreDriver d(*s);
  expectWorking(d, "before");
  redis.Pause();
  expectAllUnavailable(*s, d, "frozen");
  redis.Resume();
  expectWorking(d, "resumed");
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
      StoreDriver d(*s);
      for (unsigned n = 0; !stop; ++n) {
        const std::string id = newId();
        const std::string data = pattern((n % 5) * 700 * 1024 + 100, t * 1000 + n);
        if (d.Store(id, data, 100 * 1024).ok()) {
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
  StoreDriver d(*s);
  std::set<std::string> items;
  for (const std::string& key : redisKeys(redis)) {
    if (key.size() >= 3 && key.substr(key.size() - 3) == ":up") continue;  // unfinished: it expires
    items.insert(key.substr(8, 36));
    EXPECT_EQ(key, "ombrix:{" + key.substr(8, 36) + "}");
  }
  for (const auto& [id, data] : acknowledged) {
    EXPECT_EQ(items.count(id), 1u) << id;
    EXPECT_TRUE(fetch(d, id) == data) << id;
    items.erase(id);
  }
  // An item committed just as Redis died, whose reply never came back, may be
  // there; it must be whole: a body of the patterned sizes.
  for (const std::string& id : items) {
    auto [info, st] = d.Inspect(id, std::nullopt);
    ASSERT_TRUE(st.ok()) << id;
    EXPECT_EQ(info.size % (700 * 1024), 100) << id;
  }
  EXPECT_LE(items.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace ombrix::server
