#include "server/http/web.h"

#include <string>

#include "server/config/config.h"

namespace ombrix::server {
namespace {

// Only this origin's own script and style run, nothing may frame the page,
// and nothing may be sent elsewhere or through a form.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

std::string_view contentTypeFor(std::string_view path) {
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".txt")) return "text/plain; charset=utf-8";
  return "text/html; charset=utf-8";
}

void setPageHeaders(StringResponse& res) {
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  // No page of another origin that opened this one (or that it opens) keeps
  // a handle on its window, so none can re-point the drop's tab.
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set(http::field::cache_control, "no-store");
}

// The embedded file served at `path`: "/" is the page. Only the paths the
// caller lets through get here, so "/index.html" itself names nothing.
const internal::WebFile* fileFor(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (size_t i = 0; i < internal::kWebFileCount; ++i) {
    if (internal::kWebFiles[i].path == path) return &internal::kWebFiles[i];
  }
  return nullptr;
}

}  // namespace

std::optional<StringResponse> WebResponse(const Options& options, const RequestHeader& req,
                                          std::string_view target) {
  if (!options.web) return std::nullopt;
  const std::string_view path = target.substr(0, target.find('?'));
  const bool limits = path == "/limits";
  // The page's worker serves downloads under this path itself; should a
  // request reach the server, "No Content" keeps the page where it is.
  const bool worker_download = path.starts_with("/save-worker/");
  const internal::WebFile* file = nullptr;
  if (!limits && !worker_download) {
    if (path != "/" && path != "/app.js" && path != "/app.css" && path != "/save-worker.js" && path != "/qrcode.js" &&
        path != "/qrcode.LICENSE.txt") {
      return std::nullopt;
    }
    file = fileFor(path);
    if (file == nullptr) return std::nullopt;
  }

  StringResponse res;
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res = ErrorResponse(http::status::method_not_allowed, "Method not allowed");
    res.set(http::field::allow, "GET, HEAD");
    setPageHeaders(res);
    return res;
  }
  if (worker_download) {
    SetStatus(res.base(), http::status::no_content);
    setPageHeaders(res);
    res.prepare_payload();
    return res;
  }
  SetStatus(res.base(), http::status::ok);
  if (limits) {
    res.set(http::field::content_type, "application/json");
    // The retention in whole seconds, so that the page can say how long a drop lasts.
    res.body() = "{\"max_file_size\":" + std::to_string(options.max_file_size) +
                 ",\"retention_seconds\":" + std::to_string(options.retention_ns / 1000000000) + "}";
  } else {
    res.set(http::field::content_type, contentTypeFor(file->path));
    res.body().assign(file->body);
  }
  setPageHeaders(res);
  res.prepare_payload();
  return res;
}

}  // namespace ombrix::server
