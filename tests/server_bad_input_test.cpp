// Requests that are malformed, hostile or merely odd: each gets a 4xx reply or a
// closed connection, nothing is left on disk, and the server goes on serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

TEST(ServerBadInput, MalformedRequestsGetAnErrorAndClose) {
  DropServer s;
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: the connection just closes
  } const kCases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"binary", std::string("\x00\x01\x02\xff\xfe\r\n\r\n", 9), 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"two spaces", "GET  /download/x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"bad length", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"huge length", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"two lengths", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"chunked and length",
       "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"bad escape", "GET /download/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"cut escape", "GET /download/abc% HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"escape in first segment", "GET /%G1 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"oversized header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"too many fields", "GET / HTTP/1.1\r\n" + [] {
         std::string f;
         for (int i = 0; i < 3000; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
         return f;
       }() + "\r\n", 431},
      {"half a request line", "GET /downl", 0},
      {"HTTP/1.1 without Host", "GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"upload without Host", "POST /upload HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", 400},
  };
  for (const Case& c : kCases) {
    Conn conn(s.port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    if (c.status == 0) conn.ShutdownWrite();
    bool closed = false;
    std::string raw = conn.ReadToClose(&closed);
    EXPECT_TRUE(closed) << c.name << ": the server must close";
    if (c.status == 0) {
      EXPECT_EQ(raw, "") << c.name;
      continue;
    }
    HttpReply r = ParseReply(raw);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << raw.substr(0, 200);
    EXPECT_TRUE(r.HasHeader("Date")) << c.name;
  }
  EXPECT_TRUE(s.Stored().empty());
  const std::string id = s.Upload("still serving");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "still serving");
}

// Each request says Connection: close or is HTTP/1.0, so the server ends the exchange by itself.
// Among the empty lines skipped before a request line is one that ends in a bare LF, which inside
// a request brings a 400.
TEST(ServerBadInput, OddButValidRequestsAreServed) {
  DropServer s;
  const std::string id = s.Upload("absolute");
  struct Case {
    std::string name;
    std::string request;
    int status;
  } const kCases[] = {
      {"unknown method on upload", "FOO /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405},
      {"absolute form redirect", "GET http://example.com/download HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       301},
      {"absolute form download",
       "GET http://example.com/download/" + id + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"no host in HTTP/1.0", "GET /nothing HTTP/1.0\r\n\r\n", 404},
      {"empty lines before the request line",
       "\r\n\r\n\nGET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"folded case header names", "POST /upload HTTP/1.1\r\nhOsT: x\r\ncontent-LENGTH: 2\r\nConnection: close\r\n\r\nok",
       200},
  };
  for (const Case& c : kCases) {
    HttpReply r = RawRequest(s.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw.substr(0, 300);
  }
  EXPECT_EQ(s.Stored().size(), 1u) << "the absolute-form download burnt its item, the last upload stored one";
}

TEST(ServerBadInput, RandomGarbageNeverCrashesTheServer) {
  DropServer s;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    Conn c(s.port());
    // Sizes run from 998 bytes for seed 1 to 29,911 for seed 30. The result is not checked, as the
    // server may refuse the input and close before it has taken all of it.
    c.Send(RandomBytes(1 + seed * 997, seed));
    c.ShutdownWrite();
    bool closed = false;
    std::string raw = c.ReadToClose(&closed);
    EXPECT_TRUE(closed) << seed;
    if (!raw.empty()) {
      EXPECT_EQ(raw.substr(0, 9), "HTTP/1.1 ") << seed;
    }
  }
  EXPECT_TRUE(s.process().Running());
  EXPECT_TRUE(s.Stored().empty());
  EXPECT_EQ(Get(s.port(), "/sentinel").status, 404);
}

// 370 connections stay open at once: 300 silent, 50 stuck in a header and 20 stuck in a body.
// Beside them one ordinary upload and download must finish within three seconds.
TEST(ServerBadInput, IdleAndSlowClientsDoNotHoldUpOthers) {
  DropServer s("\"max_file_size\":1000000");
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Conn>(s.port()));
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<Conn>(s.port()));
    idle.back()->Send("GET /download/x HTTP/1.1\r\nHost: ");  // a header that never ends
  }
  constexpr int kSlowUploads = 20;
  for (int i = 0; i < kSlowUploads; ++i) {
    idle.push_back(std::make_unique<Conn>(s.port()));
    // Sends ten of the announced 1000 bytes, so the server is left waiting for the other 990.
    idle.back()->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly ten b");
  }
  for (const auto& c : idle) ASSERT_TRUE(c->ok());
  const auto start = std::chrono::steady_clock::now();
  const std::string id = s.Upload("not held up");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "not held up");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Must follow the timed part, which needs these clients connected; their going is what produces
  // the log lines awaited next.
  idle.clear();
  // The clients went away in the middle of their bodies: no reply, no 413.
  EXPECT_TRUE(s.WaitForLog("Upload rejected: cut off\n", kSlowUploads));
  // Checked after the wait above, when all 20 uploads have already been ended and logged.
  EXPECT_FALSE(s.WaitForLog("Upload rejected: too large", 1, 0));
  EXPECT_TRUE(s.Stored().empty()) << "the abandoned uploads left no file";
}

TEST(ServerBadInput, HalfClosedClientStillGetsItsReply) {
  DropServer s;
  const std::string id = s.Upload("half closed");
  Conn c(s.port());
  ASSERT_TRUE(c.Send(Request("GET", "/download/" + id)));
  // The request is complete, so the end of input that the server now sees must not be taken for a
  // client that has gone.
  c.ShutdownWrite();
  HttpReply r = c.Read();
  EXPECT_EQ(r.body, "half closed") << r.raw;
}

}  // namespace
}  // namespace ombrix::testing
