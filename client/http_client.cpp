#include "client/http_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/errno_status.h"
#include "base/large_buffer.h"

namespace ombrix::client {
namespace {

using Clock = std::chrono::steady_clock;

// curl asks the upload source for more than one piece at a time, so that every
// read can be a whole piece however curl frames its chunks.
constexpr long kUploadBufferSize = 65536;
// A body of known length is not drawn in fixed pieces: curl takes as much as
// its larger buffer holds at each read, which saves a system call per piece.
constexpr long kSizedUploadBufferSize = 512 * 1024;
// What curl reads from the socket at once, and so the most a write callback
// is handed: larger than curl's own 16 KiB, so that a large reply costs far
// fewer system calls and callbacks.
constexpr long kReceiveBufferSize = 512 * 1024;

// How long an upload that asked for 100 Continue waits for it before sending
// the body anyway.
constexpr long kExpectTimeoutMs = 1000;

void globalInit() {
  static std::once_flag once;
  // Setting up the TLS library cannot fail in a way we could mend; a failure
  // shows up as an error of the first request.
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "POST" -> "Post", as transport errors name the method.
std::string methodWord(const char* method) {
  std::string word = lower(method);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

base::Status transportError(const char* method, const std::string& url, const std::string& cause) {
  return base::Status::Network(methodWord(method) + " \"" + url + "\": " + cause);
}

// The scheme of `url` in lower case, or "" when it has none.
std::string schemeOf(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                            url[i] == '.'))
    ++i;
  if (i == 0 || i >= url.size() || url[i] != ':' || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  return lower(url.substr(0, i));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Resolves `location` against `base`, as a browser would.
base::Result<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::Status::Internal("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return base::Status::InvalidArgument("failed to parse Location header \"" + location + "\"");
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) {
    return base::Status::InvalidArgument("failed to parse Location header \"" + location + "\"");
  }
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// "host port N" of `url`, or "" when it does not parse.
std::string hostAndPort(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) return "";
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + " port " + port;
  }
  curl_free(host);
  curl_free(port);
  return out;
}

// `url` as it goes on the wire: a space or a byte outside ASCII in the path
// is percent-encoded there, as HTTP needs; anything else is kept as written.
// A URL that does not parse is left for curl to refuse.
std::string wireForm(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* out = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE | CURLU_PATH_AS_IS) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) {
    return url;
  }
  std::string wire(out);
  curl_free(out);
  return wire;
}

// "scheme://host:port" of `url`, lower case, the port filled in from the
// scheme when not written; "" when it does not parse.
std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  std::string out;
  char* part = nullptr;
  for (CURLUPart which : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    if (curl_url_get(u.get(), which, &part, which == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return "";
    out += (which == CURLUPART_SCHEME ? "" : which == CURLUPART_HOST ? "://" : ":") + lower(part);
    curl_free(part);
    part = nullptr;
  }
  return out;
}

// "60 seconds", "1.5 seconds": a limit in milliseconds as a person reads it.
std::string secondsText(long ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(ms) / 1000);
  return std::string(text) + (ms == 1000 ? " second" : " seconds");
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The largest announced length that is reserved for a reply body up front;
// a longer body grows as it comes.
constexpr int64_t kMaxReserve = 64 * 1024 * 1024;

// Hands the body pieces that the client cut to whoever reads the body.
class PieceFeed : public ByteSource {
 public:
  void Offer(std::string_view piece, bool end, base::Status status) {
    data_ = piece;
    end_ = end;
    status_ = std::move(status);
  }
  bool empty() const { return data_.empty(); }

  ReadResult Read(char* p, size_t size) override {
    ReadResult r;
    r.n = std::min(size, data_.size());
    if (r.n > 0) std::memcpy(p, data_.data(), r.n);
    data_.remove_prefix(r.n);
    if (end_ && data_.empty()) {
      r.end = true;
      r.status = status_;
    }
    return r;
  }

 private:
  std::string_view data_;
  bool end_ = false;
  base::Status status_;
};

}  // namespace

