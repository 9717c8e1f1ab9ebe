// Slow and idle clients: 10,000 connections that send a request byte by byte,
// or nothing at all, while a normal client runs drop cycles (an upload, then
// its download). The normal client's median latency must stay within twice
// its latency alone, without a single error.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <mutex>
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

constexpr int kConnections = 10000;

// Requests that never end during the test: long headers, and a long body.
std::string slowRequest(int n) {
  if (n % 2 == 0) {
    std::string r = "GET /download/0123 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (r.size() < 15000) r += "X-Slow: still coming, one byte at a time\r\n";
    return r;
  }
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9000000\r\n\r\n" + std::string(100000, 's');
}

struct Cycles {
  double median_ms = 0;
  long errors = 0;
};

// Drop cycles on fresh connections, each an upload of 1,400 bytes and its download.
Cycles runCycles(int port, int count) {
  std::vector<double> ms;
  Cycles out;
  const std::string body = testing::RandomBytes(1400, 5);
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    HttpReply up = testing::Post(port, "/upload", body);
    HttpReply down = up.status == 200 ? testing::Get(port, "/download/" + up.body) : HttpReply{};
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (up.status != 200 || down.status != 200 || down.body != body) ++out.errors;
  }
  std::sort(ms.begin(), ms.end());
  out.median_ms = ms.empty() ? 0 : ms[ms.size() / 2];
  return out;
}

