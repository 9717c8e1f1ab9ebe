#include "server/http/handlers.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/http/metrics.h"
#include "server/http/refusal_log.h"
#include "server/http/sniff.h"

namespace ombrix::server {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kDownloadPrefix = "/download/";
constexpr std::string_view kNotFound = "File not found or already burnt";
// An Ombrix-Verifier is kVerifierBytes in URL-safe base64 with padding.
constexpr size_t kVerifierText = base::Base64EncodedLength(kVerifierBytes);

// A reply after which the connection closes, since what the client still
// sends of its body is not read.
StringResponse closingError(http::status status, std::string_view message) {
  StringResponse res = ErrorResponse(status, message);
  res.set(http::field::connection, "close");
  return res;
}

std::string_view reasonFor(http::status status) {
  switch (status) {
    case http::status::ok: return "OK";
    case http::status::moved_permanently: return "Moved Permanently";
    case http::status::bad_request: return "Bad Request";
    case http::status::forbidden: return "Forbidden";
    case http::status::not_found: return "Not Found";
    case http::status::method_not_allowed: return "Method Not Allowed";
    case http::status::payload_too_large: return "Request Entity Too Large";
    case http::status::request_header_fields_too_large: return "Request Header Fields Too Large";
    case http::status::internal_server_error: return "Internal Server Error";
    case http::status::service_unavailable: return "Service Unavailable";
    case http::status::insufficient_storage: return "Insufficient Storage";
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

// Which of the two sealed forms an item that begins with `head` (at least its
// first 512 bytes, or all of it) is in, as far as its first bytes tell:
// "stream" for the stream form's magic, "text" for base64 text (the first
// form), empty for anything else. A browser asks with a HEAD before it takes
// an item, so that it never burns one it could not open.
std::string_view sealedForm(std::string_view head) {
  static constexpr std::string_view kStreamMagic{"\x89OMBS1\r\n", 8};
  if (head.starts_with(kStreamMagic)) return "stream";
  if (head.empty()) return {};
  for (char c : head) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '=' || c == '\r' || c == '\n';
    if (!base64) return {};
  }
  return "text";
}

// 405 for a resource that only GET and HEAD may ask for.
StringResponse getOrHeadOnly() {
  ServerMetrics().Refused(Refusal::kMethod);
  StringResponse res = ErrorResponse(http::status::method_not_allowed, "Method not allowed");
  res.set(http::field::allow, "GET, HEAD");
  return res;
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

namespace {

// Random bytes for identifiers, drawn from OpenSSL a block at a time per
// thread: one call serves many uploads. Each byte is handed out once and
// wiped as it is taken.
class RandomBlock {
 public:
  bool Take(unsigned char* out, size_t n) {
    if (left_ < n) {
      if (RAND_bytes(block_, sizeof block_) != 1) return false;
      left_ = sizeof block_;
    }
    unsigned char* from = block_ + (sizeof block_ - left_);
    std::memcpy(out, from, n);
    std::memset(from, 0, n);
    left_ -= n;
    return true;
  }

 private:
  unsigned char block_[512];
  size_t left_ = 0;
};

}  // namespace

base::Result<std::string> NewItemId() {
  thread_local RandomBlock random;
  unsigned char b[16];
  if (!random.Take(b, sizeof b)) {
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    return base::Status::Internal(std::string("random source failed: ") + err);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    base::AppendHexByte(b[i], &id);
  }
  return id;
}

namespace {

// "host[:port]" with the port always written: `default_port` when it has
// none. Lower case, since host names are compared without regard to case.
std::string hostAndPort(std::string_view text, std::string_view default_port) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(base::ToLowerAscii(c));
  const size_t colon = out.rfind(':');
  const size_t bracket = out.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && bracket > colon)) out.append(":").append(default_port);
  return out;
}

// Whether `origin` (the Origin header: "https://drop.example.org") names the
// host the request was sent to (the Host header). The scheme is not checked:
// behind a TLS proxy the server sees plain HTTP for an https page of its own.
bool sameOrigin(std::string_view origin, std::string_view host) {
  std::string_view default_port;
  if (base::StartsWithNoCase(origin, "https://")) {
    origin.remove_prefix(8);
    default_port = "443";
  } else if (base::StartsWithNoCase(origin, "http://")) {
    origin.remove_prefix(7);
    default_port = "80";
  } else {
    return false;  // "null" (a sandboxed or opaque page) and every other scheme
  }
  if (origin.empty() || host.empty() || origin.find('/') != std::string_view::npos) return false;
  return hostAndPort(origin, default_port) == hostAndPort(host, default_port);
}

}  // namespace