// The state of one request and its reply, shared with curl's callbacks.
struct HttpClient::Exchange {
  CURL* curl = nullptr;
  bool upload_chain = false;  // the chain started with the streamed upload
  const BodyReaderFactory* factory = nullptr;
  const std::function<bool(unsigned char)>* keeps_body = nullptr;

  // The bounds of the reply body and of silence.
  int64_t max_body = -1;
  int64_t body_seen = 0;  // every body byte of this request, dropped ones too
  bool too_large = false;
  long stall_ms = 0;
  Clock::time_point last_byte;
  bool stalled = false;

  // The body being uploaded, if any.
  ByteSource* upload = nullptr;
  int64_t upload_size = -1;  // -1: chunked
  bool upload_ended = false;
  base::Status upload_status;

  // The reply's head, the last one when there were several (100 Continue).
  HttpResponse response;
  std::string location;
  bool chunked = false;
  bool head_done = false;

  // The reply's body.
  bool body_started = false;
  bool discard = false;
  bool keep = true;  // the body goes into response.body
  ByteSource* reader = nullptr;
  base::Status reader_status;  // the reader's own failure, which stops the body
  PieceFeed feed;
  std::string pending;
  std::string piece;

  // The TLS handshake watch.
  bool https = false;
  bool tls_started = false;  // the first handshake bytes went out
  bool tls_done = false;
  bool tls_timed_out = false;
  Clock::time_point tls_since;
  long tls_timeout_ms = 0;

  // Whether the reply is a redirect this chain goes on with.
  bool follows() const {
    if (location.empty()) return false;
    switch (response.status_code) {
      case 301:
      case 302:
      case 303:
        return true;
      case 307:
      case 308:
        return !upload_chain;
      default:
        return false;
    }
  }

  // Sets up the body's reading; `first` is its first byte, or null at the
  // end of an empty body. False when the announced length is over the bound.
  bool startBody(const char* first) {
    if (body_started) return true;
    body_started = true;
    discard = follows();
    if (discard) return true;
    reader = (factory && *factory) ? (*factory)(&feed, response) : nullptr;
    if (reader == nullptr) reader = &feed;
    piece.resize(kPieceSize);
    if (first != nullptr && keeps_body && *keeps_body) keep = (*keeps_body)(static_cast<unsigned char>(*first));
    if (!keep) {
      max_body = -1;
      return true;
    }
    if (keeps_body && *keeps_body && max_body >= 0 && response.content_length > max_body) {
      too_large = true;
      return false;
    }
    // An announced length sizes the body once instead of growing it by
    // copies; a length that turns out wrong only costs a reallocation.
    if (response.content_length > 0 && response.content_length <= kMaxReserve) {
      base::ReserveLarge(&response.body, static_cast<size_t>(response.content_length));
    }
    return true;
  }

  // Passes `data` to the reader; it takes one read unless a wrapper reads less.
  void deliver(std::string_view data, bool end, base::Status status) {
    feed.Offer(data, end, std::move(status));
    for (;;) {
      ReadResult r = reader->Read(piece.data(), kPieceSize);
      if (keep) response.body.append(piece.data(), r.n);
      if (!r.status.ok() && !r.end) {
        // The reader gave up on the body: nothing more is fetched for it.
        reader_status = std::move(r.status);
        break;
      }
      if (r.end || feed.empty() || r.n == 0) break;
    }
  }

  // Takes a piece of the body; false once the body went past its bound, which
  // stops the transfer. Only the bytes within the bound are kept.
  bool onBody(const char* data, size_t size) {
    last_byte = Clock::now();
    if (!startBody(size > 0 ? data : nullptr)) return false;
    if (max_body >= 0 && static_cast<int64_t>(size) > max_body - body_seen) {
      size = static_cast<size_t>(max_body - body_seen);
      too_large = true;
    }
    body_seen += static_cast<int64_t>(size);
    if (discard) return !too_large;
    pending.append(data, size);
    // A whole piece goes on only once a byte beyond it is in, so that the last
    // piece always travels together with the end of data.
    size_t offset = 0;
    while (pending.size() - offset > kPieceSize) {
      deliver(std::string_view(pending).substr(offset, kPieceSize), false, base::Status());
      offset += kPieceSize;
      if (!reader_status.ok()) return false;
    }
    pending.erase(0, offset);
    return !too_large;
  }

