#include "server/store/redis/redis_pipe.h"

#include "base/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <new>
#include <utility>
#include <unordered_map>

namespace ombrix::server {
namespace {

using base::Status;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadBytes = 64 * 1024;

// The pipes of one io_context, one per store, closed when it goes.
class PipeService : public net::execution_context::service {
 public:
  static net::execution_context::id id;
  explicit PipeService(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  std::shared_ptr<RedisPipe>& Slot(uint64_t owner) { return pipes_[owner]; }
  std::shared_ptr<RedisPipe> Find(uint64_t owner) const {
    const auto it = pipes_.find(owner);
    return it == pipes_.end() ? nullptr : it->second;
  }

 private:
  void shutdown() override {
    for (auto& entry : pipes_) entry.second->Shutdown();
    pipes_.clear();
  }

  std::unordered_map<uint64_t, std::shared_ptr<RedisPipe>> pipes_;
};

net::execution_context::id PipeService::id;

// Appends `args` to `out` as one command in Redis's protocol. hiredis fails
// here only for want of memory, which throws everywhere else in this
// program too; a greeting step must never go missing.
void appendCommand(std::string* out, const std::vector<std::string_view>& args) {
  RedisArgv argv(args);  // hiredis takes its vectors as non-const
  char* cmd = nullptr;
  const int len = redisFormatCommandArgv(&cmd, argv.count(), argv.argv.data(), argv.lens.data());
  if (len < 0 || cmd == nullptr) throw std::bad_alloc();
  out->append(cmd, static_cast<size_t>(len));
  redisFreeCommand(cmd);
}

// The system's text for a failure, in the lower case of the messages here.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Why a TLS handshake failed, in words: the certificate check's own reason
// when there is one, else the library's.
std::string handshakeFailure(SSL* ssl, const boost::system::error_code& ec) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    return std::string("its certificate is not trusted (") + X509_verify_cert_error_string(verdict) + ")";
  }
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return "the connection closed (is it a TLS port?)";
  return lowerFirst(ec.message());
}

}  // namespace

RedisArgv::RedisArgv(const std::vector<std::string_view>& args) {
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
}

std::string_view ReplyText(const redisReply* r) {
  if (r == nullptr) return {};
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR) {
    return std::string_view(r->str, r->len);
  }
  return {};
}

base::Result<std::shared_ptr<net::ssl::context>> MakeRedisTlsContext(const std::string& ca_file,
                                                                     const std::string& cert_file,
                                                                     const std::string& key_file) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                       net::ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_verify_mode(net::ssl::verify_peer, ec);
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return Status::InvalidArgument("the system's certificate authorities cannot be read: " + ec.message());
  } else {
    ctx->load_verify_file(ca_file, ec);
    if (ec) return Status::InvalidArgument("\"redis_tls_ca\": " + ca_file + " holds no usable certificate: " + ec.message());
  }
  if (!cert_file.empty()) {
    ctx->use_certificate_chain_file(cert_file, ec);
    if (ec) return Status::InvalidArgument("\"redis_tls_cert\": " + cert_file + " holds no usable certificate: " + ec.message());
    ctx->use_private_key_file(key_file, net::ssl::context::pem, ec);
    if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
      return Status::InvalidArgument("\"redis_tls_key\": " + key_file + " is not the key of " + cert_file);
    }
    if (ec) return Status::InvalidArgument("\"redis_tls_key\": " + key_file + " holds no usable key: " + ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      return Status::InvalidArgument("\"redis_tls_key\": " + key_file + " is not the key of " + cert_file);
    }
  }
  return ctx;
}

// Asks the sentinels of an address, one after the other, where the master
// is now: SENTINEL get-master-addr-by-name on a connection of its own
// (TLS when the address has it), closed after the one answer. As a watch,
// it subscribes to +switch-master instead and reports every switch of the
// address's master, for as long as it lives, going on to the next sentinel
// (after a pause once all were tried) whenever one fails. Either signs in
// first with the sentinels' own credentials when the address has them.
class SentinelQuery : public std::enable_shared_from_this<SentinelQuery> {
 public:
  using Found = std::function<void(base::Status, const std::string& host, int port)>;
  SentinelQuery(net::any_io_executor ex, const RedisAddress& address, std::shared_ptr<net::ssl::context> tls,
                Found found, bool watch = false)
      : ex_(std::move(ex)), address_(address), tls_context_(std::move(tls)), found_(std::move(found)),
        watch_(watch), resolver_(ex_), socket_(ex_), pause_(ex_) {}
  ~SentinelQuery() {
    if (reader_ != nullptr) redisReaderFree(reader_);
  }

