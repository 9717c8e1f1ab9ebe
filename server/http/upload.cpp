#include "server/http/upload.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace ombrix::server {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A client that hung up, at the end of a piece or in the middle, or a socket
// error: nobody is left to read a reply.
bool clientGone(const beast::error_code& ec) {
  return ec == http::error::partial_message || ec == http::error::end_of_stream ||
         ec.category() != make_error_code(http::error::end_of_stream).category();
}

}  // namespace

UploadPipeline::UploadPipeline(Session& session, UploadStart start, std::optional<uint64_t> declared)
    : session_(session), limit_(start.limit), verifier_(std::move(start.verifier)), terms_(std::move(start.terms)),
      declared_(declared),
      // A body of known length gets a buffer no larger than itself.
      chunk_size_(declared ? static_cast<size_t>(std::clamp<uint64_t>(*declared, 1, kChunkBytes)) : kChunkBytes),
      first_chunk_size_(chunk_size_),
      chunk_growth_(declared ? static_cast<size_t>(std::clamp<uint64_t>(*declared, 1, kMaxChunkBytes))
                             : kMaxChunkBytes) {}

UploadPipeline::~UploadPipeline() {
  releaseReservation();
  releaseBuffers();
}

template <typename Done>
auto UploadPipeline::storeDone(Done done) {
  return [self = session_.self(), this, done = std::move(done)](auto result) mutable {
    if (self->closed()) {
      state_ = State::kDone;
      return Closed();
    }
    done(std::move(result));
  };
}

void UploadPipeline::Closed() {
  cancelMemoryWait();
  switch (state_) {
    case State::kStoring:
    case State::kStoringFull:
    case State::kCommitting:
    case State::kFailedWhileStoring:
      return;  // the writer is the store's until its answer is back
    default:
      break;
  }
  state_ = State::kDone;
  dropWriter();
  releaseReservation();
}

void UploadPipeline::Start() {
  // A chunk that declares more than the upload may still take is refused
  // from its size line, without waiting for its bytes.
  session_.parser().body_limit(limit_);
  const Options& o = session_.options();
  if (o.max_storage <= 0 && o.max_items <= 0) return beginBody();
  // A body without a declared length is counted chunk by chunk as it
  // arrives; a declared length is reserved whole before a byte of the body
  // is read. Either way the item's place and its block are reserved first.
  reserve_chunks_ = !declared_ && o.max_storage > 0;
  const int64_t want = declared_ ? static_cast<int64_t>(*declared_) : 0;
  state_ = State::kReserving;
  session_.state().store().Usage(session_.executor(), storeDone([this, want](StoreUsage usage) {
    if (!session_.state().ReserveItem(want, usage)) {
      state_ = State::kDone;
      return session_.sendReply(handleStorageFull());
    }
    reserved_ = want + session_.state().storageBlock();
    item_reserved_ = true;
    beginBody();
  }));
}

bool UploadPipeline::BodyDeadlinePassed() {
  // The body's deadline runs from its last byte, and not while reading
  // waits for the store.
  const Options& o = session_.options();
  const auto now = Clock::now();
  if (state_ == State::kStoringFull) {
    restartWindow(now);
    session_.arm(Session::Phase::kBody);
    return false;
  }
  if (nanosSince(body_progress_, now) >= o.body_timeout_ns) {
    handleUploadTimedOut();
    return true;
  }
  if (o.min_body_rate > 0 && nanosSince(window_start_, now) >= o.min_body_rate_window_ns) {
    // A body that keeps coming, but too slowly, holds its connection and
    // buffers as long as a stalled one would: it is cut the same way. Time
    // spent waiting for buffer memory is the server's, not the client's.
    const double due = static_cast<double>(o.min_body_rate) * static_cast<double>(o.min_body_rate_window_ns) / 1e9;
    if (!memory_wait_ && static_cast<double>(received_ - window_received_) < due) {
      handleUploadTimedOut();
      return true;
    }
    restartWindow(now);
  }
  armBody(now);
  return false;
}

void UploadPipeline::restartWindow(Clock::time_point now) {
  window_start_ = now;
  window_received_ = received_;
}

// The body's deadline: its time-out from the last byte, or the end of the
// rate's window, whichever comes first.
void UploadPipeline::armBody(Clock::time_point now) {
  const Options& o = session_.options();
  int64_t ns = o.body_timeout_ns - nanosSince(body_progress_, now);
  if (o.min_body_rate > 0) ns = std::min(ns, o.min_body_rate_window_ns - nanosSince(window_start_, now));
  session_.arm(Session::Phase::kBody, std::max<int64_t>(ns, 1));
}

