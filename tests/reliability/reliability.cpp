#include "tests/reliability/reliability.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/strings.h"

namespace ombrix::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as waiting forever.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The lambda takes unsigned char since std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value of header `name` in the header block `head`, or npos-marked empty.
bool headerValue(std::string_view head, std::string_view name, std::string* value) {
  std::string want = lower(name);
  // Starting at the first line break skips the status line, which is no header.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    // The last header has no line break after it, because the caller cuts the block before the
    // blank line.
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = line.find(':');
    // Names compare without regard to case, and the first match wins.
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == want) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      *value = std::string(v);
      return true;
    }
    pos = end;
  }
  return false;
}

// How many bytes of `raw` the reply at its start takes, 0 while incomplete;
// `closed` ends a body that has neither length nor chunking.
size_t replyLength(std::string_view raw, bool head, bool closed) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string_view head_text = raw.substr(0, end);
  size_t body_start = end + 4;
  int status = 0;
  // In "HTTP/1.1 200 OK" the three status digits start at offset 9.
  if (head_text.size() > 12) status = std::atoi(std::string(head_text.substr(9, 3)).c_str());
  // These replies end at the blank line even if they carry a Content-Length, as a reply to HEAD
  // may; waiting for a body would run into the timeout.
  if (head || status / 100 == 1 || status == 204 || status == 304) return body_start;
  std::string value;
  // Chunking is tested before Content-Length, so it decides when both are present.
  if (headerValue(head_text, "Transfer-Encoding", &value) && lower(value).find("chunked") != std::string::npos) {
    size_t pos = body_start;
    while (true) {
      size_t e = raw.find("\r\n", pos);
      if (e == std::string_view::npos) return 0;
      // strtoul stops at the first character that is not a hex digit, so a chunk extension after
      // the size is ignored.
      size_t size = std::strtoul(std::string(raw.substr(pos, e - pos)).c_str(), nullptr, 16);
      pos = e + 2;
      if (size == 0) {
        // Trailers, then an empty line.
        while (true) {
          size_t t = raw.find("\r\n", pos);
          if (t == std::string_view::npos) return 0;
          if (t == pos) return t + 2;
          pos = t + 2;
        }
      }
      // The 2 covers the line break after the chunk data. For "5\r\nhello\r\n0\r\n\r\n" the
      // position goes 0, 3, 10, then 13 after the zero size, and the body ends at 15.
      if (raw.size() < pos + size + 2) return 0;
      pos += size + 2;
    }
  }
  if (headerValue(head_text, "Content-Length", &value)) {
    size_t length = std::strtoul(value.c_str(), nullptr, 10);
    // A body shorter than its stated length stays incomplete even after the connection closes, so
    // a truncated reply is not mistaken for a whole one.
    return raw.size() >= body_start + length ? body_start + length : 0;
  }
  return closed ? raw.size() : 0;
}

}  // namespace

// An unset variable, an empty one and "0" all select the full run.
bool ShortForm() {
  const char* v = std::getenv("OMBRIX_RELIABILITY_SHORT");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

int Scaled(int full, int short_form) { return ShortForm() ? short_form : full; }

void Figure(const std::string& test, const std::string& name, const std::string& value,
            const std::string& pass_line) {
  std::string line = "FIGURE " + test + ": " + name + " = " + value;
  if (!pass_line.empty()) line += "  [pass: " + pass_line + "]";
  std::printf("%s\n", line.c_str());
  // Flushed at once so the figure is not lost if the test process dies later.
  std::fflush(stdout);
  if (const char* file = std::getenv("OMBRIX_FIGURES_FILE"); file != nullptr && *file != '\0') {
    // Append mode lets several test programs collect their figures in one file.
    std::ofstream out(file, std::ios::app);
    out << line << "\n";
  }
}

void Figure(const std::string& test, const std::string& name, double value, const std::string& pass_line) {
  char buf[64];
  // Whole numbers print without decimals: 3 gives "3", while 2.5 gives "2.50".
  if (value == static_cast<double>(static_cast<long long>(value))) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", value);
  }
  Figure(test, name, std::string(buf), pass_line);
}