  void Start() { next(); }
  void Cancel() {
    cancelled_ = true;
    close();
    boost::system::error_code ignored;
    pause_.cancel(ignored);
  }

 private:
  void close() {
    boost::system::error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
  }

  // The next sentinel, or the end of the list.
  void next() {
    if (cancelled_) return;
    close();
    if (watch_ && index_ >= address_.sentinels.size()) {
      // Every sentinel failed: a pause, then the round again.
      index_ = 0;
      pause_.expires_after(std::chrono::seconds(1));
      pause_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec && !self->cancelled_) self->connectNext();
      });
      return;
    }
    if (index_ >= address_.sentinels.size()) {
      cancelled_ = true;
      // A sentinel that refused this server for its credentials is what the
      // failure names, with what to set (the others may only have been
      // away), rather than that none knew the master.
      if (!auth_why_.empty()) return found_(Status::Unavailable(auth_why_), "", 0);
      return found_(Status::Unavailable("no sentinel of " + MaskedRedisUrl(address_) + " named the master " +
                                        address_.master_name + " (" + last_why_ + ")"),
                    "", 0);
    }
    connectNext();
  }

  void connectNext() {
    if (index_ == 0) auth_why_.clear();
    current_ = address_.sentinels[index_++];
    socket_ = net::ip::tcp::socket(ex_);
    tls_.reset();
    if (reader_ != nullptr) redisReaderFree(reader_);
    reader_ = redisReaderCreate();
    resolver_.async_resolve(current_.host, std::to_string(current_.port),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        net::ip::tcp::resolver::results_type results) {
                              if (self->cancelled_) return;
                              if (ec) return self->failed(lowerFirst(ec.message()));
                              net::async_connect(self->socket_, results,
                                                 [self](const boost::system::error_code& cec, const tcp::endpoint&) {
                                                   self->onConnected(cec);
                                                 });
                            });
  }

  void failed(const std::string& why) {
    last_why_ = current_.host + ":" + std::to_string(current_.port) + ": " + why;
    next();
  }

  // A sentinel refused this server for its credentials: `reply` is its
  // error, `signed_in` whether the sentinels' password was sent.
  void refusedCredentials(std::string_view reply, bool signed_in) {
    const std::string where = MaskedRedisUrl(address_);
    const std::string from = current_.host + ":" + std::to_string(current_.port);
    if (signed_in) {
      auth_why_ = "the sentinels of " + where + " refused \"redis_sentinel_password\" (" + from + ": " +
                  std::string(reply) + ")";
    } else {
      auth_why_ = "the sentinels of " + where + " want a password: set \"redis_sentinel_password\" (the credentials "
                  "in the address are the master's) (" + from + ": " + std::string(reply) + ")";
    }
    refused(std::string(reply));
  }

  // A sentinel answered with an error. A watch that every sentinel refuses
  // goes unseen by any request: the log says it once per process, since a
  // switch is then followed only when the old master refuses a command.
  void refused(const std::string& why) {
    if (watch_ && index_ >= address_.sentinels.size()) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
        base::Logf("Redis: no sentinel of %s lets this server watch +switch-master (%s): a switch of the master is "
                   "then followed only once the old master refuses a command",
                   MaskedRedisUrl(address_).c_str(),
                   (auth_why_.empty() ? current_.host + ":" + std::to_string(current_.port) + ": " + why : auth_why_)
                       .c_str());
      }
    }
    failed(why);
  }

  void onConnected(const boost::system::error_code& ec) {
    if (cancelled_) return;
    if (ec) return failed(lowerFirst(ec.message()));
    if (!address_.tls || tls_context_ == nullptr) return ask();
    tls_ = std::make_unique<net::ssl::stream<net::ip::tcp::socket&>>(socket_, *tls_context_);
    SSL* ssl = tls_->native_handle();
    boost::system::error_code ip_ec;
    net::ip::make_address(current_.host, ip_ec);
    if (ip_ec) {
      SSL_set_tlsext_host_name(ssl, current_.host.c_str());
      SSL_set1_host(ssl, current_.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), current_.host.c_str());
    }
    tls_->async_handshake(net::ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& hec) {
      if (self->cancelled_) return;
      if (hec) return self->failed("the TLS handshake failed: " + handshakeFailure(self->tls_->native_handle(), hec));
      self->ask();
    });
  }

  void ask() {
    out_.clear();
    // The sentinels' own credentials go ahead of the question, on the same
    // write: a refused AUTH is answered before the question is.
    auth_pending_ = !address_.sentinel_password.empty();
    if (auth_pending_) {
      if (address_.sentinel_user.empty()) {
        format({"AUTH", address_.sentinel_password});
      } else {
        format({"AUTH", address_.sentinel_user, address_.sentinel_password});
      }
    }
    format(watch_ ? std::vector<std::string_view>{"SUBSCRIBE", "+switch-master"}
                  : std::vector<std::string_view>{"SENTINEL", "get-master-addr-by-name", address_.master_name});
    auto written = [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      if (self->cancelled_) return;
      if (ec) return self->failed(lowerFirst(ec.message()));
      self->read();
    };
    if (tls_) {
      net::async_write(*tls_, net::buffer(out_), std::move(written));
    } else {
      net::async_write(socket_, net::buffer(out_), std::move(written));
    }
  }

  // Appends one command to what goes out.
  void format(const std::vector<std::string_view>& args) { appendCommand(&out_, args); }

  void read() {
    auto got = [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
      if (self->cancelled_) return;
      if (ec) return self->failed(ec == net::error::eof ? "connection closed" : lowerFirst(ec.message()));
      if (redisReaderFeed(self->reader_, self->in_, n) != REDIS_OK) return self->failed("unreadable reply");
      for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(self->reader_, &raw) != REDIS_OK) return self->failed("unreadable reply");
        if (raw == nullptr) return self->read();
        RedisReply reply(static_cast<redisReply*>(raw));
        if (self->auth_pending_) {
          self->auth_pending_ = false;
          if (reply->type == REDIS_REPLY_ERROR) return self->refusedCredentials(ReplyText(reply.get()), true);
          continue;
        }
        // A sentinel with a requirepass of its own answers the question,
        // or the subscription, with NOAUTH.
        if (reply->type == REDIS_REPLY_ERROR) {
          const std::string_view text = ReplyText(reply.get());
          if (text.starts_with("NOAUTH")) return self->refusedCredentials(text, false);
          if (self->watch_) return self->refused(std::string(text));
        }
        if (!self->watch_) return self->answered(reply.get());
        self->switched(reply.get());
        if (self->cancelled_) return;
      }
    };
    if (tls_) {
      tls_->async_read_some(net::buffer(in_, sizeof in_), std::move(got));
    } else {
      socket_.async_read_some(net::buffer(in_, sizeof in_), std::move(got));
    }
  }

  // A message of the subscription: "<name> <old ip> <old port> <new ip>
  // <new port>" on +switch-master.
  void switched(const redisReply* r) {
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 || ReplyText(r->element[0]) != "message") return;
    std::vector<std::string> words;
    std::string word;
    for (char c : ReplyText(r->element[2])) {
      if (c == ' ') {
        words.push_back(std::move(word));
        word.clear();
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
    if (words.size() != 5 || words[0] != address_.master_name) return;
    int port = 0;
    for (char c : words[4]) port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + (c - '0') : 70000;
    if (port < 1 || port > 65535) return;
    found_(Status::OK(), words[3], port);
  }

  void answered(const redisReply* r) {
    if (r->type == REDIS_REPLY_ERROR) return failed(std::string(ReplyText(r)));
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_STRING) {
      return failed("it knows no master named " + address_.master_name);
    }
    const std::string host(ReplyText(r->element[0]));
    const std::string port_text(ReplyText(r->element[1]));
    int port = 0;
    for (char c : port_text) port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + (c - '0') : 70000;
    if (host.empty() || port < 1 || port > 65535) return failed("an unusable master address");
    cancelled_ = true;
    close();
    found_(Status::OK(), host, port);
  }

  net::any_io_executor ex_;
  const RedisAddress& address_;
  std::shared_ptr<net::ssl::context> tls_context_;
  Found found_;
  const bool watch_;
  net::ip::tcp::resolver resolver_;
  net::ip::tcp::socket socket_;
  net::steady_timer pause_;
  std::unique_ptr<net::ssl::stream<net::ip::tcp::socket&>> tls_;
  redisReader* reader_ = nullptr;
  size_t index_ = 0;
  RedisNode current_;
  std::string last_why_ = "none was asked";
  std::string auth_why_;  // this round: the last sentinel that refused the credentials, in words
  bool auth_pending_ = false;  // AUTH's reply is the next one
  std::string out_;
  char in_[4096];
  bool cancelled_ = false;
};

