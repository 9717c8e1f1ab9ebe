// The browser page: a page, its script and its style, built into the
// executable, and a small JSON reply that tells the page the server's limit.
// The page seals and opens drops itself; the server only hands out files.
#ifndef OMBRIX_SERVER_HTTP_WEB_H_
#define OMBRIX_SERVER_HTTP_WEB_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/http/handlers.h"

namespace ombrix::server {

// The reply for a request of the page, or nullopt when `target` is none of
// the page's paths or the page is turned off (config.Web), so that the
// caller answers as it would without a page. The paths are "/" (the page),
// "/app.js", "/app.css" and "/limits" ({"max_file_size":N}, N being
// config.MaxFileSize); a query is ignored. GET and HEAD get 200 with the
// file; other methods 405. Every reply carries a strict Content-Security-
// Policy, X-Content-Type-Options "nosniff", Referrer-Policy "no-referrer"
// and Cache-Control "no-store". Thread-safe: reads only the fixed `config`.
std::optional<StringResponse> WebResponse(const RequestHeader& req, std::string_view target);

namespace internal {
// One embedded file, named by its path ("/app.js"). The table is generated
// at build time from the web folder.
struct WebFile {
  std::string_view path;
  std::string_view body;
};
extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;
}  // namespace internal

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_WEB_H_
