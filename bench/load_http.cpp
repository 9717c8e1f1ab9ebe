#include "bench/load_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace ombrix::bench {
namespace {

// Reads errno, so it has to run before any call that may change it; ConnectTcp builds its message
// before closing the socket for that reason.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool containsNoCase(std::string_view s, std::string_view word) {
  // Adding on the left avoids s.size() - word.size(), which would wrap when the word is longer
  // than the text.
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (strncasecmp(s.data() + i, word.data(), word.size()) == 0) return true;
  }
  return false;
}

}  // namespace

int ConnectTcp(const std::string& host, int port, std::string* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errnoText("socket");
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes dotted IPv4 addresses and looks up no names, so "localhost" is refused.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    *err = "not an IPv4 address: " + host;
    ::close(fd);
    return -1;
  }
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    *err = errnoText("connect");
    ::close(fd);
    return -1;
  }
  int one = 1;
  // Small requests go out at once; without this, a request written in two
  // pieces would wait for the peer's delayed acknowledgement.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

HttpConn::~HttpConn() {
  Close();
  std::free(buf_);
}

bool HttpConn::Connect(std::string* err) {
  // An open descriptor is taken at its word: if the server has closed an idle connection, the next
  // write or read finds out.
  if (fd_ >= 0) return true;
  if (buf_ == nullptr) buf_ = static_cast<char*>(std::malloc(kBufSize));
  fd_ = ConnectTcp(host_, port_, err);
  // Bytes left from an earlier connection must not be read as the start of a reply on this one.
  beg_ = end_ = 0;
  if (fd_ < 0) return false;
  ++connects_;
  return true;
}

void HttpConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  beg_ = end_ = 0;
}

bool HttpConn::Request(std::string_view method, std::string_view target, const std::string* body,
                       bool keep_body, HttpReply* reply, std::string* err, std::string_view extra) {
  if (!Connect(err)) return false;
  std::string head;
  head.reserve(160);
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  head.append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  if (body != nullptr) {
    head.append("Content-Type: text/plain\r\nContent-Length: ");
    head.append(std::to_string(body->size())).append("\r\n");
  }
  head.append(extra).append("\r\n");
  *reply = HttpReply{};
  if (!sendAll(head, body, err) || !readReply(method, keep_body, reply, err)) {
    Close();
    return false;
  }
  if (reply->close) Close();
  return true;
}

bool HttpConn::sendAll(const std::string& head, const std::string* body, std::string* err) {
  iovec iov[2];
  iov[0] = {const_cast<char*>(head.data()), head.size()};
  int n = 1;
  if (body != nullptr && !body->empty()) iov[n++] = {const_cast<char*>(body->data()), body->size()};
  int first = 0;
  while (first < n) {
    ssize_t w = ::writev(fd_, iov + first, n - first);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errnoText("write");
      return false;
    }
    // A write may stop anywhere. With a head of 100 bytes and a body of 1400, a result of 600
    // finishes the head, leaves 500, and moves the body's start on by 500 with 900 to go.
    size_t left = static_cast<size_t>(w);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool HttpConn::fill(std::string* err) {
  // With nothing unread, both marks go back to the front and the whole buffer is free again.
  // Otherwise unread bytes are moved only when the end of the buffer is reached.
  if (beg_ == end_) beg_ = end_ = 0;
  if (end_ == kBufSize) {
    if (beg_ == 0) {
      *err = "reply header too long";
      return false;
    }
    std::memmove(buf_, buf_ + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf_ + end_, kBufSize - end_, 0);
    if (r > 0) {
      end_ += static_cast<size_t>(r);
      return true;
    }
    // readToClose recognises this case by the exact message, so the two texts must stay the same.
    if (r == 0) {
      *err = "connection closed by server";
      return false;
    }
    if (errno != EINTR) {
      *err = errnoText("read");
      return false;
    }
  }
}

bool HttpConn::readLine(std::string* line, std::string* err) {
  // Counts unread bytes already searched, relative to beg_, so a refill does not search them
  // again. The start pointer is worked out anew each round because fill may move the data.
  size_t scanned = 0;
  for (;;) {
    const char* start = buf_ + beg_;
    const void* nl = std::memchr(start + scanned, '\n', end_ - beg_ - scanned);
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - start;
      line->assign(start, len > 0 && start[len - 1] == '\r' ? len - 1 : len);
      beg_ += len + 1;
      return true;
    }
    scanned = end_ - beg_;
    if (scanned > kMaxHeader) {
      *err = "reply line too long";
      return false;
    }
    if (!fill(err)) return false;
  }
}

