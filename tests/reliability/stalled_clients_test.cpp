// Stalled clients against the deadlines: hundreds of connections that send
// nothing, half a header or part of an upload body, beside a normal client.
// With short time-outs every one of them must be closed by the server, the
// stalled uploads must leave no temporary behind (on disk or held open), and
// the normal client must never fail meanwhile.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using testing::ServerProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Whether the server has closed `fd`: a read gives the end or a reset.
bool closedByServer(int fd) {
  // A zero time-out makes this a glance, not a wait: a connection with nothing to report counts as
  // still open.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[4096];
  // The read consumes what it finds. If the server sent bytes before closing, this call returns
  // false and a later one, once those bytes are drained, sees the end.
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(StalledClients, EveryPhaseTimesOutAndLeavesNothing) {
  RaiseFileLimit();
  TempDir dir;
  const std::string store = dir.File("store");
  ServerProcess server(dir.path(),
                       testing::WriteConfig(dir.path(), 0, store,
                                            "\"max_file_size\":10485760,\"retention\":\"24h\","
                                            "\"idle_timeout\":\"2s\",\"header_timeout\":\"1s\","
                                            "\"body_timeout\":\"1s\",\"send_timeout\":\"1s\""),
                       0);
  const int port = server.port();
  ASSERT_GT(port, 0) << server.Stderr();
  const int baseline = OpenDescriptors(server.pid());

  const int per_kind = Scaled(300, 100);
  struct Kind {
    std::string name;
    std::string sent;
  } const kinds[] = {
      {"idle", ""},
      {"half a header", "GET /download/x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {"stalled upload", "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" +
                             std::string(70000, 's')},
      {"stalled chunked upload", "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "10000\r\n" + std::string(30000, 'c')},
  };
  std::vector<std::vector<int>> fds(std::size(kinds));
  for (size_t k = 0; k < std::size(kinds); ++k) {
    for (int i = 0; i < per_kind; ++i) {
      int fd = ConnectLoopback(port, 10000);
      ASSERT_GE(fd, 0);
      if (!kinds[k].sent.empty()) {
        ASSERT_TRUE(SendAll(fd, kinds[k].sent));
      }
      fds[k].push_back(fd);
    }
  }
  const auto start = Clock::now();
  // A normal client, while they stall.
  long errors = 0, cycles = 0;
  std::vector<bool> done_kind(std::size(kinds), false);
  std::vector<double> closed_after(std::size(kinds), -1);
  while (Clock::now() - start < std::chrono::seconds(15)) {
    HttpReply up = testing::Post(port, "/upload", "normal client");
    HttpReply down = up.status == 200 ? testing::Get(port, "/download/" + up.body) : HttpReply{};
    ++cycles;
    errors += !(down.status == 200 && down.body == "normal client");
    bool all = true;
    for (size_t k = 0; k < std::size(kinds); ++k) {
      if (done_kind[k]) continue;
      bool every = true;
      for (int& fd : fds[k]) {
        if (fd >= 0 && closedByServer(fd)) {
          close(fd);
          fd = -1;
        }
        every = every && fd < 0;
      }
      if (every) {
        done_kind[k] = true;
        closed_after[k] = std::chrono::duration<double>(Clock::now() - start).count();
      }
      all = all && done_kind[k];
    }
    if (all) break;
  }
  long still_open = 0;
  for (auto& list : fds) {
    for (int fd : list) {
      if (fd >= 0) {
        ++still_open;
        close(fd);
      }
    }
  }
  // Give the server a moment's work to let go of what the last ones held.
  HttpReply last = testing::Get(port, "/nothing");
  EXPECT_EQ(last.status, 404);
  const int held_after = OpenDescriptors(server.pid());
  const auto stored = testing::ListDir(store);

  const std::string test = "stalled clients";
  Figure(test, "connections of each kind", per_kind, "");
  for (size_t k = 0; k < std::size(kinds); ++k) {
    Figure(test, "seconds until every " + kinds[k].name + " connection was closed", closed_after[k], "< 10");
    EXPECT_GE(closed_after[k], 0) << kinds[k].name << " connections still open";
    EXPECT_LT(closed_after[k], 10) << kinds[k].name;
  }
  Figure(test, "connections the server never closed", still_open, "0");
  Figure(test, "normal drop cycles / failures", std::to_string(cycles) + " / " + std::to_string(errors), "failures 0");
  Figure(test, "files left in the store", static_cast<double>(stored.size()), "0");
  Figure(test, "descriptors held beyond the idle server's", held_after - baseline, "<= 2");
  EXPECT_EQ(still_open, 0);
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(stored.empty()) << "a stalled upload left " << stored.front();
  EXPECT_LE(held_after - baseline, 2) << "stalled uploads still hold their temporaries";
  EXPECT_GE(testing::CountOf(server.Stderr(), "Upload rejected: timed out\n"), 2 * per_kind);
  EXPECT_TRUE(server.Running()) << server.Stderr();
}

}  // namespace
}  // namespace ombrix::reliability
