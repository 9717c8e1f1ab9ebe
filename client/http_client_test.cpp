/*
 * Runs HttpClient against small in-process servers and checks both ends of each exchange: the
 * reply and Status the caller gets, and the requests the server recorded. A typical test gives
 * PeerServer a handler that maps a SeenRequest to the raw reply text, makes a call on a client,
 * then reads server.Requests(). RecordingSource sits between the client and a body so that the
 * sizes and order of single reads can be compared too, not just the bytes. Proxy settings always
 * come from an Environment set in the options, so the variables of the machine running the tests
 * have no say. Handlers capture locals by reference, so what they capture has to stay alive as
 * long as the server may call them.
 */
#include "client/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer_server.h"

namespace ombrix::client {
namespace {

using namespace std::chrono_literals;
using ombrix::testing::ChunkedReply;
using ombrix::testing::ClosedPort;
using ombrix::testing::PeerServer;
using ombrix::testing::Reply;
using ombrix::testing::SeenRequest;

// Fills n letters so that lost, doubled or swapped pieces show up in a comparison. Each run of 26
// steps by 7 through the whole alphabet, and i / 26 shifts the next run by one: index 0 gives 'a',
// 1 gives 'h', 26 gives (182 + 1) % 26 = 1, so 'b'. The pattern repeats after 676 bytes, and 32768
// is not a multiple of that, so two neighbouring pieces differ.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// A byte source that records every read it is asked for and what it returned.
class RecordingSource : public ByteSource {
 public:
  // One read as the caller saw it: the buffer size it offered, the bytes it got, and whether the
  // end of data came with them. A read may have got 0 and end true.
  struct Call {
    size_t asked, got;
    bool end;
  };
  // Keeps only the pointer, so the inner source must outlive every Read; the recorded calls can
  // still be looked at after it is gone.
  explicit RecordingSource(ByteSource* inner) : inner_(inner) {}
  // Passes the read on first and records the outcome afterwards, then returns the same result, so
  // the client behaves as if it read the inner source directly.
  ReadResult Read(char* p, size_t size) override {
    ReadResult r = inner_->Read(p, size);
    calls.push_back({size, r.n, r.end});
    return r;
  }
  // In the order of the reads; tests use the index as the read number.
  std::vector<Call> calls;

