#include "server/http/session.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "server/http/download.h"
#include "server/http/metrics.h"
#include "server/http/router.h"
#include "server/http/upload.h"
#include "server/http/web.h"

namespace ombrix::server {
namespace {

// After a reply that closes the connection, what the client still sends is
// read and dropped for this long, so that closing with unread bytes does not
// reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Errors of the HTTP parser, as opposed to those of the socket.
bool isHttpError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category();
}

// Whether the request's Transfer-Encoding fields, all of them together, name
// "chunked" and nothing else.
bool chunkedAlone(const http::request_header<>& req) {
  int codings = 0;
  bool chunked = false;
  const auto fields = req.equal_range(http::field::transfer_encoding);
  for (auto field = fields.first; field != fields.second; ++field) {
    for (const auto& coding : http::token_list{field->value()}) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

// ---- Session: lifetime ----

Session::Session(tcp::socket socket, ServerState& state, ServerState::Admitted admitted)
    : socket_(std::move(socket)), server_(state), client_(admitted.client), admitted_(admitted.counted) {
  ServerMetrics().ConnectionOpened();
}

Session::~Session() {
  leaveIdleWatch();
  ServerMetrics().ConnectionClosed();
  // What the pipeline holds goes before the session leaves the server's list.
  pipeline_.reset();
  server_.Remove(this);
  if (admitted_) server_.Leave({client_, true});
}

void Session::Run() {
  if (!server_.Add(this)) return;  // stopping: the socket closes with us
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
}

void Session::Stop() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    // Idle, or still reading a request's header: nothing is owed yet.
    if (self->state_ == State::kIdle || self->state_ == State::kHeader) self->close();
  });
}

bool Session::setNonBlocking() {
  if (non_blocking_) return true;
  beast::error_code ec;
  socket_.non_blocking(true, ec);
  if (!ec) socket_.native_non_blocking(true, ec);
  non_blocking_ = !ec;
  return non_blocking_;
}

beast::flat_buffer& Session::buffer() {
  if (!buffer_) buffer_ = std::make_unique<beast::flat_buffer>(kBufferLimit);
  return *buffer_;
}

// ---- Deadlines ----

void Session::arm(Phase phase, int64_t ns_left) {
  armed_ = phase;
  int64_t ns = 0;
  switch (phase) {
    case Phase::kIdle: ns = server_.options().idle_timeout_ns; break;
    case Phase::kHeader: ns = server_.options().header_timeout_ns; break;
    case Phase::kBody: ns = server_.options().body_timeout_ns; break;
    case Phase::kSend: ns = server_.options().send_timeout_ns; break;
    case Phase::kNone: break;
  }
  if (ns_left >= 0) ns = std::max<int64_t>(ns_left, 1);
  const uint32_t gen = ++deadline_gen_;
  leaveIdleWatch();
  if (ns <= 0) {
    if (deadline_) deadline_->cancel();
    return;
  }
  if (phase == Phase::kIdle) {
    // An idle connection keeps no timer of its own.
    deadline_.reset();  // a wait still pending ends with it, as stale
    server_.idle().Enter(this, gen, std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns));
    return;
  }
  if (!deadline_) deadline_ = std::make_unique<net::steady_timer>(socket_.get_executor());
  deadline_->expires_after(std::chrono::nanoseconds(ns));
  deadline_->async_wait([self = shared_from_this(), gen, phase](beast::error_code ec) {
    // A cancelled wait, or one that fired after its phase was over, is stale.
    if (ec || gen != self->deadline_gen_ || self->closed()) return;
    self->onDeadline(phase);
  });
}

void Session::disarm() {
  armed_ = Phase::kNone;
  ++deadline_gen_;
  leaveIdleWatch();
  if (deadline_) deadline_->cancel();
}

void Session::onIdleExpired(uint32_t gen) {
  net::post(socket_.get_executor(), [self = shared_from_this(), gen] {
    // The connection may have had a request since, or closed.
    if (gen != self->deadline_gen_ || self->closed()) return;
    self->onDeadline(Phase::kIdle);
  });
}

void Session::onDeadline(Phase phase) {
  if (phase == Phase::kBody) {
    if (pipeline_ && !pipeline_->BodyDeadlinePassed()) return;
  } else if (phase == Phase::kSend && pipeline_ && pipeline_->Sending()) {
    base::Logf("Download cut short: the client took nothing for too long");
  }
  close();  // the temporary of an upload goes with its writer
}

// ---- Reading a request ----

