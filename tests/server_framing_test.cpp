// Strict framing for a server that faces clients directly: folded header
// lines, transfer codings other than "chunked" alone, and chunks larger than
// the upload may take. Each is refused at once, the connection closes, nothing
// is stored and the server goes on serving; the well-formed neighbours of each
// case are served as before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;
  std::string request;
  int status;
  std::string body;  // the reply's body
};

// Sends each case on a connection of its own; the reply must come well
// before the body's time-out, and the connection must close after it.
void ExpectRefusedAtOnce(DropServer& s, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Conn conn(s.port());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    const auto start = Clock::now();
    bool closed = false;
    const std::string raw = conn.ReadToClose(&closed, 5000);
    EXPECT_TRUE(closed) << c.name << ": the server must close";
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0) << c.name;
    HttpReply r = ParseReply(raw);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << raw.substr(0, 300);
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
  }
  EXPECT_TRUE(s.Stored().empty());
  const std::string id = s.Upload("still serving");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, "still serving");
}

// A body time-out far beyond the test's waits: a refusal that waited for the
// body would show.
const char kMembers[] = R"("max_file_size":1000,"retention":"24h","body_timeout":"60s")";

std::string Post(const std::string& fields, const std::string& body = "") {
  return "POST /upload HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
}

TEST(ServerFraming, FoldedHeaderLinesAreRefused) {
  DropServer s(kMembers);
  ExpectRefusedAtOnce(s, {
      {"space fold in an unknown field", "GET /nothing HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400,
       "Bad Request\n"},
      {"tab fold", "GET /nothing HTTP/1.1\r\nHost: x\r\nX-A: one\r\n\ttwo\r\n\r\n", 400, "Bad Request\n"},
      {"fold of the Host field", "GET /nothing HTTP/1.1\r\nHost:\r\n x\r\n\r\n", 400, "Bad Request\n"},
      {"fold in an upload's length", Post("Content-Length:\r\n 2\r\n", "ab"), 400, "Bad Request\n"},
      {"fold of the verifier", Post("Ombrix-Verifier: abc\r\n def\r\nContent-Length: 2\r\n", "ab"), 400,
       "Bad Request\n"},
  });
}

TEST(ServerFraming, TransferCodingsOtherThanChunkedAloneAreNotImplemented) {
  DropServer s(kMembers);
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  ExpectRefusedAtOnce(s, {
      {"gzip, chunked", Post("Transfer-Encoding: gzip, chunked\r\n", body), 501, "Not Implemented\n"},
      {"gzip then chunked on two lines", Post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", body), 501,
       "Not Implemented\n"},
      {"chunked, gzip", Post("Transfer-Encoding: chunked, gzip\r\n", body), 501, "Not Implemented\n"},
      {"gzip alone", Post("Transfer-Encoding: gzip\r\n", "abc"), 501, "Not Implemented\n"},
      {"identity", Post("Transfer-Encoding: identity\r\n", "abc"), 501, "Not Implemented\n"},
      {"an empty coding", Post("Transfer-Encoding: \r\n", "abc"), 501, "Not Implemented\n"},
      {"on a download", "GET /download/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "Not Implemented\n"},
      // Ambiguous lengths stay a bad request.
      {"chunked and a length", Post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", body), 400,
       "Bad Request\n"},
      {"chunked twice", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", body), 400,
       "Bad Request\n"},
  });
  // "chunked" alone, in any case, is served.
  for (const char* coding : {"chunked", "Chunked", "CHUNKED"}) {
    HttpReply r = RawRequest(s.port(), Post(std::string("Transfer-Encoding: ") + coding + "\r\n", body));
    EXPECT_EQ(r.status, 200) << coding << "\n" << r.raw;
  }
}

TEST(ServerFraming, ChunkLargerThanTheUploadMayTakeIsRefusedAtOnce) {
  DropServer s(kMembers);  // at most 1000 bytes
  ExpectRefusedAtOnce(s, {
      {"first chunk past the limit", Post("Transfer-Encoding: chunked\r\n", "3e9\r\nabc"), 413, "File too large\n"},
      {"huge chunk", Post("Transfer-Encoding: chunked\r\n", "ffffffffffff\r\nabc"), 413, "File too large\n"},
      {"second chunk past what is left", Post("Transfer-Encoding: chunked\r\n", "1f4\r\n" + std::string(500, 'a') +
                                                                                   "\r\n1f5\r\nabc"),
       413, "File too large\n"},
  });
  // Up to the limit exactly, in two chunks, is taken.
  HttpReply r = RawRequest(s.port(), Post("Transfer-Encoding: chunked\r\n", "1f4\r\n" + std::string(500, 'a') +
                                                                                "\r\n1f4\r\n" + std::string(500, 'b') +
                                                                                "\r\n0\r\n\r\n"));
  EXPECT_EQ(r.status, 200) << r.raw;
}

}  // namespace
}  // namespace ombrix::testing
