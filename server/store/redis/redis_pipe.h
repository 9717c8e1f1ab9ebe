// A Redis connection for the network threads: commands go out as they come,
// without waiting for the replies before them, and each reply comes back in
// order on the connection's own io_context. A request that needs one Redis
// command then wakes no other thread: the reply arrives through the same
// epoll as the request's own socket.
//
// A pipe belongs to one io_context that one thread runs (the server gives
// each network thread its own), and every call on it is made from that
// thread. It connects on first use and again after any failure, so that it
// recovers by itself when Redis comes back. Each new connection first greets
// Redis (AUTH with the credentials, or a PING without; SELECT of the
// database), and commands go out only once Redis has accepted all of it.
// With a rediss:// address the connection speaks TLS on the pipe's own
// socket: the server's certificate is checked against the context's
// authorities and against the host name or address (which also goes out as
// SNI) before the greeting.
#ifndef OMBRIX_SERVER_STORE_REDIS_REDIS_PIPE_H_
#define OMBRIX_SERVER_STORE_REDIS_REDIS_PIPE_H_

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "base/result.h"
#include "server/net.h"
#include "server/config/redis_url.h"

namespace ombrix::server {

struct RedisReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// A command's arguments as hiredis takes them: pointers into the views and
// their lengths, so that every argument is binary-safe.
struct RedisArgv {
  explicit RedisArgv(const std::vector<std::string_view>& args);
  int count() const { return static_cast<int>(argv.size()); }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
};

// The text of a string, status or error reply ("" for other kinds).
std::string_view ReplyText(const redisReply* r);

// The TLS side of a rediss:// store: peers verified against `ca_file` (a PEM
// file; empty: the system's authorities), and `cert_file`/`key_file` (both
// or neither) shown as the client's certificate. kInvalidArgument naming the
// file that cannot be used.
base::Result<std::shared_ptr<net::ssl::context>> MakeRedisTlsContext(const std::string& ca_file,
                                                                     const std::string& cert_file,
                                                                     const std::string& key_file);

// What Redis is to a pipe: where it is, how long a command may take, TLS,
// and whether each new connection reads maxmemory-policy first.
struct RedisPipeSettings {
  RedisAddress address;
  std::chrono::milliseconds timeout{2000};
  std::shared_ptr<net::ssl::context> tls;  // required for a rediss:// address
  // Each connection reads maxmemory-policy before any command; one that
  // would evict items breaks it (kUnavailable), unless `allow_eviction`.
  bool check_policy = false;
  bool allow_eviction = false;
};

// What a maxmemory-policy reply (CONFIG GET's) means for a store at
// `where`: OK for noeviction (or any policy with `allow_eviction`), else
// kInvalidArgument: which policy, why it loses items, what to set. A Redis
// that refuses CONFIG GET (hosted ones often do) is OK, and the log says so
// once per process.
base::Status CheckEvictionPolicy(const redisReply* reply, const std::string& where, bool allow_eviction);

class RedisPipe : public std::enable_shared_from_this<RedisPipe> {
 public:
  // What a command gets back: Redis's reply (an error reply included), or
  // kUnavailable when Redis could not be reached or did not answer in time.
  using Done = std::function<void(base::Result<RedisReply>)>;

  // The pipe that `owner` (a number that stands for one store) uses on the
  // io_context of `ex`, made on first use. It lives as long as that
  // io_context: when the io_context goes, the pipe closes and drops what
  // waits on it, unanswered.
  // `tls` is the context of a rediss:// address (required there, unused
  // otherwise).
  static std::shared_ptr<RedisPipe> For(const net::any_io_executor& ex, uint64_t owner,
                                        const RedisPipeSettings& settings);
  // The pipe For made for `owner` on the io_context of `ex`, or none yet.
  static std::shared_ptr<RedisPipe> Find(const net::any_io_executor& ex, uint64_t owner);

  RedisPipe(net::any_io_executor ex, RedisPipeSettings settings);
  RedisPipe(net::any_io_executor ex, RedisAddress address, std::chrono::milliseconds timeout,
            std::shared_ptr<net::ssl::context> tls = nullptr);
  ~RedisPipe();
  RedisPipe(const RedisPipe&) = delete;
  RedisPipe& operator=(const RedisPipe&) = delete;

  // Sends one command; each argument is binary-safe and copied before Send
  // returns. `done` (may be empty, for a command whose answer nobody needs)
  // runs later, never inside Send, on the pipe's thread. A command that
  // waits longer than the time-out (from Send, the connect included) breaks
  // the connection: it and every command behind it get kUnavailable, and the
  // next Send connects afresh. After Shutdown, Send drops the command.
  void Send(const std::vector<std::string_view>& args, Done done);

  // Commands that undo what a command did, for when its reply never comes:
  // a command given up (timed out, or its connection broken) may still run
  // in Redis after the caller was told it failed. Each must be harmless when
  // the command never ran and when it runs twice.
  using Undo = std::vector<std::vector<std::string>>;