 private:
  ByteSource* inner_;
};

// An environment without any proxy, whatever the test process has.
HttpOptions Direct() {
  HttpOptions o;
  // An empty Environment is not the same as an unset one: unset makes the client use the variables
  // of the process, and a proxy set there would change where the requests go.
  o.environment = Environment{};
  return o;
}

// ---------------------------------------------------------------------------
// Upload: what goes out on the wire.

TEST(HttpClientUploadTest, ChunkedInWholePiecesWithoutExpect) {
  // The sizes sit on and around the piece boundary: nothing, one byte, one short of a piece,
  // exactly one, one over, three and a bit (100000 = 3 * 32768 + 1696) and exactly three.
  for (size_t size : {size_t{0}, size_t{1}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{100000},
                      size_t{3 * 32768}}) {
    // A new server for each size, so that Requests() holds just the one request of this round.
    PeerServer server([](const SeenRequest&) { return Reply("200 OK", "the-id"); });
    std::string data = Pattern(size);
    StringSource source(data);
    RecordingSource recorder(&source);
    HttpClient client(Direct());
    auto [resp, st] = client.Upload(server.Url("/upload"), "text/plain", &recorder);
    ASSERT_TRUE(st.ok()) << size << ": " << st.message();
    EXPECT_EQ(resp.status, "200 OK") << size;
    EXPECT_EQ(resp.body, "the-id") << size;

    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u) << size;
    const SeenRequest& req = seen[0];
    EXPECT_EQ(req.method, "POST") << size;
    EXPECT_EQ(req.target, "/upload") << size;
    EXPECT_EQ(req.Header("Content-Type"), "text/plain") << size;
    // Upload is called without a body_size, so the length is unknown to the client: chunked coding
    // has to be there, and Content-Length and Expect must not be.
    EXPECT_EQ(req.Header("Transfer-Encoding"), "chunked") << size;
    EXPECT_FALSE(req.Has("Expect")) << size;
    EXPECT_FALSE(req.Has("Content-Length")) << size;
    EXPECT_EQ(req.head.substr(0, req.head.find("\r\n")), "POST /upload HTTP/1.1") << size;
    EXPECT_EQ(req.body, data) << size;

    // Every read is a whole piece until the last, and the end comes on a read
    // of its own; each read's bytes travel as one chunk.
    std::vector<size_t> want_chunks;
    // For 100000 this yields 32768, 32768, 32768 and 1696; for 98304 three whole pieces and no
    // empty fourth; for 0 nothing at all, as the closing zero chunk is not counted.
    for (size_t off = 0; off < size; off += HttpClient::kPieceSize)
      want_chunks.push_back(std::min(HttpClient::kPieceSize, size - off));
    EXPECT_EQ(req.chunk_sizes, want_chunks) << size;
    // One more read than there are chunks, because the end is learnt from a further read that
    // returns 0 bytes. An empty body is therefore read exactly once. The ASSERT also guards the
    // indexing in the loop below.
    ASSERT_EQ(recorder.calls.size(), want_chunks.size() + 1) << size;
    for (size_t i = 0; i < recorder.calls.size(); ++i) {
      const auto& call = recorder.calls[i];
      EXPECT_EQ(call.asked, HttpClient::kPieceSize) << size << " read " << i;
      // The last index is past want_chunks, so it is answered with 0 here and not looked up.
      EXPECT_EQ(call.got, i < want_chunks.size() ? want_chunks[i] : 0) << size << " read " << i;
      EXPECT_EQ(call.end, i == want_chunks.size()) << size << " read " << i;
    }
  }
}

// The source must be drained even though the reply is already in, both when that reply is final
// and when it is a redirect that starts a second request. A caller that tracks or transforms the
// body in Read relies on seeing the end.
TEST(HttpClientUploadTest, BodyIsReadToItsEndWhenTheServerAnswersEarly) {
  for (size_t size : {size_t{10}, size_t{100000}, size_t{20000000}}) {
    for (const char* status : {"413 Request Entity Too Large", "301 Moved Permanently"}) {
      PeerServer server(
          [&](const SeenRequest& req) {
            // A GET can only be the request that follows the 301; it gets 405 so that the outcome
            // tells the two paths apart.
            if (req.method == "GET") return Reply("405 Method Not Allowed");
            return Reply(status, "", "Location: /upload\r\n");
          },
          {.early = true});
      std::string data = Pattern(size);
      StringSource source(data);
      RecordingSource recorder(&source);
      HttpClient client(Direct());
      auto [resp, st] = client.Upload(server.Url("/upload"), "text/plain", &recorder);
      ASSERT_TRUE(st.ok()) << size << " " << status << ": " << st.message();
      // The 413 is the final reply as it stands. The 301 is followed to the GET, whose 405 is what
      // the caller sees, and the call still succeeds since an HTTP error code is not a transport
      // failure.
      EXPECT_EQ(resp.status_code, status[0] == '4' ? 413 : 405) << size << " " << status;
      // Rounds up: 10 bytes make 1 piece, 100000 make 4 and 20000000 make 611. The read that
      // reports the end comes on top of these.
      size_t pieces = (size + HttpClient::kPieceSize - 1) / HttpClient::kPieceSize;
      ASSERT_EQ(recorder.calls.size(), pieces + 1) << size << " " << status;
      EXPECT_TRUE(recorder.calls.back().end) << size << " " << status;
      for (size_t i = 0; i < pieces; ++i) {
        // The last piece holds the remainder: for 100000 bytes read 3 gets 100000 - 98304 = 1696.
        // Skipping or merging reads once the reply is in would fail here.
        EXPECT_EQ(recorder.calls[i].got, std::min(HttpClient::kPieceSize, size - i * HttpClient::kPieceSize))
            << size << " " << status << " read " << i;
      }
    }
  }
}

// The text must be taken from the raw status line and not rebuilt from the code. The cases cover
// two different phrases for 413, doubled and trailing spaces that must survive, an unregistered
// phrase, and a bare code where no phrase follows.
TEST(HttpClientUploadTest, StatusTextIsTheServersOwnLine) {
  struct Case {
    std::string status_line;
    int code;
    std::string want;
  } cases[] = {
      {"413 Request Entity Too Large", 413, "413 Request Entity Too Large"},
      {"413 Payload Too Large", 413, "413 Payload Too Large"},
      {"405 Method Not Allowed", 405, "405 Method Not Allowed"},
      {"500 Storage  Broke ", 500, "500 Storage  Broke "},
      {"404  Two Spaces", 404, "404  Two Spaces"},
      {"200 Fine Thanks", 200, "200 Fine Thanks"},
      {"599", 599, "599"},
      {"418 I'm a teapot", 418, "418 I'm a teapot"},
  };
  for (const auto& c : cases) {
    PeerServer server([&](const SeenRequest&) { return Reply(c.status_line, "x"); });
    std::string data = "body";
    StringSource source(data);
    HttpClient client(Direct());
    auto [resp, st] = client.Upload(server.Url("/upload"), "text/plain", &source);
    ASSERT_TRUE(st.ok()) << c.status_line << ": " << st.message();
    EXPECT_EQ(resp.status_code, c.code) << c.status_line;
    EXPECT_EQ(resp.status, c.want) << c.status_line;
  }
}

TEST(HttpClientUploadTest, FinalReplyAfterInterimOneCounts) {
  // Two heads come back to back in one reply. The client did not ask for the 100, yet it must drop
  // that head and take status, length and body from the 201 after it.
  PeerServer server([](const SeenRequest&) {
    return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Made It\r\nContent-Length: 2\r\nConnection: close\r\n\r\nid";
  });
  std::string data = "body";
  StringSource source(data);
  HttpClient client(Direct());
  auto [resp, st] = client.Upload(server.Url("/upload"), "text/plain", &source);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(resp.status, "201 Made It");
  EXPECT_EQ(resp.body, "id");
}

// ---------------------------------------------------------------------------
// Redirects.

// Answers /hop/N with a redirect to /hop/N+1 (relative) up to `hops`, then 200.
PeerServer::Handler Chain(int hops, int code = 302) {
  // Captures by value because the handler is called long after Chain has returned and its
  // parameters are gone.
  return [=](const SeenRequest& req) {
    // Takes the digits after the last slash, so the target must end in a number; std::stoi throws
    // on anything else.
    int n = std::stoi(req.target.substr(req.target.rfind('/') + 1));
    if (n < hops) {
      // The Location is just the next number, which resolves against the current path: from /hop/3
      // the value "4" leads to /hop/4.
      return Reply(std::to_string(code) + " Hop", "", "Location: " + std::to_string(n + 1) + "\r\n");
    }
    // Naming the method in the body lets a test see from the reply alone how the last request was
    // made.
    return Reply("200 OK", "end of " + req.method);
  };
}

TEST(HttpClientRedirectTest, UploadFollowsSeeOtherKindsWithGet) {
  for (int code : {301, 302, 303}) {
    PeerServer server([&](const SeenRequest& req) {
      // Only the doubled slash is redirected. If the client tidied //upload into /upload, the POST
      // would get 200 at once and the checks below would fail.
      if (req.target == "//upload") return Reply(std::to_string(code) + " Moved", "", "Location: /upload\r\n");
      return Reply(req.method == "POST" ? "200 OK" : "405 Method Not Allowed", "from " + req.method);
    });
    std::string data = Pattern(1000);
    StringSource source(data);
    HttpClient client(Direct());
    auto [resp, st] = client.Upload(server.Url("//upload"), "text/plain", &source);
    ASSERT_TRUE(st.ok()) << code << ": " << st.message();
    EXPECT_EQ(resp.status, "405 Method Not Allowed") << code;
    EXPECT_EQ(resp.body, "from GET") << code;
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u) << code;
    EXPECT_EQ(seen[0].method, "POST") << code;
    EXPECT_EQ(seen[0].target, "//upload") << code;  // the doubled slash goes out as written
    EXPECT_EQ(seen[1].method, "GET") << code;
    EXPECT_EQ(seen[1].target, "/upload") << code;
    // The follow-up must carry nothing of the upload: no bytes, and none of the headers that
    // described them. This also shows that options set on the handle for the POST do not leak into
    // the next request of the chain.
    EXPECT_TRUE(seen[1].body.empty()) << code;
    EXPECT_FALSE(seen[1].Has("Content-Type")) << code;
    EXPECT_FALSE(seen[1].Has("Transfer-Encoding")) << code;
  }
}

