// The client's HTTP transport on libcurl: one upload (a streamed POST) and one
// download (a GET) at a time, with redirects, proxies and time-outs decided here.
//
// Behaviour both requests share:
//   - HTTP/1.1 only; 30 s to open a connection, 10 s for a TLS handshake, no
//     overall limit on the request;
//   - the proxy is chosen by client/proxy.h from the given environment and
//     handed to curl, which never reads the environment itself;
//   - redirects are followed here (at most 9; the 10th fails the request with a
//     transport error ending in "stopped after 10 redirects"), a relative
//     Location being resolved against the URL of the request it answers;
//   - the status text of the reply is the code and the reason phrase exactly as
//     the server wrote them on its status line (the final reply's);
//   - the final reply's body is handed over in reads of exactly kPieceSize
//     bytes as it fills and one last read carrying the rest together with the
//     end of data (an empty body: one read of 0 bytes with the end), so that
//     what a reader sees does not depend on how TCP segmented the bytes;
//   - a transport failure is a kNetwork Status whose text names the method,
//     the quoted URL and the cause: Post "http://h:1/upload": <cause>. A failure
//     after the final reply's head arrived is not a transport failure: the reply
//     is returned with the bytes received so far and `body_status` set, whose
//     text names the method and URL the same way;
//   - a reply body is read only up to HttpOptions::max_body_bytes, and a
//     request during which nothing arrives for HttpOptions::stall_timeout_ms
//     fails, so that a hostile server can neither fill the memory nor hold
//     the client forever;
//   - headers given as `origin_headers` go only to the origin (scheme, host and
//     port) of the URL the caller named, never to another that a redirect names.
//
// An HttpClient may be used by one thread at a time.
#ifndef OMBRIX_CLIENT_HTTP_CLIENT_H_
#define OMBRIX_CLIENT_HTTP_CLIENT_H_

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "client/progress.h"
#include "client/proxy.h"

namespace ombrix::client {

struct HttpOptions {
  static constexpr long kDefaultConnectTimeoutMs = 30000;
  static constexpr long kDefaultTlsHandshakeTimeoutMs = 10000;

  long connect_timeout_ms = kDefaultConnectTimeoutMs;
  long tls_handshake_timeout_ms = kDefaultTlsHandshakeTimeoutMs;
  // The proxy variables to decide by; the process's own when unset.
  std::optional<Environment> environment;
  // The most bytes of one reply body that are read; -1: no limit. A longer
  // body (or a longer announced length) stops the read: the reply comes back
  // with the bytes that fit and a `body_status` of kind kOutOfRange. The
  // dropped bodies of followed redirects are bounded the same way.
  int64_t max_body_bytes = -1;
  // A request during which no byte arrives for this long fails (before the
  // reply's head: a transport error; during the body: `body_status`). 0: no
  // limit. Checked about once a second.
  long stall_timeout_ms = 0;
  // Asked once with the first byte of the final reply's body (never for an
  // empty body). When it says false, the body is still read through the
  // reader, which takes the bytes its own way, but it is not kept in
  // HttpResponse::body and max_body_bytes does not bound it. Unset: every
  // body is kept. When set, an announced length above max_body_bytes is
  // refused at the first byte instead of at the head.
  std::function<bool(unsigned char first_byte)> keeps_body;
  // false: a redirect is the reply itself, never followed.
  bool follow_redirects = true;
  // Whom https trusts: a PEM bundle of CA certificates and a directory of
  // them (hashed names, as `openssl rehash` makes); empty: the system's. A
  // server whose certificate these do not vouch for fails with a transport
  // error that names the host and -cacert.
  std::string ca_file;
  std::string ca_dir;
};

// The trust for https that the command line and the environment ask for:
// `cacert` (the -cacert flag) alone when given, else SSL_CERT_FILE and
// SSL_CERT_DIR from the environment, as curl's own tool takes them.
void SetTrust(HttpOptions* options, const std::string& cacert);

struct HttpResponse {
  int status_code = 0;
  std::string status;           // "413 Request Entity Too Large"
  int64_t content_length = -1;  // as announced; -1 when none (or chunked)
  std::string body;             // what was read through the body's reader
  base::Status body_status;     // a failure while the body came; callers may ignore it
  int redirects = 0;            // how many redirects were followed to reach this reply
  std::string url;              // the URL that gave this reply
};

// Chooses the source the final reply's body is read through: `raw` itself or
// a wrapper over it (such as a TrackedReader). Called once, when the final
// reply's head is in; `head` has everything but the body. The returned source
// must outlive the request.
using BodyReaderFactory = std::function<ByteSource*(ByteSource* raw, const HttpResponse& head)>;

class HttpClient {
 public:
  // Reads of the upload body and of the download body are at most this large.
  static constexpr size_t kPieceSize = 32768;
  static constexpr int kMaxRedirects = 10;
  // An upload of a known length larger than this waits for 100 Continue.
  static constexpr int64_t kExpectContinueFrom = 1024 * 1024;

  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` to `url` with the given content type, pulling it from `body`
  // while it is sent.
  //
  // With `body_size` -1 the body goes in reads of at most kPieceSize bytes,
  // in chunked transfer coding without
  // waiting for 100-continue; should the server answer before the whole body
  // went out, the rest is still read from `body` (and dropped), so that
  // `body` always sees every read up to its end.
  //
  // With `body_size` >= 0 the body is announced with that Content-Length and,
  // when larger than kExpectContinueFrom, sent only once the server said 100
  // Continue, so that a server that refuses it says so before a byte of it
  // goes out. Reads are then as large as curl's buffer (up to 512 KiB), not
  // kPieceSize. Nothing is read from `body` after the reply or beyond
  // `body_size` bytes. A read that fails stops the request before the body is
  // complete, so the server never takes a body cut short as whole.
  //
  // 301, 302 and 303 are followed with a GET without body; 307 and 308 are
  // returned as the reply, since the streamed body cannot be sent again.
  // Each of `origin_headers` ("Name: value") is sent with every request of
  // the chain that goes to the origin of `url`, and with no other.
  base::Result<HttpResponse> Upload(const std::string& url, const std::string& content_type, ByteSource* body,
                                    const std::vector<std::string>& origin_headers = {}, int64_t body_size = -1);

  // GETs `url`, following 301, 302, 303, 307 and 308 with a GET. The final
  // reply's body is read through what `reader` returns (raw when null).
  // `origin_headers` as for Upload.
  base::Result<HttpResponse> Download(const std::string& url, const BodyReaderFactory& reader = nullptr,
                                      const std::vector<std::string>& origin_headers = {});

 // The state of one request, shared with curl's callbacks; defined in the .cpp.
  struct Exchange;

 private:
  struct CurlDeleter {
    void operator()(CURL* handle) const;
  };

  base::Result<HttpResponse> run(const char* method, const std::string& url, const std::string& content_type,
                                 ByteSource* upload, int64_t upload_size, const BodyReaderFactory& reader,
                                 const std::vector<std::string>& origin_headers);
  base::Status perform(const std::string& url, const std::string& content_type, ByteSource* upload,
                       int64_t upload_size, const std::vector<std::string>* extra_headers, Exchange* ex);

  HttpOptions options_;
  Environment environment_;
  std::unique_ptr<CURL, CurlDeleter> curl_;
};

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_HTTP_CLIENT_H_
