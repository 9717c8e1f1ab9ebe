#include "server/http/router.h"

#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace ombrix::server {
namespace {

using Kind = RouteDecision::Kind;

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kUpload: return "upload";
    case Kind::kDownload: return "download";
    case Kind::kRedirect: return "redirect";
    case Kind::kNotFound: return "not found";
    case Kind::kBadRequest: return "bad request";
    case Kind::kHealth: return "health";
    case Kind::kMetrics: return "metrics";
  }
  return "?";
}

struct Case {
  std::string target;
  Kind kind;
  std::string detail;  // the decoded path, or the redirect's location
};

void RunCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    RouteDecision d = Route(c->target);
    EXPECT_STREQ(KindName(d.kind), KindName(c->kind)) << c->target;
    switch (c->kind) {
      case Kind::kUpload:
      case Kind::kDownload:
        EXPECT_EQ(d.path, c->detail) << c->target;
        EXPECT_EQ(d.location, "") << c->target;
        break;
      case Kind::kRedirect:
        EXPECT_EQ(d.location, c->detail) << c->target;
        EXPECT_EQ(d.path, "") << c->target;
        break;
      case Kind::kNotFound:
      case Kind::kBadRequest:
      case Kind::kHealth:
      case Kind::kMetrics:
        EXPECT_EQ(d.path, "") << c->target;
        EXPECT_EQ(d.location, "") << c->target;
        break;
    }
  }
}

#define RUN_TABLE(table) RunCases(std::begin(table), std::end(table))

TEST(RouteTest, Upload) {
  const Case cases[] = {
      {"/upload", Kind::kUpload, "/upload"},
      {"/upload?x=1", Kind::kUpload, "/upload"},
      {"/upload?", Kind::kUpload, "/upload"},
      // Each segment is decoded before it is compared, in either hex case.
      {"/%75pload", Kind::kUpload, "/upload"},
      {"/%55pload", Kind::kNotFound, ""},  // "Upload": matching is case-sensitive
      {"/%75%70%6c%6f%61%64", Kind::kUpload, "/upload"},
      {"/%75%70%6C%6F%61%64", Kind::kUpload, "/upload"},
      // Only that path: no trailing slash, nothing below it, no other case.
      {"/upload/", Kind::kNotFound, ""},
      {"/upload/x", Kind::kNotFound, ""},
      {"/UPLOAD", Kind::kNotFound, ""},
      {"/uploads", Kind::kNotFound, ""},
      {"/uploa", Kind::kNotFound, ""},
      {"/upload%2F", Kind::kNotFound, ""},
      {"/up%2Fload", Kind::kNotFound, ""},
      {"/up%2fload", Kind::kNotFound, ""},
      {"/upload%00", Kind::kNotFound, ""},
      {"/upload;x", Kind::kNotFound, ""},
      {"/upload#x", Kind::kNotFound, ""},
      {"/upload+", Kind::kNotFound, ""},
  };
  RUN_TABLE(cases);
}

TEST(RouteTest, Download) {
  const Case cases[] = {
      {"/download/x", Kind::kDownload, "/download/x"},
      {"/download/0b9c1a4e-2f3d-4c5b-8a6e-7f8091a2b3c4", Kind::kDownload,
       "/download/0b9c1a4e-2f3d-4c5b-8a6e-7f8091a2b3c4"},
      {"/download/x?y=1", Kind::kDownload, "/download/x"},
      {"/download/x?", Kind::kDownload, "/download/x"},
      // An empty identifier still reaches the handler.
      {"/download/", Kind::kDownload, "/download/"},
      {"/download/?q", Kind::kDownload, "/download/"},
      // Deeper paths match too; the handler refuses the slash.
      {"/download/a/b", Kind::kDownload, "/download/a/b"},
      {"/download/a/", Kind::kDownload, "/download/a/"},
      // The path is decoded in full: an escaped slash, a NUL, dots.
      {"/download/a%2Fb", Kind::kDownload, "/download/a/b"},
      {"/download/a%2fb", Kind::kDownload, "/download/a/b"},
      {"/download/%2e%2e", Kind::kDownload, "/download/.."},
      {"/download/%2E", Kind::kDownload, "/download/."},
      {"/download/..%2F..%2Fetc%2Fpasswd", Kind::kDownload, "/download/../../etc/passwd"},
      {"/download/%00", Kind::kDownload, std::string("/download/\0", 11)},
      {"/download/a%00b", Kind::kDownload, std::string("/download/a\0b", 13)},
      {"/download/%41%42", Kind::kDownload, "/download/AB"},
      {"/download/%e2%82%ac", Kind::kDownload, "/download/\xE2\x82\xAC"},
      {"/download/\xE2\x82\xAC", Kind::kDownload, "/download/\xE2\x82\xAC"},
      {"/download/a+b", Kind::kDownload, "/download/a+b"},
      {"/download/%2B", Kind::kDownload, "/download/+"},
      {"/download/%25", Kind::kDownload, "/download/%"},
      {"/download/%2541", Kind::kDownload, "/download/%41"},  // decoded once only
      {"/download/a?b/../c", Kind::kDownload, "/download/a"},  // the query is not the path
      // The first segment is decoded before it is compared.
      {"/%64ownload/x", Kind::kDownload, "/download/x"},
      {"/download%2Fx", Kind::kNotFound, ""},  // one segment, "download/x"
      {"/Download/x", Kind::kNotFound, ""},
      {"/downloads/x", Kind::kNotFound, ""},
      {"/downloa/x", Kind::kNotFound, ""},
  };
  RUN_TABLE(cases);
}

