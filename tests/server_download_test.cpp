// The download endpoint and the router's own replies through the built server:
// one delivery only, lengths, content types, HTTP/1.0 and keep-alive.
#include <fcntl.h>
#include <gtest/gtest.h>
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

#include "tests/append_only.h"
#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// Drives a server through its download path and compares status lines, header fields and bodies
// with the two traces a delivery leaves: the names in the store and the burn line in the log. A
// typical test uploads an item, puts the identifier that Upload returns behind /download/ and asks
// for it. A successful GET takes the item away, so checks that need it come before, and later
// requests expect a 404. StatusLine cuts the raw reply at its first line break, so that version
// and reason phrase can be compared exactly; without a line break it returns the whole text.
std::string StatusLine(const HttpReply& r) { return r.raw.substr(0, r.raw.find("\r\n")); }

// Routing goes by the cleaned path: /download//x?y=1&z is sent on to /download/x?y=1&z, with the
// query untouched. Case counts, so /UPLOAD is unknown, and an escaped slash is not a separator, so
// /download%2Fx is one unknown name.
TEST(ServerRouting, RouterAnswersOtherPaths) {
  DropServer s;
  struct Case {
    std::string target;
    int status;
    std::string location;  // for 301
  } const kCases[] = {
      {"/upload/", 404, ""},
      {"/uploads", 404, ""},
      {"/UPLOAD", 404, ""},
      {"/Download/x", 404, ""},
      {"/download%2Fx", 404, ""},
      {"/favicon.ico", 404, ""},
      {"/download", 301, "/download/"},
      {"/download?x=1", 301, "/download/?x=1"},
      {"//download/x", 301, "/download/x"},
      {"/download//x?y=1&z", 301, "/download/x?y=1&z"},
      {"/download/./x?q", 301, "/download/x?q"},
      {"/download/../upload", 301, "/upload"},
      {"/./upload", 301, "/upload"},
  };
  for (const Case& c : kCases) {
    HttpReply r = Get(s.port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target << "\n" << r.raw;
    EXPECT_TRUE(r.HasHeader("Date")) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(StatusLine(r), "HTTP/1.1 404 Not Found") << c.target;
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.target;
    } else {
      EXPECT_EQ(StatusLine(r), "HTTP/1.1 301 Moved Permanently") << c.target;
      EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    }
  }
  // An escaped name of the upload path is still the upload path.
  EXPECT_EQ(Get(s.port(), "/%75pload").status, 405);
  EXPECT_TRUE(s.Stored().empty());
}

TEST(ServerRouting, RedirectBodyEscapesTheLocation) {
  DropServer s;
  // The /./ forces a redirect, whose body mentions the target; %3C and %3E stand for the angle
  // brackets, which must not come back raw.
  HttpReply r = Get(s.port(), "/./%3Cscript%3E");
  ASSERT_EQ(r.status, 301) << r.raw;
  EXPECT_EQ(r.body.find("<script"), std::string::npos) << r.body;
}

