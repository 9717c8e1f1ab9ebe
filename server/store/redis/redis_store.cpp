// The Redis store. Each step that must be atomic (an upload's piece, its
// commit, a claim, a HEAD's look) is one command or one small Lua script, so
// that it is atomic across every server that shares the Redis; see
// redis_store.h for the keys.
#include "server/store/redis/redis_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "server/store/redis/redis_pipe.h"
#include "server/store/redis/redis_scripts.h"

namespace ombrix::server {
namespace {

using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

// The most an upload sends in one command, and the most it buffers: small
// enough that many uploads at once keep the server's memory flat.
constexpr size_t kPieceBytes = 256 * 1024;
// Bytes handed to Append at least this many at once go to Redis as they are,
// without a copy; only smaller ones are gathered first.
constexpr size_t kDirectBytes = 64 * 1024;
// The most one Read asks Redis for.
constexpr size_t kReadPieceBytes = 256 * 1024;
// What a claim returns before the rest is read in pieces: at least the
// sniffing window, and the whole of a typical item, which the claim then
// deletes in the same step.
constexpr int64_t kHeadBytes = 32 * 1024;
// The item header: a format byte and the verifier's room.
constexpr size_t kHeaderBytes = 1 + kVerifierBytes;

// A Lua script and its SHA-1, under which Redis caches it.
struct Script {
  const char* body;
  std::string sha;
};

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest of bytes in memory has no failure outcome short of a broken
  // library; an empty result then matches no verifier.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

Script makeScript(const char* body) {
  const std::string sha1 = digest(EVP_sha1(), body);
  return {body, base::HexEncode(sha1)};
}

std::string msText(std::chrono::milliseconds ms) { return std::to_string(std::max<int64_t>(1, ms.count())); }

// Error replies that say Redis cannot serve now, rather than that the request
// is wrong: they give kUnavailable.
bool isUnavailableReply(std::string_view text) {
  // Redis closes the connection after a protocol error.
  if (text.substr(0, 18) == "ERR Protocol error") return true;
  for (std::string_view code : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN", "CLUSTERDOWN", "NOAUTH", "NOPERM",
                                "WRONGPASS", "READONLY", "MISCONF"}) {
    if (text.substr(0, code.size()) == code && (text.size() == code.size() || text[code.size()] == ' ')) return true;
  }
  return false;
}

// Whether Redis refused a write for want of memory (maxmemory under
// noeviction).
bool isFullReply(std::string_view text) { return text.substr(0, 4) == "OOM "; }

// The number after `name` (a line start such as "used_memory:") in an INFO
// reply, or -1.
int64_t infoField(std::string_view info, std::string_view name) {
  size_t at = info.find(name);
  while (at != std::string_view::npos && at != 0 && info[at - 1] != '\n') at = info.find(name, at + 1);
  if (at == std::string_view::npos) return -1;
  int64_t n = 0;
  bool any = false;
  for (size_t i = at + name.size(); i < info.size() && info[i] >= '0' && info[i] <= '9'; ++i) {
    n = n * 10 + (info[i] - '0');
    any = true;
  }
  return any ? n : -1;
}

// Whether Redis answered that it has no script of that SHA-1 (after a
// restart, say): then the script ran in no form, and its text must be sent.
bool needsScriptText(const Result<RedisReply>& r) {
  return r.ok() && r.value->type == REDIS_REPLY_ERROR && ReplyText(r.value.get()).substr(0, 8) == "NOSCRIPT";
}

std::vector<std::string_view> views(const std::vector<std::string>& args) {
  return std::vector<std::string_view>(args.begin(), args.end());
}

// Each store's number, by which each network thread finds its pipe.
std::atomic<uint64_t> next_store{1};

// The state every writer and claimed item shares with the store, so that
// they stay usable whatever is destroyed first. Every command goes through
// the pipe of the caller's network thread (RedisPipe::For): the store keeps
// no blocking connection, since no caller may wait for Redis.
class RedisLink {
 public:
  explicit RedisLink(RedisStoreOptions options)
      : options_(std::move(options)), where_(MaskedRedisUrl(options_.address)), number_(next_store++),
        pipe_settings_{options_.address, options_.timeout, options_.tls, /*check_policy=*/true,
                       options_.allow_eviction},
        append_(makeScript(kAppendLua)), commit_(makeScript(kCommitLua)), claim_(makeScript(kClaimLua)),
        inspect_(makeScript(kInspectLua)), read_(makeScript(kReadLua)) {}

