// The drop endpoints as HTTP: what each request gets for an answer. These
// functions know nothing of sockets; the session reads and writes for them
// and moves the bytes of a body between the connection and the store.
//
// Functions marked "blocking" touch the disk through the item store and run
// on the file pool; the rest are cheap and run on any thread. All read the
// process-wide `config`, which is fixed before serving starts.
#ifndef OMBRIX_SERVER_HANDLERS_H_
#define OMBRIX_SERVER_HANDLERS_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/item_store.h"
#include "server/net.h"
#include "server/router.h"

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
// length is over the limit), or the body may be read, up to `limit` bytes.
struct UploadStart {
  std::optional<StringResponse> reply;
  uint64_t limit = 0;
};
UploadStart handleUploadHeader(const RequestHeader& req, std::optional<uint64_t> declared_length);

// The body could not be read whole within the limit (too large, cut off,
// malformed): logs and makes the 413 reply, which closes the connection.
StringResponse handleUploadRejected();

// The store refused the body: logs `error` and makes the 500 reply.
StringResponse handleStorageError(const base::Status& error);

// handleUpload, second half, once the whole body is in `writer` (blocking):
// commits the item under its identifier and makes the 200 reply with it, or
// a 500.
StringResponse handleUploadFinish(ItemWriter& writer);

// handleDownload (blocking): claims the item named by the decoded `path`
// (which begins with "/download/"). Either `error` is set and is the whole
// reply (404, 500), or `item` is the one delivery of the item and
// DownloadHeader gives the reply's header.
struct DownloadStart {
  std::optional<StringResponse> error;
  std::unique_ptr<ClaimedItem> item;
};
DownloadStart handleDownload(ItemStore& store, std::string_view path);

// The 200 header for a claimed item: Cache-Control "no-store", the sniffed
// Content-Type (none for an empty item) and the Content-Length.
ResponseHeader DownloadHeader(const ClaimedItem& item);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HANDLERS_H_