base::Status CheckEvictionPolicy(const redisReply* reply, const std::string& where, bool allow_eviction) {
  std::string unreadable;
  if (reply->type == REDIS_REPLY_ERROR) {
    unreadable = std::string(ReplyText(reply));
  } else if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
             reply->element[1]->type != REDIS_REPLY_STRING) {
    unreadable = "no maxmemory-policy in its answer";
  }
  if (!unreadable.empty()) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      base::Logf("Redis at %s does not tell its maxmemory-policy (%s): make sure it is noeviction, or items may be "
                 "evicted when it is full",
                 where.c_str(), unreadable.c_str());
    }
    return Status::OK();
  }
  const std::string policy(ReplyText(reply->element[1]));
  // Every other policy removes keys when memory runs out, and every key of
  // this store has a time-to-live, so the volatile ones take items too.
  if (policy == "noeviction" || allow_eviction) return Status::OK();
  return Status::InvalidArgument("Redis at " + where + " evicts keys when it is full (maxmemory-policy " + policy +
                                 "), which would lose stored items: set maxmemory-policy noeviction, or set "
                                 "\"redis_allow_eviction\": true to accept that");
}

std::shared_ptr<RedisPipe> RedisPipe::Find(const net::any_io_executor& ex, uint64_t owner) {
  return net::use_service<PipeService>(net::query(ex, net::execution::context)).Find(owner);
}

