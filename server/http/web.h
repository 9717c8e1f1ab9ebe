// The browser page: a page, its script, style, worker and QR library, built
// into the executable, and a small JSON reply that tells the page the
// server's limits.
// The page seals and opens drops itself; the server only hands out files.
#ifndef OMBRIX_SERVER_HTTP_WEB_H_
#define OMBRIX_SERVER_HTTP_WEB_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/config/config.h"
#include "server/http/handlers.h"

namespace ombrix::server {

// The reply for a request of the page, or nullopt when `target` is none of
// the page's paths or the page is turned off (options.web), so that the
// caller answers as it would without a page. The paths are "/" (the page),
// "/app.js", "/app.css", "/save-worker.js", "/qrcode.js",
// "/qrcode.LICENSE.txt" and "/limits" ({"max_file_size":N,
// "retention_seconds":S} from options.max_file_size and options.retention_ns);
// a query is ignored. GET and HEAD get 200 with the file; other methods 405.
// Any path under "/save-worker/" gets 204: the page's worker answers those
// itself, and "No Content" leaves a page in place where it did not. Every reply carries a strict Content-Security-
// Policy, X-Content-Type-Options "nosniff", Referrer-Policy "no-referrer"
// and Cache-Control "no-store". Thread-safe.
std::optional<StringResponse> WebResponse(const Options& options, const RequestHeader& req,
                                          std::string_view target);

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
