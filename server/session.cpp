#include "server/session.h"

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
#include "server/router.h"
#include "server/web.h"

namespace ombrix::server {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After a reply that closes the connection, what the client still sends is
// read and dropped for this long, so that closing with unread bytes does not
// reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Errors of the HTTP parser, as opposed to those of the socket.
bool isHttpError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category();
}

}  // namespace

// ---- ServerState ----

bool ServerState::Add(Session* session, std::weak_ptr<Session> handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  sessions_.emplace(session, std::move(handle));
  return true;
}

void ServerState::Remove(Session* session) {
  std::function<void()> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(session);
    if (stopping_ && sessions_.empty() && all_done_) done = std::exchange(all_done_, nullptr);
  }
  if (done) done();
}

void ServerState::BeginStop(std::function<void()> all_done) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [ptr, handle] : sessions_) {
      if (auto s = handle.lock()) live.push_back(std::move(s));
    }
    if (!sessions_.empty()) {
      all_done_ = std::move(all_done);
      all_done = nullptr;
    }
  }
  if (all_done) all_done();
  for (auto& s : live) s->Stop();
}

void ServerState::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  all_done_ = nullptr;
}

// ---- Session: lifetime ----

Session::Session(tcp::socket socket, ServerState& state) : socket_(std::move(socket)), state_(state) {}

Session::~Session() { state_.Remove(this); }

void Session::Run() {
  if (!state_.Add(this, weak_from_this())) return;  // stopping: the socket closes with us
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
}

void Session::Stop() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->idle_) self->close();
  });
}

template <typename Work, typename Done>
void Session::onFilePool(Work work, Done done) {
  net::post(state_.files(), [self = shared_from_this(), work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    net::post(self->socket_.get_executor(),
              [self, result = std::move(result), done = std::move(done)]() mutable { done(std::move(result)); });
  });
}

char* Session::chunk() {
  if (!chunk_) chunk_.reset(new char[chunk_size_]);
  return chunk_.get();
}

// ---- Reading a request ----

void Session::readRequest() {
  if (stopping_ || closed_) return close();
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // Bodies are counted by the upload itself, which knows its limit only once
  // the header has been routed.
  parser_->body_limit(boost::none);
  // An idle connection keeps as little memory as it can.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  chunk_.reset();
  chunk_size_ = kChunkBytes;
  idle_ = true;
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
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
  const auto target = req.target();
  RouteDecision decision = Route(std::string_view(target.data(), target.size()));
  switch (decision.kind) {
    case RouteDecision::Kind::kUpload:
      return startUpload();
    case RouteDecision::Kind::kDownload:
      return startDownload(std::move(decision.path));
    case RouteDecision::Kind::kNotFound:
      // The browser page's few paths are among those the router has no route for.
      if (auto page = WebResponse(req.base(), std::string_view(target.data(), target.size()))) {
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
      handleUploadHeader(parser_->get().base(), declared ? std::optional<uint64_t>(*declared) : std::nullopt);
  if (start.reply) return sendReply(std::move(*start.reply));
  limit_ = start.limit;
  received_ = 0;
  filled_ = 0;
  // A body of known length gets a buffer no larger than itself.
  chunk_size_ = declared ? static_cast<size_t>(std::clamp<uint64_t>(*declared, 1, kChunkBytes)) : kChunkBytes;
  chunk_.reset();
  if (!bodyPending()) return flushBody(true);
  // The file pool reads what is ready without waiting (readBodyNow); the
  // network threads' reads are asynchronous and do not mind.
  beast::error_code nb;
  socket_.non_blocking(true, nb);
  if (nb) return close();
  // Reads of the body fill at most what the buffer already holds: give it room.
  buffer_.reserve(std::min(kReadAhead, chunk_size_));
  // The client waits for this before it sends the body; it is sent only now
  // that the body will be read.
  if (version_ >= 11 && beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->rejectUpload(ec);
                       self->readBody();
                     });
    return;
  }
  readBody();
}

void Session::readBody() {
  auto& body = parser_->get().body();
  body.data = chunk() + filled_;
  body.size = chunk_size_ - filled_;
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
}

void Session::onBody(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};  // the chunk is full: not an error
  if (ec) return rejectUpload(ec);
  const size_t n = chunk_size_ - filled_ - parser_->get().body().size;
  filled_ += n;
  received_ += n;
  if (received_ > limit_) return rejectUpload({});
  const bool last = !bodyPending();
  // The disk gets whole chunks, the last one excepted.
  if (filled_ < chunk_size_ && !last) return readBody();
  flushBody(last);
}

