// A small blocking HTTP/1.1 client for the load generator: one keep-alive
// connection to a loopback server, requests written whole, replies parsed
// with Content-Length, chunked transfer coding or read-to-close bodies.
//
// It stands apart from the product's own libraries on purpose, so that the
// load it makes costs the same against every server it is pointed at. One
// HttpConn belongs to one thread; nothing here throws or locks.
#ifndef OMBRIX_BENCH_LOAD_HTTP_H_
#define OMBRIX_BENCH_LOAD_HTTP_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace ombrix::bench {

struct HttpReply {
  int status = 0;
  bool close = false;      // the server will close the connection after this reply
  size_t body_bytes = 0;   // bytes of body received
  std::string body;        // the body itself, when the caller asked to keep it
};

class HttpConn {
 public:
  HttpConn(std::string host, int port) : host_(std::move(host)), port_(port) {}
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Opens the connection when none is open. Returns false with `*err` set on failure.
  bool Connect(std::string* err);
  void Close();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // How many times a connection was opened.
  long connects() const { return connects_; }

  // Sends one request with `body` (Content-Length announced when `body` is
  // not null) and reads its reply. The body of the reply is kept in
  // `reply->body` only when `keep_body` is set; otherwise it is only counted.
  // On a transport failure the connection is closed and false is returned
  // with `*err` set; the caller may call again, which reconnects.
  // `extra` is more header lines, each ending in CRLF.
  bool Request(std::string_view method, std::string_view target, const std::string* body,
               bool keep_body, HttpReply* reply, std::string* err, std::string_view extra = {});

 private:
  bool sendAll(const std::string& head, const std::string* body, std::string* err);
  bool readReply(std::string_view method, bool keep_body, HttpReply* reply, std::string* err);
  bool fill(std::string* err);  // reads more bytes into buf_; false on EOF or error
  bool readLine(std::string* line, std::string* err);
  bool readBody(size_t n, bool keep_body, HttpReply* reply, std::string* err);
  bool readToClose(bool keep_body, HttpReply* reply, std::string* err);

  std::string host_;
  int port_;
  int fd_ = -1;
  long connects_ = 0;
  static constexpr size_t kBufSize = 256 * 1024;
  static constexpr size_t kMaxHeader = 64 * 1024;
  char* buf_ = nullptr;  // kBufSize bytes, allocated on first use
  size_t beg_ = 0, end_ = 0;
};

// Opens a plain TCP connection to host:port with TCP_NODELAY; -1 on failure.
int ConnectTcp(const std::string& host, int port, std::string* err);

}  // namespace ombrix::bench

#endif  // OMBRIX_BENCH_LOAD_HTTP_H_