TEST(RouteTest, DownloadWithoutSlashRedirects) {
  const Case cases[] = {
      {"/download", Kind::kRedirect, "/download/"},
      {"/download?x=1", Kind::kRedirect, "/download/?x=1"},
      {"/download?", Kind::kRedirect, "/download/"},
      {"/%64ownload", Kind::kRedirect, "/%64ownload/"},
      {"http://example.com/download?a=b", Kind::kRedirect, "/download/?a=b"},
  };
  RUN_TABLE(cases);
}

TEST(RouteTest, UncleanPathsRedirectToTheCleanedPath) {
  const Case cases[] = {
      {"/download//x", Kind::kRedirect, "/download/x"},
      {"//upload", Kind::kRedirect, "/upload"},
      {"/upload//", Kind::kRedirect, "/upload/"},
      {"/./upload", Kind::kRedirect, "/upload"},
      {"/upload/.", Kind::kRedirect, "/upload"},
      {"/upload/./", Kind::kRedirect, "/upload/"},
      {"/download/../upload", Kind::kRedirect, "/upload"},
      {"/a/../download", Kind::kRedirect, "/download"},
      {"/a/../download/x", Kind::kRedirect, "/download/x"},
      {"/download/x/..", Kind::kRedirect, "/download"},
      {"/download/x/../", Kind::kRedirect, "/download/"},
      {"/download/./x", Kind::kRedirect, "/download/x"},
      {"/download/x/.", Kind::kRedirect, "/download/x"},
      {"/..", Kind::kRedirect, "/"},
      {"/../upload", Kind::kRedirect, "/upload"},
      {"/../../../download/x", Kind::kRedirect, "/download/x"},
      {"/.", Kind::kRedirect, "/"},
      {"//", Kind::kRedirect, "/"},
      {"///", Kind::kRedirect, "/"},
      // The query is kept, byte for byte.
      {"/download//x?y=1", Kind::kRedirect, "/download/x?y=1"},
      {"/./upload?a=%zz&b", Kind::kRedirect, "/upload?a=%zz&b"},
      {"/./upload?", Kind::kRedirect, "/upload"},
      // Escapes stay as they were in the location.
      {"/download//a%2Fb", Kind::kRedirect, "/download/a%2Fb"},
      {"/download//%2e%2e", Kind::kRedirect, "/download/%2e%2e"},
      // A doubled slash can never send the client to another host.
      {"//evil.example/x", Kind::kRedirect, "/evil.example/x"},
      {"/\\evil.example/./x", Kind::kRedirect, "/%5Cevil.example/x"},
      {"/./\xC3\xA9", Kind::kRedirect, "/%C3%A9"},
      {"/./x?\xC3\xA9", Kind::kRedirect, "/x?%C3%A9"},
  };
  RUN_TABLE(cases);
}

