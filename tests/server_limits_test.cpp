// The server's limits through the built binary: the deadline of each phase of
// a connection, a process out of file descriptors, and the storage cap.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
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
std::unique_ptr<ServerProcess> LimitedServer(const TempDir& dir, int limit, const std::string& members) {
  const std::string config =
      WriteConfig(dir.path(), 0, dir.File("store"), "\"max_file_size\":10485760,\"retention\":\"24h\"," + members);
  return std::make_unique<ServerProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" server -config \"$1\"",
                               Binary(), config},
      dir.path(), 0, true);
}

// 48, and the three descriptors of each network thread's reactor.
int SmallDescriptorLimit() { return 48 + 3 * server::NetworkThreads(); }

// Out of descriptors, the idle keep-alive connections that have waited
// longest are closed first, so that a new request still gets through while
// the idle clients hold on.
TEST(ServerDescriptors, OutOfDescriptorsClosesTheOldestIdleConnectionsFirst) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory through a pipe of its own, which a
  // process out of descriptors cannot open: it would report a false fault.
  GTEST_SKIP() << "not meaningful in a sanitizer build";
#endif
  TempDir dir;
  // No cap on connections but the descriptors themselves.
  auto server = LimitedServer(dir, SmallDescriptorLimit(), R"("max_connections":100000,"idle_timeout":"60s")");
  const int port = server->port();
  ASSERT_GT(port, 0) << server->Stderr();
  // The first connection is certainly accepted, and is then the oldest idle one.
  Conn first(port);
  ASSERT_TRUE(first.Send(Request("GET", "/nothing")));
  ASSERT_EQ(first.Read().status, 404);
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<Conn>(port));
  auto logged = [&] { return DropServer::Count(server->Stderr(), "Out of file descriptors"); };
  for (auto deadline = Clock::now() + std::chrono::seconds(10); logged() == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(logged(), 1) << server->Stderr();
  // The oldest went first.
  bool closed = false;
  EXPECT_EQ(first.ReadToClose(&closed, 10000), "");
  EXPECT_TRUE(closed);
  // New clients are served while the idle ones are all still held. A
  // connection that has sent nothing yet is idle too, and may be among those
  // closed while descriptors are short: such a client tries once more.
  auto again = [](const std::function<HttpReply()>& request) {
    HttpReply r = request();
    return r.status != 0 ? r : request();
  };
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    const std::string body = "served " + std::to_string(i);
    HttpReply r = again([&] { return Post(port, "/upload", body); });
    ASSERT_EQ(r.status, 200) << i << "\n" << server->Stderr();
    EXPECT_EQ(again([&] { return Get(port, "/download/" + r.body); }).body, body);
  }
  // Still at most one line a second.
  EXPECT_LE(logged(), 2 + static_cast<int>(SecondsSince(start))) << server->Stderr();
  EXPECT_NE(server->Stderr().find("Out of file descriptors (accept: too many open files): serving open connections, "),
            std::string::npos)
      << server->Stderr();
  idle.clear();
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(server->Stop(SIGTERM), 0);
}

// `request`, tried again while the server turns it away (the places freed
// just before may not be free yet); `*refused` counts the turns away.
HttpReply Served(const std::function<HttpReply()>& request, int* refused) {
  HttpReply r;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    r = request();
    if (r.status != 0) break;
    ++*refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return r;
}

// The metrics page's count of connections refused for `limit`.
int RefusedConnections(int port, const std::string& limit, int* refused) {
  const std::string page = Served([&] { return Get(port, "/metrics"); }, refused).body;
  const std::string name = "ombrix_connections_refused_total{limit=\"" + limit + "\"} ";
  const size_t at = page.find(name);
  return at == std::string::npos ? -1 : std::stoi(page.substr(at + name.size()));
}

// Whether the server closed `c` without a byte of reply.
bool ClosedUnanswered(Conn& c) {
  // A request on it must bring nothing back: the server read none of it.
  c.Send(Request("GET", "/nothing"));
  bool closed = false;
  const std::string got = c.ReadToClose(&closed, 5000);
  return closed && got.empty();
}

// How many descriptors process `pid` holds.
// The descriptors `pid` holds, but those open on `store` and below: the
// sweep that starts with the server opens its directory for a moment,
// after the server has counted its own.
int DescriptorsOf(pid_t pid, const std::string& store) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  for (const std::string& fd : ListDir(fds)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fds + "/" + fd, ec).string();
    if (ec || target.rfind(store, 0) != 0) ++n;
  }
  return n;
}

