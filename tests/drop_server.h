// Fixtures shared by the server's integration tests: a drop server of the
// test's own in a temporary directory, and a raw client connection that can
// carry several requests.
#ifndef OMBRIX_TESTS_DROP_SERVER_H_
#define OMBRIX_TESTS_DROP_SERVER_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/harness.h"

namespace ombrix::testing {

// A drop server of its own on the port the system picks, storing into
// <tmp>/store.
class DropServer {
 public:
  explicit DropServer(const std::string& members = "\"max_file_size\":10485760,\"retention\":\"24h\"")
      : storage_(dir_.File("store")) {
    ::mkdir(storage_.c_str(), 0755);
    process_ = std::make_unique<ServerProcess>(dir_.path(), WriteConfig(dir_.path(), 0, storage_, members), 0);
    port_ = process_->port();
  }
  int port() const { return port_; }
  const std::string& storage() const { return storage_; }
  const TempDir& dir() const { return dir_; }
  ServerProcess& process() { return *process_; }
  // What the store holds, the records of ended drops aside.
  std::vector<std::string> Stored() const { return WithoutRecords(ListDir(storage_)); }

  // Uploads `body` and returns the new identifier ("" on failure).
  std::string Upload(std::string_view body) {
    HttpReply r = Post(port_, "/upload", body);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200 ? r.body : "";
  }

  // Waits until the log holds `text` `count` times.
  bool WaitForLog(std::string_view text, int count = 1, int timeout_ms = 10000) {
    return WaitForText([this] { return process_->Stderr(); }, text, count, std::chrono::milliseconds(timeout_ms));
  }

  static int Count(const std::string& hay, std::string_view needle) { return CountOf(hay, needle); }

 private:
  TempDir dir_;
  std::string storage_;
  int port_ = 0;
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
  // To 127.0.0.1:`port` from the IPv4 loopback address `source` (such as
  // "127.0.0.2"), so that one machine can be several clients.
  Conn(int port, const char* source) : fd_(ConnectFrom(source, "127.0.0.1", port)), ok_(fd_ >= 0) {}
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
inline std::string Request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view extra = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extra;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace ombrix::testing

#endif  // OMBRIX_TESTS_DROP_SERVER_H_