TEST(RouteTest, OnlyLiteralDotsAreSegmentsToClean) {
  const Case cases[] = {
      // Escaped dots are ordinary names: no redirect.
      {"/download/%2e", Kind::kDownload, "/download/."},
      {"/download/%2e%2e/upload", Kind::kDownload, "/download/../upload"},
      {"/%2e%2e/upload", Kind::kNotFound, ""},
      {"/%2e/upload", Kind::kNotFound, ""},
      // Names that only contain dots are no dot segments.
      {"/download/...", Kind::kDownload, "/download/..."},
      {"/download/.x", Kind::kDownload, "/download/.x"},
      {"/download/x.", Kind::kDownload, "/download/x."},
      {"/download/..x", Kind::kDownload, "/download/..x"},
  };
  RUN_TABLE(cases);
}

TEST(RouteTest, ProbesHaveExactPaths) {
  const Case cases[] = {
      {"/healthz", Kind::kHealth, ""},
      {"/healthz?full=1", Kind::kHealth, ""},
      {"/%68ealthz", Kind::kHealth, ""},
      {"/metrics", Kind::kMetrics, ""},
      {"http://h/metrics", Kind::kMetrics, ""},
      {"/healthz/", Kind::kNotFound, ""},
      {"/Healthz", Kind::kNotFound, ""},
      {"/metrics/x", Kind::kNotFound, ""},
      {"/metricsz", Kind::kNotFound, ""},
  };
  RunCases(std::begin(cases), std::end(cases));
}

TEST(RouteTest, OtherPathsAreNotFound) {
  const Case cases[] = {
      {"/", Kind::kNotFound, ""},
      {"/?x", Kind::kNotFound, ""},
      {"/index.html", Kind::kNotFound, ""},
      {"/favicon.ico", Kind::kNotFound, ""},
      {"/a/b/c", Kind::kNotFound, ""},
      {"/%00", Kind::kNotFound, ""},
      {"/x/download/y", Kind::kNotFound, ""},
      {"/x/upload", Kind::kNotFound, ""},
  };
  RUN_TABLE(cases);
}

TEST(RouteTest, AbsoluteFormUsesItsPath) {
  const Case cases[] = {
      {"http://example.com/upload", Kind::kUpload, "/upload"},
      {"https://example.com/upload", Kind::kUpload, "/upload"},
      {"HTTP://example.com/upload", Kind::kUpload, "/upload"},
      {"HttpS://example.com/upload", Kind::kUpload, "/upload"},
      {"http://example.com:8080/download/x?y", Kind::kDownload, "/download/x"},
      {"http://[::1]:8080/download/x", Kind::kDownload, "/download/x"},
      {"http://user@example.com/upload", Kind::kUpload, "/upload"},
      {"http://example.com/download/a%2Fb", Kind::kDownload, "/download/a/b"},
      // No path names the root.
      {"http://example.com", Kind::kNotFound, ""},
      {"http://example.com?q", Kind::kNotFound, ""},
      {"http://example.com/", Kind::kNotFound, ""},
      {"http://example.com//upload", Kind::kRedirect, "/upload"},
      {"http://example.com/./upload?q=1", Kind::kRedirect, "/upload?q=1"},
      {"http://example.com/a/../download", Kind::kRedirect, "/download"},
      // The host is not a path.
      {"http://upload", Kind::kNotFound, ""},
      {"http://download/", Kind::kNotFound, ""},
  };
  RUN_TABLE(cases);
}

TEST(RouteTest, UnparsableTargetsAreBadRequests) {
  const Case cases[] = {
      {"", Kind::kBadRequest, ""},
      {"*", Kind::kBadRequest, ""},
      {"upload", Kind::kBadRequest, ""},
      {"example.com:443", Kind::kBadRequest, ""},
      {"ftp://example.com/upload", Kind::kBadRequest, ""},
      {"http:/upload", Kind::kBadRequest, ""},
      {"http:upload", Kind::kBadRequest, ""},
      {"http:///upload", Kind::kBadRequest, ""},
      {"http://", Kind::kBadRequest, ""},
      {"?x", Kind::kBadRequest, ""},
      {"%2Fupload", Kind::kBadRequest, ""},
      // Escapes that do not decode, anywhere in the path.
      {"/%zz", Kind::kBadRequest, ""},
      {"/download/%zz", Kind::kBadRequest, ""},
      {"/download/%4", Kind::kBadRequest, ""},
      {"/download/%", Kind::kBadRequest, ""},
      {"/download/x%", Kind::kBadRequest, ""},
      {"/download/%g0", Kind::kBadRequest, ""},
      {"/download/%0g", Kind::kBadRequest, ""},
      {"/download/%%41", Kind::kBadRequest, ""},
      {"/download/%-1", Kind::kBadRequest, ""},
      {"/download/% 1", Kind::kBadRequest, ""},
      {"/%/upload", Kind::kBadRequest, ""},
      {"/upload%", Kind::kBadRequest, ""},
      {"/upload%?x", Kind::kBadRequest, ""},
      // A bad escape is refused before cleaning would redirect.
      {"//%zz", Kind::kBadRequest, ""},
      {"/./%4", Kind::kBadRequest, ""},
      {"http://example.com/%zz", Kind::kBadRequest, ""},
      // Control characters and spaces never belong in a target.
      {"/upload x", Kind::kBadRequest, ""},
      {"/upload\r\nX: y", Kind::kBadRequest, ""},
      {"/download/\t", Kind::kBadRequest, ""},
      {std::string("/download/\0", 11), Kind::kBadRequest, ""},
      {"/download/\x7F", Kind::kBadRequest, ""},
      {"/upload?a\nb", Kind::kBadRequest, ""},
  };
  RUN_TABLE(cases);
}