// Following these would mean sending the body a second time, and a ByteSource has no way to start
// over. So the reply is returned as it came, Location or not, and the server sees one request.
TEST(HttpClientRedirectTest, UploadDoesNotFollowTemporaryOrPermanentRedirect) {
  for (auto [code, reason] : {std::pair{307, "Temporary Redirect"}, std::pair{308, "Permanent Redirect"}}) {
    PeerServer server([&](const SeenRequest&) {
      return Reply(std::to_string(code) + " " + reason, "", "Location: /elsewhere\r\n");
    });
    std::string data = "body";
    StringSource source(data);
    HttpClient client(Direct());
    auto [resp, st] = client.Upload(server.Url("/upload"), "text/plain", &source);
    ASSERT_TRUE(st.ok()) << code << ": " << st.message();
    EXPECT_EQ(resp.status_code, code);
    EXPECT_EQ(resp.status, std::to_string(code) + " " + reason);
    EXPECT_EQ(server.Requests().size(), 1u) << code;
  }
}

TEST(HttpClientRedirectTest, DownloadFollowsAllFiveWithGet) {
  for (int code : {301, 302, 303, 307, 308}) {
    // Two redirects make three requests, /hop/0 to /hop/2. A GET has no body to send again, so 307
    // and 308 are followed here, unlike in Upload.
    PeerServer server(Chain(2, code));
    HttpClient client(Direct());
    auto [resp, st] = client.Download(server.Url("/hop/0"));
    ASSERT_TRUE(st.ok()) << code << ": " << st.message();
    EXPECT_EQ(resp.status, "200 OK") << code;
    EXPECT_EQ(resp.body, "end of GET") << code;
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 3u) << code;
    EXPECT_EQ(seen[2].target, "/hop/2") << code;
  }
}

