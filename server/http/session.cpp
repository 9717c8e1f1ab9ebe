#include "server/http/session.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errno_status.h"
#include "base/log.h"
#include "server/http/metrics.h"
#include "server/http/router.h"
#include "server/http/web.h"

namespace ombrix::server {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After a reply that closes the connection, what the client still sends is
// read and dropped for this long, so that closing with unread bytes does not
// reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);

// At most this much of an item goes out by sendfile in one turn of the
// strand, so that one large download does not hold up the other sessions of
// its thread.
constexpr size_t kSendTurn = 1 << 20;

// Errors of the HTTP parser, as opposed to those of the socket.
bool isHttpError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category();
}

}  // namespace

// ---- IdleWatch ----

void IdleWatch::Start(net::any_io_executor executor) {
  std::lock_guard<std::mutex> lock(mu_);
  timer_ = std::make_unique<net::steady_timer>(std::move(executor));
  armed_ = false;
  if (head_) armFor(head_->idle_until_);
}

void IdleWatch::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  timer_.reset();  // a wait still pending ends with the timer
  armed_ = false;
}

void IdleWatch::Enter(Session* session, uint32_t gen, std::chrono::steady_clock::time_point until) {
  std::lock_guard<std::mutex> lock(mu_);
  if (session->watched_.load(std::memory_order_relaxed)) unlink(session);
  session->idle_gen_ = gen;
  session->idle_until_ = until;
  session->idle_prev_ = tail_;
  session->idle_next_ = nullptr;
  (tail_ ? tail_->idle_next_ : head_) = session;
  tail_ = session;
  session->watched_.store(true, std::memory_order_release);
  if (!armed_ && timer_) armFor(until);
}

void IdleWatch::Leave(Session* session) {
  std::lock_guard<std::mutex> lock(mu_);
  // The watch may have taken it out already, to tell it of its deadline.
  if (session->watched_.load(std::memory_order_relaxed)) unlink(session);
}

void IdleWatch::unlink(Session* session) {
  (session->idle_prev_ ? session->idle_prev_->idle_next_ : head_) = session->idle_next_;
  (session->idle_next_ ? session->idle_next_->idle_prev_ : tail_) = session->idle_prev_;
  session->idle_prev_ = session->idle_next_ = nullptr;
  session->watched_.store(false, std::memory_order_release);
}

void IdleWatch::armFor(std::chrono::steady_clock::time_point when) {
  armed_ = true;
  timer_->expires_at(when);
  timer_->async_wait([this](beast::error_code ec) {
    if (!ec) check();
  });
}

void IdleWatch::check() {
  std::vector<std::pair<std::shared_ptr<Session>, uint32_t>> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
    if (!timer_) return;
    const auto now = std::chrono::steady_clock::now();
    while (head_ && head_->idle_until_ <= now) {
      Session* s = head_;
      const uint32_t gen = s->idle_gen_;
      unlink(s);
      // A session whose last owner is gone is being destroyed: nothing to close.
      if (auto owner = s->weak_from_this().lock()) due.emplace_back(std::move(owner), gen);
    }
    if (head_) armFor(head_->idle_until_);
  }
  for (auto& [session, gen] : due) session->onIdleExpired(gen);
}

// ---- ServerState ----

bool ServerState::Add(Session* session) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  session->live_prev_ = nullptr;
  session->live_next_ = sessions_;
  if (sessions_) sessions_->live_prev_ = session;
  sessions_ = session;
  ++session_count_;
  return true;
}

void ServerState::Remove(Session* session) {
  std::function<void()> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool listed = session->live_prev_ || session->live_next_ || sessions_ == session;
    if (listed) {
      (session->live_prev_ ? session->live_prev_->live_next_ : sessions_) = session->live_next_;
      if (session->live_next_) session->live_next_->live_prev_ = session->live_prev_;
      session->live_prev_ = session->live_next_ = nullptr;
      --session_count_;
    }
    if (stopping_ && session_count_ == 0 && all_done_) done = std::exchange(all_done_, nullptr);
  }
  if (done) done();
}

void ServerState::BeginStop(std::function<void()> all_done) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (Session* s = sessions_; s; s = s->live_next_) {
      if (auto owner = s->weak_from_this().lock()) live.push_back(std::move(owner));
    }
    if (session_count_ > 0) {
      all_done_ = std::move(all_done);
      all_done = nullptr;
    }
  }
  if (all_done) all_done();
  for (auto& s : live) s->Stop();
}

