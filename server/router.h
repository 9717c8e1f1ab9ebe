// The server's path router: decides from a request target, as the client sent
// it, which handler runs or which reply the router gives itself.
//
// Cleaning and matching look at the escaped path: a segment is "." or ".."
// only when written so literally, "%2F" does not divide a segment, and each
// segment is percent-decoded on its own before it is compared with the routes.
#ifndef OMBRIX_SERVER_ROUTER_H_
#define OMBRIX_SERVER_ROUTER_H_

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
  };
  Kind kind = Kind::kNotFound;
  std::string location;  // kRedirect: the cleaned path, with the query kept
  std::string path;      // kUpload, kDownload: the fully percent-decoded path
};

// `target` is the request target: origin form ("/download/x?y") or absolute
// form ("http://host/download/x").
RouteDecision Route(std::string_view target);

// Lexical cleaning of a slash-separated path: doubled slashes, "." and ".."
// segments drop out; a trailing slash is kept; the result begins with "/".
std::string CleanPath(std::string_view path);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_ROUTER_H_
