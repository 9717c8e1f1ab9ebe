// The server's limits through the built binary: the deadline of each phase of
// a connection, a process out of file descriptors, and the storage cap.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Time-outs short enough for a test, with one phase set apart by `members`.
std::string Timeouts(const std::string& members) {
  return "\"max_file_size\":33554432,\"retention\":\"24h\"," + members;
}

TEST(ServerTimeouts, IdleConnectionIsClosed) {
  DropServer s(Timeouts(R"("idle_timeout":"500ms","header_timeout":"20s")"));
  // One that never sends a byte, and one that goes quiet after a request.
  Conn silent(s.port());
  Conn used(s.port());
  const auto start = Clock::now();
  ASSERT_TRUE(used.Send(Request("GET", "/nothing")));
  EXPECT_EQ(used.Read().status, 404);
  for (Conn* c : {&silent, &used}) {
    bool closed = false;
    EXPECT_EQ(c->ReadToClose(&closed, 10000), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_GE(SecondsSince(start), 0.45);
  EXPECT_LT(SecondsSince(start), 5.0);
}

// Each connection's idle time counts from its own last reply: one kept busy
// with requests closer together than the time-out outlives it many times
// over, while a silent one beside it is closed when its own time is up.
TEST(ServerTimeouts, IdleTimeCountsFromEachConnectionsLastReply) {
  DropServer s(Timeouts(R"("idle_timeout":"600ms","header_timeout":"20s")"));
  Conn busy(s.port());
  Conn silent(s.port());
  const auto start = Clock::now();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(busy.Send(Request("GET", "/nothing"))) << "request " << i;
    ASSERT_EQ(busy.Read().status, 404) << "request " << i << ", " << SecondsSince(start) << " s in";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_GE(SecondsSince(start), 1.8) << "the busy one lived three idle times";
  bool closed = false;
  EXPECT_EQ(silent.ReadToClose(&closed, 1000), "");
  EXPECT_TRUE(closed) << "the silent one was closed long before";
  // And once quiet, the busy one goes too.
  EXPECT_EQ(busy.ReadToClose(&closed, 10000), "");
  EXPECT_TRUE(closed);
}

TEST(ServerTimeouts, HeaderMustArriveWholeInTime) {
  DropServer s(Timeouts(R"("idle_timeout":"20s","header_timeout":"500ms")"));
  Conn stalled(s.port());
  const auto start = Clock::now();
  ASSERT_TRUE(stalled.Send("GET /download/x HTTP/1.1\r\nHost: "));
  bool closed = false;
  EXPECT_EQ(stalled.ReadToClose(&closed, 10000), "") << "no reply to half a header";
  EXPECT_TRUE(closed);
  EXPECT_GE(SecondsSince(start), 0.45);
  EXPECT_LT(SecondsSince(start), 5.0) << "the header's deadline, not the idle one";

  // The header's clock starts with its first byte, not with the connection.
  Conn late(s.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  ASSERT_TRUE(late.Send(Request("GET", "/nothing")));
  EXPECT_EQ(late.Read().status, 404);
}

TEST(ServerTimeouts, StalledBodyFailsAndLeavesNothing) {
  DropServer s(Timeouts(R"("body_timeout":"500ms")"));
  for (const std::string header : {"Content-Length: 1000\r\n", "Transfer-Encoding: chunked\r\n"}) {
    Conn c(s.port());
    const std::string first = header[0] == 'C' ? "only ten b" : "a\r\nonly ten b\r\n";
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\n" + header + "\r\n" + first));
    bool closed = false;
    EXPECT_EQ(c.ReadToClose(&closed, 10000), "") << header;
    EXPECT_TRUE(closed) << header;
  }
  EXPECT_TRUE(s.WaitForLog("Upload rejected: timed out\n", 2));
  EXPECT_TRUE(s.Stored().empty()) << "no item and no temporary";

  // A body that keeps coming, however slowly, is no stalled one.
  Conn slow(s.port());
  ASSERT_TRUE(slow.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n"));
  for (char ch : std::string("slowly")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(slow.Send(std::string(1, ch)));
  }
  HttpReply r = slow.Read();
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(ReadFile(s.storage() + "/" + r.body), "slowly");
}

TEST(ServerTimeouts, ReplyNobodyReadsIsAbandoned) {
  DropServer s(Timeouts(R"("send_timeout":"500ms")"));
  const std::string body = RandomBytes(16 << 20, 7);  // more than any socket buffers hold
  const std::string id = s.Upload(body);
  ASSERT_FALSE(id.empty());
  // A client with a small receive window that reads nothing.
  const int fd = ConnectWithReceiveBuffer(s.port(), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Request("GET", "/download/" + id)));
  EXPECT_TRUE(s.WaitForLog("Download cut short: the client took nothing for too long\n", 1, 10000))
      << s.process().Stderr();
  // What did arrive ends early: the connection is gone.
  size_t got = 0;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
  EXPECT_LT(got, body.size());
  // Other clients were served all along.
  EXPECT_EQ(Get(s.port(), "/nothing").status, 404);
}

// A server whose process may hold at most `limit` descriptors.
std::unique_ptr<ServerProcess> LimitedServer(const TempDir& dir, int limit) {
  const std::string config = WriteConfig(dir.path(), 0, dir.File("store"));
  return std::make_unique<ServerProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" server -config \"$1\"",
                               Binary(), config},
      dir.path(), 0, true);
}

TEST(ServerDescriptors, OutOfDescriptorsKeepsServingAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory through a pipe of its own, which a
  // process out of descriptors cannot open: it would report a false fault.
  GTEST_SKIP() << "not meaningful in a sanitizer build";
#endif
  TempDir dir;
  // 48, and the three descriptors of each network thread's reactor (one
  // thread per CPU).
  auto server = LimitedServer(dir, 48 + 3 * static_cast<int>(std::thread::hardware_concurrency()));
  const int port = server->port();
  ASSERT_GT(port, 0) << server->Stderr();
  // The first connection is certainly accepted; the rest use up the limit.
  Conn first(port);
  ASSERT_TRUE(first.Send(Request("GET", "/nothing")));
  ASSERT_EQ(first.Read().status, 404);
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Conn>(port));
  auto logged = [&] { return DropServer::Count(server->Stderr(), "Out of file descriptors"); };
  for (auto deadline = Clock::now() + std::chrono::seconds(10); logged() == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(logged(), 1) << server->Stderr();
  // The connections it holds are still served.
  ASSERT_TRUE(first.Send(Request("GET", "/nothing")));
  EXPECT_EQ(first.Read().status, 404);
  // More attempts while out of descriptors: still at most one line a second.
  for (int i = 0; i < 40; ++i) Conn(port).ok();
  EXPECT_LE(logged(), 1 + static_cast<int>(SecondsSince(start))) << server->Stderr();
  // Once the idle clients are gone, a normal client is served again.
  idle.clear();
  HttpReply r;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    r = Post(port, "/upload", "served again");
    if (r.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(r.status, 200) << server->Stderr();
  EXPECT_EQ(Get(port, "/download/" + r.body).body, "served again");
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  EXPECT_EQ(DropServer::Count(server->Stderr(), "Out of file descriptors (accept: too many open files): serving open connections, "), logged());
}

TEST(ServerStorageCap, UploadPastTheCapIsRefusedAndLeavesNothing) {
  DropServer s("\"max_file_size\":1000,\"retention\":\"24h\",\"max_storage\":10");
  struct Case {
    std::string name;
    std::string request;
  } const kCases[] = {
      {"declared one byte past", Request("POST", "/upload", "01234567890")},
      {"chunked one byte past", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n"},
  };
  int refused = 0;
  for (const Case& c : kCases) {
    HttpReply r = RawRequest(s.port(), c.request);
    EXPECT_EQ(r.status, 507) << c.name << "\n" << r.raw;
    EXPECT_EQ(r.reason, "Insufficient Storage") << c.name;
    EXPECT_EQ(r.body, "Storage full\n") << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_TRUE(s.WaitForLog("Upload rejected: storage full\n", ++refused)) << c.name;
    EXPECT_TRUE(s.Stored().empty()) << c.name;
  }
  // Exactly the cap is taken.
  const std::string id = s.Upload("0123456789");
  EXPECT_EQ(s.Stored(), std::vector<std::string>{id});
}

TEST(ServerStorageCap, StoredItemsCountAgainstTheCap) {
  DropServer s("\"max_file_size\":1000,\"retention\":\"24h\",\"max_storage\":10");
  const std::string first = s.Upload("01234");
  const std::string second = s.Upload("56789");  // the cap, exactly
  HttpReply r = Post(s.port(), "/upload", "x");
  EXPECT_EQ(r.status, 507) << r.raw;
  EXPECT_EQ(s.Stored().size(), 2u);
  // A delivered item frees its room.
  EXPECT_EQ(Get(s.port(), "/download/" + first).body, "01234");
  EXPECT_EQ(Post(s.port(), "/upload", "abcde").status, 200);
  EXPECT_EQ(Post(s.port(), "/upload", "f").status, 507);
}

}  // namespace
}  // namespace ombrix::testing
