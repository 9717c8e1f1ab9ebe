// Malformed HTTP: a corpus of broken requests, each on a connection of its
// own, and a good upload and download after every one. The server must keep
// answering, must never accept garbage as an upload, and must leave no file
// behind for any request it did not acknowledge.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using testing::ServerProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Drives one server process with a table of raw request strings and compares the status codes that
// come back with what the table allows. The bytes go out over a plain non-blocking socket, so
// requests no HTTP client would build can be sent. One fixture holds the server and its store for
// the whole run, which makes state left by one request visible to the next. Identifiers from 200
// replies are gathered along the way, and at the end the store is listed and compared with them,
// so the gathering must come before the listing.
constexpr int kMaxFileSize = 65536;
const std::string kHost = "Host: 127.0.0.1\r\n";

enum class Ending {
  kClose,      // close after a short wait for replies
  kHalfClose,  // shut down the sending side at once, then read to the end
  kReset,      // close with a reset (SO_LINGER 0) right after sending
};

// What the replies must be: `statuses` exactly, when given; otherwise any
// number of 4xx replies (or none) and never a 2xx or a 5xx.
struct Case {
  std::string name;
  std::string bytes;
  Ending ending = Ending::kClose;
  // The number of entries also tells exchange() how many replies to wait for; with none it waits
  // for a quiet spell instead.
  std::vector<int> statuses = {};
  // Read only when `statuses` is empty. It lets 2xx replies through as well, but a 5xx still fails
  // the case.
  bool any = false;  // the standard leaves the outcome open: only the server's health counts
};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// `headers` must end its own lines with CRLF; the blank line is added here. No length is added, so
// a case can state a wrong one or none.
std::string post(std::string_view headers, std::string_view body) {
  return "POST /upload HTTP/1.1\r\n" + kHost + std::string(headers) + "\r\n" + std::string(body);
}