TEST(HttpClientRedirectTest, NineRedirectsAreFollowedTheTenthFails) {
  {
    // Nine redirects mean ten requests, /hop/0 to /hop/9, and the last one is answered with 200.
    PeerServer server(Chain(9));
    HttpClient client(Direct());
    auto [resp, st] = client.Download(server.Url("/hop/0"));
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(resp.body, "end of GET");
    EXPECT_EQ(server.Requests().size(), 10u);
  }
  // With 10 hops the reply to /hop/9 is the tenth redirect, which is where the client gives up;
  // longer chains must stop at the same place.
  for (int hops : {10, 11, 50}) {
    PeerServer server(Chain(hops));
    HttpClient client(Direct());
    auto [resp, st] = client.Download(server.Url("/hop/0"));
    ASSERT_FALSE(st.ok()) << hops;
    EXPECT_EQ(st.kind(), base::Status::Kind::kNetwork);
    const std::string suffix = "stopped after 10 redirects";
    // The URL named is the target of the tenth redirect, /hop/10, although it was never requested:
    // the server has seen only ten requests, ending with /hop/9.
    EXPECT_EQ(st.message(), "Get \"" + server.Url("/hop/10") + "\": " + suffix) << hops;
    EXPECT_EQ(server.Requests().size(), 10u) << hops;
  }
  // The same limit holds for the upload's chain, which goes on with GETs.
  PeerServer server(Chain(10));
  std::string data = "body";
  StringSource source(data);
  HttpClient client(Direct());
  auto [resp, st] = client.Upload(server.Url("/hop/0"), "text/plain", &source);
  ASSERT_FALSE(st.ok());
  // The text keeps the method of the call, Post, even though the requests after the first were
  // GETs.
  EXPECT_EQ(st.message(), "Post \"" + server.Url("/hop/10") + "\": stopped after 10 redirects");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[9].method, "GET");
}

// Each target follows the usual rules for relative references: a bare name replaces the last path
// segment, "?q=1" keeps the path and sets only the query, and "next?n=2" drops the old query along
// with the last segment.
TEST(HttpClientRedirectTest, LocationIsResolvedAgainstTheRequestUrl) {
  struct Case {
    std::string from, location, want_target;
  } cases[] = {
      {"/a/x/y", "z", "/a/x/z"},
      {"/a/x/y", "../b/c", "/a/b/c"},
      {"/a/x/y", "/root", "/root"},
      {"/a/x/y", "?q=1", "/a/x/y?q=1"},
      {"/a/x/y?old=1", "next?n=2", "/a/x/next?n=2"},
      {"/a/", "./here", "/a/here"},
      {"/a/x", "ABSOLUTE", "/final"},       // replaced by an absolute URL below
      {"/a/x", "SCHEMELESS", "/final2"},    // replaced by a scheme-relative one
  };
  for (const auto& c : cases) {
    // The handler needs the port for absolute Locations, but the port exists only once the server
    // does. It is captured by reference and filled in before the first request is made.
    int port = 0;
    PeerServer server([&](const SeenRequest& req) {
      if (req.target == c.from) {
        std::string loc = c.location;
        if (loc == "ABSOLUTE") loc = "http://127.0.0.1:" + std::to_string(port) + "/final";
        if (loc == "SCHEMELESS") loc = "//127.0.0.1:" + std::to_string(port) + "/final2";
        return Reply("301 Moved Permanently", "", "Location: " + loc + "\r\n");
      }
      // Any other path answers with its own target, so the body of the final reply is the resolved
      // Location as it went out on the wire.
      return Reply("200 OK", req.target);
    });
    port = server.port();
    HttpClient client(Direct());
    auto [resp, st] = client.Download(server.Url(c.from));
    ASSERT_TRUE(st.ok()) << c.location << ": " << st.message();
    EXPECT_EQ(resp.body, c.want_target) << c.from << " + " << c.location;
  }
}

TEST(HttpClientRedirectTest, RedirectWithoutLocationIsTheReply) {
  // A 302 alone does not make a redirect. With nowhere to go it is the final reply, and its body
  // is kept rather than dropped.
  PeerServer server([](const SeenRequest&) { return Reply("302 Found", "no location"); });
  HttpClient client(Direct());
  auto [resp, st] = client.Download(server.Url("/x"));
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(resp.status, "302 Found");
  EXPECT_EQ(resp.body, "no location");
}

// ---------------------------------------------------------------------------
// Download: the reads the body's reader sees.