  const RedisStoreOptions& options() const { return options_; }
  const Script& append() const { return append_; }
  const Script& commit() const { return commit_; }
  const Script& claim() const { return claim_; }
  const Script& inspect() const { return inspect_; }
  const Script& read() const { return read_; }

  std::string Key(std::string_view id, std::string_view suffix = {}) const {
    std::string key = options_.prefix;
    key += '{';
    key += id;
    key += '}';
    key += suffix;
    return key;
  }

  // The pipe of the io_context of `ex`, made on first use.
  std::shared_ptr<RedisPipe> Pipe(const net::any_io_executor& ex) const {
    return RedisPipe::For(ex, number_, pipe_settings_);
  }

  // What a command that wrote comes to, with its confirmation: `confirmed`
  // is OK without redis_min_replicas, else WAIT's verdict on it.
  using Confirmed = std::function<void(Result<RedisReply> reply, Status confirmed)>;

  // Runs `args` (or, with `script`, the script by its SHA-1 with `args` as
  // its keys and arguments) with `undo` for a reply that never comes, and
  // behind it, on the same connection and without waiting for the reply,
  // WAIT for the replicas the options ask for. NOSCRIPT sends the script's
  // text and a WAIT again.
  void Exec(const net::any_io_executor& ex, const Script* script, std::vector<std::string> args, size_t nkeys,
            RedisPipe::Undo undo, Confirmed done) const {
    auto full = std::make_shared<std::vector<std::string>>();
    if (script != nullptr) {
      full->reserve(args.size() + 3);
      *full = {"EVALSHA", script->sha, std::to_string(nkeys)};
    }
    for (std::string& a : args) full->push_back(std::move(a));
    attempt(Pipe(ex), script, std::move(full), std::make_shared<RedisPipe::Undo>(std::move(undo)), true,
            std::move(done));
  }

  // Runs `undo` now: a write that Redis took but could not confirm.
  void UndoNow(const net::any_io_executor& ex, const RedisPipe::Undo& undo) const {
    std::shared_ptr<RedisPipe> pipe = Pipe(ex);
    for (const std::vector<std::string>& cmd : undo) {
      pipe->Send(std::vector<std::string_view>(cmd.begin(), cmd.end()), nullptr, RedisPipe::Undo{cmd});
    }
  }

  // The undo of a commit: the item (and the temporary) deleted. The
  // upload was answered 503, so nobody holds its link.
  RedisPipe::Undo UnCommit(std::string_view id) const {
    return {{"DEL", Key(id)}, {"DEL", Key(id, ":up")}};
  }
  // The undo of a claim: the item put back from `claim_key`.
  RedisPipe::Undo PutBack(std::string_view id, const std::string& claim_key) const {
    return {{"EVAL", kPutBackLua, "2", claim_key, Key(id)}};
  }

  // Runs `script` by its SHA-1 through the pipe of `ex`, sending its text
  // only when Redis does not have it (after a restart, say). Neither attempt
  // ran the script when Redis answers NOSCRIPT, so the second is safe.
  // `undo` undoes it should its reply never come (see RedisPipe::Send).
  void Eval(const net::any_io_executor& ex, const Script& script, std::vector<std::string> keys_and_args,
            size_t nkeys, RedisPipe::Done done, RedisPipe::Undo undo = {}) const {
    std::shared_ptr<RedisPipe> pipe = Pipe(ex);
    auto args = std::make_shared<std::vector<std::string>>();
    args->reserve(keys_and_args.size() + 3);
    *args = {"EVALSHA", script.sha, std::to_string(nkeys)};
    for (std::string& a : keys_and_args) args->push_back(std::move(a));
    pipe->Send(
        views(*args),
        [pipe, args, body = script.body, undo, done = std::move(done)](Result<RedisReply> r) mutable {
          if (!needsScriptText(r)) return done(std::move(r));
          (*args)[0] = "EVAL";
          (*args)[1] = body;
          pipe->Send(views(*args), std::move(done), std::move(undo));
        },
        undo);
  }