std::vector<Case> corpus() {
  std::vector<Case> c;
  // Request lines.
  c.push_back({"garbage line", "GARBAGE\r\n\r\n"});
  c.push_back({"method alone", "GET\r\n\r\n"});
  c.push_back({"HTTP/0.9 line", "GET /\r\n\r\n"});
  c.push_back({"unknown version", "GET /upload HTTP/9.9\r\n" + kHost + "\r\n"});
  c.push_back({"version garbage", "GET /upload HTTP/1.x\r\n" + kHost + "\r\n"});
  c.push_back({"extra word", "GET / HTTP/1.1 extra\r\n" + kHost + "\r\n"});
  c.push_back({"leading space", " GET / HTTP/1.1\r\n" + kHost + "\r\n"});
  c.push_back({"double space", "GET  / HTTP/1.1\r\n" + kHost + "\r\n"});
  c.push_back({"bare line feeds", "POST /upload HTTP/1.1\nHost: x\nContent-Length: 2\n\nab", Ending::kClose, {}, true});
  c.push_back({"HTTP/1.1 without Host", "GET /nope HTTP/1.1\r\n\r\n", Ending::kClose, {400}});
  c.push_back({"upload without Host", "POST /upload HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", Ending::kClose, {400}});
  c.push_back({"malformed verifier", post("Ombrix-Verifier: short\r\nContent-Length: 2\r\n", "ab"), Ending::kClose,
               {400}});
  c.push_back({"empty lines first", "\r\n\r\n\r\nGET /nope HTTP/1.1\r\n" + kHost + "\r\n", Ending::kClose, {}, true});
  c.push_back({"NUL in method", std::string("G\0T / HTTP/1.1\r\n", 16) + kHost + "\r\n"});
  c.push_back({"control byte in target", "GET /\x01 HTTP/1.1\r\n" + kHost + "\r\n"});
  c.push_back({"method of 1000 letters", std::string(1000, 'P') + " /upload HTTP/1.1\r\n" + kHost + "\r\n",
               Ending::kClose, {405}});
  c.push_back({"request line of 100 KiB", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n\r\n"});
  c.push_back({"binary garbage", testing::RandomBytes(64 * 1024, 7)});
  c.push_back({"TLS client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                                       testing::RandomBytes(500, 8)});
  c.push_back({"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"});
  // Header fields.
  c.push_back({"10,000 header fields", "GET /nope HTTP/1.1\r\n" + kHost + repeat("X-Flood: yes\r\n", 10000) + "\r\n",
               Ending::kClose, {431}});
  c.push_back({"one field of 1 MiB", "GET /nope HTTP/1.1\r\n" + kHost + "X-Big: " + std::string(1 << 20, 'b') +
                                         "\r\n\r\n", Ending::kClose, {431}});
  c.push_back({"upload with 10,000 fields", post(repeat("X-Flood: yes\r\n", 10000) + "Content-Length: 2\r\n", "ab"),
               Ending::kClose, {431}});
  c.push_back({"field without colon", "GET /nope HTTP/1.1\r\n" + kHost + "NoColonHere\r\n\r\n"});
  c.push_back({"space in field name", "GET /nope HTTP/1.1\r\n" + kHost + "Bad Name: x\r\n\r\n"});
  c.push_back({"space before colon", "GET /nope HTTP/1.1\r\nHost : x\r\n\r\n"});
  c.push_back({"folded field", "GET /nope HTTP/1.1\r\n" + kHost + "X-A: one\r\n  two\r\n\r\n", Ending::kClose, {400}});
  c.push_back({"NUL in field value", "GET /nope HTTP/1.1\r\n" + kHost + std::string("X-A: a\0b\r\n\r\n", 11)});
  c.push_back({"two different lengths", post("Content-Length: 2\r\nContent-Length: 3\r\n", "abc")});
  c.push_back({"negative length", post("Content-Length: -1\r\n", "abc")});
  c.push_back({"length not a number", post("Content-Length: abc\r\n", "abc")});
  c.push_back({"length with sign", post("Content-Length: +3\r\n", "abc")});
  c.push_back({"length past 64 bits", post("Content-Length: 99999999999999999999999\r\n", "abc")});
  c.push_back({"length and chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"),
               Ending::kClose, {}, true});
  c.push_back({"gzip then chunked", post("Transfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"),
               Ending::kClose, {501}});
  c.push_back({"chunked then gzip", post("Transfer-Encoding: chunked, gzip\r\n", "3\r\nabc\r\n0\r\n\r\n"),
               Ending::kClose, {501}});
  c.push_back({"unknown coding", post("Transfer-Encoding: sparkle\r\n", "abc"), Ending::kClose, {501}});
  c.push_back({"chunk larger than the limit", post("Transfer-Encoding: chunked\r\n", "fffffff\r\nabc"), Ending::kClose,
               {413}});
  c.push_back({"declared length over the limit", post("Content-Length: " + std::to_string(kMaxFileSize + 1) + "\r\n", ""),
               Ending::kClose, {413}});
  c.push_back({"expect, then nothing", post("Expect: 100-continue\r\nContent-Length: 10\r\n", ""), Ending::kHalfClose,
               {}, true});
  // Bodies that do not match their length.
  c.push_back({"body longer than its length", post("Content-Length: 5\r\n", "helloEXTRA GARBAGE\r\n\r\n"),
               Ending::kClose, {200, 400}});
  c.push_back({"body shorter, then end", post("Content-Length: 100\r\n", "only ten.."), Ending::kHalfClose, {}, true});
  c.push_back({"body shorter, then reset", post("Content-Length: 100\r\n", "only ten.."), Ending::kReset, {}, true});
  c.push_back({"body shorter, then close", post("Content-Length: 100\r\n", "only ten.."), Ending::kClose, {}, true});
  c.push_back({"body over the limit", post("Content-Length: " + std::to_string(kMaxFileSize + 10) + "\r\n",
                                           std::string(kMaxFileSize + 10, 'x')), Ending::kClose, {413}});
  c.push_back({"chunked body over the limit",
               post("Transfer-Encoding: chunked\r\n", repeat("1000\r\n" + std::string(4096, 'y') + "\r\n", 17) + "0\r\n\r\n"),
               Ending::kClose, {413}});
  // Chunked coding: a malformed body is a bad request, not a large one.
  c.push_back({"chunk size not hex", post("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"), Ending::kClose, {400}});
  c.push_back({"no line end after data", post("Transfer-Encoding: chunked\r\n", "3\r\nabcX0\r\n\r\n"), Ending::kClose, {400}});
  c.push_back({"chunk size past 64 bits", post("Transfer-Encoding: chunked\r\n", "fffffffffffffffffffffff\r\nab\r\n"),
               Ending::kClose, {400}});
  c.push_back({"negative chunk size", post("Transfer-Encoding: chunked\r\n", "-1\r\nab\r\n0\r\n\r\n"), Ending::kClose, {400}});
  c.push_back({"chunk size 0x5", post("Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"), Ending::kClose, {400}});
  c.push_back({"control byte in extension", post("Transfer-Encoding: chunked\r\n", "3;\x01\r\nabc\r\n0\r\n\r\n"),
               Ending::kClose, {400}});
  c.push_back({"data longer than its chunk", post("Transfer-Encoding: chunked\r\n", "2\r\nabcdef\r\n0\r\n\r\n"),
               Ending::kClose, {400}});
  c.push_back({"no last chunk, then end", post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n"), Ending::kHalfClose,
               {}, true});
  c.push_back({"garbage trailer", post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nnot a trailer\r\n\r\n"),
               Ending::kClose, {400}});
  c.push_back({"10,000 trailer fields",
               post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n" + repeat("X-T: t\r\n", 10000) + "\r\n"),
               Ending::kClose, {}, true});
  c.push_back({"20,000 tiny chunks", post("Transfer-Encoding: chunked\r\n", repeat("1\r\nz\r\n", 20000) + "0\r\n\r\n"),
               Ending::kClose, {200}});
  // Pipelining.
  c.push_back({"100 requests then garbage",
               repeat("GET /nope HTTP/1.1\r\n" + kHost + "\r\n", 100) + "GARBAGE\r\n\r\n", Ending::kClose,
               [] { std::vector<int> s(100, 404); s.push_back(400); return s; }()});
  c.push_back({"10 uploads in a row", repeat(post("Content-Length: 3\r\n", "abc"), 10), Ending::kClose,
               std::vector<int>(10, 200)});
  c.push_back({"upload then garbage", post("Content-Length: 3\r\n", "abc") + "\x01\x02\x03\r\n\r\n", Ending::kClose,
               {200, 400}});
  c.push_back({"HTTP/1.0 keep-alive then garbage",
               "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGARBAGE\r\n\r\n", Ending::kClose, {404, 400}});
  c.push_back({"second request cut off", "GET /nope HTTP/1.1\r\n" + kHost + "\r\nPOST /upload HTTP/1.1\r\nContent-Le",
               Ending::kHalfClose, {404}});
  c.push_back({"unknown methods", "BREW /upload HTTP/1.1\r\n" + kHost + "\r\n" + "delete /upload HTTP/1.1\r\n" + kHost +
                                      "\r\n", Ending::kClose, {405, 405}});
  // A request hidden in the body of another must never be run (no smuggling).
  const std::string hidden = "GET /download/00000000-0000-4000-8000-000000000000 HTTP/1.1\r\n" + kHost + "\r\n";
  c.push_back({"request inside a download's body",
               "GET /nope HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
               Ending::kClose, {404}});
  c.push_back({"request inside a chunked body",
               "GET /nope HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n" + "5\r\nhello\r\n" + hidden,
               Ending::kClose, {404}});
  // A refused upload's body is not read, so the connection cannot go on.
  c.push_back({"refused upload with a body", "PUT /upload HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc" +
                                                 "GET /nope HTTP/1.1\r\n" + kHost + "\r\n", Ending::kClose, {405}});
  return c;
}

// Final (not 100) replies in `raw`.
size_t finalReplies(const std::string& raw) {
  size_t n = 0;
  // Interim 100 replies are left out; otherwise a "100 Continue" would count towards the replies
  // waited for and end the wait early.
  for (const HttpReply& r : ParseReplies(raw)) n += r.status != 100;
  return n;
}

// Sends `bytes`, ends the connection as `ending` says and returns what came
// back: up to `want` replies when that many are expected, or else whatever
// comes before a quiet spell.
std::string exchange(int port, const std::string& bytes, Ending ending, size_t want = 0) {
  int fd = ConnectLoopback(port, 5000);
  // A failed connection looks the same as silence: a case with listed statuses fails on it, and
  // the check that follows every case tries to connect again.
  if (fd < 0) return "";
  // With a blocking socket, a large request could get stuck in send() while the server is itself
  // waiting for its reply to be read.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string_view left = bytes;
  std::string got;
  char buf[65536];
  const auto deadline = Clock::now() + std::chrono::seconds(want > 0 ? 20 : 5);
  auto quiet_since = Clock::now();
  bool sending = !left.empty(), open = true;
  if (!sending && ending == Ending::kHalfClose) shutdown(fd, SHUT_WR);
  while (open && Clock::now() < deadline) {
    // Once everything is sent, the expected replies or a quiet spell end the wait.
    if (!sending && want > 0 && finalReplies(got) >= want) break;
    // The quiet time starts when sending ends and again at each received piece. After a half-close
    // it is 2 seconds instead of 300 ms, since the server may take longer to act on the end of
    // input.
    if (!sending && want == 0 &&
        Clock::now() - quiet_since > std::chrono::milliseconds(ending == Ending::kHalfClose ? 2000 : 300)) {
      break;
    }
    // POLLOUT is asked for only while bytes are left. An idle socket is nearly always writable, so
    // poll() would otherwise return at once and the loop would spin.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    // The 50 ms timeout brings the loop back to its deadline and quiet checks even when nothing
    // happens on the socket.
    if (poll(&p, 1, 50) <= 0) continue;
    // Hang-ups and errors are passed to recv() too, whose 0 or error result is what ends the loop.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        quiet_since = Clock::now();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        open = false;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      // The server may refuse and close while the request is still going out; without MSG_NOSIGNAL
      // the resulting SIGPIPE would kill the test process.
      ssize_t n = send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n > 0) left.remove_prefix(static_cast<size_t>(n));
      // A hard send error ends only the sending. Reading goes on, because a refusal may already
      // have arrived.
      if (left.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        sending = false;
        quiet_since = Clock::now();
        if (ending == Ending::kReset) break;
        if (ending == Ending::kHalfClose) shutdown(fd, SHUT_WR);
      }
    }
  }
  if (ending == Ending::kReset) {
    // Linger switched on with a time of zero makes close() drop unsent data and send a reset
    // instead of an orderly end.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(fd);
  return got;
}

class MalformedHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.File("store");
    server_ = std::make_unique<ServerProcess>(
        dir_.path(), testing::WriteConfig(dir_.path(), 0, store_, "\"max_file_size\":" + std::to_string(kMaxFileSize)), 0);
    port_ = server_->port();
    // A fatal failure here keeps the test body from running against a server that never started.
    ASSERT_TRUE(server_->Running()) << server_->Stderr();
  }

  // A good upload and download, on fresh connections: the server still serves.
  bool stillServes(const std::string& after) {
    // The identifier made here is not noted as acknowledged. The download has to remove the item,
    // or the final listing will count it as a stray file.
    std::string body = "good request after " + after;
    HttpReply up = testing::Post(port_, "/upload", body);
    if (up.status != 200 || !IsItemId(up.body)) return false;
    HttpReply down = testing::Get(port_, "/download/" + up.body);
    return down.status == 200 && down.body == body;
  }

  // Records the identifiers that 200 replies to uploads handed out.
  void noteAcknowledged(const std::vector<HttpReply>& replies) {
    for (const HttpReply& r : replies) {
      if (r.status == 200 && IsItemId(r.body)) acknowledged_.insert(r.body);
    }
  }

  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the process object is gone before its directory.
  TempDir dir_;
  std::string store_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::set<std::string> acknowledged_;
};