  void finishBody() {
    if (!reader_status.ok()) return;  // the reader has had its say
    (void)startBody(nullptr);  // an empty body: nothing to bound
    if (discard) return;
    deliver(pending, true, response.body_status);
    pending.clear();
  }

  // Takes one line of a reply's head; false when the head announces a body
  // longer than the bound, which stops the transfer before the body.
  bool onHeaderLine(std::string_view line) {
    last_byte = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      response.status_code = 0;
      response.status.clear();
      response.content_length = -1;
      location.clear();
      chunked = false;
      head_done = false;
      size_t sp = line.find(' ');
      // The code and the reason exactly as sent, trailing blanks included.
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      response.status = std::string(rest);
      if (rest.size() >= 3 && std::isdigit(static_cast<unsigned char>(rest[0])) &&
          std::isdigit(static_cast<unsigned char>(rest[1])) && std::isdigit(static_cast<unsigned char>(rest[2]))) {
        response.status_code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
      }
      return true;
    }
    if (head_done) return true;  // trailers after a chunked body
    line = trim(line);
    if (line.empty()) {
      if (response.status_code >= 200) {
        head_done = true;
        if (chunked) response.content_length = -1;
        // With a keeps_body decision to come, the bound waits for the first byte.
        const bool decided_later = keeps_body && *keeps_body;
        if (!decided_later && max_body >= 0 && response.content_length > max_body) {
          too_large = true;
          return false;
        }
      }
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "location") {
      location = std::string(value);
    } else if (name == "content-length") {
      int64_t n = 0;
      bool valid = !value.empty() && value.size() <= 18;
      for (char c : value) {
        if (c < '0' || c > '9') valid = false;
        n = n * 10 + (c - '0');
      }
      response.content_length = valid ? n : -1;
    } else if (name == "transfer-encoding") {
      chunked = lower(value).find("chunked") != std::string::npos;
    }
    return true;
  }

  // Whether nothing has arrived for longer than allowed.
  bool stallOverdue() {
    if (stall_ms <= 0) return false;
    if (Clock::now() - last_byte > std::chrono::milliseconds(stall_ms)) {
      stalled = true;
      return true;
    }
    return false;
  }

  // Whether a TLS handshake has taken longer than allowed. It counts from the
  // first handshake bytes sent (after the TCP connection, and after a proxy's
  // tunnel) to the moment curl reports the secure connection made.
  bool tlsOverdue() {
    if (!https || tls_done || !tls_started) return false;
    curl_off_t app = 0;
    // Should curl not say, the handshake counts as still going: the limit
    // then holds rather than lapses.
    if (curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &app) != CURLE_OK) app = 0;
    if (app > 0) {
      tls_done = true;
      return false;
    }
    if (Clock::now() - tls_since > std::chrono::milliseconds(tls_timeout_ms)) {
      tls_timed_out = true;
      return true;
    }
    return false;
  }
};