std::optional<StringResponse> CrossSiteRefusal(const RequestHeader& req, const char* what) {
  bool cross = false;
  if (req.count("Sec-Fetch-Site") > 0) {
    const auto site = req["Sec-Fetch-Site"];
    cross = base::EqualsNoCase(std::string_view(site.data(), site.size()), "cross-site");
  }
  if (!cross && req.count(http::field::origin) > 0) {
    const auto origin = req[http::field::origin];
    const auto host = req[http::field::host];
    cross = req.count(http::field::origin) > 1 ||
            !sameOrigin(std::string_view(origin.data(), origin.size()), std::string_view(host.data(), host.size()));
  }
  if (!cross) return std::nullopt;
  ServerMetrics().Refused(Refusal::kCrossSite);
  base::Logf("%s refused: cross-site request", what);
  return closingError(http::status::forbidden, "Cross-site request refused");
}

UploadStart handleUploadHeader(const RequestHeader& req, std::optional<uint64_t> declared_length,
                               int64_t max_file_size) {
  UploadStart start;
  if (auto refused = CrossSiteRefusal(req, "Upload")) {
    start.reply = std::move(*refused);
    return start;
  }
  // The method is compared as sent: "post" is not "POST".
  if (req.method_string() != "POST") {
    ServerMetrics().Refused(Refusal::kMethod);
    start.reply = ErrorResponse(http::status::method_not_allowed, "Method not allowed");
    return start;
  }
  const size_t verifiers = req.count("Ombrix-Verifier");
  if (verifiers > 0) {
    const auto text = req["Ombrix-Verifier"];
    auto [bytes, st] = base::Base64Decode(std::string_view(text.data(), text.size()), base::Base64Alphabet::kUrlSafe);
    if (verifiers > 1 || text.size() != kVerifierText || !st.ok() || bytes.size() != kVerifierBytes) {
      base::Logf("Upload rejected: malformed verifier");
      ServerMetrics().Refused(Refusal::kMalformed);
      start.reply = closingError(http::status::bad_request, "Bad request");
      return start;
    }
    start.verifier = std::move(bytes);
  }
  start.limit = static_cast<uint64_t>(std::max<int64_t>(max_file_size, 0));
  if (declared_length && *declared_length > start.limit) start.reply = handleUploadTooLarge();
  return start;
}

StringResponse handleUploadTooLarge() {
  base::Logf("Upload rejected: too large");
  ServerMetrics().Refused(Refusal::kTooLarge);
  return closingError(http::status::payload_too_large, "File too large");
}

StringResponse handleUploadMalformed() {
  base::Logf("Upload rejected: malformed body");
  ServerMetrics().Refused(Refusal::kMalformed);
  return closingError(http::status::bad_request, "Bad request");
}

StringResponse handleStorageFull() {
  base::Logf("Upload rejected: storage full");
  ServerMetrics().Refused(Refusal::kStorage);
  return closingError(http::status::insufficient_storage, "Storage full");
}

void handleUploadCutOff() { base::Logf("Upload rejected: cut off"); }

void handleUploadTimedOut() { base::Logf("Upload rejected: timed out"); }

StringResponse handleNoIdentifier(const base::Status& why) {
  // Without random bytes no identifier can be drawn: the upload is refused,
  // and said to be, rather than left without a reply.
  base::Logf("Upload abandoned: %s", why.message().c_str());
  ServerMetrics().Refused(Refusal::kStorage);
  return closingError(http::status::internal_server_error, "Internal Server Error");
}