bool ServerState::TakeBufferBytes(int64_t n) {
  int64_t cur = buffer_bytes_.load();
  do {
    if (cur + n > kBufferBudget) return false;
  } while (!buffer_bytes_.compare_exchange_weak(cur, cur + n));
  return true;
}

bool ServerState::Reserve(int64_t n, int64_t stored, int64_t cap) {
  int64_t cur = in_flight_.load();
  do {
    if (cur + stored + n > cap) return false;
  } while (!in_flight_.compare_exchange_weak(cur, cur + n));
  return true;
}

void ServerState::Finish() {
  idle_.Finish();
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  all_done_ = nullptr;
}

// ---- Session: lifetime ----

Session::Session(tcp::socket socket, ServerState& state) : socket_(std::move(socket)), state_(state) {
  ServerMetrics().ConnectionOpened();
}

Session::~Session() {
  leaveIdleWatch();
  ServerMetrics().ConnectionClosed();
  if (xfer_) {
    if (xfer_->reserved != 0) state_.Release(xfer_->reserved);
    state_.GiveBufferBytes(xfer_->grown_bytes);
  }
  state_.Remove(this);
}

void Session::Run() {
  if (!state_.Add(this)) return;  // stopping: the socket closes with us
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
}

void Session::Stop() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->idle_) self->close();
  });
}

template <typename Done>
auto Session::storeDone(Done done) {
  store_busy_ = true;
  return [self = shared_from_this(), done = std::move(done)](auto result) mutable {
    self->store_busy_ = false;
    if (self->closed_) return self->letGo();
    done(std::move(result));
  };
}

void Session::letGo() {
  dropWriter();
  releaseItem();
  releaseReservation();
}

bool Session::setNonBlocking() {
  if (non_blocking_) return true;
  beast::error_code ec;
  socket_.non_blocking(true, ec);
  if (!ec) socket_.native_non_blocking(true, ec);
  non_blocking_ = !ec;
  return non_blocking_;
}

void Session::releaseBuffers() {
  if (!xfer_) return;
  xfer_->chunk.reset();
  xfer_->spare.reset();
  state_.GiveBufferBytes(xfer_->grown_bytes);
  xfer_->grown_bytes = 0;
}

char* Session::chunk() {
  Transfer& t = xfer();
  if (!t.chunk) {
    t.chunk.reset(new char[t.chunk_size]);
    t.chunk_cap = t.chunk_size;
  }
  return t.chunk.get();
}

// ---- Deadlines ----

void Session::arm(Phase phase, int64_t ns_left) {
  body_timer_ = phase == Phase::kBody;
  int64_t ns = 0;
  switch (phase) {
    case Phase::kIdle: ns = state_.options().idle_timeout_ns; break;
    case Phase::kHeader: ns = state_.options().header_timeout_ns; break;
    case Phase::kBody: ns = state_.options().body_timeout_ns; break;
    case Phase::kSend: ns = state_.options().send_timeout_ns; break;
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
    state_.idle().Enter(this, gen, std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns));
    return;
  }
  if (!deadline_) deadline_ = std::make_unique<net::steady_timer>(socket_.get_executor());
  deadline_->expires_after(std::chrono::nanoseconds(ns));
  deadline_->async_wait([self = shared_from_this(), gen, phase](beast::error_code ec) {
    // A cancelled wait, or one that fired after its phase was over, is stale.
    if (ec || gen != self->deadline_gen_ || self->closed_) return;
    self->onDeadline(phase);
  });
}

void Session::disarm() {
  body_timer_ = false;
  ++deadline_gen_;
  leaveIdleWatch();
  if (deadline_) deadline_->cancel();
}

void Session::onIdleExpired(uint32_t gen) {
  net::post(socket_.get_executor(), [self = shared_from_this(), gen] {
    // The connection may have had a request since, or closed.
    if (gen != self->deadline_gen_ || self->closed_) return;
    self->onDeadline(Phase::kIdle);
  });
}