TEST(HttpClientDownloadTest, BodyComesInWholePiecesThenTheRestWithTheEnd) {
  struct Case {
    size_t size;
    bool chunked;
    size_t segment;  // how the server cuts its writes
  } cases[] = {
      {0, false, 0},      {1, false, 0},      {32767, false, 0}, {32768, false, 0},   {32769, false, 0},
      {65536, false, 0},  {100000, false, 0}, {100000, false, 1000}, {100000, false, 4099},
      {0, true, 0},       {1, true, 0},       {32768, true, 0},  {100000, true, 0},   {100000, true, 777},
  };
  for (const auto& c : cases) {
    // What the reader sees may depend on the size alone. The same 100000 bytes come by length and
    // chunked, whole and cut into segments of 777, 1000 or 4099 bytes, and must give the same four
    // reads each time.
    std::string data = Pattern(c.size);
    PeerServer server(
        [&](const SeenRequest&) { return c.chunked ? ChunkedReply(data, 5000) : Reply("200 OK", data); },
        {.segment = c.segment});
    std::vector<RecordingSource::Call> calls;
    // Lives outside the lambda because the client goes on reading through the returned pointer
    // after the factory has returned.
    std::unique_ptr<RecordingSource> recorder;
    // Neither a length nor the -1 that stands for none, so a factory that was never called would
    // show up as a mismatch.
    int64_t announced = -2;
    HttpClient client(Direct());
    auto [resp, st] = client.Download(server.Url("/download/x"), [&](ByteSource* raw, const HttpResponse& head) {
      announced = head.content_length;
      recorder = std::make_unique<RecordingSource>(raw);
      return recorder.get();
    });
    std::string tag = std::to_string(c.size) + (c.chunked ? " chunked" : " length") + " seg " +
                      std::to_string(c.segment);
    ASSERT_TRUE(st.ok()) << tag << ": " << st.message();
    EXPECT_EQ(resp.body, data) << tag;
    EXPECT_TRUE(resp.body_status.ok()) << tag;
    EXPECT_EQ(announced, c.chunked ? -1 : static_cast<int64_t>(c.size)) << tag;
    EXPECT_EQ(resp.content_length, announced) << tag;
    ASSERT_TRUE(recorder) << tag;
    // Whole pieces, then one read with the rest (1 to a whole piece) and the end.
    size_t whole = c.size == 0 ? 0 : (c.size - 1) / HttpClient::kPieceSize;
    // Using size - 1 makes an exact multiple end on a full read: 65536 gives one whole piece and a
    // last read of 32768 with the end, 100000 gives three and 1696. Size 0 is handled apart since
    // 0 - 1 would wrap around. Unlike in an upload, the end comes together with the last bytes.
    ASSERT_EQ(recorder->calls.size(), whole + 1) << tag;
    for (size_t i = 0; i < whole; ++i) {
      EXPECT_EQ(recorder->calls[i].got, HttpClient::kPieceSize) << tag << " read " << i;
      EXPECT_FALSE(recorder->calls[i].end) << tag << " read " << i;
    }
    EXPECT_EQ(recorder->calls.back().got, c.size - whole * HttpClient::kPieceSize) << tag;
    EXPECT_TRUE(recorder->calls.back().end) << tag;
  }
}

TEST(HttpClientDownloadTest, BodyCutShortKeepsWhatCame) {
  std::string data = Pattern(40000);
  PeerServer server([&](const SeenRequest&) {
    // Announces 100000 bytes, sends 40000 and closes the connection.
    return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + data;
  });
  RecordingSource* recorder = nullptr;
  std::unique_ptr<RecordingSource> holder;
  HttpClient client(Direct());
  auto [resp, st] = client.Download(server.Url("/d"), [&](ByteSource* raw, const HttpResponse&) {
    holder = std::make_unique<RecordingSource>(raw);
    return recorder = holder.get();
  });
  // The head had arrived, so the call itself succeeds and the break shows only in body_status. A
  // caller that cares about completeness has to check both.
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(resp.status, "200 OK");
  EXPECT_EQ(resp.content_length, 100000);
  EXPECT_EQ(resp.body, data);
  EXPECT_FALSE(resp.body_status.ok());
  ASSERT_EQ(recorder->calls.size(), 2u);
  // The remaining 7232 bytes are still delivered, marked as the end. The reader can't tell a cut
  // body from a complete one; body_status is what tells them apart.
  EXPECT_EQ(recorder->calls[1].got, 40000u - 32768u);
  EXPECT_TRUE(recorder->calls[1].end);
}

TEST(HttpClientDownloadTest, RedirectBodiesNeverReachTheReader) {
  PeerServer server([](const SeenRequest& req) {
    if (req.target == "/first") return Reply("302 Found", "redirect body", "Location: /second\r\n");
    return Reply("404 Not Found", "File not found or already burnt\n");
  });
  int factory_calls = 0;
  HttpClient client(Direct());
  auto [resp, st] = client.Download(server.Url("/first"), [&](ByteSource* raw, const HttpResponse& head) {
    ++factory_calls;
    // The factory must see the head of the final reply only. Returning raw itself is allowed and
    // means the body is read without a wrapper.
    EXPECT_EQ(head.status_code, 404);
    return raw;
  });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(factory_calls, 1);
  EXPECT_EQ(resp.status, "404 Not Found");
  EXPECT_EQ(resp.body, "File not found or already burnt\n");
}

// curl by default folds dot segments, which would turn /download/../x/./y into /x/y, so the client
// has to prevent that. A space or a non-ASCII byte is percent-encoded, with lower-case hex digits,
// while an existing %2F is left alone and not encoded again.
TEST(HttpClientDownloadTest, PathGoesOutAsWrittenSaveWhatHttpCannotCarry) {
  struct Case {
    std::string path, want_target;
  } cases[] = {
      {"/download/abc", "/download/abc"},
      {"//download/abc", "//download/abc"},
      {"/download/../x/./y", "/download/../x/./y"},
      {"/download/a%2Fb", "/download/a%2Fb"},
      {"/download/a b", "/download/a%20b"},
      {"/download/\xc3\xa9", "/download/%c3%a9"},
  };
  for (const auto& c : cases) {
    PeerServer server([](const SeenRequest& req) { return Reply("200 OK", req.target); });
    HttpClient client(Direct());
    auto [resp, st] = client.Download(server.Url(c.path));
    ASSERT_TRUE(st.ok()) << c.path << ": " << st.message();
    EXPECT_EQ(resp.body, c.want_target) << c.path;
  }
}