TEST(SlowClients, TenThousandSlowAndIdleConnectionsHoldNobodyBack) {
  const long limit = RaiseFileLimit();  // before the server starts, so that it inherits it
  int connections = kConnections;
  if (limit < kConnections + 200) {
    connections = static_cast<int>(limit) - 200;
    std::printf("slow clients: the open-file limit is %ld, so only %d connections\n", limit, connections);
  }
  const int cycles = Scaled(2000, 1000);
  TempDir dir;
  // Syncing is off: the disk's own jitter is not what this measures.
  // No cap on connections but the descriptors: the crowd is the point.
  ServerProcess server(dir.path(),
                       testing::WriteConfig(dir.path(), 0, dir.File("store"),
                                            "\"max_file_size\":10485760,\"fsync\":false,\"max_connections\":1000000"),
                       0);
  const int port = server.port();
  ASSERT_TRUE(server.Running() && port > 0) << server.Stderr();

  runCycles(port, 50);  // warm up
  Cycles alone = runCycles(port, cycles);

  // Open the crowd from a few threads; half stay silent, half trickle.
  std::vector<int> fds(static_cast<size_t>(connections), -1);
  std::atomic<long> connect_failures{0};
  {
    std::vector<std::thread> openers;
    for (int t = 0; t < 8; ++t) {
      openers.emplace_back([&, t] {
        for (int i = t; i < connections; i += 8) {
          fds[static_cast<size_t>(i)] = ConnectLoopback(port, 10000);
          if (fds[static_cast<size_t>(i)] < 0) ++connect_failures;
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  std::atomic<bool> stop{false};
  std::atomic<long> bytes_trickled{0};
  std::thread trickler([&] {
    std::vector<std::string> requests = {slowRequest(0), slowRequest(1)};
    for (size_t offset = 0; !stop; ++offset) {
      for (int i = 1; i < connections && !stop; i += 2) {
        int fd = fds[static_cast<size_t>(i)];
        const std::string& r = requests[static_cast<size_t>(i / 2) % 2];
        if (fd < 0 || offset >= r.size()) continue;
        if (send(fd, &r[offset], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++bytes_trickled;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Let the server take them all in.
  int held = 0;
  for (int i = 0; i < 300 && held < connections; ++i) {
    held = OpenDescriptors(server.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  Cycles crowded = runCycles(port, cycles);
  int held_after = OpenDescriptors(server.pid());
  stop = true;
  trickler.join();
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  Cycles after = runCycles(port, 50);

  const double ratio = alone.median_ms > 0 ? crowded.median_ms / alone.median_ms : 0;
  const std::string test = "slow and idle clients";
  Figure(test, "connections open (half idle, half byte by byte)", connections, std::to_string(kConnections));
  Figure(test, "descriptors the server held meanwhile", std::min(held, held_after), ">= " + std::to_string(connections));
  Figure(test, "bytes trickled", static_cast<double>(bytes_trickled.load()), "");
  Figure(test, "median drop cycle alone (ms)", alone.median_ms, "");
  Figure(test, "median drop cycle among them (ms)", crowded.median_ms, "");
  Figure(test, "latency ratio", ratio, "<= 2");
  Figure(test, "errors of the normal client", alone.errors + crowded.errors + after.errors, "0");

  EXPECT_EQ(connect_failures, 0);
  EXPECT_GE(std::min(held, held_after), connections) << "the server did not hold every connection";
  // A latency ratio is a timing, and the short form runs on shared CI
  // machines whose load comes and goes: there it is reported, and the full
  // form holds it to its pass line.
  if (!ShortForm()) {
    EXPECT_LE(ratio, 2.0);
  }
  EXPECT_EQ(alone.errors + crowded.errors + after.errors, 0);
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

// CPU seconds (user and system) that process `pid` has used so far.
double cpuSeconds(pid_t pid) {
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  std::vector<std::string> fields;
  size_t pos = close_paren + 2;
  while (pos < stat.size()) {
    size_t sp = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A server that may hold only 128 descriptors meets more idle connections
// than it can take: it must neither crash nor spin, and once they go it
// serves again.
TEST(SlowClients, RunningOutOfDescriptorsIsSurvived) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  TempDir dir;
  // No cap on connections but the descriptors, so that they do run out.
  std::string config = testing::WriteConfig(dir.path(), 0, dir.File("store"),
                                            "\"max_file_size\":10485760,\"fsync\":false,\"max_connections\":1000000");
  ServerProcess server({"/usr/bin/prlimit", "--nofile=128:128", testing::Binary(), "server", "-config", config},
                       dir.path(), 0, true);
  const int port = server.port();
  ASSERT_GT(port, 0) << server.Stderr();
  ASSERT_EQ(runCycles(port, 5).errors, 0);

  std::vector<int> idle;
  const auto out_since = Clock::now();
  for (int i = 0; i < 400; ++i) {
    int fd = ConnectLoopback(port, 2000);
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu_before = cpuSeconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_share = (cpuSeconds(server.pid()) - cpu_before) / 2.0;
  // Meanwhile a request waits in the listen queue; it is not refused with a 2xx or a crash.
  HttpReply waiting = testing::RawRequest(port, UploadRequest("while out of descriptors", true), 1000);
  EXPECT_TRUE(!waiting.ok || waiting.status == 200 || waiting.status == 500) << waiting.raw;
  EXPECT_TRUE(server.Running()) << server.Stderr();

  for (int fd : idle) close(fd);
  auto start = Clock::now();
  Cycles after = runCycles(port, 20);
  const double recovery_s = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(after.errors, 0);
  EXPECT_LT(recovery_s, 15.0);
  EXPECT_LT(cpu_share, 0.5) << "the server spins while it cannot accept";
  EXPECT_TRUE(server.Running()) << server.Stderr();
  // Said, and said at most once a second however often accept failed.
  const std::string log = server.Stderr();
  int reports = 0;
  for (size_t pos = log.find("Out of file descriptors"); pos != std::string::npos;
       pos = log.find("Out of file descriptors", pos + 1)) {
    ++reports;
  }
  const double out_for_s = std::chrono::duration<double>(Clock::now() - out_since).count();
  EXPECT_GE(reports, 1) << log.substr(0, 2000);
  EXPECT_LE(reports, 1 + static_cast<int>(out_for_s)) << log.substr(0, 4000);

  const std::string test = "slow and idle clients";
  Figure(test, "idle connections against a limit of 128 descriptors", static_cast<double>(idle.size()), "");
  Figure(test, "server CPU share while out of descriptors", cpu_share, "< 0.5");
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", out_for_s);
  Figure(test, "out-of-descriptor reports / seconds out of descriptors", std::to_string(reports) + " / " + seconds,
         "at most one a second, the first at once");
  Figure(test, "drop cycles failing after the connections went", after.errors, "0");
}

}  // namespace
}  // namespace ombrix::reliability
