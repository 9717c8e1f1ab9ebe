// Crashes during uploads through the Redis store: while many clients upload,
// Redis (its append-only file synced on every write) and the Ombrix server
// take turns being killed with SIGKILL and restarted. No acknowledged item may
// be lost, and no item may ever be served with a partial body.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/redis_server.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using testing::RedisOptions;
using testing::RedisServer;
using testing::ServerProcess;
using testing::TempDir;

constexpr int kClients = 64;

TEST(CrashDuringUploadsRedis, AcknowledgedItemsSurviveKillsOfRedisAndServer) {
  const int kills = Scaled(16, 6);
  RedisOptions options;
  options.append_only = true;
  // No rewrite of the append-only file: Redis 7.0 killed as one begins can
  // leave a cut file that is not the last, and then does not start again
  // by itself ("the truncated file is not the last file"), which says
  // nothing of what Ombrix acknowledged. The file grows instead (about
  // 2.6 GB in the short form), in the test's own directory.
  options.extra = {"--auto-aof-rewrite-percentage", "0"};
  RedisServer redis(options);
  TempDir dir;
  const std::string members = "\"max_file_size\":10485760,\"retention\":\"24h\",\"store\":\"" + redis.Url() + "\"";
  // The first start takes the port the system gives; restarts come back on it.
  auto server =
      std::make_unique<ServerProcess>(dir.path(), testing::WriteConfig(dir.path(), 0, dir.File("store"), members), 0);
  ASSERT_TRUE(server->Running()) << server->Stderr();
  const int port = server->port();
  const std::string config = testing::WriteConfig(dir.path(), port, dir.File("store"), members);
  ASSERT_NE(server->Stdout().find("Storage: redis://"), std::string::npos) << server->Stdout();

  std::mutex mu;
  std::map<std::string, std::string> acked;  // id -> SHA-256 of the body
  std::atomic<bool> stop{false};
  std::atomic<long> attempts{0}, unavailable{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 3);
      Connection conn(port, 5000);
      for (unsigned n = 0; !stop; ++n) {
        size_t length = std::uniform_int_distribution<size_t>(0, 4096)(rng);
        if (n % 8 == 0) length = std::uniform_int_distribution<size_t>(300 * 1024, 2 * 1024 * 1024)(rng);
        std::string body = SelfCheckingBody(static_cast<unsigned>(c) << 20 | (n & 0xFFFFF), length);
        ++attempts;
        HttpReply reply = conn.Exchange(UploadRequest(body));
        if (reply.ok && reply.status == 200 && IsItemId(reply.body)) {
          std::lock_guard<std::mutex> lock(mu);
          acked.emplace(reply.body, testing::Sha256(body));
          continue;
        }
        if (reply.ok && reply.status == 503) ++unavailable;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // Redis or the server may be down
      }
    });
  }

  long restart_failures = 0;
  std::mt19937 rng(14);
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1500)(rng)));
    if (k % 2 == 0) {
      EXPECT_EQ(redis.Stop(SIGKILL), 128 + SIGKILL);
      if (!redis.Start()) ++restart_failures;
    } else {
      EXPECT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
      server = std::make_unique<ServerProcess>(dir.path(), config, port);
      if (!server->Running()) ++restart_failures;
    }
    if (restart_failures > 0) break;
  }
  stop = true;
  for (auto& t : clients) t.join();

  const AckedCheck checked = CheckAcknowledged(port, acked);
  long lost = checked.wrong, partial_served = checked.partial, unacknowledged_items = 0;
  Connection conn(port);
  // Items stored whose 200 never reached a client, and what is left besides.
  long temporaries = 0;
  for (const std::string& key : redis.Keys("ombrix:{*")) {
    const size_t open = key.find('{'), close = key.find('}');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (close + 1 != key.size()) {
      ++temporaries;  // an upload or a claim cut off by a kill: it expires
      continue;
    }
    ++unacknowledged_items;
    HttpReply reply = conn.Exchange(DownloadRequest(key.substr(open + 1, close - open - 1)));
    if (reply.ok && reply.status == 200 && !IsWholeBody(reply.body)) ++partial_served;
  }

  const std::string test = "crash during uploads (Redis)";
  Figure(test, "SIGKILLs with restart (Redis and server in turn)", kills, std::to_string(kills));
  Figure(test, "uploads tried", static_cast<double>(attempts.load()), "");
  Figure(test, "uploads answered 503", static_cast<double>(unavailable.load()), "");
  Figure(test, "uploads acknowledged", static_cast<double>(acked.size()), "> 0");
  Figure(test, "stored but unacknowledged items", unacknowledged_items, "");
  Figure(test, "acknowledged items lost", lost, "0");
  Figure(test, "partial items served", partial_served, "0");
  Figure(test, "temporary keys left (they expire)", temporaries, "");

  EXPECT_EQ(restart_failures, 0) << redis.Log() << server->Stderr();
  EXPECT_GT(acked.size(), 0u);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(partial_served, 0);
  EXPECT_TRUE(server->Running()) << server->Stderr();
}

}  // namespace
}  // namespace ombrix::reliability