  // A command through the pipe of `ex`.
  void Run(const net::any_io_executor& ex, const std::vector<std::string_view>& args, RedisPipe::Done done) const {
    Pipe(ex)->Send(args, std::move(done));
  }

  // The failure that an error reply to `what` stands for.
  Status ReplyError(const redisReply* r, std::string_view what, Status::Kind otherwise) const {
    std::string_view text = ReplyText(r);
    std::string msg = "Redis at " + where_ + ": " + std::string(what) + ": " + std::string(text);
    if (isUnavailableReply(text)) return Status::Unavailable(std::move(msg));
    if (isFullReply(text)) {
      full_ = true;
      return Status::Full(std::move(msg));
    }
    return Status(otherwise, std::move(msg));
  }

  // Whether the last write was refused for want of memory and none has
  // gone through since.
  bool Full() const { return full_; }
  void Wrote() const { full_ = false; }

  Status Unexpected(std::string_view what) const {
    return Status::Internal("Redis at " + where_ + ": unexpected reply to " + std::string(what));
  }

 private:
  void attempt(const std::shared_ptr<RedisPipe>& pipe, const Script* script,
               std::shared_ptr<std::vector<std::string>> full, std::shared_ptr<RedisPipe::Undo> undo, bool first,
               Confirmed done) const {
    struct Outcome {
      std::optional<Result<RedisReply>> reply;
      std::optional<Status> confirmed;
      bool again = false;  // NOSCRIPT: this attempt's WAIT counts for nothing
    };
    auto o = std::make_shared<Outcome>();
    const bool confirm = options_.min_replicas > 0;
    auto finish = [o, done](const RedisLink& link) {
      if (!o->reply || (!o->confirmed && link.options_.min_replicas > 0)) return;
      done(std::move(*o->reply), o->confirmed.value_or(Status::OK()));
    };
    pipe->Send(std::vector<std::string_view>(full->begin(), full->end()),
               [this, pipe, script, full, undo, first, done, o, finish](Result<RedisReply> r) {
                 if (script != nullptr && first && needsScriptText(r)) {
                   o->again = true;
                   (*full)[0] = "EVAL";
                   (*full)[1] = script->body;
                   return attempt(pipe, script, full, undo, false, done);
                 }
                 o->reply = std::move(r);
                 finish(*this);
               },
               *undo);
    if (!confirm) return;
    const std::string n = std::to_string(options_.min_replicas);
    // WAIT holds the connection: it gives up well before the time-out, so
    // that its own answer (how many replicas have the write) gets back.
    const std::string ms = msText(options_.timeout / 2);
    pipe->Send({"WAIT", n, ms},
               [this, o, finish](Result<RedisReply> r) {
                 if (o->again) return;
                 if (!r.ok()) {
                   o->confirmed = r.status;
                 } else if (r.value->type != REDIS_REPLY_INTEGER) {
                   o->confirmed = Status::Unavailable("Redis at " + where_ + ": WAIT: " +
                                                      std::string(ReplyText(r.value.get())));
                 } else if (r.value->integer < options_.min_replicas) {
                   o->confirmed = Status::Unavailable(
                       "Redis at " + where_ + ": the write reached " + std::to_string(r.value->integer) + " of " +
                       std::to_string(options_.min_replicas) + " replicas in time");
                 } else {
                   o->confirmed = Status::OK();
                 }
                 finish(*this);
               },
               *undo);
  }

