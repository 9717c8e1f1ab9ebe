// The upload pipeline: the body of one POST /upload, from the socket into
// the store. The body is gathered in a chunk and handed to the store a chunk
// at a time; a body that fits one chunk is one Commit. While the store
// writes one chunk (from the spare buffer), the next is read into the other.
//
// Every buffer an upload reads into (its chunks and its read-ahead) is made
// with bytes of the server's upload memory budget; an upload that finds the
// budget spent waits for its turn without reading its socket, under the
// same deadlines as a client that sends nothing. A body must also bring, in
// each window of min_body_rate_window, min_body_rate bytes a second on
// average; one that does not is cut as timed out.
//
// Threads: a pipeline is its session's, made for one request, and every
// member is used on the session's strand only. While the store works on a
// chunk (kStoring, kStoringFull, kCommitting, kFailedWhileStoring) the
// writer, the spare buffer and the verifier are the store's, and the
// pipeline lets go of none of them before its answer is back.
#ifndef OMBRIX_SERVER_HTTP_UPLOAD_H_
#define OMBRIX_SERVER_HTTP_UPLOAD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/http/handlers.h"
#include "server/http/pipeline.h"
#include "server/http/session.h"
#include "server/store/item_store.h"

namespace ombrix::server {

class UploadPipeline : public RequestPipeline {
 public:
  // For the request whose header `start` accepted; `declared` is its
  // Content-Length, if it has one.
  UploadPipeline(Session& session, UploadStart start, std::optional<uint64_t> declared);
  // Gives back the reservation and the buffer memory.
  ~UploadPipeline() override;
  UploadPipeline(const UploadPipeline&) = delete;
  UploadPipeline& operator=(const UploadPipeline&) = delete;

  // Reserves the declared length, then reads the body.
  void Start();
  // The body's deadline has passed: true when the upload is to be cut (it
  // has logged why), false when the deadline was set again (the client
  // waits for the store, or sent bytes since).
  bool BodyDeadlinePassed() override;
  // The connection closed: what the pipeline holds goes now, or once the
  // store is through with it.
  void Closed() override;

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;      // one store write of a body, at first
  static constexpr size_t kSlowChunkBytes = 16 * 1024;  // ... for a body whose first bytes are slow to come
  static constexpr size_t kMaxChunkBytes = 256 * 1024;  // ... grown to while a client sends fast
  static constexpr size_t kReadAhead = 32 * 1024;       // socket bytes read at once for a body
  static constexpr int kReadsAtOnce = 64;               // body reads on the strand before it waits

  enum class State {
    kReserving,           // the store's usage is asked, to reserve the declared length
    kContinue,            // "100 Continue" is being written
    kReading,             // the body is read; no chunk is with the store
    kStoring,             // a chunk is with the store; the next is read meanwhile
    kStoringFull,         // a chunk is with the store and the next is full: reading waits
    kCommitting,          // the last chunk is with the store
    kFailedWhileStoring,  // the body failed while a chunk was with the store: handled once it is back
    kRefusedWhileReading, // the store refused while a read was out: answered once it is back
    kDone,                // the reply is the connection's, or nobody is left to tell
  };

  // What the store made of a chunk: the upload goes on, or it is over,
  // with a reply or (unset) none at all.
  struct Outcome {
    bool finished = false;
    std::optional<StringResponse> reply;
  };

  void beginBody();
  void readBody();
  void onBody(beast::error_code ec);
  // Counts what a read put in the chunk; true when reading should go on.
  bool takeBody(beast::error_code ec);
  void flushBody(bool last);
  void growChunks(size_t len);
  bool haveBuffers();
  void slowStart();
  void waitForMemory(int64_t want);
  void cancelMemoryWait();
  void trimMemory();
  using Clock = std::chrono::steady_clock;
  void restartWindow(Clock::time_point now);
  void armBody(Clock::time_point now);
  static int64_t nanosSince(Clock::time_point then, Clock::time_point now);
  void storeChunk(const char* data, size_t len, bool last);
  void reserveChunk(const char* data, size_t len, bool last);
  void writeChunk(const char* data, size_t len, bool last);
  void onStored(Outcome outcome);
  void finish(std::optional<StringResponse> reply);
  void reject(beast::error_code ec);
  void dropWriter();
  void releaseReservation();
  void releaseBuffers();
  // Wraps the handler of a store operation: it runs with the operation's
  // result unless the connection closed meanwhile; then what the operation
  // used goes instead.
  template <typename Done>
  auto storeDone(Done done);

  Session& session_;
  State state_ = State::kReading;
  const uint64_t limit_;
  const std::string verifier_;
  const ItemTerms terms_;  // the expiry and the owner, kept with the item
  const std::optional<uint64_t> declared_;
  std::unique_ptr<ItemWriter> writer_;
  int64_t reserved_ = 0;        // bytes reserved against the storage cap
  bool item_reserved_ = false;  // a place under max_items is reserved
  bool reserve_chunks_ = false;  // no declared length: reserve as bytes come
  std::unique_ptr<char[]> chunk_;  // the body buffer, of chunk_cap_ bytes
  std::unique_ptr<char[]> spare_;  // the chunk the store writes
  size_t chunk_size_;              // of the next buffer made
  size_t first_chunk_size_;        // chunk_size_ at first
  size_t chunk_cap_ = 0;
  size_t spare_cap_ = 0;
  size_t chunk_growth_;
  size_t readahead_ = 0;         // the read-ahead charged to the budget
  int64_t memory_held_ = 0;      // taken from the server's upload memory
  int64_t grown_bytes_ = 0;      // taken from the server's growth budget
  std::shared_ptr<MemoryWait> memory_wait_;  // set while waiting for memory
  size_t last_read_ = kReadAhead;  // body bytes the last read brought (the body may be waiting already)
  size_t filled_ = 0;            // body bytes in chunk_ not yet handed to the store
  uint64_t received_ = 0;
  bool continued_ = false;       // "100 Continue" was sent
  bool full_is_last_ = false;    // kStoringFull: the full chunk is the last
  beast::error_code failure_;    // kFailedWhileStoring: how the body failed
  std::optional<StringResponse> refusal_;  // kRefusedWhileReading: the store's answer (unset: none)
  Clock::time_point body_progress_;  // the body's last byte
  Clock::time_point window_start_;   // of the rate's window
  uint64_t window_received_ = 0;     // received_ at window_start_
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_UPLOAD_H_