void Session::onDeadline(Phase phase) {
  if (phase == Phase::kBody) {
    // The body's deadline runs from its last byte, and not while reading
    // waits for the disk.
    const int64_t idle =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - xfer_->body_progress).count();
    if (xfer_->writing && xfer_->chunk_waiting) return arm(Phase::kBody);
    if (idle < state_.options().body_timeout_ns) return arm(Phase::kBody, state_.options().body_timeout_ns - idle);
    handleUploadTimedOut();
  } else if (phase == Phase::kSend && out_ && out_->item) {
    base::Logf("Download cut short: the client took nothing for too long");
  }
  close();  // the temporary of an upload goes with its writer
}

// ---- Reading a request ----

void Session::readRequest() {
  if (stopping_ || closed_) return close();
  // An idle connection keeps as little memory as it can: the parser is made
  // only once a request's first byte is there.
  parser_.reset();
  if (buffer_ && buffer_->size() == 0) buffer_.reset();
  // Nor room for a body: the last request's transfer goes.
  dropWriter();
  releaseReservation();
  releaseBuffers();
  xfer_.reset();
  out_.reset();  // its item went with the end of the exchange
  idle_ = true;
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
  if (closed_) return;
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
  arm(Phase::kHeader);
  http::async_read_header(socket_, buffer(), *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
  if (closed_) return;
  disarm();
  idle_ = false;
  if (ec) return onHeaderError(ec);
  const auto& req = parser_->get();
  version_ = req.version();
  head_ = req.method() == http::verb::head;
  keep_alive_ = req.keep_alive();
  // A transfer coding other than a final "chunked" leaves the body's length
  // unknown: the request cannot be read, nor the next one found.
  if (req.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
    return onHeaderError(http::error::bad_transfer_encoding);
  }
  // HTTP/1.1 makes the Host header a must.
  if (version_ >= 11 && req.count(http::field::host) == 0) {
    keep_alive_ = false;
    return sendReply(ErrorResponse(http::status::bad_request, "Bad Request"));
  }
  const auto target = req.target();
  RouteDecision decision = Route(std::string_view(target.data(), target.size()));
  switch (decision.kind) {
    case RouteDecision::Kind::kUpload:
      return startUpload();
    case RouteDecision::Kind::kDownload:
      return startDownload(std::move(decision.path));
    case RouteDecision::Kind::kHealth:
    case RouteDecision::Kind::kMetrics:
      return probe(decision.kind);
    case RouteDecision::Kind::kNotFound:
      // The browser page's few paths are among those the router has no route for.
      if (auto page = WebResponse(state_.options(), req.base(), std::string_view(target.data(), target.size()))) {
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
  if (kind == RouteDecision::Kind::kHealth) {
    return state_.store().Ready(socket_.get_executor(),
                                storeDone([this](base::Status ready) { sendReply(handleHealth(ready)); }));
  }
  state_.store().Usage(socket_.get_executor(),
                       storeDone([this](StoreUsage usage) {
                         const Options& o = state_.options();
                         sendReply(handleMetrics(usage, o.metrics && o.metrics_listen_address.empty()));
                       }));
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

// ---- Upload ----

void Session::startUpload() {
  const auto declared = parser_->content_length();
  UploadStart start =
      handleUploadHeader(parser_->get().base(), declared ? std::optional<uint64_t>(*declared) : std::nullopt,
                         state_.options().max_file_size);
  if (start.reply) return sendReply(std::move(*start.reply));
  xfer_ = std::make_unique<Transfer>();
  xfer_->limit = start.limit;
  xfer_->verifier = std::move(start.verifier);
  xfer_->last_read = kReadAhead;  // the body may be waiting already
  // A body of known length gets a buffer no larger than itself.
  xfer_->chunk_size = declared ? static_cast<size_t>(std::clamp<uint64_t>(*declared, 1, kChunkBytes)) : kChunkBytes;
  xfer_->chunk_growth = declared ? static_cast<size_t>(std::clamp<uint64_t>(*declared, 1, kMaxChunkBytes)) : kMaxChunkBytes;
  if (state_.options().max_storage <= 0) return beginBody();
  if (!declared) {
    xfer_->reserve_chunks = true;  // counted chunk by chunk as it arrives
    return beginBody();
  }
  // A declared length is reserved whole before a byte of the body is read.
  const int64_t want = static_cast<int64_t>(*declared);
  state_.store().Usage(socket_.get_executor(), storeDone([this, want](StoreUsage usage) {
    if (!state_.Reserve(want, usage.bytes, state_.options().max_storage)) return sendReply(handleStorageFull());
    xfer_->reserved = want;
    beginBody();
  }));
}

void Session::beginBody() {
  if (!bodyPending()) return flushBody(true);
  // Reads of the body that find nothing ready must say so, not wait.
  if (!setNonBlocking()) return close();
  // Reads of the body fill at most what the buffer already holds: give it room.
  buffer().reserve(std::min(kReadAhead, xfer_->chunk_size));
  // The client waits for this before it sends the body; it is sent only now
  // that the body will be read.
  if (version_ >= 11 && beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    arm(Phase::kSend);
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (self->closed_) return;
                       if (ec) return self->rejectUpload(ec);
                       self->readBody();
                     });
    return;
  }
  readBody();
}

void Session::readBody() {
  // One deadline for the whole body, moved on by the bytes that come rather
  // than set again for every read.
  if (!body_timer_) {
    xfer_->body_progress = std::chrono::steady_clock::now();
    arm(Phase::kBody);
  }
  // From a client that sends fast, what the socket holds already is read at
  // once, on this strand, without a trip through the reactor for each piece;
  // only when nothing is ready does the read wait. A client that trickles
  // goes straight to the waiting read.
  for (int i = 0; i < kReadsAtOnce && xfer_->last_read >= kReadAhead / 2; ++i) {
    auto& body = parser_->get().body();
    body.data = chunk() + xfer_->filled;
    body.size = xfer_->chunk_cap - xfer_->filled;
    beast::error_code ec;
    http::read_some(socket_, buffer(), *parser_, ec);
    const bool again = ec == net::error::would_block || ec == net::error::try_again;
    if (again) ec = {};
    if (!takeBody(ec)) return;  // flushed, refused or failed: that path goes on
    if (again) break;
  }
  auto& body = parser_->get().body();
  body.data = chunk() + xfer_->filled;
  body.size = xfer_->chunk_cap - xfer_->filled;
  http::async_read_some(socket_, buffer(), *parser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
}

void Session::onBody(beast::error_code ec) {
  if (closed_) return;
  if (takeBody(ec)) readBody();
}

bool Session::takeBody(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};  // the chunk is full: not an error
  if (ec || xfer_->deferred_reply || xfer_->abandon) {
    disarm();
    rejectUpload(ec);
    return false;
  }
  const size_t n = xfer_->chunk_cap - xfer_->filled - parser_->get().body().size;
  xfer_->last_read = n;
  xfer_->filled += n;
  xfer_->received += n;
  if (n > 0) xfer_->body_progress = std::chrono::steady_clock::now();
  if (xfer_->received > xfer_->limit) {
    disarm();
    rejectUpload({});
    return false;
  }
  const bool last = !bodyPending();
  if (last) disarm();
  // The disk gets whole chunks, the last one excepted.
  if (xfer_->filled < xfer_->chunk_cap && !last) return true;
  flushBody(last);
  return false;
}

// Hands the filled chunk to the store and, unless it was the last, reads
// on into the other buffer meanwhile. With one write in flight already, the
// chunk waits and reading pauses until the write is done.
void Session::flushBody(bool last) {
  if (xfer_->writing) {
    xfer_->chunk_waiting = true;
    xfer_->last_waiting = last;
    return;
  }
  xfer_->writing = true;
  std::swap(xfer_->chunk, xfer_->spare);  // the filled chunk is written from xfer_->spare
  std::swap(xfer_->chunk_cap, xfer_->spare_cap);
  const size_t len = xfer_->filled;
  xfer_->filled = 0;
  // A client that fills whole chunks faster than they are written gets
  // larger ones, up to a limit: fewer trips to the store. A slow client
  // never fills one and keeps the small buffer.
  if (!last && len == xfer_->spare_cap && xfer_->chunk_size < xfer_->chunk_growth) {
    const size_t grown = std::min(xfer_->chunk_size * 2, xfer_->chunk_growth);
    // Both buffers may grow; what they hold beyond the first size comes from
    // the server's budget, so that many fast uploads at once stay within it.
    const int64_t held = 2 * static_cast<int64_t>(grown > kChunkBytes ? grown - kChunkBytes : 0);
    if (held <= xfer_->grown_bytes || state_.TakeBufferBytes(held - xfer_->grown_bytes)) {
      xfer_->grown_bytes = std::max(xfer_->grown_bytes, held);
      xfer_->chunk_size = grown;
      if (xfer_->chunk && xfer_->chunk_cap < xfer_->chunk_size) xfer_->chunk.reset();  // its write is long done
    } else {
      xfer_->chunk_growth = xfer_->chunk_size;  // the budget is spent: this upload keeps its size
    }
  }
  // An empty last chunk has no buffer, and needs none.
  storeChunk(xfer_->spare ? xfer_->spare.get() : nullptr, len, last);
  if (!last) readBody();
}

// Hands a chunk to the store: the writer is begun with the first one, each
// one but the last is appended, the last one commits. Its outcome comes to
// onFlushed; the chunk's buffer (the spare) is the store's until then.
void Session::storeChunk(const char* data, size_t len, bool last) {
  if (xfer_->writer) return reserveChunk(data, len, last);
  // The identifier is drawn first: the store keeps an upload under the
  // name it will have.
  std::optional<std::string> id = uploadId();
  if (!id) {
    auto abandon = storeDone([this](bool) { onFlushed(FlushResult{true, std::nullopt}); });
    return net::post(socket_.get_executor(), [abandon = std::move(abandon)]() mutable { abandon(true); });
  }
  state_.store().Begin(socket_.get_executor(), *id,
                       storeDone([this, data, len, last](base::Result<std::unique_ptr<ItemWriter>> begun) {
                         if (!begun.ok()) return onFlushed(FlushResult{true, handleStorageError(begun.status)});
                         xfer_->writer = std::move(begun.value);
                         reserveChunk(data, len, last);
                       }));
}

// A body that declared no length reserves its bytes against the storage
// cap chunk by chunk, as they come.
void Session::reserveChunk(const char* data, size_t len, bool last) {
  if (!xfer_->reserve_chunks || len == 0) return writeChunk(data, len, last);
  state_.store().Usage(socket_.get_executor(), storeDone([this, data, len, last](StoreUsage usage) {
    const int64_t want = static_cast<int64_t>(len);
    if (!state_.Reserve(want, usage.bytes, state_.options().max_storage)) {
      dropWriter();  // nothing of it stays
      return onFlushed(FlushResult{true, handleStorageFull()});
    }
    xfer_->reserved += want;
    writeChunk(data, len, last);
  }));
}

void Session::writeChunk(const char* data, size_t len, bool last) {
  const std::string_view piece(data ? data : "", len);
  if (!last) {
    return xfer_->writer->Append(socket_.get_executor(), piece, storeDone([this](base::Status st) {
      if (st.ok()) return onFlushed(FlushResult{});
      dropWriter();
      onFlushed(FlushResult{true, handleStorageError(st)});
    }));
  }
  store_busy_ = true;
  xfer_->writer->Commit(socket_.get_executor(), piece, xfer_->verifier,
                        [self = shared_from_this()](base::Status committed) {
                          self->store_busy_ = false;
                          ItemWriter& w = *self->xfer_->writer;
                          // Logged as stored even when nobody is left to tell.
                          FlushResult out{true, handleUploadStored(committed, w.id(), w.size())};
                          self->dropWriter();  // committed, or abandoned and so thrown away
                          // Committed bytes count in the store's usage from now on.
                          self->releaseReservation();
                          if (self->closed_) return self->letGo();
                          self->onFlushed(std::move(out));
                        });
}

std::optional<std::string> Session::uploadId() {
  auto [id, st] = NewItemId();
  if (st.ok()) return std::move(id);
  // Without random bytes the request is abandoned.
  base::Logf("Upload abandoned: %s", st.message().c_str());
  return std::nullopt;
}

void Session::onFlushed(FlushResult result) {
  xfer_->writing = false;
  if (xfer_->rejected) {
    // The body failed while the chunk before it was written: the writer is
    // free to go now.
    xfer_->rejected = false;
    return rejectUpload(xfer_->rejected_error);
  }
  if (result.finished) {
    // A refusal from the store while a read is still out: that read's end
    // brings the reply, so that only one read is ever pending.
    if (!xfer_->chunk_waiting && bodyPending()) {
      if (result.reply) xfer_->deferred_reply = std::make_unique<StringResponse>(std::move(*result.reply));
      xfer_->abandon = !xfer_->deferred_reply;
      return;
    }
    return finishUpload(std::move(result.reply));
  }
  if (xfer_->chunk_waiting) {
    xfer_->chunk_waiting = false;
    xfer_->body_progress = std::chrono::steady_clock::now();  // the client waited for the disk
    flushBody(xfer_->last_waiting);
  }
}

void Session::finishUpload(std::optional<StringResponse> reply) {
  releaseReservation();
  releaseBuffers();
  if (!reply) return close();  // abandoned: no reply at all
  sendReply(std::move(*reply));
}

void Session::rejectUpload(beast::error_code ec) {
  if (xfer_->writing) {
    // The writer is the store's until its write is back.
    xfer_->rejected = true;
    xfer_->rejected_error = ec;
    return;
  }
  dropWriter();
  releaseReservation();
  if (xfer_->deferred_reply || xfer_->abandon) {
    // The store refused already: its answer goes out, not the body's.
    xfer_->abandon = false;
    if (!xfer_->deferred_reply || (ec && (ec == http::error::partial_message || ec == http::error::end_of_stream ||
                                    !isHttpError(ec)))) {
      xfer_->deferred_reply.reset();
      return close();
    }
    keep_alive_ = false;
    StringResponse res = std::move(*xfer_->deferred_reply);
    xfer_->deferred_reply.reset();
    return sendReply(std::move(res));
  }
  if (!ec) {
    keep_alive_ = false;
    return sendReply(handleUploadTooLarge());
  }
  // A client that hung up, at the end of a chunk or in the middle, cannot
  // read a reply.
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || !isHttpError(ec)) {
    handleUploadCutOff();
    return close();
  }
  keep_alive_ = false;
  sendReply(handleUploadMalformed());
}

void Session::dropWriter() {
  // An uncommitted writer leaves nothing behind: its store clears up after it.
  if (xfer_) xfer_->writer.reset();
}

void Session::releaseReservation() {
  if (!xfer_ || xfer_->reserved == 0) return;
  state_.Release(xfer_->reserved);
  xfer_->reserved = 0;
}

// ---- Download ----

void Session::startDownload(std::string path) {
  DownloadRequest request = ParseDownload(parser_->get().base(), path);
  if (request.error) return sendReply(std::move(*request.error));
  if (request.head) {
    return state_.store().Inspect(socket_.get_executor(), request.id, std::move(request.proof),
                                  storeDone([this, id = request.id](base::Result<ItemInfo> info) {
                                    sendReply(handleInspected(id, info));
                                  }));
  }
  store_busy_ = true;
  state_.store().Claim(socket_.get_executor(), request.id, std::move(request.proof),
                       [self = shared_from_this(), id = request.id](base::Result<std::unique_ptr<ClaimedItem>> claim) {
                         self->store_busy_ = false;
                         DownloadStart start = handleClaimed(id, std::move(claim));
                         if (!self->closed_) return self->onClaimed(std::move(start));
                         // Nobody is left to deliver to: the item, burnt
                         // already, goes as a delivered one would.
                         if (start.item) start.item->Release(self->socket_.get_executor(), nullptr);
                         self->letGo();
                       });
}

void Session::onClaimed(DownloadStart start) {
  if (start.error) return sendReply(std::move(*start.error));
  out().item = std::move(start.item);
  writeItem();
}

void Session::writeItem() {
  out_->stream = std::make_unique<http::response<http::buffer_body>>();
  out_->stream->base() = DownloadHeader(out_->item->size(), out_->item->head());
  prepareHeader(*out_->stream, false);
  const std::string& head = out_->item->head();
  out_->sent = static_cast<int64_t>(head.size());
  auto& body = out_->stream->body();
  body.data = head.empty() ? nullptr : const_cast<char*>(head.data());
  body.size = head.size();
  // What follows the head goes by sendfile where the store has a file, so
  // the serializer's part ends with the head.
  body.more = out_->item->FileDescriptor() < 0 && out_->sent < out_->item->size();
  out_->stream_sr = std::make_unique<http::response_serializer<http::buffer_body>>(*out_->stream);
  arm(Phase::kSend);
  http::async_write(socket_, *out_->stream_sr,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->onItemWritten(ec); });
}