// Left at 0, max_connections is what the descriptor limit leaves once the
// server is ready to serve, less a reserve of 16, halved (a connection may
// hold a file beside its socket). Past it, connections are closed unread,
// and descriptors never run out.
TEST(ServerConnectionCaps, DefaultTotalCapFollowsTheDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  TempDir dir;
  const int limit = SmallDescriptorLimit() + 40;
  auto server = LimitedServer(dir, limit, R"("idle_timeout":"60s")");
  const int port = server->port();
  ASSERT_GT(port, 0) << server->Stderr();
  const int cap = (limit - DescriptorsOf(server->pid(), dir.File("store")) - 16) / 2;
  ASSERT_GT(cap, 2);
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < cap; ++i) {
    held.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(held.back()->Send(Request("GET", "/nothing"))) << i;
    ASSERT_EQ(held.back()->Read().status, 404) << i << " of " << cap << "\n" << server->Stderr();
  }
  for (int i = 0; i < 20; ++i) {
    Conn over(port);
    EXPECT_TRUE(ClosedUnanswered(over)) << i << " past " << cap;
  }
  held.pop_back();
  int refused = 20;
  EXPECT_EQ(Served([&] { return Get(port, "/nothing"); }, &refused).status, 404);
  EXPECT_EQ(RefusedConnections(port, "total", &refused), refused);
  EXPECT_EQ(DropServer::Count(server->Stderr(), "Out of file descriptors"), 0) << server->Stderr();
}

TEST(ServerConnectionCaps, OverTheTotalCapIsClosedAtOnceAndCounted) {
  DropServer s(Timeouts(R"("max_connections":8,"idle_timeout":"60s")"));
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Conn>(s.port()));
    // Each is served, so that it is certainly counted before the next.
    ASSERT_TRUE(held.back()->Send(Request("GET", "/nothing"))) << i;
    ASSERT_EQ(held.back()->Read().status, 404) << i;
  }
  Conn over(s.port());
  EXPECT_TRUE(ClosedUnanswered(over));
  // Once one goes, a normal client is served again, and the metrics say
  // what was refused (the scrape itself needs a place).
  held.pop_back();
  int refused = 1;
  ASSERT_EQ(Served([&] { return Post(s.port(), "/upload", "after"); }, &refused).status, 200);
  const int total = RefusedConnections(s.port(), "total", &refused);
  EXPECT_EQ(total, refused);
  EXPECT_EQ(RefusedConnections(s.port(), "per_client", &refused), 0);
}

// Loopback peers stand for many clients behind a reverse proxy and are not
// limited per client.
TEST(ServerConnectionCaps, LoopbackPeersAreNotLimitedPerClient) {
  DropServer s(Timeouts(R"("max_connections_per_client":3,"idle_timeout":"60s")"));
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<Conn>(s.port()));
    ASSERT_TRUE(held.back()->Send(Request("GET", "/nothing"))) << i;
    EXPECT_EQ(held.back()->Read().status, 404) << i;
  }
  int refused = 0;
  EXPECT_EQ(RefusedConnections(s.port(), "per_client", &refused), 0);
}

// With the exemption turned off for the test, 127.0.0.2 is one client and
// 127.0.0.1 another: the first gets its share and no more, each connection
// over it closed unread and counted, while the other is served all along.
TEST(ServerConnectionCaps, PerClientCapLeavesOtherClientsServed) {
  DropServer s(Timeouts(R"("max_connections_per_client":3,"idle_timeout":"60s","test_only_limit_loopback":true)"));
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(std::make_unique<Conn>(s.port(), "127.0.0.2"));
    ASSERT_TRUE(flood.back()->ok()) << i;
    if (i < 3) {
      // Each is served, so that it is certainly counted before the next.
      ASSERT_TRUE(flood.back()->Send(Request("GET", "/nothing"))) << i;
      EXPECT_EQ(flood.back()->Read().status, 404) << i;
    } else {
      EXPECT_TRUE(ClosedUnanswered(*flood.back())) << i;
    }
  }
  // The other client, meanwhile.
  const std::string id = s.Upload("another client");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "another client");
  // Those held are still served.
  ASSERT_TRUE(flood[0]->Send(Request("GET", "/nothing")));
  EXPECT_EQ(flood[0]->Read().status, 404);
  int refused = 0;
  EXPECT_EQ(RefusedConnections(s.port(), "per_client", &refused), 3);
  EXPECT_EQ(RefusedConnections(s.port(), "total", &refused), 0);
  EXPECT_EQ(refused, 0);
  // A place it gives up is its again.
  flood.resize(2);
  HttpReply r;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    Conn again(s.port(), "127.0.0.2");
    ASSERT_TRUE(again.Send(Request("GET", "/nothing")));
    r = again.Read(false, 2000);
    if (r.status == 404) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(r.status, 404);
}

