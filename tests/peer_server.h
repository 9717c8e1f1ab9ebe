// A peer for the client's tests: a tiny blocking HTTP server on 127.0.0.1
// that answers each request with exactly the bytes the test hands it, so that
// one test can play a drop server, a redirector or a proxy, a well-behaved one
// or one that cuts its reply short, stalls or talks nonsense. Header-only, so
// the client's unit tests and the integration tests both use it without
// another library.
//
// One connection at a time, on a thread of the server's own: the request is
// read whole (chunked or with a length), recorded, handed to the handler, and
// the handler's reply is written before the connection is closed. Every
// socket has a time-out, so a test cannot hang on its peer.
#ifndef OMBRIX_TESTS_PEER_SERVER_H_
#define OMBRIX_TESTS_PEER_SERVER_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ombrix::testing {

// One request as a PeerServer saw it.
struct SeenRequest {
  std::string method, target;
  std::string head;                 // request line and headers, raw
  std::vector<size_t> chunk_sizes;  // sizes of the chunks, when chunked
  std::string body;                 // de-chunked

  // Whether a header of that name is present (case-insensitive).
  bool Has(const std::string& header_name) const {
    std::string h = "\r\n" + header_name + ":";
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    return lower(head).find(lower(h)) != std::string::npos;
  }
  // The value of the first header written exactly `header_name`, or "".
  std::string Header(const std::string& header_name) const {
    std::string h = "\r\n" + header_name + ": ";
    auto pos = head.find(h);
    if (pos == std::string::npos) return "";
    pos += h.size();
    return head.substr(pos, head.find("\r\n", pos) - pos);
  }
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
};

struct PeerServerOptions {
  // false: accept each connection and hold it open without a word until the
  // server ends (a peer that stalls, e.g. in a TLS handshake).
  bool read_requests = true;
  // The reply is written in pieces of this many bytes with a short pause
  // between them, so that the client sees it arrive in parts; 0: all at once.
  size_t segment = 0;
  // Reply as soon as the request's head is in, before its body.
  bool early = false;
  // What happens once the reply is written (a peer that never ends its body,
  // goes silent or breaks off):
  //   kClose     end the connection in good order;
  //   kEndless   write `endless_piece` again and again until the client leaves;
  //   kHoldOpen  neither write nor close until the client leaves;
  //   kReset     break the connection off with a reset.
  enum class After { kClose, kEndless, kHoldOpen, kReset };
  After after = After::kClose;
  std::string endless_piece = std::string(65536, 'A');
};

class PeerServer {
 public:
  // Turns each request into the raw bytes of the reply (status line, headers
  // and body, as they go on the wire). Runs on the server's thread.
  using Handler = std::function<std::string(const SeenRequest&)>;

  explicit PeerServer(Handler handler, PeerServerOptions options = {})
      : handler_(std::move(handler)), options_(options) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~PeerServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Every request read so far, in order.
  std::vector<SeenRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  static constexpr timeval kSocketTimeout{10, 0};
  static constexpr std::chrono::microseconds kSegmentPause{200};

  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout);
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(c);
      close(c);
    }
  }

  void serve(int c) {
    if (!options_.read_requests) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    SeenRequest req;
    std::string buf;
    if (!readRequest(c, &buf, &req, options_.early)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req);
    }
    std::string reply = handler_(req);
    size_t step = options_.segment ? options_.segment : reply.size();
    for (size_t off = 0; off < reply.size(); off += step) {
      size_t n = std::min(step, reply.size() - off);
      if (send(c, reply.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
      if (options_.segment) std::this_thread::sleep_for(kSegmentPause);
    }
    using After = PeerServerOptions::After;
    if (options_.after == After::kReset) {
      linger hard{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;  // the caller's close sends the reset
    }
    if (options_.after == After::kEndless) {
      const std::string& piece = options_.endless_piece;
      while (!stop_ && send(c, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
      }
      return;
    }
    if (options_.after == After::kHoldOpen) {
      // Until the client closes (a read of 0 or an error) or the server ends.
      for (char byte; !stop_;) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && recv(c, &byte, 1, 0) <= 0) return;
      }
      return;
    }
    shutdown(c, SHUT_WR);
    // Drain what the client still sends so that closing sends no reset.
    char sink[4096];
    while (recv(c, sink, sizeof sink, 0) > 0) {
    }
  }

  static bool fill(int c, std::string* buf, size_t want) {
    std::string tmp(65536, '\0');
    while (buf->size() < want) {
      ssize_t n = recv(c, tmp.data(), tmp.size(), 0);
      if (n <= 0) return false;
      buf->append(tmp.data(), n);
    }
    return true;
  }

  static bool readLine(int c, std::string* buf, size_t* pos, std::string* line) {
    for (;;) {
      auto eol = buf->find("\r\n", *pos);
      if (eol != std::string::npos) {
        *line = buf->substr(*pos, eol - *pos);
        *pos = eol + 2;
        return true;
      }
      if (!fill(c, buf, buf->size() + 1)) return false;
    }
  }

  static bool readRequest(int c, std::string* buf, SeenRequest* req, bool head_only) {
    size_t end;
    while ((end = buf->find("\r\n\r\n")) == std::string::npos) {
      if (!fill(c, buf, buf->size() + 1)) return false;
    }
    req->head = buf->substr(0, end + 2);
    size_t sp1 = req->head.find(' '), sp2 = req->head.find(' ', sp1 + 1);
    req->method = req->head.substr(0, sp1);
    req->target = req->head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = end + 4;
    if (head_only) return true;
    if (req->Header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::string line;
        if (!readLine(c, buf, &pos, &line)) return false;
        size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          // The empty line after the last chunk; the body is whole already,
          // so a client that leaves it out is answered all the same.
          (void)readLine(c, buf, &pos, &line);
          return true;
        }
        req->chunk_sizes.push_back(size);
        if (!fill(c, buf, pos + size + 2)) return false;
        req->body.append(*buf, pos, size);
        pos += size + 2;
      }
    }
    std::string length = req->Header("Content-Length");
    if (!length.empty()) {
      size_t n = std::stoul(length);
      if (!fill(c, buf, pos + n)) return false;
      req->body = buf->substr(pos, n);
    }
    return true;
  }

  Handler handler_;
  PeerServerOptions options_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// A whole reply with a length: "HTTP/1.1 <status_line>", the length, then
// `extra_headers` (each ending in "\r\n") and "Connection: close".
// `seen` without the GETs of "/limits" that `send` makes before it seals,
// for tests about the upload alone.
inline std::vector<SeenRequest> WithoutLimits(std::vector<SeenRequest> seen) {
  seen.erase(std::remove_if(seen.begin(), seen.end(),
                            [](const SeenRequest& r) {
                              return r.method == "GET" && r.target.size() >= 7 &&
                                     r.target.compare(r.target.size() - 7, 7, "/limits") == 0;
                            }),
             seen.end());
  return seen;
}

inline std::string Reply(const std::string& status_line, const std::string& body = "",
                         const std::string& extra_headers = "") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
         "Connection: close\r\n\r\n" + body;
}

// A 200 reply whose body is sent chunked, in chunks of `chunk` bytes.
inline std::string ChunkedReply(const std::string& body, size_t chunk = 4096) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size[32];
  for (size_t off = 0; off < body.size(); off += chunk) {
    size_t n = std::min(chunk, body.size() - off);
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(off, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The port of a loopback socket that was bound and closed, where nothing listens.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace ombrix::testing

#endif  // OMBRIX_TESTS_PEER_SERVER_H_
