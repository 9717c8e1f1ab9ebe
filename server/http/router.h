// The server's path router: decides from a request target, as the client sent
// it, which handler runs or which reply the router gives itself.
//
// Cleaning and matching look at the escaped path: a segment is "." or ".."
// only when written so literally, "%2F" does not divide a segment, and each
// segment is percent-decoded on its own before it is compared with the routes.
#ifndef OMBRIX_SERVER_HTTP_ROUTER_H_
#define OMBRIX_SERVER_HTTP_ROUTER_H_

#include <string>
#include <string_view>

namespace ombrix::server {

struct RouteDecision {
  enum class Kind {
    kUpload,      // "/upload" exactly
    kDownload,    // "/download/" and anything below it
    kRedirect,    // 301 to `location`
    kNotFound,    // 404 "404 page not found\n"
    kBadRequest,  // 400: the target cannot be parsed (a bad escape, not a path)
    kHealth,      // "/healthz" exactly
    kMetrics,     // "/metrics" exactly
  };
  Kind kind = Kind::kNotFound;
  std::string location;  // kRedirect: the cleaned path, with the query kept
  std::string path;      // kUpload, kDownload: the fully percent-decoded path
};

// `target` is the request target: origin form ("/download/x?y") or absolute
// form ("http://host/download/x", "https://..."; only its path counts, and no
// path means "/"). In this order:
//  - kBadRequest: any other form ("*", "host:443", other schemes), a control
//    character or space anywhere, or a "%" in the path that is not followed
//    by two hex digits (the query is not examined);
//  - kRedirect: a path that is not clean goes to CleanPath(path), and
//    "/download" to "/download/"; either way "?" and the query follow when
//    the query is not empty. The location keeps the path's escapes; a
//    backslash and bytes outside ASCII are percent-escaped in it;
//  - kHealth and kMetrics for the segments ["healthz"] and ["metrics"];
//  - kUpload when the decoded segments are exactly ["upload"]; kDownload when
//    the first is "download" and at least one more follows ("/download/"
//    itself included); `path` is then the whole path percent-decoded once,
//    NUL bytes and decoded slashes included;
//  - kNotFound for everything else.
// Thread-safe; any length of target.
RouteDecision Route(std::string_view target);

// Lexical cleaning of a slash-separated path: doubled slashes and "."
// segments drop out, ".." removes the segment before it (and nothing at the
// root); a trailing slash is kept; the result begins with "/" ("" gives "/").
std::string CleanPath(std::string_view path);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_ROUTER_H_