// ---------------------------------------------------------------------------
// Transport errors.

TEST(HttpClientErrorTest, RefusedConnectionNamesMethodUrlAndCause) {
  int port = ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
  std::string data = "body";
  StringSource source(data);
  HttpClient client(Direct());
  auto [resp, st] = client.Upload(url, "text/plain", &source);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.kind(), base::Status::Kind::kNetwork);
  std::string prefix = "Post \"" + url + "\": ";
  EXPECT_EQ(st.message().substr(0, prefix.size()), prefix) << st.message();
  // Only this word is looked for, as the rest of the cause is worded by the library and the
  // system.
  EXPECT_NE(st.message().find("refused"), std::string::npos) << st.message();

  // Uses the same client again, so it also shows that a failed upload leaves the handle fit for a
  // GET. The prefix must change to Get with it.
  auto [resp2, st2] = client.Download("http://127.0.0.1:" + std::to_string(port) + "/download/x");
  ASSERT_FALSE(st2.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the same form is
  // used in the tests below.
  EXPECT_EQ(st2.message().rfind("Get \"http://127.0.0.1:", 0), 0u) << st2.message();
}

// The scheme is what stands before the colon, so "localhost:8080/upload" is taken to have the
// scheme localhost. With no colon it is empty, and that includes the empty URL.
TEST(HttpClientErrorTest, UrlsThatAreNotHttp) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"localhost:8080/upload", "Get \"localhost:8080/upload\": unsupported protocol scheme \"localhost\""},
      {"/upload", "Get \"/upload\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1/upload", "Get \"ftp://127.0.0.1/upload\": unsupported protocol scheme \"ftp\""},
      {"", "Get \"\": unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    HttpClient client(Direct());
    auto [resp, st] = client.Download(c.url);
    ASSERT_FALSE(st.ok()) << c.url;
    EXPECT_EQ(st.message(), c.want) << c.url;
  }
  // A malformed http URL fails in the transport, still naming it.
  HttpClient client(Direct());
  auto [resp, st] = client.Download("http://exa mple.com/x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("Get \"http://exa mple.com/x\": ", 0), 0u) << st.message();
}

// curl refuses a URL longer than it will take (8,000,000 bytes) when the
// option is set; the request then fails as a transport error naming the
// option, before anything is sent.
TEST(HttpClientErrorTest, OptionCurlRefusesIsATransportError) {
  PeerServer server([](const SeenRequest&) { return Reply("200 OK", "ok"); });
  // The path alone is one byte over the 8,000,000 that curl takes, whatever the server's address
  // adds in front.
  const std::string url = server.Url("/" + std::string(8'000'001, 'a'));
  HttpClient client(Direct());
  auto [resp, st] = client.Download(url);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.kind(), base::Status::Kind::kNetwork);
  const std::string prefix = "Get \"" + url + "\": the HTTP library refused CURLOPT_URL: ";
  EXPECT_EQ(st.message().substr(0, prefix.size()), prefix) << st.message().substr(prefix.size() - 40);
  // The handle is still sound for the next request.
  auto [ok_resp, ok_st] = client.Download(server.Url("/x"));
  // The refused URL must leave nothing behind in the handle, which the client keeps and reuses
  // from call to call.
  ASSERT_TRUE(ok_st.ok()) << ok_st.message();
  EXPECT_EQ(ok_resp.status_code, 200);
}

TEST(HttpClientErrorTest, GarbageReplyIsATransportError) {
  // Bytes do arrive, but with no valid status line there is no head, so this counts as a transport
  // failure and not as a reply with a bad body.
  PeerServer server([](const SeenRequest&) { return std::string("this is not http\r\n\r\n"); });
  HttpClient client(Direct());
  auto [resp, st] = client.Download(server.Url("/x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("Get \"" + server.Url("/x") + "\": ", 0), 0u) << st.message();
}

TEST(HttpClientErrorTest, ConnectionClosedBeforeAReply) {
  // An empty reply text means the connection ends without a single byte of a head.
  PeerServer server([](const SeenRequest&) { return std::string(); });
  std::string data = "body";
  StringSource source(data);
  HttpClient client(Direct());
  auto [resp, st] = client.Upload(server.Url("/upload"), "text/plain", &source);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("Post \"" + server.Url("/upload") + "\": ", 0), 0u) << st.message();
}