std::shared_ptr<RedisPipe> RedisPipe::For(const net::any_io_executor& ex, uint64_t owner,
                                          const RedisPipeSettings& settings) {
  auto& service = net::use_service<PipeService>(net::query(ex, net::execution::context));
  std::shared_ptr<RedisPipe>& slot = service.Slot(owner);
  if (!slot) slot = std::make_shared<RedisPipe>(ex, settings);
  return slot;
}

RedisPipe::RedisPipe(net::any_io_executor ex, RedisPipeSettings settings)
    : ex_(std::move(ex)), settings_(std::move(settings)), address_(settings_.address),
      where_(MaskedRedisUrl(address_)), timeout_(settings_.timeout), tls_context_(settings_.tls),
      repair_timer_(ex_), link_(std::make_shared<Link>(ex_)), resolver_(ex_), timer_(ex_),
      reader_(redisReaderCreate()), in_(new char[kReadBytes]) {}

RedisPipe::RedisPipe(net::any_io_executor ex, RedisAddress address, std::chrono::milliseconds timeout,
                     std::shared_ptr<net::ssl::context> tls)
    : RedisPipe(std::move(ex), RedisPipeSettings{std::move(address), timeout, std::move(tls), false, false}) {}

RedisPipe::~RedisPipe() {
  if (watch_) watch_->Cancel();
  if (query_) query_->Cancel();
  if (reader_ != nullptr) redisReaderFree(reader_);
}

void RedisPipe::Send(const std::vector<std::string_view>& args, Done done) { Send(args, std::move(done), {}); }

void RedisPipe::Send(const std::vector<std::string_view>& args, Done done, Undo undo) {
  if (shut_) return;
  // An idle connection that Redis closed (a restart, say) shows as readable:
  // it is not used for a command that might then be lost on the way.
  if (state_ == State::kOpen && waiting_.empty()) {
    pollfd p{link_->socket.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 0) reset();
  }
  if (state_ == State::kClosed) connect();
  queue(args, Step::kCommand, std::move(done), std::move(undo));
  if (state_ == State::kOpen) {
    // The write goes out once this turn of the io_context is over, so that
    // the commands of one request (a commit's two SETs, a claim's RENAME
    // and reads), and those of every request served in the same turn, go
    // to Redis in one system call.
    if (!flush_posted_ && !write_busy_) {
      flush_posted_ = true;
      net::post(ex_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        if (self->state_ == State::kOpen) self->write();
      });
    }
    read();
  }
  armTimer();
}