void UploadPipeline::beginBody() {
  state_ = State::kReading;
  if (!session_.bodyPending()) return flushBody(true);
  // Reads of the body that find nothing ready must say so, not wait.
  if (!session_.setNonBlocking()) return session_.close();
  restartWindow(Clock::now());
  // The client waits for this before it sends the body; it is sent only now
  // that the body will be read.
  if (session_.version() >= 11 && beast::iequals(session_.parser().get()[http::field::expect], "100-continue")) {
    state_ = State::kContinue;
    continued_ = true;
    session_.arm(Session::Phase::kSend);
    net::async_write(session_.socket(), net::buffer(kContinue.data(), kContinue.size()),
                     [self = session_.self(), this](beast::error_code ec, size_t) {
                       if (self->closed()) return;
                       state_ = State::kReading;
                       if (ec) return reject(ec);
                       readBody();
                     });
    return;
  }
  readBody();
}

void UploadPipeline::readBody() {
  // One deadline for the whole body, moved on by the bytes that come rather
  // than set again for every read.
  if (session_.armed() != Session::Phase::kBody) {
    body_progress_ = Clock::now();
    armBody(body_progress_);
  }
  // Nothing is read without buffers to read into: until the budget has
  // room, the socket is left alone (the deadline above still runs).
  if (!haveBuffers()) return;
  auto& parser = session_.parser();
  // From a client that sends fast, what the socket holds already is read at
  // once, on this strand, without a trip through the reactor for each piece;
  // only when nothing is ready does the read wait. A client that trickles
  // goes straight to the waiting read.
  for (int i = 0; i < kReadsAtOnce && last_read_ >= kReadAhead / 2; ++i) {
    auto& body = parser.get().body();
    body.data = chunk_.get() + filled_;
    body.size = chunk_cap_ - filled_;
    beast::error_code ec;
    http::read_some(session_.socket(), session_.buffer(), parser, ec);
    const bool again = ec == net::error::would_block || ec == net::error::try_again;
    if (again) ec = {};
    if (!takeBody(ec)) return;  // flushed, refused or failed: that path goes on
    if (again) break;
  }
  auto& body = parser.get().body();
  body.data = chunk_.get() + filled_;
  body.size = chunk_cap_ - filled_;
  http::async_read_some(session_.socket(), session_.buffer(), parser,
                        [self = session_.self(), this](beast::error_code ec, size_t) { onBody(ec); });
}

void UploadPipeline::onBody(beast::error_code ec) {
  if (session_.closed()) return;
  if (takeBody(ec)) readBody();
}

bool UploadPipeline::takeBody(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};  // the chunk is full: not an error
  // A chunk's size line said more than the upload may take: too large, as
  // the bytes themselves would have been.
  const bool chunk_too_large = ec == http::error::body_limit;
  if (chunk_too_large) ec = {};
  if (ec || chunk_too_large || state_ == State::kRefusedWhileReading) {
    session_.disarm();
    reject(ec);
    return false;
  }
  const size_t n = chunk_cap_ - filled_ - session_.parser().get().body().size;
  last_read_ = n;
  filled_ += n;
  received_ += n;
  if (n > 0) body_progress_ = Clock::now();
  if (received_ > limit_) {
    session_.disarm();
    reject({});
    return false;
  }
  const bool last = !session_.bodyPending();
  if (last) session_.disarm();
  // The store gets whole chunks, the last one excepted.
  if (filled_ < chunk_cap_ && !last) return true;
  flushBody(last);
  return false;
}

// Hands the filled chunk to the store and, unless it was the last, reads on
// into the other buffer meanwhile. With one chunk with the store already,
// the chunk waits and reading pauses until the store is done.
void UploadPipeline::flushBody(bool last) {
  if (state_ == State::kStoring) {
    state_ = State::kStoringFull;
    full_is_last_ = last;
    return;
  }
  state_ = last ? State::kCommitting : State::kStoring;
  std::swap(chunk_, spare_);  // the filled chunk is written from spare_
  std::swap(chunk_cap_, spare_cap_);
  const size_t len = filled_;
  filled_ = 0;
  if (!last) growChunks(len);
  // An empty last chunk has no buffer, and needs none.
  storeChunk(spare_ ? spare_.get() : nullptr, len, last);
  if (!last) readBody();
}

// The writer is begun with the first chunk, each one but the last is
// appended, the last one commits. The outcome comes to onStored.
void UploadPipeline::storeChunk(const char* data, size_t len, bool last) {
  if (writer_) return reserveChunk(data, len, last);
  // The identifier is drawn first: the store keeps an upload under the
  // name it will have.
  auto [id, idst] = NewItemId();
  if (!idst.ok()) {
    auto refuse = storeDone([this](StringResponse reply) { onStored(Outcome{true, std::move(reply)}); });
    return net::post(session_.executor(),
                     [refuse = std::move(refuse), reply = handleNoIdentifier(idst)]() mutable { refuse(std::move(reply)); });
  }
  session_.state().store().Begin(
      session_.executor(), id,
      storeDone([this, data, len, last](base::Result<std::unique_ptr<ItemWriter>> begun) {
        if (!begun.ok()) return onStored(Outcome{true, handleStorageError(begun.status)});
        writer_ = std::move(begun.value);
        reserveChunk(data, len, last);
      }));
}

