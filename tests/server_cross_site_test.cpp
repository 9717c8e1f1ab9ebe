// A page of another site cannot make a visitor's browser store or burn items:
// requests the browser marks as cross-site are refused, while clients that
// send no such header (the command line, curl, scripts) are served as ever.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/drop_server.h"
#include "tests/harness.h"

namespace ombrix::testing {
namespace {

// A request sent to `host` (the Host header) with `extra` header lines.
std::string To(const std::string& host, std::string_view method, std::string_view target, std::string_view body,
               const std::string& extra) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

struct Case {
  std::string name;
  std::string host;
  std::string extra;
  bool refused;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      {"no browser headers", "127.0.0.1:8080", "", false},
      {"Sec-Fetch-Site: cross-site", "127.0.0.1:8080", "Sec-Fetch-Site: cross-site\r\n", true},
      {"Sec-Fetch-Site in another case", "127.0.0.1:8080", "Sec-Fetch-Site: Cross-Site\r\n", true},
      {"Sec-Fetch-Site: same-origin", "127.0.0.1:8080", "Sec-Fetch-Site: same-origin\r\n", false},
      {"Sec-Fetch-Site: same-site", "127.0.0.1:8080", "Sec-Fetch-Site: same-site\r\n", false},
      {"Sec-Fetch-Site: none (typed in)", "127.0.0.1:8080", "Sec-Fetch-Site: none\r\n", false},
      {"Origin of the server itself", "127.0.0.1:8080", "Origin: http://127.0.0.1:8080\r\n", false},
      {"Origin over TLS through a proxy", "drop.example.org", "Origin: https://Drop.Example.org\r\n", false},
      {"Origin with the default port written", "drop.example.org:443", "Origin: https://drop.example.org\r\n", false},
      {"Origin of another host", "127.0.0.1:8080", "Origin: http://evil.example\r\n", true},
      {"Origin of another port", "127.0.0.1:8080", "Origin: http://127.0.0.1:9999\r\n", true},
      {"Origin of a subdomain", "drop.example.org", "Origin: https://evil.drop.example.org\r\n", true},
      {"Origin: null (a sandboxed page)", "127.0.0.1:8080", "Origin: null\r\n", true},
      {"two Origins", "127.0.0.1:8080", "Origin: http://127.0.0.1:8080\r\nOrigin: http://evil.example\r\n", true},
      {"a same-origin Origin but cross-site fetch", "127.0.0.1:8080",
       "Origin: http://127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n", true},
  };
  return kCases;
}

TEST(ServerCrossSite, UploadsMarkedCrossSiteAreRefusedAndStoreNothing) {
  DropServer s;
  int refused = 0;
  for (const Case& c : Cases()) {
    HttpReply r = RawRequest(s.port(), To(c.host, "POST", "/upload", "a no-cors text/plain body", c.extra));
    if (c.refused) {
      ++refused;
      EXPECT_EQ(r.status, 403) << c.name << "\n" << r.raw;
      EXPECT_EQ(r.body, "Cross-site request refused\n") << c.name;
      EXPECT_TRUE(s.WaitForLog("Upload refused: cross-site request\n", refused)) << c.name;
    } else {
      EXPECT_EQ(r.status, 200) << c.name << "\n" << r.raw;
    }
  }
  EXPECT_EQ(static_cast<int>(s.Stored().size()), static_cast<int>(Cases().size()) - refused);
  EXPECT_NE(Get(s.port(), "/metrics").body.find("reason=\"cross_site\"} " + std::to_string(refused) + "\n"),
            std::string::npos);
}

TEST(ServerCrossSite, DownloadsMarkedCrossSiteBurnNothing) {
  DropServer s;
  for (const Case& c : Cases()) {
    // An item stored without a verifier: any GET would take it, so only
    // the cross-site rule keeps an <img> on another page from burning it.
    const std::string id = s.Upload("no verifier");
    for (const std::string method : {"HEAD", "GET"}) {
      HttpReply r = RawRequest(s.port(), To(c.host, method, "/download/" + id, "", c.extra), 10000, method == "HEAD");
      if (c.refused) {
        EXPECT_EQ(r.status, 403) << c.name << " " << method << "\n" << r.raw;
      } else {
        EXPECT_EQ(r.status, 200) << c.name << " " << method << "\n" << r.raw;
      }
    }
    const std::vector<std::string> stored = s.Stored();
    const bool still_there = std::find(stored.begin(), stored.end(), id) != stored.end();
    EXPECT_EQ(still_there, c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(Get(s.port(), "/download/" + id).body, "no verifier") << c.name;
    }
  }
  EXPECT_TRUE(s.Stored().empty());
}

}  // namespace
}  // namespace ombrix::testing
