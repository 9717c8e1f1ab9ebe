// One HTTP connection: reads requests one after another, lets the router and
// the handlers decide, and moves bodies between the socket and the item store.
//
// Everything a session does runs on its own strand (in the server, the one
// thread of its io_context), so it needs no lock; the store's operations are
// started from the strand and answer on it. Every operation on
// the socket, sendfile included, runs on the strand: the store never sees
// it, so a socket closed by a time-out can never be written through a reused
// descriptor. A session lives as long as one of its operations is pending
// (it is held by shared_ptr).
//
// Each phase has a deadline from the server's options: an idle keep-alive connection
// (idle_timeout), a request header from its first byte (header_timeout), an
// upload body between two reads that bring bytes (body_timeout), a reply the
// client takes nothing of (send_timeout). A deadline that passes closes the
// connection; an upload cut so leaves nothing behind. The idle deadline is
// kept by the server's idle watch, the others by a timer of the request's.
//
// An idle connection holds as little as it can: the parts a request needs
// (parser, read-ahead buffer, body transfer, reply, timer) are made for it
// and let go after it.
#ifndef OMBRIX_SERVER_HTTP_SESSION_H_
#define OMBRIX_SERVER_HTTP_SESSION_H_

#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "server/config/config.h"
#include "server/http/handlers.h"
#include "server/store/item_store.h"
#include "server/net.h"

namespace ombrix::server {

class Session;

// Closes the connections that have waited too long for a request, with one
// timer for them all: a timer and a pending wait of its own would cost each
// idle connection some 400 bytes. The idle time-out is the same for every
// connection, so the watched ones are in the order of their deadlines.
// Thread-safe.
class IdleWatch {
 public:
  IdleWatch() = default;
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // Checks from now on run on `executor`. Until then, and after Finish,
  // connections are watched but never closed.
  void Start(net::any_io_executor executor);
  // Drops the timer; call while its io_context is still there.
  void Finish();

  // `session` waits for a request until `until`; `gen` is the deadline it
  // will be told of (Session::onIdleExpired). Called on its strand.
  void Enter(Session* session, uint32_t gen, std::chrono::steady_clock::time_point until);
  // `session` no longer waits; harmless when it is not watched.
  void Leave(Session* session);

 private:
  void unlink(Session* session);  // REQUIRES: mu_ held, session watched
  // Sets the timer for `when` and marks a check due. REQUIRES: mu_ held, timer_.
  void armFor(std::chrono::steady_clock::time_point when);
  void check();

  std::mutex mu_;
  Session* head_ = nullptr;  // the first to expire
  Session* tail_ = nullptr;
  std::unique_ptr<net::steady_timer> timer_;
  bool armed_ = false;  // a check is due
};

// What the listener, the sessions and Start share. Thread-safe.
class ServerState {
 public:
  // `options` outlives the state.
  ServerState(const Options& options, ItemStore& store) : options_(options), store_(store) {}
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const Options& options() const { return options_; }
  ItemStore& store() { return store_; }

  // Uploads in flight reserve their bytes against the storage cap `cap`:
  // true, and `n` reserved, when the bytes already stored (`stored`), those
  // reserved and `n` together stay within it.
  bool Reserve(int64_t n, int64_t stored, int64_t cap);
  // Gives back `n` reserved bytes (the upload ended or was committed).
  void Release(int64_t n) { in_flight_.fetch_sub(n); }
  int64_t InFlight() const { return in_flight_.load(); }

  // Upload buffers grown past their first size take their extra bytes from
  // one budget of kBufferBudget for the whole server: true, and `n` taken,
  // when it has room.
  static constexpr int64_t kBufferBudget = 4 << 20;
  bool TakeBufferBytes(int64_t n);
  void GiveBufferBytes(int64_t n) {
    if (n != 0) buffer_bytes_.fetch_sub(n);
  }

  IdleWatch& idle() { return idle_; }

  // Adds a new session; false once stopping has begun (the caller closes it).
  bool Add(Session* session);
  // Called by a session's destructor.
  void Remove(Session* session);

  // Asks every session to finish: idle ones close now, busy ones after their
  // request. `all_done` runs (once, on the thread of the last session to go,
  // or at once) when none is left.
  void BeginStop(std::function<void()> all_done);
  // After this, `all_done` is never called and idle connections are no
  // longer closed (the io_contexts are going away). Call while they exist.
  void Finish();

