#include "server/handlers.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "base/log.h"
#include "server/config.h"
#include "server/sniff.h"

namespace ombrix::server {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kDownloadPrefix = "/download/";

std::string_view reasonFor(http::status status) {
  switch (status) {
    case http::status::ok: return "OK";
    case http::status::moved_permanently: return "Moved Permanently";
    case http::status::bad_request: return "Bad Request";
    case http::status::not_found: return "Not Found";
    case http::status::method_not_allowed: return "Method Not Allowed";
    case http::status::payload_too_large: return "Request Entity Too Large";
    case http::status::request_header_fields_too_large: return "Request Header Fields Too Large";
    case http::status::internal_server_error: return "Internal Server Error";
    default: return http::obsolete_reason(status);
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void SetStatus(ResponseHeader& res, http::status status) {
  res.result(status);
  res.reason(reasonFor(status));
}

std::string HttpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

StringResponse ErrorResponse(http::status status, std::string_view message) {
  StringResponse res;
  SetStatus(res.base(), status);
  res.set(http::field::content_type, kTextPlain);
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(message);
  res.body() += '\n';
  res.prepare_payload();
  return res;
}

StringResponse RouterResponse(const RouteDecision& decision, const RequestHeader& req) {
  switch (decision.kind) {
    case RouteDecision::Kind::kRedirect: {
      StringResponse res;
      SetStatus(res.base(), http::status::moved_permanently);
      res.set(http::field::location, decision.location);
      // A browser that lands here sees a link; other methods get no body.
      if (req.method() == http::verb::get || req.method() == http::verb::head) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = "<a href=\"" + htmlEscape(decision.location) + "\">Moved Permanently</a>.\n\n";
      }
      res.prepare_payload();
      return res;
    }
    case RouteDecision::Kind::kBadRequest:
      return ErrorResponse(http::status::bad_request, "Bad Request");
    default:
      return ErrorResponse(http::status::not_found, "404 page not found");
  }
}

base::Result<std::string> NewItemId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    return base::Status::Internal(std::string("random source failed: ") + err);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 15];
  }
  return id;
}

UploadStart handleUploadHeader(const RequestHeader& req, std::optional<uint64_t> declared_length) {
  UploadStart start;
  // The method is compared as sent: "post" is not "POST".
  if (req.method_string() != "POST") {
    start.reply = ErrorResponse(http::status::method_not_allowed, "Method not allowed");
    return start;
  }
  start.limit = static_cast<uint64_t>(std::max<int64_t>(config.MaxFileSize, 0));
  if (declared_length && *declared_length > start.limit) start.reply = handleUploadRejected();
  return start;
}

StringResponse handleUploadRejected() {
  base::Logf("Upload rejected: too large");
  StringResponse res = ErrorResponse(http::status::payload_too_large, "File too large");
  res.set(http::field::connection, "close");
  return res;
}

StringResponse handleStorageError(const base::Status& error) {
  base::Logf("Disk write error: %s", error.message().c_str());
  return ErrorResponse(http::status::internal_server_error, "Storage error");
}

StringResponse handleUploadFinish(ItemWriter& writer) {
  base::Status cst = writer.Commit({});
  if (!cst.ok()) return handleStorageError(cst);
  std::string id = writer.id();
  base::Logf("Stored new item: %s (%" PRId64 " bytes)", id.c_str(), writer.size());
  StringResponse res;
  SetStatus(res.base(), http::status::ok);
  res.set(http::field::content_type, kTextPlain);
  res.body() = std::move(id);
  res.prepare_payload();
  return res;
}

DownloadStart handleDownload(ItemStore& store, std::string_view path) {
  DownloadStart out;
  std::string_view id = path.substr(std::min(path.size(), kDownloadPrefix.size()));
  // A slash could lead out of the storage directory, and a NUL byte would cut
  // the file name short: neither names an item.
  if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
    out.error = ErrorResponse(http::status::not_found, "File not found or already burnt");
    return out;
  }
  auto [item, st] = store.Claim(id, std::nullopt);
  if (!st.ok()) {
    out.error = st.kind() == base::Status::Kind::kNotFound
                    ? ErrorResponse(http::status::not_found, "File not found or already burnt")
                    : ErrorResponse(http::status::internal_server_error, "Read error");
    return out;
  }
  base::Logf("Item retrieved and burned: %.*s", static_cast<int>(id.size()), id.data());
  out.item = std::move(item);
  return out;
}

ResponseHeader DownloadHeader(const ClaimedItem& item) {
  ResponseHeader res;
  SetStatus(res, http::status::ok);
  // No cache between client and server may hand a burnt item out again.
  res.set(http::field::cache_control, "no-store");
  if (item.size() > 0) {
    std::string_view head = item.head();
    res.set(http::field::content_type, DetectContentType(head.substr(0, std::min(head.size(), kSniffLength))));
  }
  res.set(http::field::content_length, std::to_string(item.size()));
  return res;
}

}  // namespace ombrix::server