  const RedisStoreOptions options_;
  const std::string where_;
  const uint64_t number_;
  const RedisPipeSettings pipe_settings_;
  const Script append_, commit_, claim_, inspect_, read_;
  mutable std::atomic<bool> full_{false};
};

// What this server stored and delivered.
struct Counters {
  std::atomic<int64_t> items{0};
  std::atomic<int64_t> bytes{0};
};

Status checkVerifier(std::string_view verifier) {
  if (verifier.size() != 0 && verifier.size() != kVerifierBytes) {
    return Status::InvalidArgument("a verifier has " + std::to_string(kVerifierBytes) + " bytes");
  }
  return Status::OK();
}

// An item's value: the header that holds `verifier` (or says there is
// none), then `body`.
std::string itemValue(std::string_view verifier, std::string_view body) {
  std::string value(kHeaderBytes, '\0');
  if (!verifier.empty()) {
    value[0] = 1;
    value.replace(1, kVerifierBytes, verifier);
  }
  value.append(body);
  return value;
}

Status existsError(const std::string& id) { return Status::IOError("an item named " + id + " exists already"); }

// What the SET NX of a whole item `id` came to.
Status setOutcome(const RedisLink& link, Result<RedisReply> r, const std::string& id) {
  if (!r.ok()) return r.status;
  if (r.value->type == REDIS_REPLY_ERROR) return link.ReplyError(r.value.get(), "store " + id, Status::Kind::kIOError);
  return r.value->type == REDIS_REPLY_STATUS ? Status::OK() : existsError(id);
}

// An upload: whole pieces go to a temporary key as they come, the commit
// renames it. A body that fits one piece is never a temporary: its commit
// is one SET.
class RedisWriter : public ItemWriter {
 public:
  RedisWriter(std::shared_ptr<RedisLink> link, std::shared_ptr<Counters> counters, std::string id)
      : link_(std::move(link)), counters_(std::move(counters)), id_(std::move(id)),
        temp_(link_->Key(id_, ":up")), item_(link_->Key(id_)), last_contact_(Clock::now()) {}

  // A temporary left behind goes at once through the pipe that wrote it,
  // while that pipe's io_context lives; else it expires.
  ~RedisWriter() override {
    if (started_ && !done_) RedisPipe::SendDetached(pipe_, {"DEL", temp_});
  }

  void Append(const net::any_io_executor& ex, std::string_view data, StoreDone done) override {
    size_ += static_cast<int64_t>(data.size());
    append(ex, data, std::move(done));
  }

  void Commit(const net::any_io_executor& ex, std::string_view last, std::string_view verifier,
              StoreDone done) override {
    size_ += static_cast<int64_t>(last.size());
    if (!failure_.ok()) return AnswerLater(ex, std::move(done), failure_);
    Status st = checkVerifier(verifier);
    if (!st.ok()) return AnswerLater(ex, std::move(done), st);
    if (!started_ && buffer_.size() + last.size() <= kPieceBytes) {
      // The whole item fits one piece: one SET that fails if the name exists.
      std::string value = itemValue(verifier, buffer_);
      value.append(last);
      std::string().swap(buffer_);
      link_->Exec(ex, nullptr, {"SET", item_, std::move(value), "NX", "PX", msText(link_->options().retention)}, 0,
                  link_->UnCommit(id_), [this, ex, done = std::move(done)](Result<RedisReply> r, Status confirmed) {
                    const Status set = setOutcome(*link_, std::move(r), id_);
                    committed(confirm(ex, set, confirmed), done);
                  });
      return;
    }
    append(ex, last, [this, ex, verifier = std::string(verifier), done = std::move(done)](Status ast) {
      if (!ast.ok()) return done(ast);
      finish(ex, verifier, done);
    });
  }

  const std::string& id() const override { return id_; }
  int64_t size() const override { return size_; }

 private:
  // Takes `data` into pieces, sending each whole one; `done` once all of it
  // is in Redis or in the buffer.
  void append(const net::any_io_executor& ex, std::string_view data, StoreDone done) {
    if (!failure_.ok()) return AnswerLater(ex, std::move(done), failure_);
    while (!data.empty()) {
      // Whole pieces go straight from the caller's bytes: only a remainder
      // is copied, so that no writer holds a piece of its own for long.
      if (buffer_.empty() && data.size() >= kDirectBytes) {
        const size_t take = std::min(data.size(), kPieceBytes);
        return flush(ex, data.substr(0, take), then(ex, data.substr(take), std::move(done)));
      }
      const size_t take = std::min(data.size(), kPieceBytes - buffer_.size());
      buffer_.append(data.data(), take);
      data.remove_prefix(take);
      if (buffer_.size() == kPieceBytes) return flush(ex, buffer_, then(ex, data, std::move(done)));
    }
    // A slow upload sends what it has now and then, so that its temporary
    // does not expire while the client is still sending.
    if (!buffer_.empty() && Clock::now() - last_contact_ > link_->options().upload_ttl / 4) {
      return flush(ex, buffer_, std::move(done));
    }
    AnswerLater(ex, std::move(done), Status::OK());
  }