namespace {

// Whether a store's failure comes from Redis, whose messages begin with
// where it is: its log lines then speak of Redis, not of a disk.
bool fromRedis(const base::Status& st) { return st.message().starts_with("Redis at "); }

}  // namespace

StringResponse handleStorageError(const base::Status& error) {
  ServerMetrics().Refused(Refusal::kStorage);
  if (error.kind() == base::Status::Kind::kUnavailable) {
    base::Logf("Storage unavailable: %s", error.message().c_str());
    return ErrorResponse(http::status::service_unavailable, "Storage unavailable");
  }
  if (error.kind() == base::Status::Kind::kFull) {
    base::Logf("Upload rejected: storage full: %s", error.message().c_str());
    return closingError(http::status::insufficient_storage, "Storage full");
  }
  base::Logf(fromRedis(error) ? "Storage write error: %s" : "Disk write error: %s", error.message().c_str());
  return ErrorResponse(http::status::internal_server_error, "Storage error");
}

StringResponse handleUploadStored(const base::Status& committed, const std::string& id, int64_t size) {
  if (!committed.ok()) return handleStorageError(committed);
  {
    // Written for every upload: built without printf.
    char digits[24];
    const char* end = std::to_chars(std::begin(digits), std::end(digits), size).ptr;
    base::LogParts({"Stored new item: ", id, " (", std::string_view(digits, static_cast<size_t>(end - digits)),
                    " bytes)"});
  }
  ServerMetrics().Uploaded(size);
  StringResponse res;
  SetStatus(res.base(), http::status::ok);
  res.set(http::field::content_type, kTextPlain);
  res.body() = id;
  res.prepare_payload();
  return res;
}

DownloadRequest ParseDownload(const RequestHeader& req, std::string_view path) {
  DownloadRequest out;
  if (auto refused = CrossSiteRefusal(req, "Download")) {
    out.error = std::move(*refused);
    return out;
  }
  // Only a GET takes the item; a HEAD learns what a GET would get. Nothing
  // else may touch it, so that probes and previews burn nothing.
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    out.error = getOrHeadOnly();
    return out;
  }
  out.head = req.method() == http::verb::head;
  std::string_view id = path.substr(std::min(path.size(), kDownloadPrefix.size()));
  // Only names the server gives items reach the store: no other file in the
  // storage directory (or through a link out of it) can be asked for.
  if (!IsItemName(id)) {
    ServerMetrics().Refused(Refusal::kNotFound);
    out.error = ErrorResponse(http::status::not_found, kNotFound);
    return out;
  }
  out.id = std::string(id);
  if (req.count("Ombrix-Proof") > 0) {
    const auto text = req["Ombrix-Proof"];
    auto [bytes, st] = base::Base64Decode(std::string_view(text.data(), text.size()), base::Base64Alphabet::kUrlSafe);
    // A proof that cannot be decoded is a wrong one: empty matches no verifier.
    out.proof = st.ok() && req.count("Ombrix-Proof") == 1 ? std::move(bytes) : std::string();
  }
  return out;
}

namespace {

// The reply for a failed Claim or Inspect of `id`.
RefusalLog& refusalLog() {
  static RefusalLog* log = new RefusalLog;  // never destroyed: requests may end during exit
  return *log;
}

StringResponse downloadError(const base::Status& st, const std::string& id) {
  switch (st.kind()) {
    case base::Status::Kind::kNotFound:
      ServerMetrics().Refused(Refusal::kNotFound);
      return ErrorResponse(http::status::not_found, kNotFound);
    case base::Status::Kind::kPermissionDenied:
      ServerMetrics().Refused(Refusal::kWrongKey);
      for (const std::string& line : refusalLog().Refused(id, RefusalLog::Clock::now())) base::LogLine(line);
      return ErrorResponse(http::status::forbidden, "Wrong key");
    case base::Status::Kind::kInternal:
      // The item could not be removed, so it is not handed out: one delivery
      // holds even where the disk refuses the burn.
      base::Logf(fromRedis(st) ? "Claim failed: %s: %s" : "Burn failed: %s: %s", id.c_str(), st.message().c_str());
      ServerMetrics().BurnFailed();
      ServerMetrics().Refused(Refusal::kStorage);
      return ErrorResponse(http::status::internal_server_error, "Storage error");
    case base::Status::Kind::kUnavailable:
      ServerMetrics().Refused(Refusal::kStorage);
      base::Logf("Storage unavailable: %s", st.message().c_str());
      return ErrorResponse(http::status::service_unavailable, "Storage unavailable");
    default:
      ServerMetrics().Refused(Refusal::kStorage);
      return ErrorResponse(http::status::internal_server_error, "Read error");
  }
}

}  // namespace

