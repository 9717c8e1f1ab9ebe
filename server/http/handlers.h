// The drop endpoints as HTTP: what each request gets for an answer. These
// functions know nothing of sockets; the session reads and writes for them
// and moves the bytes of a body between the connection and the store.
//
// None of them touches the store: the session makes the store's calls and
// hands their outcomes here. All are cheap and run on any thread. What they
// need of the server's options is passed in.
#ifndef OMBRIX_SERVER_HTTP_HANDLERS_H_
#define OMBRIX_SERVER_HTTP_HANDLERS_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/store/item_store.h"
#include "server/net.h"
#include "server/http/router.h"

namespace ombrix::server {

using RequestHeader = http::request_header<>;
using ResponseHeader = http::response_header<>;
using StringResponse = http::response<http::string_body>;

// Sets the status code together with the reason phrase clients print
// ("413 Request Entity Too Large", not the library's own wording).
void SetStatus(ResponseHeader& res, http::status status);

// The value of a Date header for `when`: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t when);

// An error reply: `status`, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff" and `message` plus a newline as body.
StringResponse ErrorResponse(http::status status, std::string_view message);

// The reply for a request the router answers itself: 404, 301 or 400.
StringResponse RouterResponse(const RouteDecision& decision, const RequestHeader& req);

// A fresh item identifier: a random version-4 UUID in lowercase text.
// Fails only when the random source does.
base::Result<std::string> NewItemId();

// handleUpload, first half, on the request header alone. Either `reply` is
// set and the request is answered with it at once (405; 413 when the declared
// length is over the limit; 400 for a malformed Ombrix-Verifier), or the body
// may be read, up to `limit` bytes, and `verifier` is what Commit gets (the
// 32 decoded bytes of a well-formed Ombrix-Verifier, or empty without one).
struct UploadStart {
  std::optional<StringResponse> reply;
  uint64_t limit = 0;
  std::string verifier;
};
// A page of another site must not make a visitor's browser store or burn an
// item: a request that the browser marks as cross-site (Sec-Fetch-Site:
// cross-site, or an Origin other than the host it was sent to) gets 403
// "Cross-site request refused", logged as "<what> refused: cross-site
// request"; nullopt for every other request, and for clients that send
// neither header (the command line, curl, scripts).
std::optional<StringResponse> CrossSiteRefusal(const RequestHeader& req, const char* what);

// `max_file_size` is the largest body taken. A cross-site upload is refused.
UploadStart handleUploadHeader(const RequestHeader& req, std::optional<uint64_t> declared_length,
                               int64_t max_file_size);

// Why an upload's body could not be taken. Each logs its own line; the
// replies close the connection, since the rest of the body is not read.
StringResponse handleUploadTooLarge();    // 413 "File too large"
StringResponse handleUploadMalformed();   // 400 "Bad request"
StringResponse handleStorageFull();       // 507 "Storage full"
StringResponse handleNoIdentifier(const base::Status& why);  // 500 "Internal Server Error", logged
void handleUploadCutOff();                // the client went away: no reply
void handleUploadTimedOut();              // no byte for too long: no reply

// The store refused the body: logs `error` and makes the 500 reply (503
// when the store cannot be reached).
StringResponse handleStorageError(const base::Status& error);

// handleUpload, second half, once the store's Commit of the item `id` of
// `size` bytes has come to `committed`: the 200 reply with the identifier,
// or the store's refusal (500, 503).
StringResponse handleUploadStored(const base::Status& committed, const std::string& id, int64_t size);

// What a request to /download/ asks for, from its header alone (cheap, no
// store call). Either `error` is the whole reply (405 for a method other than
// GET and HEAD; 404 for a name that is no item), or `id` names an item and
// `proof` is the decoded Ombrix-Proof (unset without the header; empty, and
// so wrong for any verifier, when it is not URL-safe base64).
struct DownloadRequest {
  std::optional<StringResponse> error;
  std::string id;
  bool head = false;
  std::optional<std::string> proof;
};
DownloadRequest ParseDownload(const RequestHeader& req, std::string_view path);

// handleDownload: a GET claims the item (ItemStore::Claim), a HEAD inspects
// it and leaves it in place (ItemStore::Inspect). What a GET of `id` gets
// once its claim has come to `claim`: either `error` is set and is the whole
// reply (403, 404, 500, 503), or `item` is the one delivery of the item and
// DownloadHeader gives the reply's header.
struct DownloadStart {
  std::optional<StringResponse> error;
  std::unique_ptr<ClaimedItem> item;
};
DownloadStart handleClaimed(const std::string& id, base::Result<std::unique_ptr<ClaimedItem>> claim);

// The whole reply to a HEAD of `id` once its look has come to `info`.
StringResponse handleInspected(const std::string& id, const base::Result<ItemInfo>& info);

// The answers to GET or HEAD /healthz and /metrics (never logged, no item
// touched). Any other method gets 405 with Allow: GET, HEAD, from
// handleProbeMethod before the store is asked anything. /healthz: 200 "ok"
// when the store's Ready came to `ready`, else 503 "storage unavailable"
// (the reason goes to the log, once for each change of state). /metrics:
// the counters and gauges in the Prometheus text format with the store's
// `usage`, or 404 without `metrics` (the "metrics" key turned it off, or it
// lives on a listener of its own).
std::optional<StringResponse> handleProbeMethod(const RequestHeader& req);
StringResponse handleHealth(const base::Status& ready);
StringResponse handleMetrics(const StoreUsage& usage, bool metrics);

// The 200 header for an item of `size` bytes that begins with `head`:
// Cache-Control "no-store", the sniffed Content-Type (none for an empty
// item), the Content-Length, Ombrix-Form ("stream" for an item that starts
// with the stream form's magic, "text" for one whose first bytes are base64
// text, none otherwise), and the headers that keep a browser from
// running it (nosniff, attachment, a sandboxing Content-Security-Policy).
ResponseHeader DownloadHeader(int64_t size, std::string_view head);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_HANDLERS_H_
