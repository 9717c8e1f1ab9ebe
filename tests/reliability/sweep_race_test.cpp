// Uploads during a sweep: the expiry sweep runs again and again while uploads
// are written and committed and downloads claim items, at the store and
// through a whole server in this process. Built under ThreadSanitizer by
// `make tsan`; in every build it checks that a sweep never breaks an upload,
// that a claimed item reads whole, and that no item is delivered twice.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/config/config.h"
#include "server/http/handlers.h"
#include "server/store/dir/directory_store.h"
#include "server/store/item_store.h"
#include "server/store/item_store_testing.h"
#include "server/http/listener.h"
#include "server/server.h"
#include "server/http/session.h"
#include "tests/harness.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using server::ItemStore;
namespace net = server::net;
using server::TempFiles;
using testing::TempDir;

constexpr int64_t kHour = int64_t{3600} * 1000000000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Files two hours old that any sweep with a retention of an hour removes.
std::set<std::string> plantOldItems(const std::string& dir, int n) {
  std::set<std::string> names;
  for (int i = 0; i < n; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "00000000-0000-4000-8000-%012d", i);
    std::string path = dir + "/" + name;
    testing::WriteFile(path, "old");
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - 7200;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    names.insert(name);
  }
  return names;
}

struct StoreRun {
  long commits = 0, commit_failures = 0, claims = 0, bad_claims = 0, double_claims = 0, sweeps = 0;
};

// Writers, claimers and a sweeper on one store. `ttl` and `ahead` set what
// the sweeps remove: with ttl -1 and now ahead by an hour, every item.
StoreRun raceOnStore(ItemStore& store, int64_t ttl, int64_t ahead, int rounds) {
  StoreRun run;
  std::mutex mu;
  struct Ready {
    std::string id, body;
    int claims_left;
  };
  std::deque<Ready> ready;  // committed, not yet claimed twice
  std::set<std::string> delivered;
  std::atomic<int> writers_left{8};
  std::atomic<long> commits{0}, commit_failures{0}, claims{0}, bad_claims{0}, double_claims{0}, sweeps{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      server::StoreDriver d(store);
      for (int i = 0; i < rounds; ++i) {
        std::string body = testing::RandomBytes(static_cast<size_t>(100 + (i * 997) % 70000), w * 100000 + i + 1);
        auto [id, idst] = server::NewItemId();
        auto [writer, st] = d.Begin(id);
        if (!idst.ok() || !st.ok()) {
          ++commit_failures;
          continue;
        }
        for (size_t at = 0; at < body.size(); at += 16384) {
          if (!d.Append(*writer, std::string_view(body).substr(at, 16384)).ok()) ++commit_failures;
        }
        const bool committed = d.Commit(*writer).ok();
        d.Drop(std::move(writer));
        if (!committed) {
          ++commit_failures;
          continue;
        }
        ++commits;
        std::lock_guard<std::mutex> lock(mu);
        ready.push_back({id, std::move(body), 2});
      }
      --writers_left;
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      server::StoreDriver d(store);
      while (true) {
        // Two claimers go for every item: at most one may win it.
        std::string id, body;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (ready.empty()) {
            if (writers_left == 0) return;
          } else {
            id = ready.front().id;
            body = ready.front().body;
            if (--ready.front().claims_left == 0) ready.pop_front();
          }
        }
        if (id.empty()) {
          std::this_thread::yield();
          continue;
        }
        auto [claimed, st] = d.Claim(id, std::nullopt);
        if (!st.ok()) {
          // Another claim or a sweep took it first.
          if (st.kind() != base::Status::Kind::kNotFound) ++bad_claims;
          continue;
        }
        ++claims;
        std::string got = claimed->head();
        char buf[8192];
        while (true) {
          auto [n, rst] = d.Read(*claimed, buf, sizeof buf);
          if (!rst.ok() || n == 0) break;
          got.append(buf, n);
        }
        if (got != body || claimed->size() != static_cast<int64_t>(body.size())) ++bad_claims;
        d.Release(std::move(claimed));
        std::lock_guard<std::mutex> lock(mu);
        if (!delivered.insert(id).second) ++double_claims;
      }
    });
  }
  threads.emplace_back([&] {
    server::StoreDriver d(store);
    while (writers_left > 0) {
      d.Sweep(ttl, nowNs() + ahead);
      ++sweeps;
    }
  });
  for (auto& t : threads) t.join();
  run.commits = commits;
  run.commit_failures = commit_failures;
  run.claims = claims;
  run.bad_claims = bad_claims;
  run.double_claims = double_claims;
  run.sweeps = sweeps;
  return run;
}

void expectNoTemporaries(const std::string& dir) {
  for (const std::string& name : testing::ListDir(dir)) EXPECT_TRUE(IsItemId(name)) << "left behind: " << name;
}

