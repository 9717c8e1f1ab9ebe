#include "server/http/download.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/errno_status.h"
#include "base/log.h"

namespace ombrix::server {

DownloadPipeline::~DownloadPipeline() { release(); }

void DownloadPipeline::Closed() {
  if (state_ == State::kLooking || state_ == State::kClaiming || state_ == State::kReading) return;
  state_ = State::kDone;
  release();
}

void DownloadPipeline::Start(DownloadRequest request) {
  if (request.head) {
    state_ = State::kLooking;
    return session_.state().store().Inspect(
        session_.executor(), request.id, std::move(request.proof),
        [self = session_.self(), this, id = request.id](base::Result<ItemInfo> info) {
          state_ = State::kDone;
          if (self->closed()) return;
          self->sendReply(handleInspected(id, info));
        });
  }
  state_ = State::kClaiming;
  session_.state().store().Claim(
      session_.executor(), request.id, std::move(request.proof),
      [self = session_.self(), this, id = request.id](base::Result<std::unique_ptr<ClaimedItem>> claim) {
        state_ = State::kDone;
        DownloadStart start = handleClaimed(id, std::move(claim));
        item_ = std::move(start.item);
        // Nobody is left to deliver to: the item, burnt already, goes as a
        // delivered one would.
        if (self->closed()) return release();
        onClaimed(std::move(start));
      });
}

void DownloadPipeline::onClaimed(DownloadStart start) {
  if (start.error) return session_.sendReply(std::move(*start.error));
  writeItem();
}

void DownloadPipeline::writeItem() {
  state_ = State::kWriting;
  stream_ = std::make_unique<http::response<http::buffer_body>>();
  stream_->base() = DownloadHeader(item_->size(), item_->head());
  session_.prepareHeader(*stream_, false);
  const std::string& head = item_->head();
  sent_ = static_cast<int64_t>(head.size());
  auto& body = stream_->body();
  body.data = head.empty() ? nullptr : const_cast<char*>(head.data());
  body.size = head.size();
  // What follows the head goes by sendfile where the store has a file, so
  // the serializer's part ends with the head.
  body.more = item_->FileDescriptor() < 0 && sent_ < item_->size();
  stream_sr_ = std::make_unique<http::response_serializer<http::buffer_body>>(*stream_);
  session_.arm(Session::Phase::kSend);
  http::async_write(session_.socket(), *stream_sr_,
                    [self = session_.self(), this](beast::error_code ec, size_t) { onItemWritten(ec); });
}

void DownloadPipeline::onItemWritten(beast::error_code ec) {
  if (session_.closed()) return;
  if (ec == http::error::need_buffer) ec = {};  // the piece is sent, more follows
  // A reply lost on the way loses the item: it was burnt before sending.
  if (ec) return session_.close();
  if (sent_ >= item_->size()) {
    session_.disarm();
    state_ = State::kDone;
    release();
    // The last thing done here: the session lets go of this pipeline in it.
    return session_.endExchange();
  }
  if (item_->FileDescriptor() >= 0) {
    state_ = State::kSendfile;
    return sendRest();
  }
  session_.disarm();  // the store's time is not the client's
  if (!buf_) buf_.reset(new char[kReadBytes]);
  state_ = State::kReading;
  item_->Read(session_.executor(), buf_.get(), kReadBytes,
              [self = session_.self(), this](base::Result<size_t> got) {
                state_ = State::kWriting;
                if (self->closed()) {
                  state_ = State::kDone;
                  return release();
                }
                onItemRead(std::move(got));
              });
}

// Sends what follows the head straight from the item's file, as far as the
// socket takes it without waiting; then waits, on the strand, until the
// socket can take more.
void DownloadPipeline::sendRest() {
  if (!session_.setNonBlocking()) return session_.close();  // sendfile must not wait for a slow client
  const int sock = session_.socket().native_handle();
  const int fd = item_->FileDescriptor();
  size_t turn = 0;
  while (sent_ < item_->size()) {
    if (turn >= kSendTurn) break;  // let the other sessions of this thread in
    off_t pos = sent_;
    const size_t want = static_cast<size_t>(std::min<int64_t>(item_->size() - sent_, kSendTurn - turn));
    ssize_t n = ::sendfile(sock, fd, &pos, want);
    if (n > 0) {
      sent_ += n;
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
    return session_.close();
  }
  if (sent_ >= item_->size()) {
    session_.disarm();
    state_ = State::kDone;
    release();
    return session_.endExchange();  // the last thing done here, as above
  }
  if (turn > 0) session_.arm(Session::Phase::kSend);  // the client takes bytes: its deadline starts again
  session_.socket().async_wait(tcp::socket::wait_write, [self = session_.self(), this](beast::error_code wec) {
    if (self->closed()) return;
    if (wec) return self->close();
    sendRest();
  });
}

void DownloadPipeline::onItemRead(base::Result<size_t> got) {
  if (!got.ok() || got.value == 0) {
    // The length is announced already: closing early tells the client.
    base::Logf("Download cut short: %s", got.ok() ? "unexpected end of item" : got.status.message().c_str());
    return session_.close();
  }
  sent_ += static_cast<int64_t>(got.value);
  auto& body = stream_->body();
  body.data = buf_.get();
  body.size = got.value;
  body.more = sent_ < item_->size();
  session_.arm(Session::Phase::kSend);
  http::async_write(session_.socket(), *stream_sr_,
                    [self = session_.self(), this](beast::error_code ec, size_t) { onItemWritten(ec); });
}

// Letting go of an item may be disk work (freeing a large burnt file's
// blocks) or network work (removing a claim): its store does it in its own
// time.
void DownloadPipeline::release() {
  stream_sr_.reset();
  stream_.reset();
  if (!item_) return;
  item_->Release(session_.executor(), nullptr);
  item_.reset();
}

}  // namespace ombrix::server