TEST(RouteTest, BadEscapeInTheQueryIsNoConcernOfTheRouter) {
  const Case cases[] = {
      {"/upload?%zz", Kind::kUpload, "/upload"},
      {"/download/x?%", Kind::kDownload, "/download/x"},
      {"/download?%4", Kind::kRedirect, "/download/?%4"},
  };
  RUN_TABLE(cases);
}

TEST(RouteTest, LongTargets) {
  std::string id(100000, 'a');
  RouteDecision d = Route("/download/" + id);
  EXPECT_EQ(d.kind, Kind::kDownload);
  EXPECT_EQ(d.path, "/download/" + id);

  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "/..";
  d = Route(deep + "/upload");
  EXPECT_EQ(d.kind, Kind::kRedirect);
  EXPECT_EQ(d.location, "/upload");

  std::string slashes(50000, '/');
  d = Route(slashes + "download" + slashes + "x");
  EXPECT_EQ(d.kind, Kind::kRedirect);
  EXPECT_EQ(d.location, "/download/x");
}

// Random targets made of the characters that matter to the router. Whatever
// the target, the decision is consistent: a redirect leads, within two hops
// (clean, then add the slash to "/download"), to a decision that is no
// redirect; a location never names another host.
TEST(RouteTest, RandomTargetsKeepTheInvariants) {
  const std::string pieces[] = {"/", "/", "/", ".", "..", "upload", "download", "x", "%2F", "%2e", "%",
                                "%4", "%zz", "?", "?q=1", "\\", "//", "%00", "a"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 50000; ++round) {
    std::string target = "/";
    int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) target += pieces[rng() % std::size(pieces)];
    RouteDecision d = Route(target);
    int hops = 0;
    while (d.kind == Kind::kRedirect) {
      const std::string& loc = d.location;
      ASSERT_FALSE(loc.empty()) << target;
      ASSERT_EQ(loc[0], '/') << target;
      ASSERT_NE(loc.rfind("//", 0), 0u) << target << " -> " << loc;
      ASSERT_EQ(loc.find('\\'), std::string::npos) << target << " -> " << loc;
      ASSERT_LE(++hops, 2) << target << " -> " << loc;
      d = Route(loc);
      ASSERT_NE(d.kind, Kind::kBadRequest) << target << " -> " << loc;
    }
    if (d.kind == Kind::kDownload) {
      EXPECT_EQ(d.path.rfind("/download/", 0), 0u) << target;
    }
    if (d.kind == Kind::kUpload) {
      EXPECT_EQ(d.path, "/upload") << target;
    }
  }
}

TEST(CleanPathTest, Table) {
  struct PathCase {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/./", "/"},
      {"a", "/a"},
      {"a/b", "/a/b"},
      {"./a", "/a"},
      {"../a", "/a"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a///b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../..", "/"},
      {"/a/b/../../", "/"},
      {"/a/b/../../..", "/"},
      {"/a/../b/../c", "/c"},
      {"/../a/b/../c/./d", "/a/c/d"},
      {"/abc/def/../../..", "/"},
      {"/.../a", "/.../a"},
      {"/..a/b..", "/..a/b.."},
      {"/a%2F..", "/a%2F.."},
      {"/%2e%2e/a", "/%2e%2e/a"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want) << c.in;
  }
}

}  // namespace
}  // namespace ombrix::server