void Session::onItemWritten(beast::error_code ec) {
  if (closed_) return;
  if (ec == http::error::need_buffer) ec = {};  // the piece is sent, more follows
  // A reply lost on the way loses the item: it was burnt before sending.
  if (ec) return close();
  if (out_->sent >= out_->item->size()) {
    disarm();
    return endExchange();
  }
  if (out_->item->FileDescriptor() >= 0) return sendRest();
  disarm();  // the disk's time is not the client's
  char* buf = chunk();
  out_->item->Read(socket_.get_executor(), buf, xfer_->chunk_cap,
                   storeDone([this](base::Result<size_t> got) { onItemRead(std::move(got)); }));
}

// Sends what follows the head straight from the item's file, as far as the
// socket takes it without waiting; then waits, on the strand, until the
// socket can take more.
void Session::sendRest() {
  if (!setNonBlocking()) return close();  // sendfile must not wait for a slow client
  const int sock = socket_.native_handle();
  const int fd = out_->item->FileDescriptor();
  size_t turn = 0;
  while (out_->sent < out_->item->size()) {
    if (turn >= kSendTurn) break;  // let the other sessions of this thread in
    off_t pos = out_->sent;
    const size_t want = static_cast<size_t>(std::min<int64_t>(out_->item->size() - out_->sent, kSendTurn - turn));
    ssize_t n = ::sendfile(sock, fd, &pos, want);
    if (n > 0) {
      out_->sent += n;
      turn += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    const int err = n == 0 ? -1 : errno;
    // A client that hangs up is no news; a file that fails is.
    if (err != EPIPE && err != ECONNRESET) {
      base::Logf("Download cut short: %s",
                 err == -1 ? "unexpected end of item" : base::ErrnoStatus("sendfile", err).message().c_str());
    }
    return close();
  }
  if (out_->sent >= out_->item->size()) {
    disarm();
    return endExchange();
  }
  if (turn > 0) arm(Phase::kSend);  // the client takes bytes: its deadline starts again
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code wec) {
    if (self->closed_) return;
    if (wec) return self->close();
    self->sendRest();
  });
}