TEST(ServerDownload, ReasonPhrasesAreExact) {
  // With a limit of 3 bytes, abc just fits and abcd, one byte longer, brings the 413.
  DropServer s("\"max_file_size\":3");
  const std::string id = s.Upload("abc");
  struct Case {
    std::string request;
    std::string status_line;
  } const kCases[] = {
      {Request("GET", "/download/" + id, "", "Connection: close\r\n"), "HTTP/1.1 200 OK"},
      {Request("GET", "/download", "", "Connection: close\r\n"), "HTTP/1.1 301 Moved Permanently"},
      {Request("GET", "/nothing", "", "Connection: close\r\n"), "HTTP/1.1 404 Not Found"},
      {Request("GET", "/upload", "", "Connection: close\r\n"), "HTTP/1.1 405 Method Not Allowed"},
      {Request("POST", "/upload", "abcd", "Connection: close\r\n"), "HTTP/1.1 413 Request Entity Too Large"},
      {Request("GET", "/download/", "", "Connection: close\r\n"), "HTTP/1.1 404 Not Found"},
      {Request("DELETE", "/download/" + id, "", "Connection: close\r\n"), "HTTP/1.1 405 Method Not Allowed"},
      {Request("POST", "/upload", "abc", "Connection: close\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400 Bad Request"},
  };
  // The cases run in order. The first GET takes the item, so the DELETE further down names one
  // that is gone and still gets 405: the method is judged before the item is looked for.
  for (const Case& c : kCases) EXPECT_EQ(StatusLine(RawRequest(s.port(), c.request)), c.status_line);
}

TEST(ServerDownload, HeadAnswersWhatGetWouldAndLeavesTheItem) {
  DropServer s;
  const std::string id = s.Upload("head leaves me");
  for (int i = 1; i <= 2; ++i) {
    HttpReply r = RawRequest(s.port(), Request("HEAD", "/download/" + id, "", "Connection: close\r\n"), 10000, true);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Length"), "14");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.raw.substr(r.raw.find("\r\n\r\n") + 4), "") << "no body after the header";
    EXPECT_EQ(s.Stored(), std::vector<std::string>{id}) << i;
  }
  HttpReply got = Get(s.port(), "/download/" + id);
  EXPECT_EQ(got.body, "head leaves me");
  // Waits for the line first, so that the count that follows is taken on a log which already holds
  // the burn; a line written for one of the HEADs would raise it above 1.
  EXPECT_TRUE(s.WaitForLog("Item retrieved and burned: " + id + "\n"));
  EXPECT_EQ(DropServer::Count(s.process().Stderr(), "Item retrieved and burned"), 1) << "one burn only";
  // After the burn a HEAD finds nothing either.
  EXPECT_EQ(RawRequest(s.port(), Request("HEAD", "/download/" + id, "", "Connection: close\r\n"), 10000, true).status,
            404);
}

TEST(ServerDownload, ItemThatCannotBeRemovedIsNotDelivered) {
  DropServer s;
  const std::string id = s.Upload("cannot burn");
  // On Linux an append-only directory accepts new files but lets none be removed, so the item
  // stays readable while the burn fails. Being declared after s, the guard is destroyed before it.
  AppendOnly guard(s.storage());
  if (!guard.ok()) GTEST_SKIP() << "cannot make the storage directory append-only here";
  for (int i = 1; i <= 2; ++i) {
    HttpReply r = Get(s.port(), "/download/" + id);
    EXPECT_EQ(r.status, 500) << i;
    EXPECT_EQ(r.body, "Storage error\n") << i;
    // The log must hold i such lines by now, so the second request really tried to burn again
    // instead of finding the item gone.
    EXPECT_TRUE(s.WaitForLog("Burn failed: " + id + ": ", i)) << i << "\n" << s.process().Stderr();
  }
  EXPECT_FALSE(s.WaitForLog("Item retrieved and burned", 1, 0)) << "nothing was delivered";
  EXPECT_EQ(s.Stored(), std::vector<std::string>{id});
}

TEST(ServerDownload, OtherMethodsGet405AndLeaveTheItem) {
  DropServer s;
  const std::string id = s.Upload("only GET takes me");
  // Methods are case-sensitive, so a lower-case get counts as an unknown one, like BREW.
  for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW", "get"}) {
    HttpReply r = RawRequest(s.port(), Request(method, "/download/" + id, "", "Connection: close\r\n"));
    EXPECT_EQ(r.status, 405) << method << "\n" << r.raw;
    EXPECT_EQ(r.body, "Method not allowed\n") << method;
    EXPECT_EQ(r.Header("Allow"), "GET, HEAD") << method;
    EXPECT_EQ(s.Stored(), std::vector<std::string>{id}) << method;
  }
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "only GET takes me");
}