void Session::readRequest() {
  if (stopping_ || closed()) return close();
  // An idle connection keeps as little memory as it can: the parser is made
  // only once a request's first byte is there.
  parser_.reset();
  if (buffer_ && buffer_->size() == 0) buffer_.reset();
  // Nor room for a body: the last request's pipeline goes.
  pipeline_.reset();
  out_.reset();
  state_ = State::kIdle;
  arm(Phase::kIdle);
  awaitRequest();
}

// Waits for the first byte of a request that is not an empty line: empty
// lines before a request line are skipped, and the header's deadline starts
// only with that byte.
void Session::awaitRequest() {
  while (buffer_) {
    auto data = buffer_->cdata();
    const char* p = static_cast<const char*>(data.data());
    const size_t n = data.size();
    if (n >= 2 && p[0] == '\r' && p[1] == '\n') {
      buffer_->consume(2);
    } else if (n >= 1 && p[0] == '\n') {
      buffer_->consume(1);
    } else {
      // A lone "\r" may yet be an empty line: wait for what follows.
      if (n > 0 && !(n == 1 && p[0] == '\r')) return readHeader();
      break;
    }
  }
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) { self->onReadable(ec); });
}

void Session::onReadable(beast::error_code ec) {
  if (closed()) return;
  if (ec) return close();
  if (!setNonBlocking()) return close();  // the read below must never wait
  const size_t n = socket_.read_some(buffer().prepare(kDrainBytes), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) return awaitRequest();
  if (ec) return close();  // gone before a request, or at its end: no reply is owed
  buffer().commit(n);
  awaitRequest();
}

void Session::readHeader() {
  parser_ = std::make_unique<http::request_parser<http::buffer_body>>();
  parser_->header_limit(kHeaderLimit);
  // Bodies are counted by the upload itself, which knows its limit only once
  // the header has been routed.
  parser_->body_limit(boost::none);
  state_ = State::kHeader;
  arm(Phase::kHeader);
  // The read holds the watch by reference and its handler owns it, so that
  // an idle connection keeps no room for it.
  auto watch = std::make_unique<FoldWatch>(buffer());
  FoldWatch& view = *watch;
  http::async_read_header(socket_, view, *parser_,
                          [self = shared_from_this(), watch = std::move(watch)](beast::error_code ec, size_t) {
                            self->onHeader(ec, watch->folded());
                          });
}

void Session::onHeader(beast::error_code ec, bool folded) {
  if (closed()) return;
  disarm();
  if (ec) return onHeaderError(ec);
  const auto& req = parser_->get();
  version_ = req.version();
  head_ = req.method() == http::verb::head;
  keep_alive_ = req.keep_alive();
  // A folded line may be read as one field here and as two elsewhere.
  if (folded) return onHeaderError(http::error::bad_field);
  // The only transfer coding served is "chunked" alone; with any other the
  // body's length is unknown, so the request cannot be read, nor the next
  // one found.
  if (req.count(http::field::transfer_encoding) > 0 && !chunkedAlone(req.base())) {
    keep_alive_ = false;
    parser_.reset();
    return sendReply(ErrorResponse(http::status::not_implemented, "Not Implemented"));
  }
  // HTTP/1.1 makes the Host header a must.
  if (version_ >= 11 && req.count(http::field::host) == 0) {
    keep_alive_ = false;
    return sendReply(ErrorResponse(http::status::bad_request, "Bad Request"));
  }
  const auto target = req.target();
  RouteDecision decision = Route(std::string_view(target.data(), target.size()));
  switch (decision.kind) {
    case RouteDecision::Kind::kUpload: {
      const auto declared = parser_->content_length();
      UploadStart start = handleUploadHeader(req.base(), declared ? std::optional<uint64_t>(*declared) : std::nullopt,
                                             options().max_file_size, options().retention_ns, WallClockNs());
      if (start.reply) return sendReply(std::move(*start.reply));
      state_ = State::kUpload;
      auto upload = std::make_unique<UploadPipeline>(*this, std::move(start),
                                                     declared ? std::optional<uint64_t>(*declared) : std::nullopt);
      UploadPipeline& pipeline = *upload;
      pipeline_ = std::move(upload);
      return pipeline.Start();
    }
    case RouteDecision::Kind::kDownload: {
      DownloadRequest request = ParseDownload(req.base(), decision.path);
      if (request.error) return sendReply(std::move(*request.error));
      state_ = State::kDownload;
      auto download = std::make_unique<DownloadPipeline>(*this);
      DownloadPipeline& pipeline = *download;
      pipeline_ = std::move(download);
      return pipeline.Start(std::move(request));
    }
    case RouteDecision::Kind::kHealth:
    case RouteDecision::Kind::kMetrics:
      return probe(decision.kind);
    case RouteDecision::Kind::kItem:
      return askOwner(std::move(decision.path));
    case RouteDecision::Kind::kNotFound:
      // The browser page's few paths are among those the router has no route for.
      if (auto page = WebResponse(server_.options(), req.base(), std::string_view(target.data(), target.size()))) {
        return sendReply(std::move(*page));
      }
      return sendReply(RouterResponse(decision, req.base()));
    case RouteDecision::Kind::kBadRequest:
      keep_alive_ = false;
      [[fallthrough]];
    default:
      return sendReply(RouterResponse(decision, req.base()));
  }
}

