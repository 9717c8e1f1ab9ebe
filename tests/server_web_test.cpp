// The browser page through the built server: the embedded files as they are
// in the source tree, the headers that keep the page to its own origin, the
// limit reply, and the configuration key that turns it all off.
#include <gtest/gtest.h>

#include <string>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// Each test starts a DropServer of its own, sends requests to its port and compares status,
// headers and body with fixed expectations. The served files are compared with the copies read
// from the source tree at run time, so the server under test must be built from that same tree.
// The shared header check runs on successful replies and on refused methods alike, while the 404
// tests look for the router's plain text instead. The policy below is matched as one whole string,
// so even a reordered directive fails.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

void ExpectPageHeaders(const HttpReply& r, const std::string& tag) {
  EXPECT_EQ(r.Header("Content-Security-Policy"), kPolicy) << tag;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << tag;
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer") << tag;
  EXPECT_EQ(r.Header("Cross-Origin-Opener-Policy"), "same-origin") << tag;
  EXPECT_EQ(r.Header("Cache-Control"), "no-store") << tag;
}

std::string Head(const std::string& target) {
  return "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

struct FileCase {
  std::string target;
  std::string source;  // under the source tree
  std::string content_type;
};
const FileCase kFiles[] = {
    {"/", "web/index.html", "text/html; charset=utf-8"},
    {"/?from=mail", "web/index.html", "text/html; charset=utf-8"},
    {"/app.js", "web/app.js", "text/javascript; charset=utf-8"},
    {"/app.css", "web/app.css", "text/css; charset=utf-8"},
    {"/save-worker.js", "web/save-worker.js", "text/javascript; charset=utf-8"},
    {"/qrcode.js", "web/qrcode.js", "text/javascript; charset=utf-8"},
    {"/qrcode.LICENSE.txt", "web/qrcode.LICENSE.txt", "text/plain; charset=utf-8"},
};

TEST(ServerWeb, ServesTheEmbeddedFilesWithStrictHeaders) {
  DropServer s;
  for (const FileCase& c : kFiles) {
    const std::string want = ReadFile(std::string(OMBRIX_SOURCE_DIR) + "/" + c.source);
    // Without this check an empty source file would match an empty reply.
    ASSERT_FALSE(want.empty()) << c.source;
    HttpReply r = Get(s.port(), c.target);
    ASSERT_EQ(r.status, 200) << c.target << "\n" << r.raw.substr(0, 400);
    EXPECT_EQ(r.body, want) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.content_type) << c.target;
    ExpectPageHeaders(r, c.target);

    HttpReply h = RawRequest(s.port(), Head(c.target), 10000, true);
    ASSERT_EQ(h.status, 200) << c.target << "\n" << h.raw;
    // A HEAD reply announces the length the GET body would have, yet carries no body.
    EXPECT_EQ(h.Header("Content-Length"), std::to_string(want.size())) << c.target;
    EXPECT_EQ(h.body, "") << c.target;
    ExpectPageHeaders(h, "HEAD " + c.target);
  }
  EXPECT_TRUE(s.Stored().empty());
}

TEST(ServerWeb, LimitsReplyCarriesTheConfiguredMaximumAndRetention) {
  const struct {
    std::string retention;
    std::string body;
  } cases[] = {
      {"24h", "{\"max_file_size\":123457,\"retention_seconds\":86400}"},
      {"90m30s", "{\"max_file_size\":123457,\"retention_seconds\":5430}"},
  };
  for (const auto& c : cases) {
    DropServer s("\"max_file_size\":123457,\"retention\":\"" + c.retention + "\"");
    HttpReply r = Get(s.port(), "/limits");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    ExpectPageHeaders(r, "/limits");
  }
}

// The page's worker answers downloads under /save-worker/ itself; a request
// that reaches the server gets "No Content", which leaves a page in place.
TEST(ServerWeb, WorkerDownloadPathsAnswerNoContent) {
  DropServer s;
  for (const char* target : {"/save-worker/abc", "/save-worker/"}) {
    HttpReply r = Get(s.port(), target);
    EXPECT_EQ(r.status, 204) << target << "\n" << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, "") << target;
    ExpectPageHeaders(r, target);
  }
  EXPECT_TRUE(s.Stored().empty());
}

TEST(ServerWeb, OtherMethodsAreRefused) {
  DropServer s;
  for (const char* target : {"/", "/app.js", "/limits"}) {
    // The one-byte body gives the server something it could store, which the check after the loop
    // rules out.
    HttpReply r = Post(s.port(), target, "x");
    EXPECT_EQ(r.status, 405) << target << "\n" << r.raw;
    EXPECT_EQ(r.Header("Allow"), "GET, HEAD") << target;
    ExpectPageHeaders(r, target);
  }
  EXPECT_TRUE(s.Stored().empty());
}

// Only the page's own paths are the page: near misses stay the router's 404.
TEST(ServerWeb, NearMissesAreNotFound) {
  DropServer s;
  // Matching is exact: case, a trailing slash and escapes all count. `%61` decodes to `a`, yet
  // `/%61pp.js` must not reach `/app.js`.
  for (const char* target : {"/index.html", "/app.js/", "/APP.JS", "/app.js.map", "/limits/x", "/web/app.js",
                             "/%61pp.js", "http://127.0.0.1/sentinel"}) {
    HttpReply r = Get(s.port(), target);
    EXPECT_EQ(r.status, 404) << target << "\n" << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

TEST(ServerWeb, TurnedOffAnswersAsBefore) {
  DropServer s("\"max_file_size\":1024,\"web\":false");
  for (const char* target : {"/", "/app.js", "/app.css", "/limits"}) {
    HttpReply r = Get(s.port(), target);
    EXPECT_EQ(r.status, 404) << target << "\n" << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    // A missing policy header shows that the page's handler had no part in the reply.
    EXPECT_FALSE(r.HasHeader("Content-Security-Policy")) << target;
  }
  // The drop endpoints do not depend on the page.
  EXPECT_FALSE(s.Upload("abcd").empty());
}

}  // namespace
}  // namespace ombrix::testing