TEST(HttpClientErrorTest, StalledTlsHandshakeTimesOut) {
  // The server accepts connections but never answers, so the TCP connect succeeds and the TLS
  // handshake hangs.
  PeerServer silent([](const SeenRequest&) { return std::string(); }, {.read_requests = false});
  HttpOptions options = Direct();
  options.tls_handshake_timeout_ms = 300;
  HttpClient client(options);
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/download/x";
  auto start = std::chrono::steady_clock::now();
  auto [resp, st] = client.Download(url);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "Get \"" + url + "\": TLS handshake timeout");
  EXPECT_GE(took, 300ms);
  // The lower bound shows that the limit was waited out and the upper one that it was the 300 ms
  // set here: the default handshake limit of 10 s or the connect limit of 30 s would overrun it.
  EXPECT_LT(took, 5s);
}

// ---------------------------------------------------------------------------
// Proxies.

TEST(HttpClientProxyTest, RequestGoesToTheProxyInAbsoluteForm) {
  PeerServer proxy([](const SeenRequest&) { return Reply("200 OK", "via proxy"); });
  HttpOptions options;
  options.environment = Environment{{"HTTP_PROXY", proxy.Url()}};
  HttpClient client(options);
  std::string data = "sealed";
  StringSource source(data);
  // Names under .invalid are reserved and never resolve, so a reply can only have come through the
  // proxy.
  auto [resp, st] = client.Upload("http://drop.example.invalid:8080/upload", "text/plain", &source);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(resp.body, "via proxy");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")),
            "POST http://drop.example.invalid:8080/upload HTTP/1.1");
  // The Host header names the origin with its port, not the proxy, and the streamed body reaches
  // the proxy unchanged.
  EXPECT_EQ(seen[0].Header("Host"), "drop.example.invalid:8080");
  EXPECT_EQ(seen[0].body, "sealed");
}

TEST(HttpClientProxyTest, ProxyValueWithoutSchemeWorks) {
  PeerServer proxy([](const SeenRequest&) { return Reply("200 OK", "via proxy"); });
  HttpOptions options;
  // Checks two things at once: the lower-case variable name is honoured, and a value of the form
  // host:port is taken as an HTTP proxy.
  options.environment = Environment{{"http_proxy", "127.0.0.1:" + std::to_string(proxy.port())}};
  HttpClient client(options);
  auto [resp, st] = client.Download("http://drop.example.invalid/download/abc");
  ASSERT_TRUE(st.ok()) << st.message();
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://drop.example.invalid/download/abc");
}

TEST(HttpClientProxyTest, HttpsGoesThroughATunnel) {
  PeerServer proxy([](const SeenRequest&) { return Reply("403 Forbidden"); });
  HttpOptions options;
  // Each scheme has its own variable. The HTTP_PROXY value points to a different port, so choosing
  // it by mistake would leave this proxy without a request.
  options.environment = Environment{{"HTTPS_PROXY", proxy.Url()}, {"HTTP_PROXY", "http://127.0.0.1:1"}};
  HttpClient client(options);
  auto [resp, st] = client.Download("https://drop.example.invalid/download/abc");
  // The 403 answers the CONNECT and not the download, so it must surface as a transport failure
  // and never as a reply from the origin.
  ASSERT_FALSE(st.ok());  // the tunnel was refused
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // A tunnel needs an explicit port, so the default 443 of https is added.
  EXPECT_EQ(seen[0].target, "drop.example.invalid:443");
}