namespace {

// Returning less than was given stops the transfer.
size_t headerCallback(char* data, size_t size, size_t n, void* userp) {
  return static_cast<HttpClient::Exchange*>(userp)->onHeaderLine(std::string_view(data, size * n)) ? size * n : 0;
}

size_t writeCallback(char* data, size_t size, size_t n, void* userp) {
  return static_cast<HttpClient::Exchange*>(userp)->onBody(data, size * n) ? size * n : 0;
}

size_t readCallback(char* buffer, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<HttpClient::Exchange*>(userp);
  if (ex->upload_ended) return 0;
  const size_t want = ex->upload_size >= 0 ? size * n : std::min(size * n, HttpClient::kPieceSize);
  ReadResult r = ex->upload->Read(buffer, want);
  if (!r.status.ok()) {
    ex->upload_status = r.status;
    return CURL_READFUNC_ABORT;
  }
  // A read of no bytes ends the body for curl, whatever the source says.
  if (r.end || r.n == 0) ex->upload_ended = true;
  return r.n;
}

// Sees the TLS library's traffic, to know when a handshake begins.
int debugCallback(CURL*, curl_infotype type, char*, size_t, void* userp) {
  auto* ex = static_cast<HttpClient::Exchange*>(userp);
  if (type == CURLINFO_SSL_DATA_OUT && !ex->tls_started) {
    ex->tls_started = true;
    ex->tls_since = Clock::now();
  }
  return 0;
}

int progressCallback(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<HttpClient::Exchange*>(userp);
  return ex->tlsOverdue() || ex->stallOverdue() ? 1 : 0;
}

// Reads out what the upload source still holds once a reply has come, so that
// its reader sees the same whole sequence of reads (and draws the same) whether
// the server answered before or after the last bytes went out. The bytes read
// here are dropped.
void drainUpload(HttpClient::Exchange* ex) {
  std::string sink(HttpClient::kPieceSize, '\0');
  while (!ex->upload_ended) {
    ReadResult r = ex->upload->Read(sink.data(), sink.size());
    if (r.end || r.n == 0 || !r.status.ok()) ex->upload_ended = true;
  }
}

// Sets one option of `handle`, or returns from the calling function (which
// returns a base::Status) with the option's name and curl's reason: a request
// is never sent with a setting that curl did not take.
#define SETOPT_OR_RETURN(handle, option, value)                                \
  do {                                                                         \
    const CURLcode setopt_rc = curl_easy_setopt(handle, option, value);        \
    if (setopt_rc != CURLE_OK) return setoptFailed(#option, setopt_rc);        \
  } while (0)

base::Status setoptFailed(const char* option, CURLcode rc) {
  return base::Status::Internal(std::string("the HTTP library refused ") + option + ": " + curl_easy_strerror(rc));
}

// Detaches the error buffer from the handle when the request's frame ends.
struct ErrorBufferReset {
  CURL* handle;
  // Clearing the buffer takes no memory and cannot fail.
  ~ErrorBufferReset() { (void)curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr); }
};

}  // namespace

void HttpClient::CurlDeleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
  globalInit();
  environment_ = options_.environment ? *options_.environment : ProcessProxyEnvironment();
  curl_.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Upload(const std::string& url, const std::string& content_type,
                                              ByteSource* body, const std::vector<std::string>& origin_headers,
                                              int64_t body_size) {
  return run("POST", url, content_type, body, body_size, nullptr, origin_headers);
}

base::Result<HttpResponse> HttpClient::Download(const std::string& url, const BodyReaderFactory& reader,
                                                const std::vector<std::string>& origin_headers) {
  return run("GET", url, "", nullptr, -1, reader, origin_headers);
}

base::Result<HttpResponse> HttpClient::run(const char* method, const std::string& url,
                                           const std::string& content_type, ByteSource* upload,
                                           int64_t upload_size, const BodyReaderFactory& reader,
                                           const std::vector<std::string>& origin_headers) {
  const bool upload_chain = upload != nullptr;
  const std::string home = originOf(url);
  std::string current = url;
  for (int redirects = 0;;) {
    std::string scheme = schemeOf(current);
    if (scheme != "http" && scheme != "https") {
      return transportError(method, current, "unsupported protocol scheme \"" + scheme + "\"");
    }
    if (!curl_) return transportError(method, current, "cannot set up the HTTP library");
    Exchange ex;
    ex.upload_chain = upload_chain;
    ex.factory = &reader;
    ex.keeps_body = &options_.keeps_body;
    ex.https = scheme == "https";
    ex.max_body = options_.max_body_bytes;
    ex.stall_ms = options_.stall_timeout_ms;
    const bool at_home = !home.empty() && originOf(current) == home;
    base::Status st = perform(current, content_type, upload, upload_size, at_home ? &origin_headers : nullptr, &ex);
    // A body of known length is never read past the reply: its source may
    // have gigabytes left to seal for nothing.
    if (upload != nullptr && upload_size < 0 && ex.head_done) drainUpload(&ex);
    if (!st.ok()) {
      // Once the whole head is in, the reply stands; a failure in its body
      // only cuts the body short.
      if (!ex.head_done) return transportError(method, current, st.message());
      ex.response.body_status = base::Status(st.kind(), transportError(method, current, st.message()).message());
    }
    if (options_.follow_redirects && ex.follows()) {
      auto [next, rst] = resolve(current, ex.location);
      if (!rst.ok()) return transportError(method, current, rst.message());
      if (++redirects >= kMaxRedirects) return transportError(method, next, "stopped after 10 redirects");
      current = std::move(next);
      upload = nullptr;  // a followed redirect is a GET without body
      continue;
    }
    ex.finishBody();
    ex.response.redirects = redirects;
    ex.response.url = current;
    return std::move(ex.response);
  }
}