void Session::probe(RouteDecision::Kind kind) {
  if (auto refused = handleProbeMethod(parser_->get().base())) return sendReply(std::move(*refused));
  state_ = State::kProbe;
  if (kind == RouteDecision::Kind::kHealth) {
    return server_.store().Ready(socket_.get_executor(), [self = shared_from_this()](base::Status ready) {
      if (!self->closed()) self->sendReply(handleHealth(ready));
    });
  }
  server_.store().Usage(socket_.get_executor(), [self = shared_from_this()](StoreUsage usage) {
    if (self->closed()) return;
    // With a probe listener of their own, the counters are not served here.
    const Options& o = self->options();
    self->sendReply(handleMetrics(usage, o.metrics && o.metrics_listen_address.empty()));
  });
}

// One store call, one small reply; the state is that of a probe, whose
// store call is just as short.
void Session::askOwner(std::string name) {
  ItemRequest request = ParseItemRequest(parser_->get().base(), name);
  if (request.error) return sendReply(std::move(*request.error));
  state_ = State::kProbe;
  auto done = [self = shared_from_this(), request](base::Result<ItemReceipt> receipt) {
    if (!self->closed()) self->sendReply(handleReceipt(request, receipt));
  };
  ItemStore& store = server_.store();
  if (request.revoke) return store.Revoke(socket_.get_executor(), request.id, request.token, WallClockNs(), std::move(done));
  store.Receipt(socket_.get_executor(), request.id, request.token, WallClockNs(), std::move(done));
}

void Session::onHeaderError(beast::error_code ec) {
  // A client that goes away, before or in the middle of a request, gets no
  // reply; neither does one whose connection the server closed itself.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || !isHttpError(ec)) return close();
  version_ = 11;
  head_ = false;
  keep_alive_ = false;
  parser_.reset();
  if (ec == http::error::header_limit) {
    return sendReply(ErrorResponse(http::status::request_header_fields_too_large, "Request Header Fields Too Large"));
  }
  sendReply(ErrorResponse(http::status::bad_request, "Bad Request"));
}

// ---- Replies and the end of a connection ----

void Session::sendReply(StringResponse res) {
  const bool close = http::token_list{res[http::field::connection]}.exists("close");
  prepareHeader(res, close);
  state_ = State::kReplying;
  out().reply = std::make_unique<StringResponse>(std::move(res));
  out_->reply_sr = std::make_unique<http::response_serializer<http::string_body>>(*out_->reply);
  arm(Phase::kSend);
  auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->onReplyWritten(ec); };
  if (head_) return http::async_write_header(socket_, *out_->reply_sr, std::move(done));
  http::async_write(socket_, *out_->reply_sr, std::move(done));
}

void Session::onReplyWritten(beast::error_code ec) {
  if (closed()) return;
  disarm();
  out_->reply_sr.reset();
  out_->reply.reset();
  if (ec) return close();
  endExchange();
}

void Session::endExchange() {
  if (!keep_alive_) return lingerClose();
  readRequest();
}

void Session::lingerClose() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  state_ = State::kLingering;
  pipeline_.reset();  // its buffers are not needed for dropping bytes
  out().drain.reset(new char[kDrainBytes]);
  out_->linger = std::make_unique<net::steady_timer>(socket_.get_executor());
  out_->linger->expires_after(kLingerTime);
  out_->linger->async_wait([self = shared_from_this()](beast::error_code) { self->close(); });
  drain();
}

void Session::drain() {
  socket_.async_read_some(net::buffer(out_->drain.get(), kDrainBytes),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
}

void Session::close() {
  if (closed()) return;
  state_ = State::kClosed;
  beast::error_code ec;
  // Both fail only when the peer is gone already; there is nothing to do then.
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (out_ && out_->linger) out_->linger->cancel();
  disarm();
  // A store operation in flight still uses the writer or the item: they go
  // when it comes back.
  if (pipeline_) pipeline_->Closed();
}

}  // namespace ombrix::server