  // What follows a piece sent: the rest of the data.
  StoreDone then(const net::any_io_executor& ex, std::string_view rest, StoreDone done) {
    return [this, ex, rest, done = std::move(done)](Status st) mutable {
      if (!st.ok()) return done(st);
      append(ex, rest, std::move(done));
    };
  }

  // Sends `piece` (buffer_ or bytes of the caller's) to the temporary; the
  // buffer is empty afterwards.
  void flush(const net::any_io_executor& ex, std::string_view piece, StoreDone done) {
    pipe_ = link_->Pipe(ex);
    const std::string ttl = msText(link_->options().upload_ttl);
    std::string placeholder(kHeaderBytes, '\0');
    std::vector<std::string> args = {temp_, started_ ? "0" : "1", std::string(piece), ttl, std::move(placeholder)};
    // From the first attempt on, a temporary may exist; the destructor
    // removes it, or it expires.
    started_ = true;
    link_->Eval(ex, link_->append(), std::move(args), 1, [this, done = std::move(done)](Result<RedisReply> r) {
      if (!r.ok()) {
        failure_ = r.status;
      } else if (r.value->type == REDIS_REPLY_ERROR) {
        failure_ = link_->ReplyError(r.value.get(), "append to " + id_, Status::Kind::kIOError);
      } else if (r.value->type != REDIS_REPLY_INTEGER || r.value->integer != 1) {
        failure_ = Status::IOError("the upload of " + id_ + " expired before it was complete");
      }
      // A spoilt writer keeps its failure, so that a later Commit reports
      // the same cause (an unreachable Redis stays kUnavailable).
      if (!failure_.ok()) return done(failure_);
      // Its room goes too: a writer between pieces holds no memory of its own.
      std::string().swap(buffer_);
      last_contact_ = Clock::now();
      done(Status::OK());
    }, RedisPipe::Undo{{"DEL", temp_}});
  }

  // The commit of a body that went to the temporary: what is buffered goes
  // with it.
  void finish(const net::any_io_executor& ex, const std::string& verifier, const StoreDone& done) {
    std::vector<std::string> args = {temp_, item_, itemValue(verifier, {}), buffer_,
                                     msText(link_->options().retention)};
    std::string().swap(buffer_);
    link_->Exec(ex, &link_->commit(), std::move(args), 2, link_->UnCommit(id_),
                [this, ex, done](Result<RedisReply> r, Status confirmed) {
      if (!r.ok()) return done(r.status);
      if (r.value->type == REDIS_REPLY_ERROR) {
        return done(link_->ReplyError(r.value.get(), "commit " + id_, Status::Kind::kIOError));
      }
      if (r.value->type != REDIS_REPLY_INTEGER) return done(link_->Unexpected("commit"));
      // The script has taken the temporary away, whatever it found.
      done_ = true;
      Status st;
      if (r.value->integer == -1) st = existsError(id_);
      if (r.value->integer == 0) {
        st = Status::IOError("the upload of " + id_ + " expired before it was complete");
      }
      committed(confirm(ex, st, confirmed), done);
    });
  }

  // A commit that Redis took but whose replicas did not confirm it in time
  // is taken back: its upload is answered 503 and must leave no item.
  Status confirm(const net::any_io_executor& ex, const Status& st, const Status& confirmed) {
    if (!st.ok() || confirmed.ok()) return st;
    link_->UndoNow(ex, link_->UnCommit(id_));
    return confirmed;
  }

  void committed(const Status& st, const StoreDone& done) {
    if (st.ok()) {
      link_->Wrote();
      done_ = true;
      counters_->items += 1;
      counters_->bytes += size_;
    }
    done(st);
  }