// Lifts the soft limit to the hard one and returns the limit then in force, or -1 if it cannot be
// read at first.
long RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);  // best effort: the caller checks the limit it got
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<long>(rl.rlim_cur);
}

// Starts from the bytes left over by the previous reply and hands back through spill whatever
// follows this one. The timeout covers the whole reply, not each read. On a timeout or an early
// close the result carries just the raw bytes received.
HttpReply ReadReply(int fd, std::string* spill, int timeout_ms, bool head) {
  std::string raw = std::move(*spill);
  spill->clear();
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  bool closed = false;
  while (true) {
    // Skip interim replies.
    size_t n = replyLength(raw, head, closed);
    // Offset 9 holds the first status digit, so a 100 or 103 is dropped. If nothing complete
    // follows it, n becomes 0 and reading goes on.
    while (n > 0 && raw.size() > 12 && raw.compare(9, 1, "1") == 0) {
      raw.erase(0, n);
      n = replyLength(raw, head, closed);
    }
    if (n > 0) {
      *spill = raw.substr(n);
      raw.resize(n);
      HttpReply reply = testing::ParseReply(raw, head);
      reply.raw = raw;
      return reply;
    }
    if (closed || msLeft(deadline) == 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // One more pass runs with closed set, because a body without length or chunking is complete
      // only at this point.
      closed = true;
      continue;
    }
    raw.append(buf, static_cast<size_t>(got));
  }
  HttpReply reply;
  reply.raw = raw;
  return reply;
}

// Treats the input as a finished stream: a last reply without a length takes all remaining bytes,
// and an incomplete one ends the list and is left out. The bytes must not answer HEAD requests,
// since bodies are expected.
std::vector<HttpReply> ParseReplies(std::string_view raw) {
  std::vector<HttpReply> replies;
  while (!raw.empty()) {
    size_t n = replyLength(raw, false, true);
    if (n == 0) break;
    replies.push_back(testing::ParseReply(raw.substr(0, n)));
    raw.remove_prefix(n);
  }
  return replies;
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Leftover bytes belong to the old connection and must not be read as the start of a reply on
  // the next one.
  spill_.clear();
}

// Connects on first use and again after a close, so connects_ shows how often the connection was
// not reused. A failed exchange is not retried; it drops the socket, and the next call opens a new
// one.
HttpReply Connection::Exchange(std::string_view request, bool head) {
  if (fd_ < 0) {
    fd_ = ConnectLoopback(port_, timeout_ms_);
    if (fd_ < 0) return HttpReply{};
    ++connects_;
  }
  if (!SendAll(fd_, request)) {
    Close();
    return HttpReply{};
  }
  HttpReply reply = ReadReply(fd_, &spill_, timeout_ms_, head);
  std::string connection = lower(reply.Header("Connection"));
  if (!reply.ok || connection == "close") Close();
  return reply;
}

std::string UploadRequest(std::string_view body, bool close) {
  std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n";
  if (close) request += "Connection: close\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request.append(body);
  return request;
}

std::string DownloadRequest(std::string_view id, bool close) {
  std::string request = "GET /download/" + std::string(id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) request += "Connection: close\r\n";
  return request + "\r\n";
}

// Accepts the lower-case form of a version 4 UUID. In "00000000-0000-4000-8000-000000000000" index
// 14 holds the version digit 4 and index 19 the variant digit 8, which may also be 9, a or b.
bool IsItemId(std::string_view name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!base::IsLowerHexDigit(c)) {
      return false;
    }
  }
  return name[14] == '4' && (name[19] == '8' || name[19] == '9' || name[19] == 'a' || name[19] == 'b');
}

