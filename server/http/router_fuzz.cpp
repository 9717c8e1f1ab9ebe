// Fuzzes the router and the path cleaner with request targets.
//
// Properties: routing never crashes; an upload is exactly "/upload" and a
// download path begins with "/download/"; a redirect stays on this host and
// its location is a clean header value; following redirects ends within two
// hops at a target that is not redirected again; cleaning is idempotent and its
// result begins with "/" and holds no empty, "." or ".." segment.
#include "server/http/router.h"

#include <string>

#include "fuzz/fuzz_support.h"

namespace {

using ombrix::server::RouteDecision;

// Whether every byte of `s` may stand in a request target as the HTTP parser
// lets it through: visible ASCII, or a byte of 0x80 and above.
bool targetBytes(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void checkDecision(const RouteDecision& d, bool parsable) {
  switch (d.kind) {
    case RouteDecision::Kind::kUpload:
      FUZZ_CHECK(d.path == "/upload");
      break;
    case RouteDecision::Kind::kDownload:
      FUZZ_CHECK(d.path.rfind("/download/", 0) == 0);
      break;
    case RouteDecision::Kind::kRedirect:
      FUZZ_CHECK(!d.location.empty() && d.location[0] == '/');
      // "//host/..." or "/\\host/..." would send a browser to another host.
      FUZZ_CHECK(d.location.rfind("//", 0) != 0 && d.location.rfind("/\\", 0) != 0);
      // The location is a header value: escaped, never raw control or non-ASCII bytes.
      if (parsable) {
        for (unsigned char c : d.location) FUZZ_CHECK(c > 0x20 && c < 0x7f);
      }
      break;
    default:
      break;
  }
}

void checkClean(std::string_view path) {
  using ombrix::server::CleanPath;
  std::string once = CleanPath(path);
  FUZZ_CHECK(!once.empty() && once[0] == '/');
  FUZZ_CHECK(CleanPath(once) == once);
  FUZZ_CHECK(once.find("//") == std::string::npos);
  FUZZ_CHECK(once.find("/./") == std::string::npos && once.find("/../") == std::string::npos);
  auto endsWith = [&](std::string_view tail) {
    return once.size() >= tail.size() && once.compare(once.size() - tail.size(), tail.size(), tail) == 0;
  };
  FUZZ_CHECK(!endsWith("/.") && !endsWith("/.."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ombrix::server::Route;
  std::string_view in = ombrix::fuzz::AsText(data, size);

  const bool parsable = targetBytes(in);
  RouteDecision d = Route(in);
  checkDecision(d, parsable);
  for (int hop = 0; d.kind == RouteDecision::Kind::kRedirect; ++hop) {
    FUZZ_CHECK(hop < 2);
    std::string next = d.location;
    d = Route(next);
    checkDecision(d, parsable);
  }

  // The same bytes as an origin-form target.
  if (in.empty() || in[0] != '/') checkDecision(Route("/" + std::string(in)), parsable);

  std::string_view path = in.substr(0, in.find('?'));
  checkClean(path);
  if (!path.empty() && path[0] == '/') checkClean(path.substr(1));
  return 0;
}