void RedisPipe::SendDetached(const std::weak_ptr<RedisPipe>& weak, std::vector<std::string> args) {
  std::shared_ptr<RedisPipe> pipe = weak.lock();
  if (!pipe) return;  // its io_context is gone, and the key expires by itself
  net::any_io_executor ex = pipe->ex_;
  net::dispatch(ex, [pipe = std::move(pipe), args = std::move(args)] {
    pipe->Send(std::vector<std::string_view>(args.begin(), args.end()), nullptr);
  });
}

void RedisPipe::Shutdown() {
  shut_ = true;
  if (watch_) {
    watch_->Cancel();
    watch_.reset();
  }
  waiting_.clear();
  reset();
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  repair_timer_.cancel(ignored);
}

void RedisPipe::queue(const std::vector<std::string_view>& args, Step step, Done done, Undo undo) {
  // Until Redis has accepted the greeting, commands wait here: sent behind
  // a refused AUTH or SELECT they would run as another user or in another
  // database.
  appendCommand(step == Step::kCommand && state_ != State::kOpen ? &held_ : &out_, args);
  waiting_.push_back({step, std::move(done), Clock::now() + timeout_, std::move(undo), 0, {}});
}

void RedisPipe::opened() {
  state_ = State::kOpen;
  // Repairs go first: the old connections are ended in Redis, then what
  // they may have done is undone, all before any new command runs.
  std::deque<Waiting> repairs;
  std::string repair_bytes;
  auto add = [&](const std::vector<std::string_view>& args, Waiting w) {
    appendCommand(&repair_bytes, args);
    repairs.push_back(std::move(w));
  };
  const auto deadline = Clock::now() + timeout_;
  const std::string here = target_host_ + ":" + std::to_string(target_port_);
  for (Stale& old : std::exchange(stale_, {})) {
    // A connection to another node (a master the sentinels replaced) runs
    // nothing here; only its undoing is needed.
    if (old.target != here) continue;
    const std::string text = std::to_string(old.id);
    Waiting w{Step::kRepair, nullptr, deadline, {}, old.id, old.addr};
    if (old.addr.empty()) {
      add({"CLIENT", "KILL", "ID", text}, std::move(w));
    } else {
      add({"CLIENT", "KILL", "ID", text, "ADDR", old.addr}, std::move(w));
    }
  }
  for (std::vector<std::string>& cmd : std::exchange(undo_, {})) {
    std::vector<std::string_view> args(cmd.begin(), cmd.end());
    Undo again;
    again.push_back(std::move(cmd));
    add(args, Waiting{Step::kRepair, nullptr, deadline, std::move(again), 0, {}});
  }
  for (auto it = repairs.rbegin(); it != repairs.rend(); ++it) waiting_.push_front(std::move(*it));
  out_ += repair_bytes;
  out_ += held_;
  held_.clear();
  write();
}

void RedisPipe::scheduleRepair() {
  if (repair_busy_ || shut_ || (undo_.empty() && stale_.empty())) return;
  repair_busy_ = true;
  // Soon: an item put back late is a 404 meanwhile. While Redis stays
  // away, each attempt itself waits out the time-out.
  repair_timer_.expires_after(std::chrono::milliseconds(50));
  repair_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->repair_busy_ = false;
    if (ec || self->shut_) return;
    if (self->state_ != State::kClosed) return;  // a caller's command connected already
    if (self->undo_.empty() && self->stale_.empty()) return;
    self->connect();
    self->armTimer();
  });
}