// A body that declared no length reserves its bytes against the storage
// cap chunk by chunk, as they come.
void UploadPipeline::reserveChunk(const char* data, size_t len, bool last) {
  if (!reserve_chunks_ || len == 0) return writeChunk(data, len, last);
  session_.state().store().Usage(session_.executor(), storeDone([this, data, len, last](StoreUsage usage) {
    const int64_t want = static_cast<int64_t>(len);
    if (!session_.state().ReserveBytes(want, usage)) {
      dropWriter();  // nothing of it stays
      return onStored(Outcome{true, handleStorageFull()});
    }
    reserved_ += want;
    writeChunk(data, len, last);
  }));
}

void UploadPipeline::writeChunk(const char* data, size_t len, bool last) {
  const std::string_view piece(data ? data : "", len);
  if (!last) {
    return writer_->Append(session_.executor(), piece, storeDone([this](base::Status st) {
      if (st.ok()) return onStored(Outcome{});
      dropWriter();
      onStored(Outcome{true, handleStorageError(st)});
    }));
  }
  writer_->SetTerms(terms_);
  writer_->Commit(session_.executor(), piece, verifier_, [self = session_.self(), this](base::Status committed) {
    // Logged as stored even when nobody is left to tell.
    Outcome out{true, handleUploadStored(committed, writer_->id(), writer_->size(), terms_.expires_at_ns,
                                                session_.options().retention_ns)};
    dropWriter();  // committed, or abandoned and so thrown away
    // Committed bytes count in the store's usage from now on.
    releaseReservation();
    if (self->closed()) {
      state_ = State::kDone;
      return;
    }
    onStored(std::move(out));
  });
}

void UploadPipeline::onStored(Outcome outcome) {
  const State was = state_;
  const bool waiting_for_memory = memory_wait_ != nullptr;
  if (was == State::kFailedWhileStoring) {
    // The body failed while the chunk before it was stored: the writer is
    // free to go now.
    state_ = State::kReading;
    return reject(failure_);
  }
  if (outcome.finished) {
    // A refusal from the store while a read is still out: that read's end
    // brings the reply, so that only one read is ever pending. Reading
    // that waits for memory has no read out.
    cancelMemoryWait();
    if (was == State::kStoring && session_.bodyPending() && !waiting_for_memory) {
      state_ = State::kRefusedWhileReading;
      refusal_ = std::move(outcome.reply);
      return;
    }
    return finish(std::move(outcome.reply));
  }
  state_ = State::kReading;
  if (was == State::kStoringFull) {
    body_progress_ = Clock::now();  // the client waited for the store
    flushBody(full_is_last_);
  } else if (memory_wait_ && !chunk_ && spare_) {
    // Reading waits for a buffer while the one the store wrote is free
    // again: that one will do, and the wait ends.
    cancelMemoryWait();
    chunk_ = std::move(spare_);
    chunk_cap_ = std::exchange(spare_cap_, 0);
    readBody();
  }
}

void UploadPipeline::finish(std::optional<StringResponse> reply) {
  state_ = State::kDone;
  releaseReservation();
  releaseBuffers();
  if (!reply) return session_.close();  // abandoned: no reply at all
  session_.sendReply(std::move(*reply));
}

void UploadPipeline::reject(beast::error_code ec) {
  switch (state_) {
    case State::kStoring:
    case State::kStoringFull:
    case State::kCommitting:
      // The writer is the store's until its answer is back.
      state_ = State::kFailedWhileStoring;
      failure_ = ec;
      return;
    default:
      break;
  }
  dropWriter();
  releaseReservation();
  if (state_ == State::kRefusedWhileReading) {
    // The store refused already: its answer goes out, not the body's.
    state_ = State::kDone;
    std::optional<StringResponse> refusal = std::exchange(refusal_, std::nullopt);
    if (!refusal || (ec && clientGone(ec))) return session_.close();
    session_.closeAfterReply();
    return session_.sendReply(std::move(*refusal));
  }
  state_ = State::kDone;
  if (!ec) {
    session_.closeAfterReply();
    return session_.sendReply(handleUploadTooLarge());
  }
  if (clientGone(ec)) {
    handleUploadCutOff();
    return session_.close();
  }
  session_.closeAfterReply();
  session_.sendReply(handleUploadMalformed());
}

void UploadPipeline::dropWriter() {
  // An uncommitted writer leaves nothing behind: its store clears up after it.
  writer_.reset();
}

void UploadPipeline::releaseReservation() {
  if (reserved_ == 0 && !item_reserved_) return;
  session_.state().Release(reserved_, item_reserved_);
  reserved_ = 0;
  item_reserved_ = false;
}

void UploadPipeline::releaseBuffers() {
  cancelMemoryWait();
  chunk_.reset();
  spare_.reset();
  readahead_ = 0;
  trimMemory();
  session_.state().GiveGrowthBytes(grown_bytes_);
  grown_bytes_ = 0;
}

int64_t UploadPipeline::nanosSince(Clock::time_point then, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count();
}

}  // namespace ombrix::server