TEST_F(MalformedHttp, ServerKeepsServingAndLeavesNoStrayFile) {
  long tried = 0, unexpected = 0, not_served_after = 0;
  for (const Case& c : corpus()) {
    std::string got = exchange(port_, c.bytes, c.ending, c.statuses.size());
    std::vector<HttpReply> replies = ParseReplies(got);
    noteAcknowledged(replies);
    ++tried;
    std::vector<int> statuses;
    for (const HttpReply& r : replies) {
      if (r.status != 100) statuses.push_back(r.status);
    }
    bool good = true;
    if (!c.statuses.empty()) {
      // Order and count matter as well: {200, 400} does not match {400, 200} or a lone 200.
      good = statuses == c.statuses;
    } else if (!c.any) {
      // Integer division gives the class: 431 / 100 is 4 and passes, 200 / 100 is 2 and fails.
      // With no replies the loop does not run and the case passes.
      for (int s : statuses) good = good && s / 100 == 4;
    } else {
      for (int s : statuses) good = good && s / 100 != 5;
    }
    if (!good) ++unexpected;
    std::string seen;
    for (int s : statuses) seen += std::to_string(s) + " ";
    EXPECT_TRUE(good) << c.name << ": replies [" << seen << "] " << got.substr(0, 300);
    bool serves = stillServes(c.name);
    if (!serves) ++not_served_after;
    EXPECT_TRUE(serves) << "after " << c.name << ": " << server_->Stderr();
    // Fatal, unlike the checks above: once the process is gone, every later case would fail for
    // the same reason.
    ASSERT_TRUE(server_->Running()) << "after " << c.name << ": " << server_->Stderr();
  }

  // A valid upload, plain and chunked, cut off at every byte offset.
  const std::string body = "a valid upload body, of a size that keeps the offsets few";
  // The chunked form sends only the first 19 characters, 16 (hex 10) and then 3, with an extension
  // and a trailer so that cuts fall inside those too.
  const std::vector<std::string> uploads = {
      UploadRequest(body),
      post("Transfer-Encoding: chunked\r\n", "10\r\n" + body.substr(0, 16) + "\r\n" + "3;x=y\r\n" + body.substr(16, 3) +
                                                 "\r\n0\r\nX-Trailer: t\r\n\r\n"),
      post("Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body),
  };
  long offsets = 0;
  for (const std::string& request : uploads) {
    // k stays below the full size, so no request is ever sent whole. No replies are read either,
    // so any file these leave behind counts as stray.
    for (size_t k = 0; k < request.size(); ++k) {
      // Resets fall on multiples of 5 and the serving check below on multiples of 4. A reset at
      // offset 5 is thus followed by the check at 8, and at 20 both meet.
      Ending ending = k % 5 == 0 ? Ending::kReset : Ending::kClose;
      int fd = ConnectLoopback(port_, 5000);
      ASSERT_GE(fd, 0);
      SendAll(fd, std::string_view(request).substr(0, k));
      if (ending == Ending::kReset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      close(fd);
      ++offsets;
      if (k % 4 == 0) {
        bool serves = stillServes("a cut at offset " + std::to_string(k));
        if (!serves) ++not_served_after;
        ASSERT_TRUE(serves) << "after a cut at offset " << k << ": " << server_->Stderr();
      }
    }
  }
  // The total reported as cases tried is therefore the corpus plus all the cut-off uploads.
  tried += offsets;

  // Whatever the server acknowledged is an item; anything else is a stray file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long stray = 0;
  // Every name in the store is looked at, so a leftover temporary file is caught just like an item
  // nobody was told about.
  for (const std::string& name : testing::ListDir(store_)) {
    if (acknowledged_.count(name) == 0) {
      ++stray;
      ADD_FAILURE() << "stray file " << name << " (" << testing::ReadFile(store_ + "/" + name).size() << " bytes)";
    }
  }
  EXPECT_TRUE(stillServes("the whole corpus"));
  EXPECT_TRUE(server_->Running());

  const std::string test = "malformed HTTP";
  Figure(test, "cases tried", tried, "");
  Figure(test, "of them cut-off uploads (every byte offset)", offsets, "");
  Figure(test, "replies other than the expected", unexpected, "0");
  Figure(test, "good requests not served afterwards", not_served_after, "0");
  Figure(test, "stray files", stray, "0");
}

}  // namespace
}  // namespace ombrix::reliability
