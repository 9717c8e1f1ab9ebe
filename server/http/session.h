// One HTTP connection: reads requests one after another, lets the router and
// the handlers decide, writes the replies, keeps the connection alive between
// requests or closes it with a lingering close. The body of an upload and
// the item of a download are moved by a pipeline of the request's own
// (upload.h, download.h), which the connection makes for the request and
// lets go after it.
//
// Threads. Everything a session and its pipelines do runs on the session's
// strand (in the server, the one thread of its io_context), so no member
// below needs a lock, with these exceptions: the idle watch's fields
// (idle_gen_, idle_prev_, idle_next_, idle_until_) are the watch's, under
// its lock; live_prev_ and live_next_ are the server state's, under its
// lock; watched_ is set by the session and cleared by the watch. Stop may
// be called from any thread: it posts to the strand. The store's operations
// are started from the strand and answer on it. Every operation on the
// socket, sendfile included, runs on the strand, so a socket closed by a
// time-out can never be written through a reused descriptor. A session
// lives as long as one of its operations is pending (it is held by
// shared_ptr).
//
// Each phase has a deadline from the options: an idle keep-alive connection
// (idle_timeout), a request header from its first byte (header_timeout), an
// upload body between two reads that bring bytes (body_timeout, and on
// average min_body_rate over each min_body_rate_window), a reply the client
// takes nothing of (send_timeout). A deadline that passes closes the
// connection; an upload cut so leaves nothing behind. The idle deadline is
// kept by the server's idle watch, the others by a timer of the request's.
//
// An idle connection holds as little as it can: the parts a request needs
// (parser, read-ahead buffer, pipeline, reply, timer) are made for it and
// let go after it.
#ifndef OMBRIX_SERVER_HTTP_SESSION_H_
#define OMBRIX_SERVER_HTTP_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/config/config.h"
#include "server/http/fold_watch.h"
#include "server/http/handlers.h"
#include "server/http/idle_watch.h"
#include "server/http/server_state.h"
#include "server/net.h"