TEST(ServerDownload, IdentifiersThatNameNoItemGet404AndTouchNothing) {
  DropServer s;
  // A lure for /download/abc%00: a name cut at the NUL byte would find this file.
  WriteFile(s.storage() + "/abc", "a file whose name is a prefix");
  WriteFile(s.dir().File("victim"), "outside the storage directory");
  const std::string id = s.Upload("kept");
  std::string upper = id;
  // The detour through unsigned char is needed because toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An escaped slash becomes part of the identifier and not a path separator, so these targets
  // reach the download handler, which gives the same answer as for a burnt item, not the router's
  // own 404 text.
  const std::string kTargets[] = {
      "/download/a%2Fb",         "/download/..%2Fvictim",  "/download/..%2F..%2Fetc%2Fpasswd",
      "/download/abc%00",        "/download/abc%00def",    "/download/%00",
      "/download/" + upper,      "/download/nonexistent",  "/download/abc/",
      "/download/" + id + "%2F", "/download/" + id + "x",  "/download/.ombrix-upload-0123",
  };
  for (const std::string& target : kTargets) {
    HttpReply r = Get(s.port(), target);
    EXPECT_EQ(r.status, 404) << target << "\n" << r.raw;
    EXPECT_EQ(r.body, "File not found or already burnt\n") << target;
  }
  EXPECT_EQ(ReadFile(s.dir().File("victim")), "outside the storage directory");
  EXPECT_EQ(ReadFile(s.storage() + "/abc"), "a file whose name is a prefix");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "kept");
}

TEST(ServerDownload, NamesThatAreNoItemsNeverReachTheDisk) {
  DropServer s;
  const std::string id = s.Upload("stays");
  ::mkdir((s.storage() + "/subdir").c_str(), 0755);
  WriteFile(s.storage() + "/sentinel", "not an item");
  WriteFile(s.dir().File("secret"), "outside the store");
  // The link lies inside the storage directory but leads out of it, so following it would hand out
  // the secret.
  ASSERT_EQ(::symlink(s.dir().File("secret").c_str(), (s.storage() + "/planted-link").c_str()), 0);
  const std::string kTargets[] = {
      "/download/",         "/download/%2e%2e",     "/download/%2E",        "/download/subdir",
      "/download/sentinel", "/download/planted-link", "/download/ombrix.json", "/download/%2e%2e%2Fsecret",
  };
  for (const std::string& target : kTargets) {
    HttpReply r = Get(s.port(), target);
    EXPECT_EQ(r.status, 404) << target << "\n" << r.raw;
    EXPECT_EQ(r.body, "File not found or already burnt\n") << target;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << target;
  }
  EXPECT_EQ(s.Stored(), (std::vector<std::string>{id, "planted-link", "sentinel", "subdir"}));
  EXPECT_EQ(ReadFile(s.storage() + "/sentinel"), "not an item");
  EXPECT_EQ(ReadFile(s.dir().File("secret")), "outside the store");
}

TEST(ServerDownload, PlantedLinkUnderAnItemNameIsNotFollowed) {
  DropServer s;
  WriteFile(s.dir().File("secret"), "outside the store");
  // Has the form of an identifier, so unlike planted-link in the test before it passes the check
  // of the name and reaches the disk, where the link is refused: hence 500 instead of 404.
  const std::string name = "0f0e0d0c-0b0a-4908-8706-050403020100";
  ASSERT_EQ(::symlink(s.dir().File("secret").c_str(), (s.storage() + "/" + name).c_str()), 0);
  for (const std::string method : {"GET", "HEAD"}) {
    HttpReply r = RawRequest(s.port(), Request(method, "/download/" + name, "", "Connection: close\r\n"), 10000,
                             method == "HEAD");
    EXPECT_EQ(r.status, 500) << method << "\n" << r.raw;
    EXPECT_EQ(r.raw.find("outside the store"), std::string::npos) << method;
  }
  EXPECT_EQ(s.Stored(), std::vector<std::string>{name}) << "the link stays";
  EXPECT_EQ(ReadFile(s.dir().File("secret")), "outside the store");
}

TEST(ServerDownload, EveryReplyAnnouncesItsLength) {
  DropServer s;
  for (size_t size : {0, 1, 100, 2047, 2048, 2049, 65536, 65537, 1000000}) {
    const std::string body = RandomBytes(size, static_cast<unsigned>(size));
    const std::string id = s.Upload(body);
    HttpReply r = Get(s.port(), "/download/" + id);
    ASSERT_EQ(r.status, 200) << size;
    EXPECT_FALSE(r.chunked) << size;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(size));
    // EXPECT_TRUE on the comparison keeps a mismatch from printing up to a million random bytes,
    // as EXPECT_EQ would.
    EXPECT_TRUE(r.body == body) << size;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << size;
    // No browser may run an item, whatever it holds.
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << size;
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment") << size;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'none'; sandbox") << size;
    EXPECT_TRUE(r.HasHeader("Date")) << size;
    EXPECT_EQ(r.HasHeader("Content-Type"), size > 0) << size << ": an empty item has no content type";
  }
}