base::Status HttpClient::perform(const std::string& url, const std::string& content_type, ByteSource* upload,
                                 int64_t upload_size, const std::vector<std::string>* extra_headers, Exchange* ex) {
  CURL* c = curl_.get();
  // Reset drops the last request's settings but keeps its open connections.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {0};
  ex->curl = c;
  ex->upload = upload;
  ex->upload_size = upload_size;
  ex->tls_timeout_ms = options_.tls_handshake_timeout_ms;
  ex->last_byte = Clock::now();

  const std::string wire = wireForm(url);
  SETOPT_OR_RETURN(c, CURLOPT_URL, wire.c_str());
  SETOPT_OR_RETURN(c, CURLOPT_ERRORBUFFER, errbuf);
  // The handle must not point at this frame's buffer once we return, by
  // whichever path.
  const ErrorBufferReset errbuf_reset{c};
  SETOPT_OR_RETURN(c, CURLOPT_NOSIGNAL, 1L);
  SETOPT_OR_RETURN(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SETOPT_OR_RETURN(c, CURLOPT_PROTOCOLS_STR, "http,https");
  SETOPT_OR_RETURN(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The path goes out as the caller wrote it; the server decides what it means.
  SETOPT_OR_RETURN(c, CURLOPT_PATH_AS_IS, 1L);
  SETOPT_OR_RETURN(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  SETOPT_OR_RETURN(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // The proxy is decided here; an empty text keeps curl from looking at the
  // environment, and so does the empty exclusion list.
  std::string proxy = ProxyForURL(url, environment_);
  SETOPT_OR_RETURN(c, CURLOPT_PROXY, proxy.c_str());
  SETOPT_OR_RETURN(c, CURLOPT_NOPROXY, "");
  SETOPT_OR_RETURN(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options_.ca_file.empty()) SETOPT_OR_RETURN(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.ca_dir.empty()) SETOPT_OR_RETURN(c, CURLOPT_CAPATH, options_.ca_dir.c_str());

  // Only a handle that has not yet made its receive buffer takes a size:
  // later requests on the same handle keep curl's reads of 16 KiB, which is
  // no fault, so the refusal is not one either.
  (void)curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  SETOPT_OR_RETURN(c, CURLOPT_HEADERFUNCTION, headerCallback);
  SETOPT_OR_RETURN(c, CURLOPT_HEADERDATA, ex);
  SETOPT_OR_RETURN(c, CURLOPT_WRITEFUNCTION, writeCallback);
  SETOPT_OR_RETURN(c, CURLOPT_WRITEDATA, ex);
  if (ex->https || ex->stall_ms > 0) {
    SETOPT_OR_RETURN(c, CURLOPT_NOPROGRESS, 0L);
    SETOPT_OR_RETURN(c, CURLOPT_XFERINFOFUNCTION, progressCallback);
    SETOPT_OR_RETURN(c, CURLOPT_XFERINFODATA, ex);
  }
  if (ex->https) {
    // curl has no limit of its own for the handshake alone: the debug stream
    // shows when it starts and the progress callback ends it when overdue.
    SETOPT_OR_RETURN(c, CURLOPT_VERBOSE, 1L);
    SETOPT_OR_RETURN(c, CURLOPT_DEBUGFUNCTION, debugCallback);
    SETOPT_OR_RETURN(c, CURLOPT_DEBUGDATA, ex);
  }

  std::vector<std::string> lines;
  if (upload != nullptr && upload_size < 0) {
    lines = {"Content-Type: " + content_type, "Transfer-Encoding: chunked", "Expect:"};
  } else if (upload != nullptr) {
    // An empty Expect keeps curl from adding one of its own to a small body.
    lines = {"Content-Type: " + content_type,
             upload_size > kExpectContinueFrom ? "Expect: 100-continue" : "Expect:"};
  }
  if (extra_headers) lines.insert(lines.end(), extra_headers->begin(), extra_headers->end());
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : lines) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (!list) return base::Status::Internal("out of memory");
    if (!headers) headers.reset(list);
  }
  if (headers) SETOPT_OR_RETURN(c, CURLOPT_HTTPHEADER, headers.get());
  if (upload != nullptr) {
    SETOPT_OR_RETURN(c, CURLOPT_POST, 1L);
    SETOPT_OR_RETURN(c, CURLOPT_READFUNCTION, readCallback);
    SETOPT_OR_RETURN(c, CURLOPT_READDATA, ex);
    SETOPT_OR_RETURN(c, CURLOPT_UPLOAD_BUFFERSIZE, upload_size >= 0 ? kSizedUploadBufferSize : kUploadBufferSize);
    if (upload_size >= 0) {
      SETOPT_OR_RETURN(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_size));
      // The server answers 100 Continue at once; the wait is only for one
      // that does not know it.
      SETOPT_OR_RETURN(c, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectTimeoutMs);
    }
  } else {
    SETOPT_OR_RETURN(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return base::Status();
  if (ex->tls_timed_out) return base::Status::Network("TLS handshake timeout");
  if (ex->stalled) return base::Status::Network("no data received for " + secondsText(ex->stall_ms));
  if (ex->too_large) {
    return base::Status::OutOfRange("reply body larger than " + std::to_string(ex->max_body) + " bytes");
  }
  if (!ex->upload_status.ok()) return ex->upload_status;
  if (!ex->reader_status.ok()) return ex->reader_status;
  if (rc == CURLE_PARTIAL_FILE) {
    if (ex->response.content_length >= 0) {
      return base::Status::Network("connection closed after " + std::to_string(ex->body_seen) + " of " +
                                   std::to_string(ex->response.content_length) + " bytes of the body");
    }
    return base::Status::Network("connection closed before the end of the body");
  }
  if (rc == CURLE_RECV_ERROR) {
    long os_errno = 0;
    // Without the system's reason, curl's own summary below stands.
    if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) os_errno = 0;
    if (os_errno != 0) return base::Status::Network(base::ErrnoStatus("read", static_cast<int>(os_errno)).message());
  }
  if (rc == CURLE_COULDNT_CONNECT) {
    // The system's own reason reads better than curl's summary of it.
    long os_errno = 0;
    if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) os_errno = 0;
    std::string where = hostAndPort(proxy.empty() ? url : proxy);
    if (os_errno != 0 && !where.empty()) {
      where = "connect to " + where + (proxy.empty() ? "" : " (proxy)");
      return base::Status::Network(base::ErrnoStatus(where, static_cast<int>(os_errno)).message());
    }
  }
  std::string cause = errbuf[0] != '\0' ? std::string(trim(errbuf)) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
    // The fix is on this side: say whose certificate failed and how to
    // trust the CA that signed it.
    std::string host = hostAndPort(url);
    if (auto sp = host.find(" port "); sp != std::string::npos) host = host.substr(0, sp) + ":" + host.substr(sp + 6);
    return base::Status::Network("the certificate of " + host + " cannot be verified (" + cause +
                                 "); name the CA that signed it with -cacert FILE");
  }
  return base::Status::Network(cause);
}

void SetTrust(HttpOptions* options, const std::string& cacert) {
  if (!cacert.empty()) {
    options->ca_file = cacert;
    options->ca_dir.clear();
    return;
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') options->ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') options->ca_dir = dir;
}

}  // namespace ombrix::client