// Sends and receives in turn on a non-blocking socket, so a server that answers before taking the
// whole body cannot leave the test stuck in send. Returns the raw bytes, empty if the connection
// fails.
std::string SendWhileReading(int port, std::string_view request, int timeout_ms) {
  int fd = ConnectLoopback(port, timeout_ms);
  if (fd < 0) return "";
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string received;
  bool sending = true, closed = false;
  char buf[65536];
  while (!closed && msLeft(deadline) > 0) {
    if (replyLength(received, false, false) > 0 && received.compare(9, 1, "1") != 0) break;
    // Write readiness is asked for only while bytes remain; otherwise an idle writable socket
    // would make poll return at once and the loop spin.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got > 0) {
        received.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the test.
      ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n > 0) {
        request.remove_prefix(static_cast<size_t>(n));
        if (request.empty()) sending = false;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server stopped taking the body; its reply may still come
      }
    }
  }
  close(fd);
  return received;
}

long long FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return -1;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; both are widened
  // before multiplying to avoid overflow.
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

// Counts the entries under /proc, so it needs Linux. A negative result means the directory could
// not be opened.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 2;  // "." and ".."
}

// The prefix records how to rebuild the rest: seed 1 and length 300 give "REL:00000001:0000012c:"
// followed by 300 bytes. The length leaves out the 22 prefix characters.
std::string SelfCheckingBody(unsigned seed, size_t length) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "REL:%08x:%08zx:", seed, length);
  return prefix + testing::RandomBytes(length, seed);
}

// Rebuilds the body from its own prefix and compares, so a cut or altered body is found without
// keeping the original. A body of length 0 is just the 22-character prefix.
bool IsWholeBody(const std::string& content) {
  unsigned seed = 0;
  size_t length = 0;
  if (content.size() < 22 || std::sscanf(content.c_str(), "REL:%8x:%8zx:", &seed, &length) != 2) return false;
  return content == SelfCheckingBody(seed, length);
}

RaceTally& RaceTally::operator+=(const RaceTally& o) {
  deliveries += o.deliveries;
  wrong_content += o.wrong_content;
  not_found += o.not_found;
  other += o.other;
  return *this;
}

AckedCheck CheckAcknowledged(int port, const std::map<std::string, std::string>& acked) {
  AckedCheck out;
  Connection conn(port);
  for (const auto& [id, digest] : acked) {
    HttpReply reply = conn.Exchange(DownloadRequest(id));
    if (!reply.ok || reply.status != 200 || testing::Sha256(reply.body) != digest) ++out.wrong;
    if (reply.ok && reply.status == 200 && !IsWholeBody(reply.body)) ++out.partial;
  }
  return out;
}

// Starts one thread per tally and deals the ports out in turn. The barrier must expect one party
// more than there are tallies, and the caller must meet it twice per round. The item, its content,
// the tallies and the barrier are held by reference, so they must outlive the threads, and the
// tallies must not be resized.
std::vector<std::thread> StartRacingClients(const std::vector<int>& ports, int rounds, const std::string& id,
                                            const std::string& content, std::vector<RaceTally>& tallies,
                                            std::barrier<>& sync) {
  static constexpr std::string_view kBurnt = "File not found or already burnt\n";
  std::vector<std::thread> clients;
  for (size_t c = 0; c < tallies.size(); ++c) {
    // The port is copied because the caller may pass a temporary list of ports.
    clients.emplace_back([&, c, port = ports[c % ports.size()], rounds] {
      Connection conn(port);
      for (int r = 0; r < rounds; ++r) {
        sync.arrive_and_wait();
        HttpReply reply = conn.Exchange(DownloadRequest(id));
        // Each thread writes only its own slot, so the counts need no lock.
        RaceTally& t = tallies[c];
        if (reply.ok && reply.status == 200) {
          ++t.deliveries;
          if (reply.body != content) ++t.wrong_content;
        } else if (reply.ok && reply.status == 404 && reply.body == kBurnt) {
          ++t.not_found;
        } else {
          // Lost connections and timeouts land here too, so each client adds exactly one outcome
          // per round.
          ++t.other;
        }
        // Reached whatever the outcome; a client that skipped it would block all the others.
        sync.arrive_and_wait();
      }
    });
  }
  return clients;
}

RaceTally Total(const std::vector<RaceTally>& tallies) {
  RaceTally sum;
  for (const RaceTally& t : tallies) sum += t;
  return sum;
}

}  // namespace ombrix::reliability
