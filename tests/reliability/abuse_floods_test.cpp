// Floods meant to wear the server down: one client that opens connections by
// the thousand, hundreds of bodies dragged out below the minimum rate, and
// thousands of uploads stalled partway under a small upload memory budget.
// The server must stay within its limits (descriptors, memory), cut or turn
// away what is over them, leave nothing stored, and keep serving a normal
// client (for the stalled uploads: its downloads meanwhile, and its uploads
// once they are gone).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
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
using Clock = std::chrono::steady_clock;

// Waits until the server's log holds `needle` `n` times; false after `timeout`.
bool waitForLog(ServerProcess& server, const std::string& needle, int n, std::chrono::seconds timeout) {
  return testing::WaitForText([&server] { return server.Stderr(); }, needle, n, timeout);
}

// Drop cycles of a normal client (from 127.0.0.1): each an upload of 1,400
// bytes and its download; returns the failures.
long dropCycles(int port, int n) {
  const std::string body = testing::RandomBytes(1400, 9);
  long errors = 0;
  for (int i = 0; i < n; ++i) {
    HttpReply up = testing::Post(port, "/upload", body);
    HttpReply down = up.status == 200 ? testing::Get(port, "/download/" + up.body) : HttpReply{};
    if (up.status != 200 || down.status != 200 || down.body != body) ++errors;
  }
  return errors;
}

std::string config(const TempDir& dir, const std::string& members) {
  return testing::WriteConfig(dir.path(), 0, dir.File("store"),
                              "\"max_file_size\":60000000,\"retention\":\"24h\",\"fsync\":false," + members);
}

