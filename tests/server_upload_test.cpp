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

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// A version 4 UUID in lower-case hex: the third group starts with 4 and the fourth with 8, 9, a or
// b. It is used with regex_match, which must cover the whole string, so a trailing newline would
// fail.
const std::regex kItemId("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A chunked body made of `pieces`, with the closing chunk.
std::string Chunked(const std::vector<std::string>& pieces) {
  // Sizes are written in hex: {"hello"} becomes "5\r\nhello\r\n0\r\n\r\n", and a piece of ten
  // bytes starts with "a". An empty piece would read as the closing chunk and end the body early,
  // so callers must not pass one.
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

// Follows one item through its whole life. The checks on the stored file must come before the
// download, because that removes it.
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
  // The mask can be read only by setting it, so it is set to 0 and put back at once. A child
  // process inherits it: with 022 the file must have mode 0644, with 077 mode 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // The body is 20 characters long. The wait allows for a log line that arrives a little after the
  // reply.
  EXPECT_TRUE(s.WaitForLog("Stored new item: " + id + " (20 bytes)\n"));

  HttpReply down = Get(s.port(), "/download/" + id);
  EXPECT_EQ(down.status, 200) << down.raw;
  EXPECT_EQ(down.body, body);
  EXPECT_EQ(down.Header("Cache-Control"), "no-store");
  // There is no wait here, so the file must be gone by the time the client has the whole reply.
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
  // One body exactly at the limit and one a single byte past it. The chunked cases split the same
  // bytes, so a size that is known only as the chunks arrive must meet the same limit as a
  // declared one.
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
  // The log grows over all cases of this one server, so each refusal waits for one line more than
  // the last.
  int rejected = 0;
  for (const Case& c : kCases) {
    HttpReply r = RawRequest(s.port(), c.request);
    ASSERT_EQ(r.status, c.status) << c.name << "\n" << r.raw.substr(0, 300);
    if (c.status == 200) {
      // The download below burns the item, so each case starts with an empty store and the new
      // item must be the only one in it.
      EXPECT_EQ(s.Stored(), std::vector<std::string>{r.body}) << c.name;
      HttpReply down = Get(s.port(), "/download/" + r.body);
      EXPECT_EQ(down.body, c.body) << c.name;
      continue;
    }
    ++rejected;
    EXPECT_EQ(r.reason, "Request Entity Too Large") << c.name;
    EXPECT_EQ(r.body, "File too large\n") << c.name;
    // The rest of a refused body may still be on its way and would be taken for a new request if
    // the connection stayed open.
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_TRUE(s.WaitForLog("Upload rejected: too large\n", rejected)) << c.name;
    // In "chunked one over" the first chunk of 999 bytes fits and only the next 2 pass the limit,
    // so the refusal comes partway through a body and must still leave nothing.
    EXPECT_TRUE(s.Stored().empty()) << c.name << ": nothing may be written";
  }
}

// Eleven bytes against a limit of 10, with a second request in the same send. If that one were
// served, its 405 would show up in what is read after the 413.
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

// A limit of 0 means no bytes at all, not no limit. The empty body is still stored as an item,
// which is the one counted at the end.
TEST(ServerUpload, ZeroLimitTakesOnlyEmptyBodies) {
  for (const std::string limit : {"0"}) {
    DropServer s("\"max_file_size\":" + limit);
    EXPECT_EQ(Post(s.port(), "/upload", "").status, 200) << limit;
    EXPECT_EQ(Post(s.port(), "/upload", "x").status, 413) << limit;
    EXPECT_EQ(s.Stored().size(), 1u) << limit;
  }
}

// Method names are case-sensitive, so "post" and "Post" are refused like the others.
TEST(ServerUpload, OnlyPostIsAllowed) {
  DropServer s;
  struct Case {
    std::string method;
    std::string body;
  } const kCases[] = {{"GET", ""}, {"PUT", "data"}, {"post", "data"}, {"Post", ""}, {"DELETE", ""},
                      {"PATCH", "x"}, {"HEAD", ""}, {"BREW", ""}};
  for (const Case& c : kCases) {
    const bool head = c.method == "HEAD";
    // A reply to HEAD carries the same header fields as the rest but no body, and the reader has
    // to be told so.
    HttpReply r = RawRequest(s.port(), Request(c.method, "/upload", c.body, "Connection: close\r\n"), 10000, head);
    EXPECT_EQ(r.status, 405) << c.method << "\n" << r.raw;
    EXPECT_EQ(r.reason, "Method Not Allowed") << c.method;
    EXPECT_EQ(r.body, head ? "" : "Method not allowed\n") << c.method;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.method;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.method;
  }
  EXPECT_TRUE(s.Stored().empty());
  // A wrong method is not logged as a rejected upload.
  EXPECT_EQ(DropServer::Count(s.process().Stderr(), "Upload rejected"), 0);
}

TEST(ServerUpload, ExpectContinueIsAnsweredBeforeTheBody) {
  DropServer s("\"max_file_size\":1000");
  {
    Conn c(s.port());
    // The body is held back until the interim reply has been read, so a server that waited for the
    // body first would fail here.
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    HttpReply interim = c.Read();
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("hello"));
    HttpReply r = c.Read();
    ASSERT_EQ(r.status, 200) << r.raw;
    // Downloading the item also burns it, so the check for an empty store at the end speaks for
    // the refused cases too.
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
    // Each case needs a fresh connection, because the body announced in the header is never sent.
    Conn c(s.port());
    ASSERT_TRUE(c.Send(k.request));
    HttpReply r = c.Read();
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos) << r.raw;
  }
  EXPECT_TRUE(s.Stored().empty());
}