  std::shared_ptr<RedisLink> link_;
  std::shared_ptr<Counters> counters_;
  std::string id_, temp_, item_;
  std::weak_ptr<RedisPipe> pipe_;  // the one the temporary was written through
  std::string buffer_;  // what is not yet in Redis, less than one piece
  int64_t size_ = 0;
  bool started_ = false;  // a temporary may exist in Redis
  Status failure_;  // the first failure; the writer is spoilt after one
  bool done_ = false;  // committed, or the temporary is gone: nothing is left for the destructor
  Clock::time_point last_contact_;
};

class RedisItem : public ClaimedItem {
 public:
  // `claim_key` is where the claim moved the item (deleted on Release, or
  // by the last Read); `pipe` is the one the claim went through.
  RedisItem(std::shared_ptr<RedisLink> link, std::weak_ptr<RedisPipe> pipe, std::string id, std::string claim_key,
            int64_t size, std::string head)
      : link_(std::move(link)), pipe_(std::move(pipe)), id_(std::move(id)), claim_key_(std::move(claim_key)),
        size_(size), head_(std::move(head)), delivered_(static_cast<int64_t>(head_.size())) {}

  ~RedisItem() override {
    if (!claim_key_.empty()) RedisPipe::SendDetached(pipe_, {"DEL", claim_key_});
  }

  int64_t size() const override { return size_; }
  const std::string& head() const override { return head_; }

  void Read(const net::any_io_executor& ex, char* buf, size_t n, StoreResultDone<size_t> done) override {
    const int64_t left = size_ - delivered_;
    if (left <= 0 || n == 0) return AnswerLater(ex, std::move(done), Result<size_t>(size_t{0}));
    if (claim_key_.empty()) {
      return AnswerLater(ex, std::move(done), Result<size_t>(Status::IOError("item " + id_ + " ended early")));
    }
    const size_t len = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(std::min(n, kReadPieceBytes))));
    const int64_t first = static_cast<int64_t>(kHeaderBytes) + delivered_;
    const bool last = static_cast<int64_t>(len) == left;
    std::vector<std::string> args = {claim_key_, std::to_string(first),
                                     std::to_string(first + static_cast<int64_t>(len) - 1), last ? "1" : "0",
                                     msText(link_->options().claim_ttl)};
    link_->Eval(ex, link_->read(), std::move(args), 1,
                [this, buf, len, last, done = std::move(done)](Result<RedisReply> r) {
                  if (!r.ok()) return done(r.status);
                  if (r.value->type == REDIS_REPLY_ERROR) {
                    return done(link_->ReplyError(r.value.get(), "read " + id_, Status::Kind::kIOError));
                  }
                  if (r.value->type != REDIS_REPLY_STRING || r.value->len != len) {
                    return done(Status::IOError("item " + id_ + " ended early (its claim expired)"));
                  }
                  std::copy(r.value->str, r.value->str + len, buf);
                  delivered_ += static_cast<int64_t>(len);
                  if (last) claim_key_.clear();
                  done(len);
                });
  }

  // An item read to its end, or one the claim deleted, has nothing left in
  // Redis; a claim given up before the end is deleted.
  void Release(const net::any_io_executor& ex, StoreDone done) override {
    if (claim_key_.empty()) {
      if (done) AnswerLater(ex, std::move(done), Status::OK());
      return;
    }
    const std::string key = std::exchange(claim_key_, std::string());
    link_->Run(ex, {"DEL", key}, [done = std::move(done)](Result<RedisReply>) {
      // The outcome is ignored on purpose: the key expires by itself.
      if (done) done(Status::OK());
    });
  }

 private:
  std::shared_ptr<RedisLink> link_;
  std::weak_ptr<RedisPipe> pipe_;
  std::string id_;
  std::string claim_key_;  // empty once the item is gone from Redis
  int64_t size_;
  std::string head_;
  int64_t delivered_;
};

// The reply of the claim and inspect scripts, checked: the code, and for a
// found item its size and bytes.
struct Found {
  int64_t code = 0;
  int64_t size = 0;
  std::string bytes;
};

Result<Found> parseFound(const RedisLink& link, const redisReply* r, std::string_view what) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 || r->element[0]->type != REDIS_REPLY_INTEGER) {
    return link.Unexpected(what);
  }
  Found f;
  f.code = r->element[0]->integer;
  if (f.code <= 0) return f;
  if (r->elements != 3 || r->element[1]->type != REDIS_REPLY_INTEGER || r->element[2]->type != REDIS_REPLY_STRING) {
    return link.Unexpected(what);
  }
  f.size = r->element[1]->integer;
  f.bytes.assign(r->element[2]->str, r->element[2]->len);
  return f;
}