void Session::flushBody(bool last) {
  onFilePool([this, len = filled_, last] { return storeChunk(len, last); },
             [this](FlushResult result) { onFlushed(std::move(result)); });
}

Session::FlushResult Session::storeChunk(size_t len, bool last) {
  FlushResult out;
  for (;;) {
    if (!writer_) {
      // The identifier is drawn first: the store keeps an upload under the
      // name it will have. Without random bytes the request is abandoned.
      auto [id, idst] = NewItemId();
      if (!idst.ok()) {
        base::Logf("Upload abandoned: %s", idst.message().c_str());
        out.finished = true;
        return out;
      }
      auto [writer, st] = state_.store().Begin(id);
      if (!st.ok()) {
        out.finished = true;
        out.reply = handleStorageError(st);
        return out;
      }
      writer_ = std::move(writer);
    }
    if (len > 0) {
      base::Status st = writer_->Append(std::string_view(chunk_.get(), len));
      if (!st.ok()) {
        writer_.reset();
        out.finished = true;
        out.reply = handleStorageError(st);
        return out;
      }
    }
    filled_ = 0;
    if (last) break;
    // A client that keeps sending has its next bytes waiting in the socket:
    // they are read here, until none are ready, instead of going back to a
    // network thread for every chunk. No other operation on the socket is
    // pending meanwhile.
    if (!readBodyNow(&out)) return out;
    len = filled_;
    last = !bodyPending();
  }
  out.finished = true;
  out.reply = handleUploadFinish(*writer_);
  writer_.reset();  // committed, or abandoned and so thrown away
  return out;
}

// Fills chunk_ from what the socket holds, without waiting. True once the
// chunk is full or the body complete; false when nothing more is ready
// (the network thread reads on) or the body cannot be read (out->rejected).
bool Session::readBodyNow(FlushResult* out) {
  for (;;) {
    auto& body = parser_->get().body();
    body.data = chunk_.get() + filled_;
    body.size = chunk_size_ - filled_;
    beast::error_code ec;
    http::read_some(socket_, buffer_, *parser_, ec);
    const size_t n = chunk_size_ - filled_ - parser_->get().body().size;
    filled_ += n;
    received_ += n;
    if (ec == http::error::need_buffer) ec = {};  // the chunk is full: not an error
    if (received_ > limit_) {
      out->rejected = true;
      return false;
    }
    if (ec == net::error::would_block || ec == net::error::try_again) return false;
    if (ec) {
      out->rejected = true;
      out->read_error = ec;
      return false;
    }
    if (!bodyPending() || filled_ == chunk_size_) return true;
  }
}

void Session::onFlushed(FlushResult result) {
  if (result.rejected) return rejectUpload(result.read_error);
  if (!result.finished) return readBody();  // goes on at filled_
  chunk_.reset();
  if (!result.reply) return close();  // abandoned: no reply at all
  sendReply(std::move(*result.reply));
}

void Session::rejectUpload(beast::error_code ec) {
  dropWriter();
  StringResponse res = handleUploadRejected();
  if (ec && !isHttpError(ec)) return close();  // the peer is gone: nobody to answer
  keep_alive_ = false;
  sendReply(std::move(res));
}

void Session::dropWriter() {
  if (!writer_) return;
  // Removing a named temporary touches the disk: it goes to the file pool.
  net::post(state_.files(), [w = std::shared_ptr<ItemWriter>(std::move(writer_))] {});
}

// ---- Download ----

void Session::startDownload(std::string path) {
  onFilePool([this, path = std::move(path)] { return handleDownload(state_.store(), path); },
             [this](DownloadStart start) { onClaimed(std::move(start)); });
}

void Session::onClaimed(DownloadStart start) {
  if (start.error) return sendReply(std::move(*start.error));
  item_ = std::move(start.item);
  writeItem();
}

void Session::writeItem() {
  stream_.emplace();
  stream_->base() = DownloadHeader(*item_);
  prepareHeader(*stream_, false);
  const std::string& head = item_->head();
  sent_ = static_cast<int64_t>(head.size());
  auto& body = stream_->body();
  body.data = head.empty() ? nullptr : const_cast<char*>(head.data());
  body.size = head.size();
  // What follows the head goes by sendfile where the store has a file, so
  // the serializer's part ends with the head.
  body.more = item_->FileDescriptor() < 0 && sent_ < item_->size();
  stream_sr_.emplace(*stream_);
  auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->onItemWritten(ec); };
  if (head_) return http::async_write_header(socket_, *stream_sr_, std::move(done));
  http::async_write(socket_, *stream_sr_, std::move(done));
}