void RedisPipe::connect() {
  state_ = State::kConnecting;
  // The greeting goes first, ahead of whatever waits: credentials, a check
  // that Redis wants none, the database. The password goes only into AUTH.
  if (address_.has_password) {
    if (address_.user.empty()) {
      queue({"AUTH", address_.password}, Step::kAuth, nullptr);
    } else {
      queue({"AUTH", address_.user, address_.password}, Step::kAuth, nullptr);
    }
  } else {
    queue({"PING"}, Step::kPing, nullptr);
  }
  if (address_.db != 0) queue({"SELECT", std::to_string(address_.db)}, Step::kSelect, nullptr);
  // The connection's number, by which a later one can end it should one of
  // its commands be given up.
  queue({"CLIENT", "ID"}, Step::kClientId, nullptr);
  if (settings_.check_policy) queue({"CONFIG", "GET", "maxmemory-policy"}, Step::kPolicy, nullptr);

  if (address_.unix_socket) {
    return connectTo({net::generic::stream_protocol::endpoint(net::local::stream_protocol::endpoint(address_.path))});
  }
  if (address_.sentinels.empty()) return connectHost(address_.host, address_.port);
  // The master is wherever the sentinels say it is now, and must say so
  // itself: a node the sentinels have not yet caught up with is refused.
  queue({"ROLE"}, Step::kRole, nullptr);
  if (!watch_) {
    // From now on a switch the sentinels announce moves this pipe at once,
    // before a command meets the old master's READONLY.
    std::weak_ptr<RedisPipe> weak = shared_from_this();
    watch_ = std::make_shared<SentinelQuery>(
        ex_, address_, tls_context_,
        [weak](const Status&, const std::string& host, int port) {
          if (auto self = weak.lock()) self->onSwitch(host, port);
        },
        /*watch=*/true);
    watch_->Start();
  }
  query_ = std::make_shared<SentinelQuery>(
      ex_, address_, tls_context_,
      [self = shared_from_this(), gen = gen_](const Status& st, const std::string& host, int port) {
        if (gen != self->gen_) return;
        self->query_.reset();
        if (!st.ok()) return self->fail(st.message(), true);
        self->connectHost(host, port);
      });
  query_->Start();
}

void RedisPipe::onSwitch(const std::string& host, int port) {
  {
    // Every pipe hears it; the log says it once.
    static std::mutex mu;
    static std::string last;
    const std::string now = address_.master_name + " " + host + ":" + std::to_string(port);
    std::lock_guard lock(mu);
    if (now != last) {
      base::Logf("Redis: the sentinels of %s moved the master %s to %s:%d", where_.c_str(),
                 address_.master_name.c_str(), host.c_str(), port);
      last = now;
    }
  }
  if (shut_ || state_ == State::kClosed || (host == target_host_ && port == target_port_)) return;
  // Commands on their way to the old master may or may not have run there:
  // they fail, with their undoing; an idle connection just goes.
  if (waiting_.empty()) return reset();
  fail("the sentinels moved the master to " + host + ":" + std::to_string(port));
}

void RedisPipe::connectHost(const std::string& host, int port) {
  target_host_ = host;
  target_port_ = port;
  boost::system::error_code ec;
  const net::ip::address ip = net::ip::make_address(host, ec);
  if (!ec) {
    return connectTo(
        {net::generic::stream_protocol::endpoint(net::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)))});
  }
  resolver_.async_resolve(
      host, std::to_string(port),
      [self = shared_from_this(), gen = gen_](const boost::system::error_code& rec,
                                              net::ip::tcp::resolver::results_type results) {
        if (gen != self->gen_) return;
        if (rec) return self->fail("Redis at " + self->where_ + " cannot be reached: " + lowerFirst(rec.message()), true);
        std::vector<net::generic::stream_protocol::endpoint> endpoints;
        for (const auto& entry : results) endpoints.emplace_back(entry.endpoint());
        self->connectTo(std::move(endpoints));
      });
}

void RedisPipe::connectTo(std::vector<net::generic::stream_protocol::endpoint> endpoints) {
  auto list = std::make_shared<std::vector<net::generic::stream_protocol::endpoint>>(std::move(endpoints));
  net::async_connect(link_->socket, *list,
                     [self = shared_from_this(), link = link_, gen = gen_, list](
                         const boost::system::error_code& ec, const net::generic::stream_protocol::endpoint&) {
                       self->onConnected(gen, ec);
                     });
}

