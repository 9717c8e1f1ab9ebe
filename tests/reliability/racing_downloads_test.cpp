// Racing downloads: many clients ask for one fresh item at the same instant,
// round after round. Exactly one of them may get it; the others get 404.
#include <barrier>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using testing::ServerProcess;
using testing::TempDir;

// The barrier is built for one party more than this, because the main thread takes part in each
// round as well.
constexpr int kClients = 64;

TEST(RacingDownloads, ExactlyOneDeliveryPerRound) {
  const int rounds = Scaled(2000, 600);
  TempDir dir;
  int port = testing::FreePort();
  std::string config = testing::WriteConfig(dir.path(), port, dir.File("store"));
  ServerProcess server(dir.path(), config, port);
  ASSERT_TRUE(server.Running()) << server.Stderr();

  std::string id, content;  // the round's item, written by the main thread between rounds
  std::vector<RaceTally> tallies(kClients);
  // Each round passes this barrier twice: the first meeting releases the clients onto a published
  // item, the second holds the main thread until all 64 have tallied their reply.
  std::barrier sync(kClients + 1);
  std::vector<std::thread> clients = StartRacingClients({port}, rounds, id, content, tallies, sync);

  Connection uploader(port);
  std::mt19937 rng(6);
  long double_deliveries = 0, rounds_without_delivery = 0, upload_failures = 0;
  long delivered_before = 0;
  for (int r = 0; r < rounds; ++r) {
    // Sizes on both sides of the small-reply boundary and of one read chunk.
    size_t size = std::uniform_int_distribution<size_t>(0, 70000)(rng) >> (r % 3 == 0 ? 0 : 5);
    // The seed changes with the round, so bytes left over from an earlier item would show up as
    // wrong content.
    content = testing::RandomBytes(size, static_cast<unsigned>(r) + 1);
    HttpReply up = uploader.Exchange(UploadRequest(content));
    if (!up.ok || up.status != 200 || !IsItemId(up.body)) {
      ++upload_failures;
      // A failed upload still runs its round with a well-formed placeholder, since skipping it
      // would leave the clients waiting at the barrier.
      id = "00000000-0000-4000-8000-000000000000";
    } else {
      id = up.body;
    }
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    // Between the second meeting and the next round's first one no client writes its tally, so the
    // sum needs no lock.
    const long delivered = Total(tallies).deliveries;
    long this_round = delivered - delivered_before;
    delivered_before = delivered;
    // Only the surplus counts: three deliveries in one round add 2.
    if (this_round > 1) double_deliveries += this_round - 1;
    if (this_round == 0) ++rounds_without_delivery;
  }
  for (auto& t : clients) t.join();

  const RaceTally sum = Total(tallies);
  const std::string test = "racing downloads";
  Figure(test, "rounds x clients", std::to_string(rounds) + " x " + std::to_string(kClients), "");
  Figure(test, "double deliveries", double_deliveries, "0");
  Figure(test, "rounds without a delivery", rounds_without_delivery, "0");
  Figure(test, "deliveries with wrong content", sum.wrong_content, "0");
  // One winner leaves 63 refusals per round, so 600 rounds must give 37800.
  Figure(test, "404 replies", sum.not_found, std::to_string(static_cast<long>(rounds) * (kClients - 1)));
  Figure(test, "other replies", sum.other, "0");

  EXPECT_EQ(upload_failures, 0);
  EXPECT_EQ(double_deliveries, 0);
  EXPECT_EQ(rounds_without_delivery, 0);
  EXPECT_EQ(sum.wrong_content, 0);
  EXPECT_EQ(sum.other, 0);
  EXPECT_EQ(sum.not_found, static_cast<long>(rounds) * (kClients - 1));
  EXPECT_TRUE(server.Running()) << server.Stderr();
  EXPECT_TRUE(testing::ListDir(dir.File("store")).empty()) << "every item was delivered once";
  // A ThreadSanitizer build reports data races on stderr, so a race fails the test even when the
  // replies were right.
  EXPECT_EQ(server.Stderr().find("ThreadSanitizer"), std::string::npos) << server.Stderr();
}

}  // namespace
}  // namespace ombrix::reliability