StringResponse handleInspected(const std::string& id, const base::Result<ItemInfo>& info) {
  if (!info.ok()) return downloadError(info.status, id);
  StringResponse res;
  res.base() = DownloadHeader(info.value.size, info.value.head);
  return res;
}

DownloadStart handleClaimed(const std::string& id, base::Result<std::unique_ptr<ClaimedItem>> claim) {
  DownloadStart out;
  if (!claim.ok()) {
    out.error = downloadError(claim.status, id);
    return out;
  }
  base::LogParts({"Item retrieved and burned: ", id});
  ServerMetrics().Downloaded(claim.value->size());
  out.item = std::move(claim.value);
  return out;
}

std::optional<StringResponse> handleProbeMethod(const RequestHeader& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) return getOrHeadOnly();
  return std::nullopt;
}

namespace {

// What the last health check found ("" for ready), so that the log says each
// change of state once, with the detail the probe's client is not told.
class HealthLog {
 public:
  void Saw(const base::Status& st) {
    const std::string now = st.ok() ? std::string() : st.message();
    std::lock_guard lock(mu_);
    if (now == last_) return;
    if (now.empty()) {
      base::LogLine("Health: storage available again");
    } else if (st.kind() == base::Status::Kind::kFull) {
      base::Logf("Health: storage full: %s", now.c_str());
    } else {
      base::Logf("Health: storage unavailable: %s", now.c_str());
    }
    last_ = now;
  }

 private:
  std::mutex mu_;
  std::string last_;
};

HealthLog& healthLog() {
  static HealthLog* log = new HealthLog;  // never destroyed: probes may run during exit
  return *log;
}

// A probe's answer is of the moment: no cache may keep it.
StringResponse probeReply(StringResponse res) {
  res.set(http::field::cache_control, "no-store");
  res.prepare_payload();
  return res;
}

}  // namespace

StringResponse handleHealth(const base::Status& ready) {
  healthLog().Saw(ready);
  StringResponse res;
  if (!ready.ok()) {
    // Paths, hosts and user names are for the operator's log, not for
    // whoever asks.
    res = ErrorResponse(http::status::service_unavailable,
                        ready.kind() == base::Status::Kind::kFull ? "storage full" : "storage unavailable");
  } else {
    SetStatus(res.base(), http::status::ok);
    res.set(http::field::content_type, kTextPlain);
    res.body() = "ok\n";
  }
  return probeReply(std::move(res));
}

StringResponse handleMetrics(const StoreUsage& usage, bool metrics) {
  if (!metrics) return ErrorResponse(http::status::not_found, "404 page not found");
  StringResponse res;
  SetStatus(res.base(), http::status::ok);
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.body() = ServerMetrics().Render(usage);
  return probeReply(std::move(res));
}

ResponseHeader DownloadHeader(int64_t size, std::string_view head) {
  ResponseHeader res;
  SetStatus(res, http::status::ok);
  // No cache between client and server may hand a burnt item out again.
  res.set(http::field::cache_control, "no-store");
  if (size > 0) {
    res.set(http::field::content_type, DetectContentType(head.substr(0, std::min(head.size(), kSniffLength))));
  }
  res.set(http::field::content_length, std::to_string(size));
  if (const std::string_view form = sealedForm(head.substr(0, std::min(head.size(), kSniffLength))); !form.empty()) {
    res.set("Ombrix-Form", form);
  }
  // An item is a download, never a page of this origin: no browser may guess
  // another type, show it in place or run anything in it.
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::content_disposition, "attachment");
  res.set("Content-Security-Policy", "default-src 'none'; sandbox");
  return res;
}

}  // namespace ombrix::server