// In "chunk cut" the 40000 bytes are announced as 9c40, and 20000 bytes of the encoded text leave
// 19994 of data. In "chunk overruns" the size is 3 but five bytes follow, so "lo" stands where the
// line end must be.
TEST(ServerUpload, CutOffOrMalformedUploadLeavesNothingBehind) {
  DropServer s("\"max_file_size\":1000000");
  const std::string piece = RandomBytes(40000, 5);
  struct Case {
    std::string name;
    std::string sent;
    bool malformed;  // a malformed body is answered; a vanished client is not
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
  // The two outcomes log different messages, so each has its own count.
  int malformed = 0, cut_off = 0;
  for (const Case& c : kCases) {
    {
      // The connection lives only in this inner block. Leaving it is how the client vanishes, and
      // it must happen before the wait for "cut off" below.
      Conn conn(s.port());
      ASSERT_TRUE(conn.Send(c.sent)) << c.name;
      if (c.malformed) {
        HttpReply r = conn.Read();
        EXPECT_EQ(r.status, 400) << c.name << "\n" << r.raw;
        EXPECT_EQ(r.body, "Bad request\n") << c.name;
        EXPECT_EQ(r.Header("Connection"), "close") << c.name;
        bool closed = false;
        conn.ReadToClose(&closed);
        EXPECT_TRUE(closed) << c.name;
      } else {
        // Give the server the bytes before the client vanishes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // The store is looked at only after the log line has been seen, so any temporary must be gone
    // by the time the server logs the failure.
    if (c.malformed) {
      EXPECT_TRUE(s.WaitForLog("Upload rejected: malformed body\n", ++malformed)) << c.name;
    } else {
      EXPECT_TRUE(s.WaitForLog("Upload rejected: cut off\n", ++cut_off)) << c.name;
    }
    EXPECT_TRUE(s.Stored().empty()) << c.name;
  }
  // A wait of 0 looks at the log as it stands. By now every case has logged its own line.
  EXPECT_FALSE(s.WaitForLog("Upload rejected: too large", 1, 0)) << "none of them was too large";
  // And the server goes on serving.
  const std::string id = s.Upload("after");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "after");
}

// A plain file where the storage directory should be makes the write fail even for root, which a
// directory without write permission would not. The file itself must come through unchanged.
TEST(ServerUpload, StorageFailureIs500AndLogged) {
  TempDir dir;
  const std::string not_a_dir = dir.File("plain-file");
  WriteFile(not_a_dir, "x");
  ServerProcess server(dir.path(), WriteConfig(dir.path(), 0, not_a_dir), 0);
  const int port = server.port();
  HttpReply r = Post(port, "/upload", "body");
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.reason, "Internal Server Error");
  EXPECT_EQ(r.body, "Storage error\n");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  std::string log = server.Stderr();
  EXPECT_NE(log.find("Disk write error: open " + not_a_dir + ": not a directory\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(not_a_dir), "x");
}

// Without random bytes no identifier can be drawn: the upload gets a reply
// that says it failed, and nothing is stored.
TEST(ServerUpload, UploadWithoutRandomBytesIs500) {
  TempDir dir;
  const std::string store = dir.File("store");
  ::mkdir(store.c_str(), 0755);
  ServerProcess server({"/usr/bin/env", std::string("LD_PRELOAD=") + OMBRIX_NO_RANDOM_LIB,
                        // The sanitizers' runtime must come first; here it need not.
                        "ASAN_OPTIONS=verify_asan_link_order=0", Binary(), "server", "-config",
                        WriteConfig(dir.path(), 0, store)},
                       dir.path(), 0, true);
  ASSERT_GT(server.port(), 0) << server.Stderr();
  for (const std::string& body : {std::string("small"), std::string(300 * 1024, 'x')}) {
    HttpReply r = Post(server.port(), "/upload", body);
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  EXPECT_TRUE(ListDir(store).empty());
  EXPECT_NE(server.Stderr().find("Upload abandoned: "), std::string::npos) << server.Stderr();
  // Downloads need no random bytes and still answer.
  EXPECT_EQ(Get(server.port(), "/download/" + std::string("00000000-0000-4000-8000-000000000000")).status, 404);
}

// This shows only that an item survives the round trip with the setting off. Whether data was
// synced cannot be seen from here.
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
  // HTTP/1.1 connections stay open by default, so the reply needs no Connection header to say so.
  EXPECT_FALSE(a.HasHeader("Connection"));
  ASSERT_TRUE(c.Send(Request("POST", "/upload", "second")));
  HttpReply b = c.Read();
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_NE(a.body, b.body);
  // Pipelined: both requests at once, answered in order.
  ASSERT_TRUE(c.Send(Request("GET", "/download/" + b.body) + Request("GET", "/download/" + a.body)));
  // The downloads are asked for in the reverse order of the uploads, so replies sent in the wrong
  // order would be noticed.
  EXPECT_EQ(c.Read().body, "second");
  EXPECT_EQ(c.Read().body, "first");
  // The item was burned by the request before, so this is a 404, and an error reply must honour
  // the wish to close as well.
  ASSERT_TRUE(c.Send(Request("GET", "/download/" + a.body, "", "Connection: close\r\n")));
  EXPECT_EQ(c.Read().status, 404);
  bool closed = false;
  c.ReadToClose(&closed);
  EXPECT_TRUE(closed);
}

// 10485760 bytes is 10 MiB, the largest body accepted here; one byte more is refused.
TEST(ServerUpload, LargestDefaultUploadRoundTrips) {
  DropServer s;
  const std::string body = RandomBytes(10485760, 11);
  const std::string id = s.Upload(body);
  ASSERT_FALSE(id.empty());
  HttpReply down = RawRequest(s.port(), Request("GET", "/download/" + id, "", "Connection: close\r\n"), 60000);
  EXPECT_EQ(down.Header("Content-Length"), "10485760");
  // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies of ten megabytes.
  EXPECT_TRUE(down.body == body) << "content differs";
  EXPECT_EQ(Post(s.port(), "/upload", body + "x").status, 413);
  EXPECT_TRUE(s.Stored().empty());
}

TEST(ServerUpload, ConcurrentUploadsAllLand) {
  DropServer s;
  constexpr int kClients = 24;
  // ids gets its full size before any thread starts, and each thread writes only its own slot, so
  // no lock is needed. The bodies are complete by then and only read.
  std::vector<std::string> bodies, ids(kClients);
  // Lengths run from 50000 to 50023, so no two bodies are equal and a mix-up between clients would
  // show.
  for (int i = 0; i < kClients; ++i) bodies.push_back(RandomBytes(50000 + i, 100 + i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { ids[i] = Post(s.port(), "/upload", bodies[i]).body; });
  }
  for (auto& t : threads) t.join();
  // A set drops duplicates, so two clients given the same id, or two failures with the same error
  // text, leave fewer than 24 entries. The joins above must come first, since until then the slots
  // may still be written.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<size_t>(kClients));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(Get(s.port(), "/download/" + ids[i]).body == bodies[i]) << i;
  }
}

}  // namespace
}  // namespace ombrix::testing