  // Send, and when no reply comes, `undo` runs as soon as Redis answers
  // again: on the next connection, ahead of any other command, once the
  // connection that carried the command has been ended in Redis (CLIENT
  // KILL), so that the command cannot run after its undoing. While undoing
  // waits, the pipe reconnects by itself.
  void Send(const std::vector<std::string_view>& args, Done done, Undo undo);

  // How many undo commands wait for Redis to answer again.
  size_t PendingUndo() const { return undo_.size(); }

  // Sends `args` from any thread, without an answer: at once on the pipe's
  // own thread, else posted to it. For clean-ups that a time-to-live would
  // also do.
  static void SendDetached(const std::weak_ptr<RedisPipe>& pipe, std::vector<std::string> args);

  // Closes the connection and drops every command waiting, without calling
  // them back: for the end of the io_context.
  void Shutdown();

 private:
  // What a reply answers: a command of a caller, or a step of the greeting
  // that each new connection makes before them.
  enum class Step { kCommand, kAuth, kPing, kSelect, kClientId, kPolicy, kRole, kRepair };
  struct Waiting {
    Step step;
    Done done;
    std::chrono::steady_clock::time_point deadline;
    Undo undo;  // what undoes this command when no reply comes
    uint64_t kill = 0;  // a repair that ends this old connection in Redis
    std::string kill_addr;  // with its address as Redis sees it ("" on a unix socket)
  };
  // An old connection to end before undoing: its CLIENT ID, its address as
  // Redis sees it, and the node it went to, so that the kill only ever
  // reaches that connection (a restarted or another Redis numbers its own
  // connections afresh).
  struct Stale {
    uint64_t id = 0;
    std::string addr;
    std::string target;
  };
  enum class State { kClosed, kConnecting, kGreeting, kOpen };
  // One connection's socket and, over TLS, its stream: handlers hold it, so
  // that an operation of a connection given up finishes on its own objects.
  using TlsStream = net::ssl::stream<net::generic::stream_protocol::socket&>;
  struct Link {
    explicit Link(const net::any_io_executor& ex) : socket(ex) {}
    net::generic::stream_protocol::socket socket;
    std::unique_ptr<TlsStream> tls;
  };

  void queue(const std::vector<std::string_view>& args, Step step, Done done, Undo undo = {});
  // The greeting is through: repairs go out, then what waited.
  void opened();
  // Connects again while undo commands wait and no caller does.
  void scheduleRepair();
  void connect();
  // Connects to `host`:`port` (the address's own, or the master the
  // sentinels named).
  void connectHost(const std::string& host, int port);
  // The sentinels announced `host`:`port` as the master.
  void onSwitch(const std::string& host, int port);
  void connectTo(std::vector<net::generic::stream_protocol::endpoint> endpoints);
  void onConnected(uint64_t gen, const boost::system::error_code& ec);
  void onHandshake(uint64_t gen, const boost::system::error_code& ec);
  // Starts the greeting's exchange on a connection that is ready for it.
  void greet();
  void write();
  void read();
  void onRead(uint64_t gen, const boost::system::error_code& ec, size_t n);
  // Hands `reply` to the command it answers; false when it broke the
  // connection (a greeting that Redis refused).
  bool deliver(RedisReply reply);
  void armTimer();
  void onTimer();
  // Fails every waiting command with kUnavailable "Redis at ...: <why>"
  // (or `why` as it is, with `whole`) and closes the connection.
  void fail(const std::string& why, bool whole = false);
  // Closes the connection; what was not yet written is dropped with it.
  // REQUIRES: nothing waits (fail has taken it, or it was never there).
  void reset();

  net::any_io_executor ex_;
  const RedisPipeSettings settings_;
  const RedisAddress& address_;
  const std::string where_;  // the masked address, for messages
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<net::ssl::context>& tls_context_;
  uint64_t client_id_ = 0;  // this connection's CLIENT ID in Redis; 0: unknown
  std::string client_addr_;  // its local address as Redis shows it, "ip:port"
  std::string target_host_;  // where this connection goes
  int target_port_ = 0;
  std::shared_ptr<class SentinelQuery> query_;  // asking the sentinels, while it does
  std::shared_ptr<class SentinelQuery> watch_;  // the sentinels' +switch-master, once connected
  Undo undo_;                         // undo commands that wait for Redis
  std::vector<Stale> stale_;          // connections to end before they run
  net::steady_timer repair_timer_;
  bool repair_busy_ = false;
  std::shared_ptr<Link> link_;
  net::ip::tcp::resolver resolver_;
  net::steady_timer timer_;
  State state_ = State::kClosed;
  uint64_t gen_ = 0;  // the connection's number: handlers of an older one do nothing
  std::deque<Waiting> waiting_;
  std::string out_;      // formatted commands not yet handed to the socket
  std::string held_;     // commands that wait for the greeting's answers
  std::string writing_;  // the bytes of the write in flight
  bool write_busy_ = false;
  bool flush_posted_ = false;  // a write is posted for the end of this turn
  bool read_busy_ = false;
  bool timer_busy_ = false;
  bool shut_ = false;  // the io_context is going: nothing more is sent
  redisReader* reader_ = nullptr;
  std::unique_ptr<char[]> in_;
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_REDIS_REDIS_PIPE_H_