// The keys and arguments of the claim script (with `claim_key`) or of the
// inspect script (with an empty one) for `id`.
std::vector<std::string> lookUpArgs(const RedisLink& link, std::string_view id,
                                    const std::optional<std::string>& proof, const std::string& claim_key) {
  const std::string hash = proof ? digest(EVP_sha256(), *proof) : std::string();
  const std::string head = std::to_string(kHeadBytes);
  if (claim_key.empty()) return {link.Key(id), hash, head};
  return {link.Key(id), claim_key, hash, head, msText(link.options().claim_ttl)};
}

// What the claim or inspect script's reply `r` for `id` comes to.
Result<Found> foundOutcome(const RedisLink& link, Result<RedisReply> r, std::string_view id, std::string_view what) {
  if (!r.ok()) return r.status;
  if (r.value->type == REDIS_REPLY_ERROR) {
    // A key of another type under the item's name cannot be read; anything
    // else went wrong in Redis, and the item is not delivered.
    const bool wrong_type = ReplyText(r.value.get()).find("WRONGTYPE") != std::string_view::npos;
    return link.ReplyError(r.value.get(), std::string(what) + " " + std::string(id),
                           wrong_type ? Status::Kind::kIOError : Status::Kind::kInternal);
  }
  auto [found, st] = parseFound(link, r.value.get(), what);
  if (!st.ok()) return st;
  if (found.code == 0) return Status::NotFound("no item " + std::string(id));
  if (found.code == -1) return Status::PermissionDenied("wrong key proof for " + std::string(id));
  if (found.code < 0) return Status::IOError("key " + link.Key(id) + " is not an item");
  return found;
}

class RedisStore : public ItemStore {
 public:
  explicit RedisStore(RedisStoreOptions options)
      : link_(std::make_shared<RedisLink>(std::move(options))), counters_(std::make_shared<Counters>()) {}

  // Nothing is stored, nor sent, before the first piece or the commit: a
  // Redis that cannot be reached tells there.
  void Begin(const net::any_io_executor& ex, const std::string& id,
             StoreResultDone<std::unique_ptr<ItemWriter>> done) override {
    Result<std::unique_ptr<ItemWriter>> out;
    if (IsItemName(id)) {
      out = std::unique_ptr<ItemWriter>(new RedisWriter(link_, counters_, id));
    } else {
      out = Status::InvalidArgument("\"" + id + "\" is not an item name");
    }
    AnswerLater(ex, std::move(done), std::move(out));
  }

  void Claim(const net::any_io_executor& ex, const std::string& id, std::optional<std::string> proof,
             StoreResultDone<std::unique_ptr<ClaimedItem>> done) override {
    if (!IsItemName(id)) {
      return AnswerLater(ex, std::move(done), Result<std::unique_ptr<ClaimedItem>>(Status::NotFound("no item " + id)));
    }
    std::string claim_key = link_->Key(id, ":claim:" + randomHex());
    std::vector<std::string> args = lookUpArgs(*link_, id, proof, claim_key);
    std::shared_ptr<RedisPipe> pipe = link_->Pipe(ex);
    RedisPipe::Undo put_back = link_->PutBack(id, claim_key);
    link_->Exec(ex, &link_->claim(), std::move(args), 2, put_back,
                [link = link_, counters = counters_, ex, weak = std::weak_ptr<RedisPipe>(pipe), id,
                 claim_key = std::move(claim_key), put_back, done = std::move(done)](Result<RedisReply> r,
                                                                                     Status confirmed) {
                  auto [found, st] = foundOutcome(*link, std::move(r), id, "claim");
                  if (!st.ok()) return done(st);
                  if (!confirmed.ok()) {
                    // Not on enough replicas: a failover now could hand the
                    // item out again, so it goes back and nothing is sent.
                    link->UndoNow(ex, put_back);
                    return done(confirmed);
                  }
                  counters->items -= 1;
                  counters->bytes -= found.size;
                  // Even a whole item in this reply keeps its claim key
                  // until Release, which deletes it.
                  done(std::unique_ptr<ClaimedItem>(
                      new RedisItem(link, weak, id, claim_key, found.size, std::move(found.bytes))));
                });
  }