// The type comes from the content. The second body is plain text, yet starts with BM, the
// signature of a bitmap, and so is announced as image/bmp; the body itself must come back
// unchanged.
TEST(ServerDownload, ContentTypeIsSniffed) {
  DropServer s;
  struct Case {
    std::string body;
    std::string type;
  } const kCases[] = {
      {"eyJmaWxlbmFtZSI6InJlcG9ydC5wZGYiLCJjb250ZW50IjoiLi4uIn0=", "text/plain; charset=utf-8"},
      {"BMeyJmaWxlbmFtZSI6InJlcG9ydC5wZGYi", "image/bmp"},
      {"\x89PNG\r\n\x1a\n" + std::string(20, '\0'), "image/png"},
      {std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
      {"%PDF-1.7 ...", "application/pdf"},
  };
  for (const Case& c : kCases) {
    HttpReply r = Get(s.port(), "/download/" + s.Upload(c.body));
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
}

// A HEAD tells which sealed form an item's first bytes are in, so that a
// browser takes only items it can open; a GET says the same.
TEST(ServerDownload, SealedFormIsNamedByTheFirstBytes) {
  DropServer s;
  const std::string magic("\x89OMBS1\r\n", 8);
  struct Case {
    std::string body;
    std::string form;  // empty: no Ombrix-Form header
  } const kCases[] = {
      {magic + std::string(40, '\0'), "stream"},
      {magic, "stream"},
      {"q3Jx0m2YV0m1Qb8l8m1W6o6mX1u6n5cV0dF3bP2sR9A=", "text"},
      {"q3Jx0m2Y\r\nV0m1Qb8l-_==", "text"},
      {std::string(600, 'A') + "!", "text"},  // only the first 512 bytes are looked at
      {magic.substr(0, 7), ""},
      {"\x89PNG\r\n\x1a\n", ""},
      {"plain prose, not base64", ""},
      {"q3Jx+m2Y/V0=", ""},  // the standard alphabet is no item of ours
      {"", ""},
  };
  for (const Case& c : kCases) {
    const std::string id = s.Upload(c.body);
    HttpReply h = RawRequest(s.port(), Request("HEAD", "/download/" + id, "", "Connection: close\r\n"), 10000, true);
    ASSERT_EQ(h.status, 200) << h.raw;
    EXPECT_EQ(h.HasHeader("Ombrix-Form"), !c.form.empty()) << c.body;
    EXPECT_EQ(h.Header("Ombrix-Form"), c.form) << c.body;
    HttpReply g = Get(s.port(), "/download/" + id);
    EXPECT_EQ(g.Header("Ombrix-Form"), c.form) << c.body;
    EXPECT_EQ(g.body, c.body);
  }
}

TEST(ServerDownload, Http10GetsItsOwnVersionAndClose) {
  DropServer s;
  const std::string body = RandomBytes(100000, 42);
  const std::string id = s.Upload(body);
  Conn c(s.port());
  // No Connection header: for HTTP/1.0 that means the server closes after the reply, and the
  // client here does not shut down its side to prompt it.
  ASSERT_TRUE(c.Send("GET /download/" + id + " HTTP/1.0\r\n\r\n"));
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  std::string raw = c.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "closed at once after the body";
  HttpReply r = ParseReply(raw);
  EXPECT_EQ(StatusLine(r), "HTTP/1.0 200 OK");
  EXPECT_EQ(r.Header("Content-Length"), "100000");
  EXPECT_TRUE(r.body == body);
}

TEST(ServerDownload, Http10KeepAliveIsHonoured) {
  DropServer s;
  // Two items, because a delivery uses one up.
  const std::string a = s.Upload("one"), b = s.Upload("two");
  Conn c(s.port());
  ASSERT_TRUE(c.Send("GET /download/" + a + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  HttpReply r1 = c.Read();
  EXPECT_EQ(r1.body, "one");
  EXPECT_EQ(r1.Header("Connection"), "keep-alive");
  // Leaves out keep-alive this time, so the same connection must end after this reply.
  ASSERT_TRUE(c.Send("GET /download/" + b + " HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "two");
  bool closed = false;
  c.ReadToClose(&closed);
  EXPECT_TRUE(closed);
}

TEST(ServerDownload, KeepAliveAcrossDownloads) {
  DropServer s;
  const std::string id = s.Upload(RandomBytes(300000, 2));
  Conn c(s.port());
  // One connection serves all three requests: the first takes the item, the next two find it gone.
  // The first body's 300,000 bytes have to end exactly where announced or the second reply could
  // not be read.
  for (int status : {200, 404, 404}) {
    ASSERT_TRUE(c.Send(Request("GET", "/download/" + id)));
    HttpReply r = c.Read();
    EXPECT_EQ(r.status, status) << r.raw.substr(0, 200);
  }
}

// Of many simultaneous downloads of one identifier exactly one gets the item.
TEST(ServerDownload, ConcurrentDownloadsHaveOneWinner) {
  DropServer s;
  constexpr int kRounds = 25;
  constexpr int kClients = 16;
  for (int round = 0; round < kRounds; ++round) {
    const std::string body = "round " + std::to_string(round);
    const std::string id = s.Upload(body);
    std::vector<std::unique_ptr<Conn>> conns;
    // Connected before the threads start, so that the race is between requests and not between
    // connection set-ups.
    for (int i = 0; i < kClients; ++i) conns.push_back(std::make_unique<Conn>(s.port()));
    const std::string request = Request("GET", "/download/" + id, "", "Connection: close\r\n");
    std::atomic<int> ready{0}, ok{0}, gone{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        // A start line for the race: each thread reports in and spins until all 16 have, then they
        // send almost together.
        ready++;
        while (ready.load() < kClients) std::this_thread::yield();
        conns[i]->Send(request);
        HttpReply r = conns[i]->Read();
        // Anything that is neither the whole item nor the exact 404 is counted nowhere, so the
        // sums below, 1 and 15, also rule out errors and mixed replies.
        if (r.status == 200 && r.body == body) ok++;
        if (r.status == 404 && r.body == "File not found or already burnt\n") gone++;
      });
    }
    // The threads use this round's locals by reference, so they have to end before the counters
    // are read and the round is left.
    for (auto& t : threads) t.join();
    ASSERT_EQ(ok.load(), 1) << "round " << round;
    ASSERT_EQ(gone.load(), kClients - 1) << "round " << round;
  }
  EXPECT_TRUE(s.Stored().empty());
  EXPECT_EQ(DropServer::Count(s.process().Stderr(), "Item retrieved and burned: "), kRounds);
}

// A client that reads slowly fills the server's socket buffer again and
// again; it still gets every byte, and others are served meanwhile.
TEST(ServerDownload, SlowReaderGetsEveryByteAndHoldsUpNobody) {
  DropServer s;
  const std::string body = RandomBytes(4 * 1024 * 1024, 77);
  const std::string id = s.Upload(body);
  // With a receive buffer of only 4096 bytes asked for, the 4,194,304 bytes of the item cannot all
  // wait on the client's side, so the server has to go on writing as room appears.
  const int fd = ConnectWithReceiveBuffer(s.port(), 4096);
  ASSERT_GE(fd, 0);
  const std::string request = Request("GET", "/download/" + id, "", "Connection: close\r\n");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buf[16384];
  bool others_checked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // poll gives up after a second, so the deadline is looked at even when nothing arrives.
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    // Runs once, after 100,000 of about four million bytes, when the server is still in the middle
    // of the slow reply.
    if (!others_checked && raw.size() > 100000) {
      // The slow download is under way: a whole other drop goes through.
      const std::string other = s.Upload("meanwhile");
      EXPECT_EQ(Get(s.port(), "/download/" + other).body, "meanwhile");
      others_checked = true;
    }
    // Slow only for the first million bytes, 200 microseconds a read; the rest goes at full speed,
    // which keeps the run short.
    if (raw.size() < 1000000) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::close(fd);
  EXPECT_TRUE(others_checked);
  HttpReply r = ParseReply(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(r.body == body) << "got " << r.body.size() << " bytes";
}

}  // namespace
}  // namespace ombrix::testing