 private:
  const Options& options_;
  ItemStore& store_;
  IdleWatch idle_;
  std::mutex mu_;
  Session* sessions_ = nullptr;  // the live ones, linked through Session::live_
  size_t session_count_ = 0;
  bool stopping_ = false;
  std::function<void()> all_done_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> buffer_bytes_{0};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` must run on a strand of its own, or on an io_context that one
  // thread runs.
  Session(tcp::socket socket, ServerState& state);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Begins serving; call once, right after construction.
  void Run();
  // From any thread: finish the request in flight, if any, then close.
  void Stop();

 private:
  friend class IdleWatch;
  friend class ServerState;

  static constexpr size_t kChunkBytes = 64 * 1024;      // one disk write or read of a body, at first
  static constexpr size_t kMaxChunkBytes = 256 * 1024;  // ... grown to while a client sends fast
  static constexpr size_t kReadAhead = 32 * 1024;       // socket bytes read at once for a body
  static constexpr uint32_t kHeaderLimit = 16 * 1024;   // request line and header fields
  static constexpr size_t kBufferLimit = 64 * 1024;     // bytes read ahead of the parser
  static constexpr size_t kDrainBytes = 4 * 1024;       // read and dropped at once before closing
  static constexpr int kReadsAtOnce = 64;               // body reads on the strand before it waits

  // Which deadline runs.
  enum class Phase { kNone, kIdle, kHeader, kBody, kSend };

  void readRequest();
  void awaitRequest();
  void onReadable(beast::error_code ec);
  void readHeader();
  void onHeader(beast::error_code ec);
  void onHeaderError(beast::error_code ec);
  void probe(RouteDecision::Kind kind);

  // Upload: the body is gathered in the chunk and handed to the store a chunk at
  // a time; a body that fits one chunk is one Commit. While the store writes
  // one chunk (from the spare), the next is read into the other buffer.
  struct FlushResult {
    bool finished = false;                // the upload is over
    std::optional<StringResponse> reply;  // unset and finished: abandon
  };
  void startUpload();
  void beginBody();
  void readBody();
  void onBody(beast::error_code ec);
  // Counts what a read put in the chunk; true when reading should go on.
  bool takeBody(beast::error_code ec);
  void flushBody(bool last);
  void storeChunk(const char* data, size_t len, bool last);
  // Reserves `len` more body bytes against the storage cap when the body
  // declared no length, then writes them.
  void reserveChunk(const char* data, size_t len, bool last);
  void writeChunk(const char* data, size_t len, bool last);
  // A new item's identifier, or none (logged) when the random source fails.
  std::optional<std::string> uploadId();
  void onFlushed(FlushResult result);
  void finishUpload(std::optional<StringResponse> reply);
  void rejectUpload(beast::error_code ec);
  void dropWriter();
  void releaseReservation();

  // Download: header and head in one write, the rest by sendfile (or reads).
  void startDownload(std::string path);
  void onClaimed(DownloadStart start);
  void writeItem();
  void onItemWritten(beast::error_code ec);
  void sendRest();
  void onItemRead(base::Result<size_t> got);
  void releaseItem();

  void sendReply(StringResponse res);
  template <typename Body>
  void prepareHeader(http::response<Body>& res, bool close);
  void onReplyWritten(beast::error_code ec);
  void endExchange();
  void lingerClose();
  void drain();
  void close();

  // Starts the deadline of `phase` (the time-out of config, or `ns_left`
  // when given); a later arm or disarm replaces it.
  void arm(Phase phase, int64_t ns_left = -1);
  void disarm();
  void onDeadline(Phase phase);
  // From the idle watch, on any thread: the idle deadline `gen` has passed.
  void onIdleExpired(uint32_t gen);
  // Stops the idle watch's watching, if it does.
  void leaveIdleWatch() {
    if (watched_.load(std::memory_order_acquire)) state_.idle().Leave(this);
  }

  // Wraps the handler of a store operation: it runs on the strand with the
  // operation's result, unless the connection closed meanwhile; then what
  // the operation used (the writer, the item, the reservation) goes instead.
  template <typename Done>
  auto storeDone(Done done);
  void letGo();
  // Puts the socket in non-blocking mode, for Asio and for the system calls
  // made on it directly; once per connection.
  bool setNonBlocking();

  bool bodyPending() const { return parser_ && !parser_->is_done(); }
  // The body buffer, of the transfer's chunk_size bytes.
  char* chunk();
  // Lets go of both body buffers and of the budget they held.
  void releaseBuffers();

  tcp::socket socket_;
  ServerState& state_;
  // Bytes read ahead of the parser; an idle connection that has none holds
  // no buffer at all.
  std::unique_ptr<beast::flat_buffer> buffer_;
  beast::flat_buffer& buffer() {
    if (!buffer_) buffer_ = std::make_unique<beast::flat_buffer>(kBufferLimit);
    return *buffer_;
  }
  // Those made only while they are needed live on the heap, so that an idle
  // connection holds no room for them.
  std::unique_ptr<http::request_parser<http::buffer_body>> parser_;
  // The deadline of every phase but the idle one, which the idle watch keeps;
  // made for a request and let go when the connection is idle again.
  std::unique_ptr<net::steady_timer> deadline_;
  // Tells a stale expiry from the current one. It counts the deadlines of
  // one connection, which come nowhere near 2^32.
  uint32_t deadline_gen_ = 0;
  // In the idle watch (its list and these are its own, under its lock): the
  // deadline's number, the neighbours and the deadline; watched_ below says
  // it is in, and only the watch clears it, only the session sets it.
  uint32_t idle_gen_ = 0;
  Session* idle_prev_ = nullptr;
  Session* idle_next_ = nullptr;
  std::chrono::steady_clock::time_point idle_until_;
  // In the server's list of live sessions (under its lock).
  Session* live_prev_ = nullptr;
  Session* live_next_ = nullptr;
  bool store_busy_ = false;    // a store operation of this session is in flight
  bool non_blocking_ = false;  // the socket is in non-blocking mode
  bool body_timer_ = false;    // the body's deadline runs

  // The request in flight.
  unsigned version_ = 11;
  bool head_ = false;        // a HEAD request: the reply has no body
  bool keep_alive_ = false;  // the connection stays open after the reply
  bool idle_ = false;        // waiting for the first bytes of a request
  bool stopping_ = false;
  bool closed_ = false;
  std::atomic<bool> watched_{false};  // in the idle watch (see idle_prev_)

  // Moving a body: an upload's, or a download's read through a buffer. Made
  // for the request that needs it and let go before the next, so that an
  // idle connection holds none of it. While the store writes a chunk, the
  // writer, the spare and the verifier are the store's.
  struct Transfer {
    std::unique_ptr<char[]> chunk;  // the body buffer, of chunk_cap bytes
    std::unique_ptr<char[]> spare;  // the chunk the store writes
    size_t chunk_size = kChunkBytes;  // of the next buffer made
    size_t chunk_cap = 0;
    size_t spare_cap = 0;
    size_t chunk_growth = kMaxChunkBytes;
    int64_t grown_bytes = 0;  // taken from the server's buffer budget
    size_t last_read = 0;     // body bytes the last read brought
    std::chrono::steady_clock::time_point body_progress;  // the body's last byte
    std::unique_ptr<ItemWriter> writer;
    uint64_t limit = 0;
    std::string verifier;
    int64_t reserved = 0;        // bytes reserved against the storage cap
    bool reserve_chunks = false;  // no declared length: reserve as bytes come
    bool writing = false;         // a chunk is with the store
    bool chunk_waiting = false;   // a filled chunk waits for that write
    bool last_waiting = false;    // ... and it is the last
    bool rejected = false;        // the body failed during a write: handled after it
    bool abandon = false;         // the store's refusal is to close without a reply
    beast::error_code rejected_error;
    std::unique_ptr<StringResponse> deferred_reply;  // the store's refusal, sent once the read is back
    uint64_t received = 0;
    size_t filled = 0;  // body bytes in chunk not yet appended
  };
  // The transfer of the request in flight, made if there is none.
  Transfer& xfer() {
    if (!xfer_) xfer_ = std::make_unique<Transfer>();
    return *xfer_;
  }
  std::unique_ptr<Transfer> xfer_;

  // Replies: one kind is being written at a time.
  // The reply being written, one kind at a time, and the end of a
  // connection that closes after it; made for a request and let go before
  // the next.
  struct Outgoing {
    std::unique_ptr<StringResponse> reply;
    std::unique_ptr<http::response_serializer<http::string_body>> reply_sr;
    std::unique_ptr<ClaimedItem> item;
    std::unique_ptr<http::response<http::buffer_body>> stream;
    std::unique_ptr<http::response_serializer<http::buffer_body>> stream_sr;
    int64_t sent = 0;  // item bytes handed to the serializer
    std::unique_ptr<net::steady_timer> linger;
    std::unique_ptr<char[]> drain;
  };
  // That of the request in flight, made if there is none.
  Outgoing& out() {
    if (!out_) out_ = std::make_unique<Outgoing>();
    return *out_;
  }
  std::unique_ptr<Outgoing> out_;
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_SESSION_H_