// What one stored item costs at least against max_storage: a block of the
// store's file system.
int64_t BlockOf(const std::string& dir) {
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return 4096;
  return static_cast<int64_t>(fs.f_frsize > 0 ? fs.f_frsize : fs.f_bsize);
}

// A server whose max_storage is `blocks` blocks of its store and `bytes` more.
std::unique_ptr<DropServer> CappedServer(int blocks, int64_t bytes, const std::string& more = "") {
  TempDir probe;
  const int64_t cap = blocks * BlockOf(probe.path()) + bytes;
  return std::make_unique<DropServer>("\"max_file_size\":100000,\"retention\":\"24h\",\"max_storage\":" +
                                      std::to_string(cap) + more);
}

void ExpectStorageFull(const HttpReply& r, const std::string& what) {
  EXPECT_EQ(r.status, 507) << what << "\n" << r.raw;
  EXPECT_EQ(r.reason, "Insufficient Storage") << what;
  EXPECT_EQ(r.body, "Storage full\n") << what;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
}

TEST(ServerStorageCap, UploadPastTheCapIsRefusedAndLeavesNothing) {
  auto s = CappedServer(1, 10);  // one item of 10 bytes, and its block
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
    ExpectStorageFull(RawRequest(s->port(), c.request), c.name);
    EXPECT_TRUE(s->WaitForLog("Upload rejected: storage full\n", ++refused)) << c.name;
    EXPECT_TRUE(s->Stored().empty()) << c.name;
  }
  // Exactly the cap is taken.
  const std::string id = s->Upload("0123456789");
  EXPECT_EQ(s->Stored(), std::vector<std::string>{id});
}

TEST(ServerStorageCap, StoredItemsCountAgainstTheCap) {
  auto s = CappedServer(2, 10);
  const std::string first = s->Upload("01234");
  const std::string second = s->Upload("56789");  // the cap, exactly
  ExpectStorageFull(Post(s->port(), "/upload", "x"), "past the cap");
  EXPECT_EQ(s->Stored().size(), 2u);
  // A delivered item frees its room.
  EXPECT_EQ(Get(s->port(), "/download/" + first).body, "01234");
  EXPECT_EQ(Post(s->port(), "/upload", "abcde").status, 200);
  ExpectStorageFull(Post(s->port(), "/upload", "f"), "past the cap again");
}

// An item costs at least a block of the disk, whatever its length, so that
// empty and one-byte uploads cannot take a store's inodes and blocks while
// counting next to nothing.
TEST(ServerStorageCap, EmptyAndOneByteItemsCostABlockEach) {
  struct Case {
    std::string name;
    std::string body;
    bool chunked;
  } const kCases[] = {
      {"empty", "", false},
      {"one byte", "x", false},
      {"empty, chunked", "", true},
      {"one byte, chunked", "x", true},
  };
  for (const Case& c : kCases) {
    auto s = CappedServer(3, 3);  // three blocks, and a little room for the bytes
    const std::string request =
        c.chunked ? "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        (c.body.empty() ? std::string() : "1\r\n" + c.body + "\r\n") + "0\r\n\r\n"
                  : Request("POST", "/upload", c.body);
    for (int i = 0; i < 3; ++i) {
      HttpReply r = RawRequest(s->port(), request);
      EXPECT_EQ(r.status, 200) << c.name << " " << i << "\n" << r.raw;
    }
    ExpectStorageFull(RawRequest(s->port(), request), c.name + ", the fourth");
    EXPECT_EQ(s->Stored().size(), 3u) << c.name;
  }
}

TEST(ServerStorageCap, MaxItemsCapsStoredItemsAndUploadsInFlight) {
  DropServer s(R"("max_file_size":1000,"retention":"24h","max_items":2)");
  const std::string first = s.Upload("");
  // An upload in flight holds its place: the next one finds none.
  Conn slow(s.port());
  // "100 Continue" comes once its place is reserved.
  ASSERT_TRUE(slow.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(slow.Read().status, 100);
  ExpectStorageFull(Post(s.port(), "/upload", "x"), "one stored, one in flight");
  ASSERT_TRUE(slow.Send("abcd"));
  HttpReply done = slow.Read();
  ASSERT_EQ(done.status, 200) << done.raw;
  ExpectStorageFull(Post(s.port(), "/upload", "y"), "two stored");
  ExpectStorageFull(RawRequest(s.port(), "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "0\r\n\r\n"),
                    "two stored, chunked");
  EXPECT_EQ(s.Stored().size(), 2u);
  // A delivered item frees its place.
  EXPECT_EQ(Get(s.port(), "/download/" + first).status, 200);
  EXPECT_EQ(Post(s.port(), "/upload", "z").status, 200);
}

}  // namespace
}  // namespace ombrix::testing