namespace ombrix::server {

class RequestPipeline;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `socket` must run on a strand of its own, or on an io_context that one
  // thread runs. A connection `admitted` by ServerState::Admit is counted
  // out when the session goes; one made without counts nothing.
  Session(tcp::socket socket, ServerState& state, ServerState::Admitted admitted = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Begins serving; call once, right after construction.
  void Run();
  // From any thread: finish the request in flight, if any, then close.
  void Stop();

  // ---- For the pipelines: on the strand only ----

  // Which deadline runs.
  enum class Phase : uint8_t { kNone, kIdle, kHeader, kBody, kSend };

  tcp::socket& socket() { return socket_; }
  net::any_io_executor executor() { return socket_.get_executor(); }
  ServerState& state() { return server_; }
  const Options& options() const { return server_.options(); }
  std::shared_ptr<Session> self() { return shared_from_this(); }
  // Bytes read ahead of the parser, made when first needed.
  beast::flat_buffer& buffer();
  // The request being read. REQUIRES: a request's header was read.
  http::request_parser<http::buffer_body>& parser() { return *parser_; }
  // Whether the request has body bytes still to be read.
  bool bodyPending() const { return parser_ && !parser_->is_done(); }
  unsigned version() const { return version_; }
  bool closed() const { return state_ == State::kClosed; }
  // Puts the socket in non-blocking mode, for Asio and for the system calls
  // made on it directly; once per connection. False when that fails.
  bool setNonBlocking();
  // Starts the deadline of `phase` (the time-out of the options, or
  // `ns_left` when given); a later arm or disarm replaces it.
  void arm(Phase phase, int64_t ns_left = -1);
  void disarm();
  Phase armed() const { return armed_; }

  // The connection does not stay open after this request's reply.
  void closeAfterReply() { keep_alive_ = false; }
  // Sets the version, the date and keep-alive of a reply's header; with
  // `close` (or once stopping, or with a body left unread) the connection
  // closes after it.
  template <typename Body>
  void prepareHeader(http::response<Body>& res, bool close);
  // Writes `res` as the whole reply to the request in flight, then goes on
  // to the next request or closes.
  void sendReply(StringResponse res);
  // The reply is out: the next request, or the end of the connection.
  void endExchange();
  // Closes the socket at once; the pipelines let go of what they hold once
  // the store is through with it.
  void close();

 private:
  friend class IdleWatch;
  friend class ServerState;

  static constexpr uint32_t kHeaderLimit = 16 * 1024;  // request line and header fields
  static constexpr size_t kBufferLimit = 64 * 1024;    // bytes read ahead of the parser
  static constexpr size_t kDrainBytes = 4 * 1024;      // read and dropped at once before closing

  // Where the connection is. One request at a time goes from kIdle through
  // kHeader to one of kUpload, kDownload, kProbe or straight to kReplying,
  // and back to kIdle (keep-alive) or on to kLingering; any state may end
  // in kClosed.
  enum class State : uint8_t {
    kIdle,       // waiting for the first byte of a request (the idle deadline)
    kHeader,     // reading a request's header
    kUpload,     // the upload pipeline has the request
    kDownload,   // the download pipeline has the request
    kProbe,      // a probe waits for the store's answer
    kReplying,   // a reply is being written
    kLingering,  // the reply is out and the sending side shut: reading and dropping
    kClosed,
  };

  void readRequest();
  void awaitRequest();
  void onReadable(beast::error_code ec);
  void readHeader();
  // `folded`: the header held an obsolete line folding (see FoldWatch).
  void onHeader(beast::error_code ec, bool folded);
  void onHeaderError(beast::error_code ec);
  void probe(RouteDecision::Kind kind);
  // A sender's receipt or revoke of the item `name`.
  void askOwner(std::string name);
  void onReplyWritten(beast::error_code ec);
  void lingerClose();
  void drain();
  void onDeadline(Phase phase);
  // From the idle watch, on any thread: the idle deadline `gen` has passed.
  void onIdleExpired(uint32_t gen);
  // Stops the idle watch's watching, if it does.
  void leaveIdleWatch() {
    if (watched_.load(std::memory_order_acquire)) server_.idle().Leave(this);
  }

  tcp::socket socket_;
  ServerState& server_;
  // Bytes read ahead of the parser; an idle connection that has none holds
  // no buffer at all.
  std::unique_ptr<beast::flat_buffer> buffer_;
  // Those made only while they are needed live on the heap, so that an idle
  // connection holds no room for them.
  std::unique_ptr<http::request_parser<http::buffer_body>> parser_;
  // The deadline of every phase but the idle one, which the idle watch keeps;
  // made for a request and let go when the connection is idle again.
  std::unique_ptr<net::steady_timer> deadline_;
  // The idle watch's (under its lock): the neighbours, the deadline and
  // (below) its number. watched_ says the session is in; only the watch
  // clears it, only the session sets it.
  Session* idle_prev_ = nullptr;
  Session* idle_next_ = nullptr;
  std::chrono::steady_clock::time_point idle_until_;
  // The server state's (under its lock): the list of live sessions.
  Session* live_prev_ = nullptr;
  Session* live_next_ = nullptr;
  // The pipeline of the request in flight, if it has one.
  std::unique_ptr<RequestPipeline> pipeline_;
  // Its client's count of connections, when one is kept (see Admit).
  ServerState::ClientSlot* client_ = nullptr;
  uint32_t idle_gen_ = 0;  // the idle watch's
  // Tells a stale expiry from the current one. It counts the deadlines of
  // one connection, which come nowhere near 2^32.
  uint32_t deadline_gen_ = 0;
  unsigned version_ = 11;  // of the request in flight
  State state_ = State::kIdle;
  Phase armed_ = Phase::kNone;
  std::atomic<bool> watched_{false};
  bool non_blocking_ = false;  // the socket is in non-blocking mode
  bool stopping_ = false;      // asked to finish: close after the request in flight
  bool head_ = false;          // the request in flight is a HEAD: the reply has no body
  bool keep_alive_ = false;    // the connection stays open after the reply
  bool admitted_ = false;      // counted in by ServerState::Admit

  // The reply being written, and the end of a connection that closes after
  // it; made for a request and let go before the next.
  struct Outgoing {
    std::unique_ptr<StringResponse> reply;
    std::unique_ptr<http::response_serializer<http::string_body>> reply_sr;
    std::unique_ptr<net::steady_timer> linger;
    std::unique_ptr<char[]> drain;
  };
  Outgoing& out() {
    if (!out_) out_ = std::make_unique<Outgoing>();
    return *out_;
  }
  std::unique_ptr<Outgoing> out_;
};

template <typename Body>
void Session::prepareHeader(http::response<Body>& res, bool close) {
  res.version(version_);
  res.set(http::field::date, HttpDate(std::time(nullptr)));
  // A body left unread would be taken for the next request: close instead.
  if (close || stopping_ || bodyPending()) keep_alive_ = false;
  res.keep_alive(keep_alive_);
}

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_SESSION_H_
