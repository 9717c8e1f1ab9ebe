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

#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// A drop server of its own on a free loopback port, storing into <tmp>/store.
class DropServer {
 public:
  explicit DropServer(const std::string& members = "\"max_file_size\":10485760,\"retention\":\"24h\"")
      : storage_(dir_.File("store")), port_(FreePort()) {
    ::mkdir(storage_.c_str(), 0755);
    process_ = std::make_unique<ServerProcess>(dir_.path(), WriteConfig(dir_.path(), port_, storage_, members), port_);
  }
  int port() const { return port_; }
  const std::string& storage() const { return storage_; }
  const TempDir& dir() const { return dir_; }
  ServerProcess& process() { return *process_; }
  std::vector<std::string> Stored() const { return ListDir(storage_); }

  // Uploads `body` and returns the new identifier ("" on failure).
  std::string Upload(std::string_view body) {
    HttpReply r = Post(port_, "/upload", body);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200 ? r.body : "";
  }

  // Waits until the log holds `text` `count` times.
  bool WaitForLog(std::string_view text, int count = 1, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (Count(process_->Stderr(), text) >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static int Count(const std::string& hay, std::string_view needle) {
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string storage_;
  int port_;
  std::unique_ptr<ServerProcess> process_;
};

// One client connection that can carry several requests, read replies one by
// one and tell when the server closes it.
class Conn {
 public:
  explicit Conn(int port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next whole reply (an interim 100 counts as one); ok=false on timeout
  // or when the connection ends first.
  HttpReply Read(bool head = false, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t n = complete(head);
      if (n > 0) {
        HttpReply r = ParseReply(std::string_view(pending_).substr(0, n), head);
        r.raw = pending_.substr(0, n);
        pending_.erase(0, n);
        return r;
      }
      if (!fill(deadline)) return HttpReply{};
    }
  }

  // Every byte until the server closes; `closed` tells whether it did in time.
  std::string ReadToClose(bool* closed, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fill(deadline)) {
    }
    *closed = eof_;
    return std::exchange(pending_, "");
  }

 private:
  // Length of the first whole reply in pending_, or 0.
  size_t complete(bool head) const {
    size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    const size_t body = end + 4;
    HttpReply h = ParseReply(std::string_view(pending_).substr(0, body), true);
    if (head || h.status / 100 == 1) return body;
    if (h.HasHeader("Content-Length")) {
      size_t len = std::stoul(h.Header("Content-Length"));
      return pending_.size() >= body + len ? body + len : 0;
    }
    size_t last = pending_.find("\r\n0\r\n\r\n", end);
    return last == std::string::npos ? 0 : last + 7;
  }

  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string pending_;
};

// A request of `method` for `target` with `body` (Content-Length set when
// there is a body or the method is POST), plus `extra` header lines.
std::string Request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view extra = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extra;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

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
      {"unknown coding", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked not last", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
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
      {"no host", "GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n", 404},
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
  EXPECT_EQ(Get(s.port(), "/").status, 404);
}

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
    idle.back()->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly ten b");
  }
  for (const auto& c : idle) ASSERT_TRUE(c->ok());
  const auto start = std::chrono::steady_clock::now();
  const std::string id = s.Upload("not held up");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "not held up");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  idle.clear();
  EXPECT_TRUE(s.WaitForLog("Upload rejected: too large\n", kSlowUploads));
  EXPECT_TRUE(s.Stored().empty()) << "the abandoned uploads left no file";
}

TEST(ServerBadInput, HalfClosedClientStillGetsItsReply) {
  DropServer s;
  const std::string id = s.Upload("half closed");
  Conn c(s.port());
  ASSERT_TRUE(c.Send(Request("GET", "/download/" + id)));
  c.ShutdownWrite();
  HttpReply r = c.Read();
  EXPECT_EQ(r.body, "half closed") << r.raw;
}

}  // namespace
}  // namespace ombrix::testing
