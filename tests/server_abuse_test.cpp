// Clients that try to wear the server down through the built binary: bodies
// dragged out below the minimum rate, and thousands of stalled uploads under
// a small upload memory budget. Each is cut or held within its bound, and a
// normal client is served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(ServerSlowBodies, BodyBelowTheMinimumRateIsCutAndLeavesNothing) {
  // A time-out between bytes that a trickle never reaches, and a rate of 100
  // bytes a second over windows of one second.
  DropServer s(R"("max_file_size":100000,"retention":"24h","body_timeout":"20s",)"
               R"("min_body_rate":100,"min_body_rate_window":"1s")");
  // A byte every 100 ms: 10 bytes a second, far below the rate.
  Conn trickle(s.port());
  ASSERT_TRUE(trickle.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  const auto start = Clock::now();
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cut = !trickle.Send("x") || DropServer::Count(s.process().Stderr(), "Upload rejected: timed out\n") > 0;
  }
  EXPECT_TRUE(s.WaitForLog("Upload rejected: timed out\n", 1, 10000)) << s.process().Stderr();
  // Cut after its first window, long before the time-out between bytes.
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_LT(SecondsSince(start), 5.0);
  bool closed = false;
  EXPECT_EQ(trickle.ReadToClose(&closed, 5000), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(s.Stored().empty());

  // A body that keeps the rate, 50 bytes every 100 ms, is taken over several windows.
  Conn steady(s.port());
  ASSERT_TRUE(steady.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1250\r\n\r\n"));
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(steady.Send(std::string(50, static_cast<char>('a' + i % 26)))) << i;
  }
  HttpReply r = steady.Read();
  ASSERT_EQ(r.status, 200) << r.raw << s.process().Stderr();
  EXPECT_EQ(ReadFile(s.storage() + "/" + r.body).size(), 1250u);
}

// Stalled uploads each hold a part of a large declared body. Under a budget
// of upload memory the server's resident memory stays within the budget and
// a fixed margin, however many there are; they end at the body time-out and
// the server serves again.
TEST(ServerUploadMemory, StalledUploadsStayWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory makes the figure meaningless";
#endif
  constexpr int kUploads = 2000;
  constexpr size_t kHeld = 200 * 1000;          // sent of each body before it stalls
  constexpr int64_t kBudget = 8 << 20;          // max_upload_memory
  constexpr long kMargin = 32L << 20;           // 2,000 connections of their own, and what malloc keeps
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < kUploads + 200) GTEST_SKIP() << "needs " << kUploads + 200 << " descriptors";
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  DropServer s("\"max_file_size\":60000000,\"retention\":\"24h\",\"body_timeout\":\"4s\",\"min_body_rate\":0,"
               "\"max_connections\":100000,\"max_upload_memory\":" + std::to_string(kBudget));
  const pid_t pid = s.process().pid();
  ASSERT_EQ(Get(s.port(), "/nothing").status, 404);
  const long before = ProcessStatusBytes(pid, "VmRSS");
  ASSERT_GT(before, 0);

  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n";
  const std::string part(kHeld, 'p');
  std::vector<int> fds;
  for (int i = 0; i < kUploads; ++i) {
    const int fd = ConnectLoopback(s.port(), 5000);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, head)) << i;
    // As much of the part as the socket takes without waiting.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (size_t sent = 0; sent < part.size();) {
      const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  // Every one of them ends at the body time-out, unstored.
  EXPECT_TRUE(s.WaitForLog("Upload rejected: timed out\n", kUploads, 60000))
      << DropServer::Count(s.process().Stderr(), "Upload rejected: timed out\n") << " timed out";
  const long peak = ProcessStatusBytes(pid, "VmHWM");
  std::printf("server resident memory: %.1f MiB before, peak %.1f MiB with %d stalled uploads (budget %.1f MiB)\n",
              static_cast<double>(before) / (1 << 20), static_cast<double>(peak) / (1 << 20), kUploads,
              static_cast<double>(kBudget) / (1 << 20));
  RecordProperty("peak_resident_bytes", std::to_string(peak));
  EXPECT_LT(peak, before + kBudget + kMargin);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(s.Stored().empty());
  const std::string id = s.Upload("served again");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "served again");
}

// Under the smallest budget most of these uploads find no room at first:
// each waits its turn, unread, and every one of them lands whole.
TEST(ServerUploadMemory, UploadsThatWaitForMemoryAllLand) {
  DropServer s(R"("max_file_size":10485760,"retention":"24h","max_upload_memory":262144)");
  constexpr int kClients = 16;
  std::vector<std::string> bodies, ids(kClients);
  for (int c = 0; c < kClients; ++c) bodies.push_back(RandomBytes(1 << 20, static_cast<unsigned>(c + 1)));
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpReply r = Post(s.port(), "/upload", bodies[static_cast<size_t>(c)]);
      if (r.status == 200) ids[static_cast<size_t>(c)] = r.body;
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) {
    ASSERT_FALSE(ids[static_cast<size_t>(c)].empty()) << c << "\n" << s.process().Stderr();
    EXPECT_EQ(ReadFile(s.storage() + "/" + ids[static_cast<size_t>(c)]), bodies[static_cast<size_t>(c)]) << c;
  }
}

// A server stopped while uploads wait for memory lets them go and exits
// cleanly.
TEST(ServerUploadMemory, StopWhileUploadsWaitForMemory) {
  DropServer s(R"("max_file_size":10485760,"retention":"24h","max_upload_memory":262144)");
  std::vector<std::unique_ptr<Conn>> stalled;
  const std::string part(40 * 1000, 'w');  // what socket buffers take unread
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(std::make_unique<Conn>(s.port()));
    ASSERT_TRUE(stalled.back()->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n"));
    ASSERT_TRUE(stalled.back()->Send(part));
  }
  // The server has seen them all once a later request is answered.
  EXPECT_EQ(Get(s.port(), "/nothing").status, 404);
  EXPECT_EQ(s.process().Stop(SIGTERM), 0) << s.process().Stderr();
  EXPECT_TRUE(s.Stored().empty());
}

}  // namespace
}  // namespace ombrix::testing