void RedisPipe::onConnected(uint64_t gen, const boost::system::error_code& ec) {
  if (gen != gen_) return;
  if (ec) return fail("Redis at " + where_ + " cannot be reached: " + lowerFirst(ec.message()), true);
  client_addr_.clear();
  if (!address_.unix_socket) {
    // Commands are small and each is waited for: none may sit in the kernel
    // waiting for more to fill a packet.
    int one = 1;
    ::setsockopt(link_->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // This end's address, as CLIENT LIST shows it.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    char ip[INET6_ADDRSTRLEN] = {};
    if (::getsockname(link_->socket.native_handle(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (local.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
        if (::inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip) != nullptr) {
          client_addr_ = std::string(ip) + ":" + std::to_string(ntohs(v4->sin_port));
        }
      } else if (local.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip) != nullptr) {
          client_addr_ = "[" + std::string(ip) + "]:" + std::to_string(ntohs(v6->sin6_port));
        }
      }
    }
  }
  if (!address_.tls) return greet();
  if (tls_context_ == nullptr) return fail("Redis at " + where_ + ": no TLS context for a rediss:// address", true);
  link_->tls = std::make_unique<TlsStream>(link_->socket, *tls_context_);
  SSL* ssl = link_->tls->native_handle();
  boost::system::error_code ip_ec;
  net::ip::make_address(target_host_, ip_ec);
  // The certificate must name the host as written (or as the sentinels
  // named it): a name (sent as SNI too) or an address.
  const bool named = static_cast<bool>(ip_ec);
  if (named) {
    SSL_set_tlsext_host_name(ssl, target_host_.c_str());
    SSL_set1_host(ssl, target_host_.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_host_.c_str());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  link_->tls->async_handshake(net::ssl::stream_base::client,
                              [self = shared_from_this(), link = link_, gen = gen_](const boost::system::error_code& hec) {
                                self->onHandshake(gen, hec);
                              });
}

void RedisPipe::onHandshake(uint64_t gen, const boost::system::error_code& ec) {
  if (gen != gen_) return;
  if (ec) {
    return fail("the TLS handshake with Redis at " + where_ + " failed: " +
                    handshakeFailure(link_->tls->native_handle(), ec),
                true);
  }
  greet();
}

void RedisPipe::greet() {
  state_ = State::kGreeting;
  write();
  read();
}

void RedisPipe::write() {
  if (write_busy_ || out_.empty() || state_ == State::kClosed || state_ == State::kConnecting) return;
  write_busy_ = true;
  writing_.clear();
  writing_.swap(out_);
  auto written = [self = shared_from_this(), link = link_, gen = gen_](const boost::system::error_code& ec, size_t) {
    if (gen != self->gen_) return;
    self->write_busy_ = false;
    if (ec) return self->fail(lowerFirst(ec.message()));
    self->write();
  };
  if (link_->tls) {
    net::async_write(*link_->tls, net::buffer(writing_), std::move(written));
  } else {
    net::async_write(link_->socket, net::buffer(writing_), std::move(written));
  }
}

void RedisPipe::read() {
  if (read_busy_ || waiting_.empty() || state_ == State::kClosed || state_ == State::kConnecting) return;
  read_busy_ = true;
  auto got = [self = shared_from_this(), link = link_, gen = gen_](const boost::system::error_code& ec, size_t n) {
    self->onRead(gen, ec, n);
  };
  if (link_->tls) {
    link_->tls->async_read_some(net::buffer(in_.get(), kReadBytes), std::move(got));
  } else {
    link_->socket.async_read_some(net::buffer(in_.get(), kReadBytes), std::move(got));
  }
}

void RedisPipe::onRead(uint64_t gen, const boost::system::error_code& ec, size_t n) {
  if (gen != gen_) return;
  read_busy_ = false;
  if (ec) {
    const bool closed = ec == net::error::eof || ec == net::ssl::error::stream_truncated;
    return fail(closed ? "connection closed" : lowerFirst(ec.message()));
  }
  if (redisReaderFeed(reader_, in_.get(), n) != REDIS_OK) return fail("unreadable reply");
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return fail("unreadable reply");
    if (raw == nullptr) break;
    RedisReply reply(static_cast<redisReply*>(raw));
    // A reply nobody asked for means the two sides no longer agree on
    // which reply is whose.
    if (waiting_.empty()) return fail("a reply that no command asked for");
    if (!deliver(std::move(reply))) return;
    // A callback may have broken or replaced the connection.
    if (gen != gen_) return;
  }
  read();
  armTimer();
}