TEST(UploadsDuringSweep, SweepsThatRemoveOnlyOldItemsBreakNothing) {
  for (TempFiles temp : {TempFiles::kAnonymousFirst, TempFiles::kNamedOnly}) {
    TempDir dir;
    std::set<std::string> old = plantOldItems(dir.path(), 300);
    net::thread_pool files(4);
    auto store = server::NewDirectoryStore(dir.path(), false, files.get_executor(), temp);
    StoreRun run = raceOnStore(*store, kHour, 0, Scaled(150, 40));
    const char* kind = temp == TempFiles::kNamedOnly ? "named temporaries" : "anonymous temporaries";
    EXPECT_EQ(run.commit_failures, 0) << kind;
    EXPECT_EQ(run.bad_claims, 0) << kind;
    EXPECT_EQ(run.double_claims, 0) << kind;
    EXPECT_GT(run.sweeps, 0) << kind;
    for (const std::string& name : testing::ListDir(dir.path())) EXPECT_EQ(old.count(name), 0u) << name;
    expectNoTemporaries(dir.path());
    Figure("uploads during a sweep", std::string("store with ") + kind + ": commits / failures / sweeps",
           std::to_string(run.commits) + " / " + std::to_string(run.commit_failures) + " / " +
               std::to_string(run.sweeps), "failures 0");
    Figure("uploads during a sweep", std::string("store with ") + kind + ": double deliveries", run.double_claims, "0");
  }
}

// Sweeps that remove every item as soon as it is named: uploads still commit
// (an anonymous temporary has no name to remove), claims either win the whole
// item or find nothing.
TEST(UploadsDuringSweep, SweepsThatRemoveEverythingNeverBreakAnUpload) {
  TempDir dir;
  net::thread_pool files(4);
  auto store = server::NewDirectoryStore(dir.path(), false, files.get_executor(), TempFiles::kAnonymousFirst);
  StoreRun run = raceOnStore(*store, -1, kHour, Scaled(150, 40));
  EXPECT_EQ(run.commit_failures, 0);
  EXPECT_EQ(run.bad_claims, 0);
  EXPECT_EQ(run.double_claims, 0);
  expectNoTemporaries(dir.path());
}

// The whole server in this process: listener, sessions, handlers and store,
// with HTTP clients uploading and racing for downloads while sweeps run.
TEST(UploadsDuringSweep, ThroughTheServer) {
  TempDir dir;
  const std::string store_dir = dir.File("store");
  mkdir(store_dir.c_str(), 0755);
  std::set<std::string> old = plantOldItems(store_dir, 200);
  const server::Options options;

  net::thread_pool files(4);
  auto store = server::NewDirectoryStore(store_dir, /*sync=*/true, files.get_executor());
  server::ServerState state(options, *store);
  // As the server runs: an io_context per network thread, each run by
  // that thread alone, the first also holding the listener.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::io_context*> threads_of_sessions;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  for (int i = 0; i < 4; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    threads_of_sessions.push_back(contexts.back().get());
    keep.push_back(net::make_work_guard(*contexts.back()));
  }
  net::io_context& ioc = *contexts.front();
  state.idle().Start(ioc.get_executor());
  auto listener = std::make_shared<server::Listener>(ioc, state, threads_of_sessions);
  const int port = testing::FreePort();
  std::string address = ":";
  address += std::to_string(port);  // (operator+ on a literal trips a false -Wrestrict in GCC 12)
  ASSERT_TRUE(listener->Listen("", static_cast<uint16_t>(port), address).ok());
  listener->Run();
  std::vector<std::thread> io;
  for (auto& c : contexts) io.emplace_back([c = c.get()] { c->run(); });

  std::atomic<bool> uploading{true};
  std::atomic<long> sweeps{0}, errors{0}, deliveries{0}, double_deliveries{0};
  std::thread sweeper([&] {
    while (uploading) {
      // A store of its own, as a second process sweeping the directory
      // would be: its removals race the server's uploads and claims.
      auto other = server::NewDirectoryStore(store_dir, /*sync=*/true, files.get_executor());
      server::StoreDriver(*other).Sweep(kHour, nowNs());
      ++sweeps;
    }
  });
  const int rounds = Scaled(200, 60);
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      Connection up(port);
      for (int r = 0; r < rounds; ++r) {
        std::string body = testing::RandomBytes(static_cast<size_t>((r * 131) % 40000), c * 1000 + r + 1);
        HttpReply reply = up.Exchange(UploadRequest(body));
        if (reply.status != 200) {
          ++errors;
          continue;
        }
        // Three downloads race for the item; exactly one gets it.
        std::atomic<int> got{0};
        std::vector<std::thread> racers;
        for (int k = 0; k < 3; ++k) {
          racers.emplace_back([&] {
            HttpReply down = testing::Get(port, "/download/" + reply.body);
            if (down.status == 200) {
              ++got;
              if (down.body != body) ++errors;
            } else if (down.status != 404) {
              ++errors;
            }
          });
        }
        for (auto& t : racers) t.join();
        deliveries += got;
        if (got != 1) ++double_deliveries;
      }
    });
  }
  for (auto& t : clients) t.join();
  uploading = false;
  sweeper.join();

  listener->Stop();
  state.BeginStop([&contexts] {
    for (auto& c : contexts) c->stop();
  });
  for (auto& t : io) t.join();
  files.join();
  state.Finish();

  EXPECT_EQ(errors, 0);
  EXPECT_EQ(double_deliveries, 0);
  EXPECT_EQ(deliveries, 4L * rounds);
  EXPECT_GT(sweeps, 0);
  EXPECT_TRUE(testing::ListDir(store_dir).empty());
  Figure("uploads during a sweep", "server: uploads / sweeps / rounds without exactly one delivery",
         std::to_string(deliveries.load()) + " / " + std::to_string(sweeps.load()) + " / " +
             std::to_string(double_deliveries.load()), "last 0");
}

}  // namespace
}  // namespace ombrix::reliability
