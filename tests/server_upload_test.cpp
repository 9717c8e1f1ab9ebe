// The upload endpoint through the built server on a loopback port: limits,
// methods, 100-continue, keep-alive, failures that must leave nothing behind.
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

const std::regex kItemId("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A chunked body made of `pieces`, with the closing chunk.
std::string Chunked(const std::vector<std::string>& pieces) {
  std::string out;
  char size[32];
  for (const std::string& p : pieces) {
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out += size + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string ChunkedUpload(const std::vector<std::string>& pieces) {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         Chunked(pieces);
}

TEST(ServerUpload, UploadThenDownloadThenGone) {
  DropServer s;
  const std::string body = "sealed envelope text";
  HttpReply up = Post(s.port(), "/upload", body);
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.raw.substr(0, up.raw.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(up.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(up.HasHeader("Date"));
  ASSERT_TRUE(std::regex_match(up.body, kItemId)) << up.body;  // 36 characters, no newline
  const std::string id = up.body;

  EXPECT_EQ(s.Stored(), std::vector<std::string>{id});
  EXPECT_EQ(ReadFile(s.storage() + "/" + id), body);
  struct stat st;
  ASSERT_EQ(::stat((s.storage() + "/" + id).c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_TRUE(s.WaitForLog("Stored new item: " + id + " (20 bytes)\n"));

  HttpReply down = Get(s.port(), "/download/" + id);
  EXPECT_EQ(down.status, 200) << down.raw;
  EXPECT_EQ(down.body, body);
  EXPECT_EQ(down.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(s.Stored().empty());
  EXPECT_TRUE(s.WaitForLog("Item retrieved and burned: " + id + "\n"));

  HttpReply again = Get(s.port(), "/download/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.reason, "Not Found");
  EXPECT_EQ(again.body, "File not found or already burnt\n");
  EXPECT_EQ(again.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(again.Header("X-Content-Type-Options"), "nosniff");
}

TEST(ServerUpload, LimitIsExactlyMaxFileSize) {
  DropServer s("\"max_file_size\":1000");
  struct Case {
    std::string name;
    std::string request;
    std::string body;  // what the item must hold when accepted
    int status;
  };
  const std::string k1000 = RandomBytes(1000, 7), k1001 = RandomBytes(1001, 8);
  const Case kCases[] = {
      {"empty", Request("POST", "/upload", "", "Connection: close\r\n"), "", 200},
      {"one under", Request("POST", "/upload", k1000.substr(1), "Connection: close\r\n"), k1000.substr(1), 200},
      {"exactly", Request("POST", "/upload", k1000, "Connection: close\r\n"), k1000, 200},
      {"one over", Request("POST", "/upload", k1001, "Connection: close\r\n"), "", 413},
      {"far over", Request("POST", "/upload", RandomBytes(300000, 9), "Connection: close\r\n"), "", 413},
      {"chunked exactly", ChunkedUpload({k1000.substr(0, 300), k1000.substr(300, 700)}), k1000, 200},
      {"chunked one over", ChunkedUpload({k1001.substr(0, 999), k1001.substr(999)}), "", 413},
      {"chunked one big chunk over", ChunkedUpload({k1001}), "", 413},
      {"chunked far over", ChunkedUpload(std::vector<std::string>(100, RandomBytes(4000, 3))), "", 413},
  };
  int rejected = 0;
  for (const Case& c : kCases) {
    HttpReply r = RawRequest(s.port(), c.request);
    ASSERT_EQ(r.status, c.status) << c.name << "\n" << r.raw.substr(0, 300);
    if (c.status == 200) {
      EXPECT_EQ(s.Stored(), std::vector<std::string>{r.body}) << c.name;
      HttpReply down = Get(s.port(), "/download/" + r.body);
      EXPECT_EQ(down.body, c.body) << c.name;
      continue;
    }
    ++rejected;
    EXPECT_EQ(r.reason, "Request Entity Too Large") << c.name;
    EXPECT_EQ(r.body, "File too large\n") << c.name;
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_TRUE(s.WaitForLog("Upload rejected: too large\n", rejected)) << c.name;
    EXPECT_TRUE(s.Stored().empty()) << c.name << ": nothing may be written";
  }
}

TEST(ServerUpload, OverLimitClosesTheConnection) {
  DropServer s("\"max_file_size\":10");
  Conn c(s.port());
  ASSERT_TRUE(c.Send(Request("POST", "/upload", "0123456789A") + Request("GET", "/upload")));
  HttpReply r = c.Read();
  EXPECT_EQ(r.status, 413) << r.raw;
  bool closed = false;
  std::string rest = c.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest, "") << "the request behind a refused body is not served";
}

TEST(ServerUpload, ZeroAndNegativeLimitsTakeOnlyEmptyBodies) {
  for (const std::string limit : {"0", "-5"}) {
    DropServer s("\"max_file_size\":" + limit);
    EXPECT_EQ(Post(s.port(), "/upload", "").status, 200) << limit;
    EXPECT_EQ(Post(s.port(), "/upload", "x").status, 413) << limit;
    EXPECT_EQ(s.Stored().size(), 1u) << limit;
  }
}

TEST(ServerUpload, OnlyPostIsAllowed) {
  DropServer s;
  struct Case {
    std::string method;
    std::string body;
  } const kCases[] = {{"GET", ""}, {"PUT", "data"}, {"post", "data"}, {"Post", ""}, {"DELETE", ""},
                      {"PATCH", "x"}, {"HEAD", ""}, {"BREW", ""}};
  for (const Case& c : kCases) {
    const bool head = c.method == "HEAD";
    HttpReply r = RawRequest(s.port(), Request(c.method, "/upload", c.body, "Connection: close\r\n"), 10000, head);
    EXPECT_EQ(r.status, 405) << c.method << "\n" << r.raw;
    EXPECT_EQ(r.reason, "Method Not Allowed") << c.method;
    EXPECT_EQ(r.body, head ? "" : "Method not allowed\n") << c.method;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.method;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.method;
  }
  EXPECT_TRUE(s.Stored().empty());
  EXPECT_EQ(DropServer::Count(s.process().Stderr(), "Upload rejected"), 0);
}

TEST(ServerUpload, ExpectContinueIsAnsweredBeforeTheBody) {
  DropServer s("\"max_file_size\":1000");
  {
    Conn c(s.port());
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    HttpReply interim = c.Read();
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("hello"));
    HttpReply r = c.Read();
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(Get(s.port(), "/download/" + r.body).body, "hello");
  }
  // Refused at once, without inviting the body: too large, or not a POST.
  struct Case {
    std::string request;
    int status;
  } const kCases[] = {
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n", 413},
      {"PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", 405},
  };
  for (const Case& k : kCases) {
    Conn c(s.port());
    ASSERT_TRUE(c.Send(k.request));
    HttpReply r = c.Read();
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos) << r.raw;
  }
  EXPECT_TRUE(s.Stored().empty());
}

TEST(ServerUpload, CutOffOrMalformedUploadLeavesNothingBehind) {
  DropServer s("\"max_file_size\":1000000");
  const std::string piece = RandomBytes(40000, 5);
  struct Case {
    std::string name;
    std::string sent;
    bool wait_reply;  // a malformed body is answered; a vanished client is not
  } const kCases[] = {
      {"length cut", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + piece, false},
      {"header only", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", false},
      {"chunk cut", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        Chunked({piece}).substr(0, 20000), false},
      {"chunk without end", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       false},
      {"bad chunk size", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       true},
      {"chunk overruns", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
       true},
      {"negative chunk", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n0\r\n\r\n",
       true},
  };
  int rejected = 0;
  for (const Case& c : kCases) {
    {
      Conn conn(s.port());
      ASSERT_TRUE(conn.Send(c.sent)) << c.name;
      if (c.wait_reply) {
        HttpReply r = conn.Read();
        EXPECT_EQ(r.status, 413) << c.name << "\n" << r.raw;
        EXPECT_EQ(r.Header("Connection"), "close") << c.name;
        bool closed = false;
        conn.ReadToClose(&closed);
        EXPECT_TRUE(closed) << c.name;
      } else {
        // Give the server the bytes before the client vanishes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ++rejected;
    EXPECT_TRUE(s.WaitForLog("Upload rejected: too large\n", rejected)) << c.name;
    EXPECT_TRUE(s.Stored().empty()) << c.name;
  }
  // And the server goes on serving.
  const std::string id = s.Upload("after");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "after");
}

TEST(ServerUpload, StorageFailureIs500AndLogged) {
  TempDir dir;
  const std::string not_a_dir = dir.File("plain-file");
  WriteFile(not_a_dir, "x");
  const int port = FreePort();
  ServerProcess server(dir.path(), WriteConfig(dir.path(), port, not_a_dir), port);
  HttpReply r = Post(port, "/upload", "body");
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.reason, "Internal Server Error");
  EXPECT_EQ(r.body, "Storage error\n");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  std::string log = server.Stderr();
  EXPECT_NE(log.find("Disk write error: open " + not_a_dir + ": not a directory\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(not_a_dir), "x");
}

TEST(ServerUpload, FsyncSettingOffStillStores) {
  DropServer s("\"max_file_size\":100,\"fsync\":false");
  const std::string id = s.Upload("unsynced");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "unsynced");
}

TEST(ServerUpload, KeepAliveCarriesSeveralRequests) {
  DropServer s;
  Conn c(s.port());
  ASSERT_TRUE(c.Send(Request("POST", "/upload", "first")));
  HttpReply a = c.Read();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_FALSE(a.HasHeader("Connection"));
  ASSERT_TRUE(c.Send(Request("POST", "/upload", "second")));
  HttpReply b = c.Read();
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_NE(a.body, b.body);
  // Pipelined: both requests at once, answered in order.
  ASSERT_TRUE(c.Send(Request("GET", "/download/" + b.body) + Request("GET", "/download/" + a.body)));
  EXPECT_EQ(c.Read().body, "second");
  EXPECT_EQ(c.Read().body, "first");
  ASSERT_TRUE(c.Send(Request("GET", "/download/" + a.body, "", "Connection: close\r\n")));
  EXPECT_EQ(c.Read().status, 404);
  bool closed = false;
  c.ReadToClose(&closed);
  EXPECT_TRUE(closed);
}

TEST(ServerUpload, LargestDefaultUploadRoundTrips) {
  DropServer s;
  const std::string body = RandomBytes(10485760, 11);
  const std::string id = s.Upload(body);
  ASSERT_FALSE(id.empty());
  HttpReply down = RawRequest(s.port(), Request("GET", "/download/" + id, "", "Connection: close\r\n"), 60000);
  EXPECT_EQ(down.Header("Content-Length"), "10485760");
  EXPECT_TRUE(down.body == body) << "content differs";
  EXPECT_EQ(Post(s.port(), "/upload", body + "x").status, 413);
  EXPECT_TRUE(s.Stored().empty());
}

TEST(ServerUpload, ConcurrentUploadsAllLand) {
  DropServer s;
  constexpr int kClients = 24;
  std::vector<std::string> bodies, ids(kClients);
  for (int i = 0; i < kClients; ++i) bodies.push_back(RandomBytes(50000 + i, 100 + i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { ids[i] = Post(s.port(), "/upload", bodies[i]).body; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<size_t>(kClients));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(Get(s.port(), "/download/" + ids[i]).body == bodies[i]) << i;
  }
}

}  // namespace
}  // namespace ombrix::testing