bool RedisPipe::deliver(RedisReply reply) {
  Waiting w = std::move(waiting_.front());
  waiting_.pop_front();
  if (w.step == Step::kCommand) {
    // Behind sentinels, a master that became a replica (or lost its own)
    // is left at once: the next command asks the sentinels again.
    std::string moved;
    if (!address_.sentinels.empty() && reply->type == REDIS_REPLY_ERROR) {
      const std::string_view text = ReplyText(reply.get());
      if (text.substr(0, 8) == "READONLY" || text.substr(0, 10) == "MASTERDOWN") moved = std::string(text);
    }
    if (w.done) w.done(std::move(reply));
    if (!moved.empty()) {
      fail("the master moved (" + moved + ")");
      return false;
    }
    return true;
  }
  // A repair answered, whatever it says (an old connection already gone, a
  // claim already back), has done its work.
  if (w.step == Step::kRepair) return true;
  const bool refused = reply->type == REDIS_REPLY_ERROR;
  const std::string text(ReplyText(reply.get()));
  if (w.step == Step::kClientId) {
    // A Redis that refuses CLIENT (an ACL, a proxy) is used all the same;
    // undoing then cannot first end the old connection.
    client_id_ = !refused && reply->type == REDIS_REPLY_INTEGER ? static_cast<uint64_t>(reply->integer) : 0;
  } else if (w.step == Step::kRole) {
    const bool master = !refused && reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
                        ReplyText(reply->element[0]) == "master";
    if (!master) {
      const std::string role = refused ? text : reply->type == REDIS_REPLY_ARRAY && reply->elements > 0
                                                    ? std::string(ReplyText(reply->element[0]))
                                                    : std::string("node of unknown role");
      fail("Redis at " + where_ + ": " + target_host_ + ":" + std::to_string(target_port_) + " is a " + role +
               ", not a master: the sentinels have not caught up yet",
           true);
      return false;
    }
  } else if (w.step == Step::kPolicy) {
    Status st = CheckEvictionPolicy(reply.get(), where_, settings_.allow_eviction);
    if (!st.ok()) {
      fail(st.message(), true);
      return false;
    }
  } else if (refused) {
    switch (w.step) {
      case Step::kAuth: fail("Redis at " + where_ + " refused the credentials: " + text, true); break;
      case Step::kPing: fail("Redis at " + where_ + " refused the connection: " + text, true); break;
      default: fail("Redis at " + where_ + " refused the database: " + text, true); break;
    }
    return false;
  }
  if (waiting_.empty() || waiting_.front().step == Step::kCommand) opened();  // greeted
  return true;
}

void RedisPipe::armTimer() {
  if (timer_busy_ || waiting_.empty()) return;
  timer_busy_ = true;
  timer_.expires_at(waiting_.front().deadline);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->onTimer(); });
}

void RedisPipe::onTimer() {
  timer_busy_ = false;
  if (waiting_.empty()) return;
  // The oldest command waits the longest: when it is late, Redis is slow or
  // gone, and the connection is given up.
  if (waiting_.front().deadline <= Clock::now()) {
    return fail(state_ == State::kConnecting && link_->tls ? "timed out in the TLS handshake (is it a TLS port?)"
                                                            : "timed out");
  }
  armTimer();
}

void RedisPipe::fail(const std::string& why, bool whole) {
  std::deque<Waiting> failed;
  failed.swap(waiting_);
  // What the given-up commands may still do in Redis is undone on the next
  // connection, after this one has been ended there.
  bool undoing = false;
  const std::string here = target_host_ + ":" + std::to_string(target_port_);
  for (Waiting& w : failed) {
    if (w.kill != 0) stale_.push_back({w.kill, w.kill_addr, here});
    for (auto& cmd : w.undo) undo_.push_back(std::move(cmd));
    undoing = undoing || !w.undo.empty();
  }
  if (undoing && client_id_ != 0) stale_.push_back({client_id_, client_addr_, here});
  client_id_ = 0;
  client_addr_.clear();
  reset();
  scheduleRepair();
  const Status st = Status::Unavailable(whole ? why : "Redis at " + where_ + ": " + why);
  for (Waiting& w : failed) {
    if (w.done) w.done(st);
  }
}

void RedisPipe::reset() {
  ++gen_;
  boost::system::error_code ignored;
  resolver_.cancel();
  if (query_) {
    query_->Cancel();
    query_.reset();
  }
  // The old connection's objects live on in its handlers until they have
  // run; the next connection gets its own.
  link_->socket.close(ignored);
  link_ = std::make_shared<Link>(ex_);
  state_ = State::kClosed;
  write_busy_ = false;
  read_busy_ = false;
  out_.clear();
  held_.clear();
  // Bytes of a reply half read belong to the old connection.
  redisReaderFree(reader_);
  reader_ = redisReaderCreate();
}

}  // namespace ombrix::server
