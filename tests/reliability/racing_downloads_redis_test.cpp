// Racing downloads through the Redis store: two servers share one Redis, and
// 64 clients, half on each, ask for one fresh item at the same instant, round
// after round. Exactly one of them may get it; the others get 404.
#include <sys/stat.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/redis_server.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using testing::RedisServer;
using testing::ServerProcess;
using testing::TempDir;

constexpr int kClients = 64;

TEST(RacingDownloadsRedis, ExactlyOneDeliveryPerRoundAcrossTwoServers) {
  const int rounds = Scaled(1000, 200);
  RedisServer redis;
  TempDir dir;
  std::vector<std::unique_ptr<ServerProcess>> servers;
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    const std::string members = "\"max_file_size\":10485760,\"retention\":\"24h\",\"store\":\"" + redis.Url() + "\"";
    const std::string sub = dir.File(std::string("s").append(std::to_string(i)));
    ::mkdir(sub.c_str(), 0755);
    servers.push_back(std::make_unique<ServerProcess>(sub, testing::WriteConfig(sub, 0, sub + "/store", members), 0));
    ASSERT_TRUE(servers[i]->Running()) << servers[i]->Stderr();
    ports.push_back(servers[i]->port());
    ASSERT_NE(servers[i]->Stdout().find("Storage: redis://"), std::string::npos) << servers[i]->Stdout();
  }

  std::string id, content;
  std::vector<RaceTally> tallies(kClients);
  std::barrier sync(kClients + 1);
  std::vector<std::thread> clients = StartRacingClients(ports, rounds, id, content, tallies, sync);
  Connection uploader(ports[0]);
  long bad_rounds = 0;
  for (int r = 0; r < rounds; ++r) {
    // Small items come whole with the claim; larger ones are moved to a
    // claim key and read in pieces.
    content = testing::RandomBytes(r % 3 == 0 ? 300000 : 1400, r + 1);
    HttpReply up = uploader.Exchange(UploadRequest(content));
    ASSERT_EQ(up.status, 200) << up.raw;
    id = up.body;
    const long before = Total(tallies).deliveries;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    if (Total(tallies).deliveries - before != 1) ++bad_rounds;
  }
  for (auto& t : clients) t.join();
  const RaceTally total = Total(tallies);
  Figure("RacingDownloadsRedis", "rounds", std::to_string(rounds), "");
  Figure("RacingDownloadsRedis", "rounds without exactly one delivery", static_cast<double>(bad_rounds), "0");
  EXPECT_EQ(bad_rounds, 0);
  EXPECT_EQ(total.deliveries, rounds);
  EXPECT_EQ(total.wrong_content, 0);
  EXPECT_EQ(total.not_found, static_cast<long>(rounds) * (kClients - 1));
  EXPECT_EQ(total.other, 0);
  // No key of an item is left (the fleet's usage counts are no item's).
  EXPECT_EQ(redis.Cli({"KEYS", "ombrix:{*"}), "");
}

}  // namespace
}  // namespace ombrix::reliability