void Session::onItemRead(base::Result<size_t> got) {
  if (!got.ok() || got.value == 0) {
    // The length is announced already: closing early tells the client.
    base::Logf("Download cut short: %s", got.ok() ? "unexpected end of item" : got.status.message().c_str());
    return close();
  }
  out_->sent += static_cast<int64_t>(got.value);
  auto& body = out_->stream->body();
  body.data = xfer_->chunk.get();
  body.size = got.value;
  body.more = out_->sent < out_->item->size();
  arm(Phase::kSend);
  http::async_write(socket_, *out_->stream_sr,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->onItemWritten(ec); });
}

void Session::releaseItem() {
  if (!out_) return;
  out_->stream_sr.reset();
  out_->stream.reset();
  if (!out_->item) return;
  // Letting go of an item may be disk work (freeing a large burnt file's
  // blocks) or network work (removing a claim): its store does it in its
  // own time.
  out_->item->Release(socket_.get_executor(), nullptr);
  out_->item.reset();
}

// ---- Replies and the end of a connection ----

template <typename Body>
void Session::prepareHeader(http::response<Body>& res, bool close) {
  res.version(version_);
  res.set(http::field::date, HttpDate(std::time(nullptr)));
  // A body left unread would be taken for the next request: close instead.
  if (close || stopping_ || bodyPending()) keep_alive_ = false;
  res.keep_alive(keep_alive_);
}

void Session::sendReply(StringResponse res) {
  const bool close = http::token_list{res[http::field::connection]}.exists("close");
  prepareHeader(res, close);
  out().reply = std::make_unique<StringResponse>(std::move(res));
  out_->reply_sr = std::make_unique<http::response_serializer<http::string_body>>(*out_->reply);
  arm(Phase::kSend);
  auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->onReplyWritten(ec); };
  if (head_) return http::async_write_header(socket_, *out_->reply_sr, std::move(done));
  http::async_write(socket_, *out_->reply_sr, std::move(done));
}

void Session::onReplyWritten(beast::error_code ec) {
  if (closed_) return;
  disarm();
  out_->reply_sr.reset();
  out_->reply.reset();
  if (ec) return close();
  endExchange();
}

void Session::endExchange() {
  releaseItem();
  if (!keep_alive_) return lingerClose();
  readRequest();
}

void Session::lingerClose() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  releaseBuffers();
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
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  // Both fail only when the peer is gone already; there is nothing to do then.
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (out_ && out_->linger) out_->linger->cancel();
  disarm();
  // A store operation in flight still uses the writer or the item: they go
  // when it comes back.
  if (store_busy_) return;
  letGo();
}

}  // namespace ombrix::server