// Takes exactly n bytes and leaves the rest buffered, since the next chunk line or reply may
// follow directly. With n of 0 it reads nothing.
bool HttpConn::readBody(size_t n, bool keep_body, HttpReply* reply, std::string* err) {
  while (n > 0) {
    if (beg_ == end_ && !fill(err)) return false;
    size_t take = std::min(n, end_ - beg_);
    if (keep_body) reply->body.append(buf_ + beg_, take);
    reply->body_bytes += take;
    beg_ += take;
    n -= take;
  }
  return true;
}

bool HttpConn::readToClose(bool keep_body, HttpReply* reply, std::string* err) {
  for (;;) {
    if (beg_ < end_) {
      size_t take = end_ - beg_;
      if (keep_body) reply->body.append(buf_ + beg_, take);
      reply->body_bytes += take;
      beg_ = end_;
    }
    std::string why;
    if (!fill(&why)) {
      // An orderly close is the normal end of such a body; a reset or another read error is still
      // a failure.
      if (why == "connection closed by server") return true;
      *err = why;
      return false;
    }
  }
}

bool HttpConn::readReply(std::string_view method, bool keep_body, HttpReply* reply,
                         std::string* err) {
  std::string line;
  for (;;) {
    if (!readLine(&line, err)) return false;
    // "HTTP/1.1 200" is 12 characters: the minor version is at index 7 and the status starts at 9.
    if (line.size() < 12 || !startsWithNoCase(line, "HTTP/1.")) {
      *err = "bad status line: " + line.substr(0, 80);
      return false;
    }
    bool http10 = line[7] == '0';
    reply->status = std::atoi(line.c_str() + 9);
    long long length = -1;
    bool chunked = false;
    // HTTP/1.0 closes by default and 1.1 stays open; a Connection header below can overrule
    // either.
    bool close = http10;
    size_t header_bytes = 0;
    for (;;) {
      if (!readLine(&line, err)) return false;
      if (line.empty()) break;
      header_bytes += line.size();
      if (header_bytes > kMaxHeader) {
        *err = "reply header too long";
        return false;
      }
      std::string_view h(line);
      if (startsWithNoCase(h, "content-length:")) {
        length = std::atoll(line.c_str() + 15);
      } else if (startsWithNoCase(h, "transfer-encoding:")) {
        chunked = containsNoCase(h.substr(18), "chunked");
      } else if (startsWithNoCase(h, "connection:")) {
        if (containsNoCase(h.substr(11), "close")) close = true;
        if (containsNoCase(h.substr(11), "keep-alive")) close = false;
      }
    }
    // A 1xx reply has no body and the real one follows, so parsing starts over at the next status
    // line.
    if (reply->status >= 100 && reply->status < 200) continue;  // interim reply
    reply->close = close;
    // These replies end at the empty line even if they announce a length; waiting for that body
    // would block.
    if (method == "HEAD" || reply->status == 204 || reply->status == 304) return true;
    if (chunked) {
      for (;;) {
        if (!readLine(&line, err)) return false;
        char* end = nullptr;
        // The size is hexadecimal and parsing stops at the first other character, so "1a;x=y"
        // means 26 bytes and the extension is ignored.
        unsigned long long size = std::strtoull(line.c_str(), &end, 16);
        if (end == line.c_str()) {
          *err = "bad chunk size line";
          return false;
        }
        if (size == 0) break;
        if (!readBody(size, keep_body, reply, err)) return false;
        if (!readLine(&line, err)) return false;  // the CRLF after the chunk
      }
      do {  // trailers, up to the empty line
        if (!readLine(&line, err)) return false;
      } while (!line.empty());
      return true;
    }
    if (length >= 0) return readBody(static_cast<size_t>(length), keep_body, reply, err);
    // With neither chunks nor a length, the end of the connection is the end of the body, so the
    // connection cannot be used again.
    reply->close = true;
    return readToClose(keep_body, reply, err);
  }
}

}  // namespace ombrix::bench