  void Inspect(const net::any_io_executor& ex, const std::string& id, std::optional<std::string> proof,
               StoreResultDone<ItemInfo> done) override {
    if (!IsItemName(id)) return AnswerLater(ex, std::move(done), Result<ItemInfo>(Status::NotFound("no item " + id)));
    link_->Eval(ex, link_->inspect(), lookUpArgs(*link_, id, proof, ""), 1,
                [link = link_, id, done = std::move(done)](Result<RedisReply> r) {
                  auto [found, st] = foundOutcome(*link, std::move(r), id, "inspect");
                  if (!st.ok()) return done(st);
                  ItemInfo info;
                  info.size = found.size;
                  info.head = std::move(found.bytes);
                  done(std::move(info));
                });
  }

  // Items expire by their time-to-live in Redis; there is nothing to sweep.
  void Sweep(const net::any_io_executor& ex, int64_t /*ttl*/, int64_t /*now_ns*/,
             StoreResultDone<int64_t> done) override {
    AnswerLater(ex, std::move(done), Result<int64_t>(int64_t{0}));
  }

  // Ready when a write goes through now: a replica (READONLY), a full
  // Redis (OOM) or missing replicas answer a PING but take no upload. The
  // key written lives a millisecond. A tiny write fits where an upload does
  // not: after an upload was refused as full, the store is full until
  // Redis has room for a piece again (or a commit went through).
  void Ready(const net::any_io_executor& ex, StoreDone done) override {
    link_->Exec(ex, nullptr, {"SET", link_->options().prefix + "ready", "1", "PX", "1"}, 0, {},
                [link = link_, ex, done = std::move(done)](Result<RedisReply> r, Status confirmed) {
                  if (!r.ok()) return done(r.status);
                  if (r.value->type == REDIS_REPLY_ERROR) {
                    return done(link->ReplyError(r.value.get(), "write", Status::Kind::kUnavailable));
                  }
                  if (!confirmed.ok() || !link->Full()) return done(confirmed);
                  link->Run(ex, {"INFO", "memory"}, [link, done](Result<RedisReply> info) {
                    if (!info.ok()) return done(info.status);
                    const std::string_view text = ReplyText(info.value.get());
                    const int64_t used = infoField(text, "used_memory:");
                    const int64_t max = infoField(text, "maxmemory:");
                    if (max > 0 && used + 2 * static_cast<int64_t>(kPieceBytes) > max) {
                      return done(Status::Full("Redis at " + MaskedRedisUrl(link->options().address) +
                                               ": full (used_memory " + std::to_string(used) + " of maxmemory " +
                                               std::to_string(max) + ")"));
                    }
                    link->Wrote();
                    done(Status::OK());
                  });
                });
  }

  void Usage(const net::any_io_executor& ex, std::function<void(StoreUsage)> done) override {
    AnswerLater(ex, std::move(done),
                StoreUsage{std::max<int64_t>(0, counters_->items.load()), std::max<int64_t>(0, counters_->bytes.load())});
  }

 private:
  static std::string randomHex() {
    unsigned char rnd[8];
    // Claim keys only need to differ between concurrent claims of one item;
    // should the random source fail, a fixed suffix still leaves one winner.
    if (RAND_bytes(rnd, sizeof rnd) != 1) std::fill(std::begin(rnd), std::end(rnd), 0);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
  }

  std::shared_ptr<RedisLink> link_;
  std::shared_ptr<Counters> counters_;
};

}  // namespace

base::Status CheckRedisAtStart(const RedisStoreOptions& options) {
  net::io_context ioc(1);
  auto pipe = std::make_shared<RedisPipe>(
      ioc.get_executor(), RedisPipeSettings{options.address, options.timeout, options.tls, false, false});
  Status verdict;
  bool answered = false;
  pipe->Send({"CONFIG", "GET", "maxmemory-policy"}, [&](Result<RedisReply> r) {
    answered = true;
    // A Redis that cannot be reached now is no reason not to start: the
    // store waits for it, and each connection checks again.
    if (r.ok()) verdict = CheckEvictionPolicy(r.value.get(), MaskedRedisUrl(options.address), options.allow_eviction);
  });
  while (!answered && ioc.run_one() > 0) {
  }
  pipe->Shutdown();
  return verdict;
}

std::unique_ptr<ItemStore> NewRedisStore(RedisStoreOptions options) {
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<RedisStore>(std::move(options));
}

}  // namespace ombrix::server