TEST(HttpClientProxyTest, LoopbackIsAlwaysReachedDirectly) {
  PeerServer proxy([](const SeenRequest&) { return Reply("502 Bad Gateway"); });
  PeerServer origin([](const SeenRequest&) { return Reply("200 OK", "direct"); });
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    HttpOptions options;
    // NO_PROXY is set but lists neither loopback name, so the bypass has to come from the host
    // being loopback.
    options.environment = Environment{{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", "other.example"}};
    HttpClient client(options);
    auto [resp, st] = client.Download("http://" + host + ":" + std::to_string(origin.port()) + "/download/x");
    ASSERT_TRUE(st.ok()) << host << ": " << st.message();
    EXPECT_EQ(resp.body, "direct") << host;
  }
  EXPECT_TRUE(proxy.Requests().empty());
  auto seen = origin.Requests();
  // One request for each of the two hosts, as both servers are shared by the rounds of the loop.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/download/x");
}

TEST(HttpClientProxyTest, NoProxyHostBypassesTheProxy) {
  PeerServer proxy([](const SeenRequest&) { return Reply("200 OK", "via proxy"); });
  HttpOptions options;
  // The listed domain also covers names below it, so drop.example.invalid matches.
  options.environment = Environment{{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", "example.invalid"}};
  HttpClient client(options);
  // Reached directly, the name does not resolve, and the proxy never hears of it.
  auto [resp, st] = client.Download("http://drop.example.invalid/download/x");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(proxy.Requests().empty());
  // A host that is not listed still goes through the proxy.
  auto [resp2, st2] = client.Download("http://drop.example.test/download/x");
  ASSERT_TRUE(st2.ok()) << st2.message();
  EXPECT_EQ(resp2.body, "via proxy");
}

// With a non-loopback address of this machine, a listed host is really reached
// directly while the proxy sits unused.
TEST(HttpClientProxyTest, NoProxyAddressIsReachedDirectly) {
  std::string address;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs may give an entry without an address, so the null check has to come before the
      // family is read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      address = text;
      break;
    }
    // The address has been copied into a string by now, so nothing refers to the list any more.
    freeifaddrs(list);
  }
  // A machine with loopback only can't run this check, which is no failure of the client.
  if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  // A server on all interfaces for this one test.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left 0 for the bind, which lets the kernel pick a free one; this reads back which
  // one it chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  std::string first_line;
  std::thread origin([&] {
    pollfd p{fd, POLLIN, 0};
    // If the client never connects, because it went to the proxy for instance, the thread ends
    // after 5 s instead of blocking the join below for ever.
    if (poll(&p, 1, 5000) <= 0) return;
    int c = accept(fd, nullptr, nullptr);
    timeval tv{5, 0};
    // Bounds each recv in the same way, should the client connect and then send no complete head.
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    // A head can arrive in several parts, so the search runs over all that has been gathered. A
    // GET has no body, so the blank line ends the request.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
    first_line = got.substr(0, got.find("\r\n"));
    std::string reply = Reply("200 OK", "direct");
    // MSG_NOSIGNAL keeps a connection already closed by the client from killing the test process
    // with SIGPIPE.
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(c);
  });
  PeerServer proxy([](const SeenRequest&) { return Reply("200 OK", "via proxy"); });
  HttpOptions options;
  // The address is the second entry and follows a space, so the list must be split at commas and
  // trimmed to match it.
  options.environment = Environment{{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", "example.org, " + address}};
  HttpClient client(options);
  auto [resp, st] = client.Download("http://" + address + ":" + std::to_string(port) + "/download/x");
  // Joining comes before any ASSERT, since an early return with a joinable thread would end the
  // program. It also makes first_line ready to read, and the listening socket may be closed only
  // once the thread has finished with it.
  origin.join();
  close(fd);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(resp.body, "direct");
  EXPECT_EQ(first_line, "GET /download/x HTTP/1.1");
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
}  // namespace ombrix::client

namespace ombrix::client {
namespace {

using ombrix::testing::PeerServer;
using ombrix::testing::Reply;
using ombrix::testing::SeenRequest;

// Exactly 100 bytes pass and 101 do not. An announced length over the limit is refused from the
// head alone, as keeps_body is unset, and a body without a length is stopped while it is read.
TEST(HttpClientLimitTest, BodyLimitIsExact) {
  struct Case {
    std::string name, reply;
    bool fits;
  } cases[] = {
      {"at the limit", Reply("200 OK", std::string(100, 'a')), true},
      {"one byte over", Reply("200 OK", std::string(101, 'a')), false},
      {"announced over, nothing sent", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\nConnection: close\r\n\r\n", false},
      {"without a length, over", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'a'), false},
  };
  for (const auto& c : cases) {
    PeerServer server([&](const SeenRequest&) { return c.reply; });
    HttpOptions options;
    options.environment = Environment{};
    options.max_body_bytes = 100;
    HttpClient client(options);
    auto [resp, st] = client.Download(server.Url("/d"));
    // The limit is not a transport failure: the head is in, so the reply is returned and only
    // body_status carries kOutOfRange.
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(resp.body_status.ok(), c.fits) << c.name;
    if (!c.fits) {
      EXPECT_EQ(resp.body_status.kind(), base::Status::Kind::kOutOfRange) << c.name;
      EXPECT_EQ(resp.body_status.message(), "Get \"" + server.Url("/d") + "\": reply body larger than 100 bytes")
          << c.name;
    }
    // Sets an upper bound only, because how much is kept differs: the case that announces 101
    // bytes and sends none has nothing to keep.
    EXPECT_LE(resp.body.size(), 100u) << c.name;
  }
}

TEST(HttpClientLimitTest, OriginHeadersStayWithTheirOrigin) {
  // Declared before home because home's handler uses it; locals are destroyed in reverse order, so
  // it is still there for as long as that handler can run.
  PeerServer other([](const SeenRequest&) { return Reply("200 OK", "there"); });
  PeerServer home([&](const SeenRequest& req) {
    if (req.target == "/start") return Reply("302 Found", "", "Location: /same\r\n");
    // Both servers are on this machine and differ by port, which is enough to make them two
    // origins.
    if (req.target == "/same") return Reply("302 Found", "", "Location: " + other.Url("/away") + "\r\n");
    return Reply("404 Not Found");
  });
  HttpOptions options;
  options.environment = Environment{};
  HttpClient client(options);
  auto [resp, st] = client.Download(home.Url("/start"), nullptr, {"X-Secret: s3cret"});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(resp.body, "there");
  auto seen = home.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("X-Secret"), "s3cret");
  // The redirect to /same stays within the origin, so the header has to be sent again and not just
  // with the first request.
  EXPECT_EQ(seen[1].Header("X-Secret"), "s3cret");
  ASSERT_EQ(other.Requests().size(), 1u);
  // The request itself did arrive, as the check before this one shows, so the header is missing
  // because it was held back.
  EXPECT_FALSE(other.Requests()[0].Has("X-Secret"));
}

}  // namespace
}  // namespace ombrix::client