void Session::onItemWritten(beast::error_code ec) {
  if (ec == http::error::need_buffer) ec = {};  // the piece is sent, more follows
  // A reply lost on the way loses the item: it was burnt before sending.
  if (ec) return close();
  if (head_ || sent_ >= item_->size()) return endExchange();
  if (item_->FileDescriptor() >= 0) return sendRest();
  onFilePool([item = item_.get(), buf = chunk()] { return item->Read(buf, kChunkBytes); },
             [this](base::Result<size_t> got) { onItemRead(std::move(got)); });
}

void Session::sendRest() {
  beast::error_code ec;
  socket_.native_non_blocking(true, ec);  // sendfile must not wait for a slow client
  if (ec) return close();
  // The file pool sends as much as the socket takes: reading the file may
  // wait for the disk. No other operation is pending on the socket meanwhile.
  onFilePool(
      [sock = socket_.native_handle(), fd = item_->FileDescriptor(), offset = sent_, left = item_->size() - sent_] {
        SendResult out;
        off_t pos = offset;
        while (static_cast<int64_t>(out.sent) < left) {
          const size_t want = static_cast<size_t>(std::min<int64_t>(left - static_cast<int64_t>(out.sent), 1 << 20));
          ssize_t n = ::sendfile(sock, fd, &pos, want);
          if (n > 0) {
            out.sent += static_cast<size_t>(n);
          } else if (n == 0) {
            out.error = -1;
            break;
          } else if (errno == EAGAIN) {
            out.would_block = true;
            break;
          } else if (errno != EINTR) {
            out.error = errno;
            break;
          }
        }
        return out;
      },
      [this](SendResult result) { onSent(result); });
}

void Session::onSent(SendResult result) {
  sent_ += static_cast<int64_t>(result.sent);
  if (result.error != 0) {
    // A client that hangs up is no news; a file that fails is.
    if (result.error != EPIPE && result.error != ECONNRESET) {
      base::Logf("Download cut short: %s", result.error == -1 ? "unexpected end of item"
                                                               : base::ErrnoStatus("sendfile", result.error).message().c_str());
    }
    return close();
  }
  if (sent_ >= item_->size()) return endExchange();
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->close();
    self->sendRest();
  });
}

void Session::onItemRead(base::Result<size_t> got) {
  if (!got.ok() || got.value == 0) {
    // The length is announced already: closing early tells the client.
    base::Logf("Download cut short: %s", got.ok() ? "unexpected end of item" : got.status.message().c_str());
    return close();
  }
  sent_ += static_cast<int64_t>(got.value);
  auto& body = stream_->body();
  body.data = chunk_.get();
  body.size = got.value;
  body.more = sent_ < item_->size();
  http::async_write(socket_, *stream_sr_,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->onItemWritten(ec); });
}

void Session::releaseItem() {
  stream_sr_.reset();
  stream_.reset();
  if (!item_) return;
  // Closing the last descriptor of a burnt file frees its blocks: quick for
  // a small file, disk work for a large one.
  if (item_->size() <= static_cast<int64_t>(kChunkBytes)) {
    item_.reset();
    return;
  }
  net::post(state_.files(), [item = std::shared_ptr<ClaimedItem>(std::move(item_))] {});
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
  reply_.emplace(std::move(res));
  reply_sr_.emplace(*reply_);
  auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->onReplyWritten(ec); };
  if (head_) return http::async_write_header(socket_, *reply_sr_, std::move(done));
  http::async_write(socket_, *reply_sr_, std::move(done));
}

void Session::onReplyWritten(beast::error_code ec) {
  reply_sr_.reset();
  reply_.reset();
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
  chunk_.reset();
  drain_.reset(new char[kDrainBytes]);
  linger_.emplace(socket_.get_executor());
  linger_->expires_after(kLingerTime);
  linger_->async_wait([self = shared_from_this()](beast::error_code) { self->close(); });
  drain();
}

void Session::drain() {
  socket_.async_read_some(net::buffer(drain_.get(), kDrainBytes),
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
  if (linger_) linger_->cancel();
  dropWriter();
  releaseItem();
}

}  // namespace ombrix::server
