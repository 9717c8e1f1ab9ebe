// Fuzzes the router and the path cleaner with request targets.
//
// Properties: routing never crashes; an upload is exactly "/upload" and a
// download path begins with "/download/"; following redirects ends within two
// hops at a target that is not redirected again; cleaning is idempotent and its
// result begins with "/" and holds no empty, "." or ".." segment.
#include "server/router.h"

#include <string>

#include "fuzz/fuzz_support.h"

namespace {

using ombrix::server::RouteDecision;

void checkDecision(const RouteDecision& d) {
  switch (d.kind) {
    case RouteDecision::Kind::kUpload:
      FUZZ_CHECK(d.path == "/upload");
      break;
    case RouteDecision::Kind::kDownload:
      FUZZ_CHECK(d.path.rfind("/download/", 0) == 0);
      break;
    case RouteDecision::Kind::kRedirect:
      FUZZ_CHECK(!d.location.empty() && d.location[0] == '/');
      // "//host/..." would send the client to another host.
      FUZZ_CHECK(d.location.rfind("//", 0) != 0);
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

  RouteDecision d = Route(in);
  checkDecision(d);
  for (int hop = 0; d.kind == RouteDecision::Kind::kRedirect; ++hop) {
    FUZZ_CHECK(hop < 2);
    std::string next = d.location;
    d = Route(next);
    checkDecision(d);
  }

  // The same bytes as an origin-form target.
  if (in.empty() || in[0] != '/') checkDecision(Route("/" + std::string(in)));

  std::string_view path = in.substr(0, in.find('?'));
  checkClean(path);
  if (!path.empty() && path[0] == '/') checkClean(path.substr(1));
  return 0;
}
