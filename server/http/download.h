// The download pipeline: one GET or HEAD of /download/<id>. A HEAD looks at
// the item; a GET claims it, then writes the header and the head in one
// write and the rest by sendfile from the item's file, or, for a store
// without files, by reads from the store into a buffer.
//
// Threads: a pipeline is its session's, made for one request, and every
// member is used on the session's strand only. While the store works
// (kLooking, kClaiming, kReading) the item and the read buffer are the
// store's, and the pipeline lets go of neither before its answer is back.
#ifndef OMBRIX_SERVER_HTTP_DOWNLOAD_H_
#define OMBRIX_SERVER_HTTP_DOWNLOAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/http/handlers.h"
#include "server/http/pipeline.h"
#include "server/http/session.h"
#include "server/store/item_store.h"

namespace ombrix::server {

class DownloadPipeline : public RequestPipeline {
 public:
  explicit DownloadPipeline(Session& session) : session_(session) {}
  // Releases the item, if it still holds one.
  ~DownloadPipeline() override;
  DownloadPipeline(const DownloadPipeline&) = delete;
  DownloadPipeline& operator=(const DownloadPipeline&) = delete;

  // Answers `request` (from ParseDownload, without an error).
  void Start(DownloadRequest request);
  // Whether the item's bytes are on their way out (for the send deadline's
  // log line).
  bool Sending() const override { return state_ == State::kWriting || state_ == State::kSendfile; }
  // The connection closed: the item goes now, or once the store is through
  // with it.
  void Closed() override;

 private:
  // At most this much of an item goes out by sendfile in one turn of the
  // strand, so that one large download does not hold up the other sessions
  // of its thread.
  static constexpr size_t kSendTurn = 1 << 20;
  // One read of an item from a store without files.
  static constexpr size_t kReadBytes = 64 * 1024;

  enum class State {
    kLooking,   // a HEAD: the store looks at the item
    kClaiming,  // a GET: the store claims the item
    kWriting,   // the header, the head or a piece read is being written
    kSendfile,  // the rest goes by sendfile, or waits for the socket to take more
    kReading,   // the store reads the next piece
    kDone,      // all of it is out, or the connection closed
  };

  void onClaimed(DownloadStart start);
  void writeItem();
  void onItemWritten(beast::error_code ec);
  void sendRest();
  void onItemRead(base::Result<size_t> got);
  void release();

  Session& session_;
  State state_ = State::kDone;
  std::unique_ptr<ClaimedItem> item_;
  std::unique_ptr<http::response<http::buffer_body>> stream_;
  std::unique_ptr<http::response_serializer<http::buffer_body>> stream_sr_;
  std::unique_ptr<char[]> buf_;  // the piece read, for a store without files
  int64_t sent_ = 0;             // item bytes handed to the serializer or the socket
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_DOWNLOAD_H_