// One address opens connections by the thousand and holds them: it gets its
// share and no more, each one over closed at once, and another client is
// served all along.
TEST(AbuseFloods, ConnectionFloodFromOneClient) {
  RaiseFileLimit();
  const int flood = Scaled(4000, 1500);
  constexpr int kPerClient = 64;
  TempDir dir;
  // Loopback is limited here, so that 127.0.0.2 is a client like any other.
  ServerProcess server(dir.path(),
                       config(dir, "\"max_connections_per_client\":" + std::to_string(kPerClient) +
                                       ",\"test_only_limit_loopback\":true,\"idle_timeout\":\"60s\""),
                       0);
  const int port = server.port();
  ASSERT_GT(port, 0) << server.Stderr();
  const int baseline = OpenDescriptors(server.pid());
  std::vector<int> fds;
  int failed_connects = 0;
  for (int i = 0; i < flood; ++i) {
    const int fd = testing::ConnectFrom("127.0.0.2", "127.0.0.1", port);
    if (fd < 0) {
      ++failed_connects;
      continue;
    }
    fds.push_back(fd);
  }
  const long errors = dropCycles(port, Scaled(300, 100));
  const int held = OpenDescriptors(server.pid()) - baseline;
  const std::string metrics = testing::Get(port, "/metrics").body;
  const std::string name = "ombrix_connections_refused_total{limit=\"per_client\"} ";
  const size_t at = metrics.find(name);
  const long refused = at == std::string::npos ? -1 : std::stol(metrics.substr(at + name.size()));
  for (int fd : fds) ::close(fd);

  const std::string test = "abuse floods";
  Figure(test, "connections one client opened", static_cast<long>(fds.size()), std::to_string(flood));
  Figure(test, "descriptors the server held for them", held, "<= " + std::to_string(kPerClient + 8));
  Figure(test, "connections refused per client (metrics)", refused, ">= " + std::to_string(flood - kPerClient));
  Figure(test, "errors of the normal client meanwhile", errors, "0");
  EXPECT_EQ(failed_connects, 0);
  EXPECT_LE(held, kPerClient + 8);
  EXPECT_GE(refused, flood - kPerClient);
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

// Hundreds of bodies, each a byte every 100 ms, against a minimum of 100
// bytes a second over one-second windows: every one is cut within a few
// windows although the time-out between bytes is never reached.
TEST(AbuseFloods, SlowBodyFlood) {
  RaiseFileLimit();
  const int bodies = Scaled(600, 300);
  TempDir dir;
  ServerProcess server(dir.path(),
                       config(dir, "\"body_timeout\":\"60s\",\"min_body_rate\":100,\"min_body_rate_window\":\"1s\""), 0);
  const int port = server.port();
  ASSERT_GT(port, 0) << server.Stderr();
  const int baseline = OpenDescriptors(server.pid());
  std::vector<int> fds;
  for (int i = 0; i < bodies; ++i) {
    const int fd = ConnectLoopback(port, 5000);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(SendAll(fd, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop) {
      for (int fd : fds) (void)::send(fd, "s", 1, MSG_NOSIGNAL);  // a cut one fails: it is meant to
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const long errors = dropCycles(port, Scaled(200, 60));
  const bool all_cut = waitForLog(server, "Upload rejected: timed out\n", bodies, std::chrono::seconds(30));
  const double cut_after = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  trickler.join();
  for (int fd : fds) ::close(fd);
  // Their descriptors, and any temporary the store held, are gone.
  int left = 0;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    left = OpenDescriptors(server.pid()) - baseline;
    if (left <= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string test = "abuse floods";
  Figure(test, "slow bodies (10 bytes a second against 100)", bodies, "");
  Figure(test, "seconds until every one was cut", cut_after, "< 30");
  Figure(test, "errors of the normal client meanwhile", errors, "0");
  Figure(test, "descriptors left after the slow bodies", left, "<= 2");
  EXPECT_TRUE(all_cut) << testing::CountOf(server.Stderr(), "Upload rejected: timed out\n") << " of " << bodies << " cut";
  EXPECT_EQ(errors, 0);
  EXPECT_LE(left, 2);
  // The normal client's items went with their downloads; none of the slow ones stayed.
  EXPECT_TRUE(testing::ListDir(dir.File("store")).empty());
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

// Thousands of uploads each send 200 KB of a declared 50 MB and stall. The
// server's resident memory stays within the budget and a fixed margin;
// downloads are served meanwhile; every stalled upload ends at the body
// time-out, unstored; then uploads are served again.
TEST(AbuseFloods, StalledUploadFloodStaysWithinTheMemoryBudget) {
  const long limit = RaiseFileLimit();
  int uploads = Scaled(6000, 2500);
  if (limit < uploads + 300) uploads = static_cast<int>(limit) - 300;
  constexpr long kBudget = 16L << 20;
  constexpr long kMargin = 64L << 20;
  TempDir dir;
  ServerProcess server(dir.path(),
                       config(dir, "\"body_timeout\":\"6s\",\"min_body_rate\":0,\"max_connections\":1000000,"
                                   "\"max_upload_memory\":" + std::to_string(kBudget)),
                       0);
  const int port = server.port();
  ASSERT_GT(port, 0) << server.Stderr();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(testing::Post(port, "/upload", "kept " + std::to_string(i)).body);
  const long before = testing::ProcessStatusBytes(server.pid(), "VmRSS");

  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000000\r\n\r\n";
  const std::string part(200 * 1000, 'p');
  std::vector<int> fds;
  for (int i = 0; i < uploads; ++i) {
    const int fd = ConnectLoopback(port, 5000);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, head));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (size_t sent = 0; sent < part.size();) {
      const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  // Downloads need no upload memory: served while the uploads stall.
  long download_errors = 0;
  for (const std::string& id : ids) download_errors += testing::Get(port, "/download/" + id).status != 200;
  const bool all_ended = waitForLog(server, "Upload rejected: timed out\n", uploads, std::chrono::seconds(120));
  const long peak = testing::ProcessStatusBytes(server.pid(), "VmHWM");
  for (int fd : fds) ::close(fd);
  const long errors_after = dropCycles(port, 20);

  const std::string test = "abuse floods";
  Figure(test, "stalled uploads (200 KB of 50 MB each)", uploads, "");
  Figure(test, "server resident memory before (MiB)", static_cast<double>(before) / (1 << 20), "");
  Figure(test, "server peak resident memory (MiB)", static_cast<double>(peak) / (1 << 20),
         "< before + 16 (budget) + 64");
  Figure(test, "downloads failed during the stall", download_errors, "0");
  Figure(test, "drop cycles failed after it", errors_after, "0");
  EXPECT_TRUE(all_ended) << testing::CountOf(server.Stderr(), "Upload rejected: timed out\n") << " of " << uploads;
  EXPECT_LT(peak, before + kBudget + kMargin);
  EXPECT_EQ(download_errors, 0);
  EXPECT_EQ(errors_after, 0);
  EXPECT_TRUE(testing::ListDir(dir.File("store")).empty());
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

}  // namespace
}  // namespace ombrix::reliability
