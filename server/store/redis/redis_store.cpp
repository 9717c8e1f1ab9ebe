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
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "server/store/redis/redis_client.h"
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
// they stay usable whatever is destroyed first.
class RedisLink {
 public:
  explicit RedisLink(RedisStoreOptions options)
      : options_(std::move(options)), where_(MaskedRedisUrl(options_.address)), number_(next_store++),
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

  // Runs one command on the calling thread's connection, opening it first
  // when there is none or the last one broke.
  Result<RedisReply> Run(const std::vector<std::string_view>& args) {
    auto [conn, st] = connection();
    if (!st.ok()) return st;
    return conn->Command(args);
  }

  // Runs `script` by its SHA-1, sending its text only when Redis does not
  // have it (after a restart, say). Neither attempt ran the script when
  // Redis answers NOSCRIPT, so the second is safe.
  Result<RedisReply> Eval(const Script& script, std::vector<std::string_view> keys_and_args, size_t nkeys) {
    const std::string numkeys = std::to_string(nkeys);
    std::vector<std::string_view> args = {"EVALSHA", script.sha, numkeys};
    args.insert(args.end(), keys_and_args.begin(), keys_and_args.end());
    auto r = Run(args);
    if (!needsScriptText(r)) return r;
    args[0] = "EVAL";
    args[1] = script.body;
    return Run(args);
  }

  // Eval's form for a network thread: through the pipe of the io_context of
  // `ex`, with `done` called there.
  void EvalNow(const net::any_io_executor& ex, const Script& script, std::vector<std::string> keys_and_args,
               size_t nkeys, RedisPipe::Done done) {
    std::shared_ptr<RedisPipe> pipe = RedisPipe::For(ex, number_, options_.address, options_.timeout);
    auto args = std::make_shared<std::vector<std::string>>();
    args->reserve(keys_and_args.size() + 3);
    *args = {"EVALSHA", script.sha, std::to_string(nkeys)};
    for (std::string& a : keys_and_args) args->push_back(std::move(a));
    pipe->Send(views(*args), [pipe, args, body = script.body, done = std::move(done)](Result<RedisReply> r) mutable {
      if (!needsScriptText(r)) return done(std::move(r));
      (*args)[0] = "EVAL";
      (*args)[1] = body;
      pipe->Send(views(*args), std::move(done));
    });
  }

  // A command through the pipe of the io_context of `ex`.
  void RunNow(const net::any_io_executor& ex, const std::vector<std::string_view>& args, RedisPipe::Done done) {
    RedisPipe::For(ex, number_, options_.address, options_.timeout)->Send(args, std::move(done));
  }

  // OK when the calling thread has a working connection or could open one.
  Status Connect() { return connection().status; }

  // Runs a command only when this thread holds a working connection already;
  // for clean-ups that a time-to-live would also do, so that no destructor
  // opens a connection or blocks a thread that never talked to Redis.
  void RunIfConnected(const std::vector<std::string_view>& args) {
    RedisConnection* conn = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = conns_.find(std::this_thread::get_id());
      if (it != conns_.end()) conn = it->second.get();
    }
    // The outcome is ignored on purpose: the key expires by itself.
    if (conn != nullptr && !conn->Broken()) (void)conn->Command(args);
  }

  // The failure that an error reply to `what` stands for.
  Status ReplyError(const redisReply* r, std::string_view what, Status::Kind otherwise) const {
    std::string_view text = ReplyText(r);
    std::string msg = "Redis at " + where_ + ": " + std::string(what) + ": " + std::string(text);
    if (isUnavailableReply(text)) return Status::Unavailable(std::move(msg));
    return Status(otherwise, std::move(msg));
  }

  Status Unexpected(std::string_view what) const {
    return Status::Internal("Redis at " + where_ + ": unexpected reply to " + std::string(what));
  }

 private:
  Result<RedisConnection*> connection() {
    const std::thread::id self = std::this_thread::get_id();
    RedisConnection* conn = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = conns_.find(self);
      if (it != conns_.end()) conn = it->second.get();
    }
    // Only this thread uses or replaces its own entry, so the connection is
    // checked and opened without the lock.
    if (conn != nullptr && !conn->Broken()) return conn;
    auto [fresh, st] = RedisConnection::Open(options_.address, options_.timeout);
    std::lock_guard<std::mutex> lock(mu_);
    if (!st.ok()) {
      conns_.erase(self);
      return st;
    }
    conn = fresh.get();
    conns_[self] = std::move(fresh);
    return conn;
  }

  const RedisStoreOptions options_;
  const std::string where_;
  const uint64_t number_;
  const Script append_, commit_, claim_, inspect_, read_;
  std::mutex mu_;
  std::unordered_map<std::thread::id, std::unique_ptr<RedisConnection>> conns_;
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

class RedisWriter : public ItemWriter {
 public:
  RedisWriter(std::shared_ptr<RedisLink> link, std::shared_ptr<Counters> counters, std::string id)
      : link_(std::move(link)), counters_(std::move(counters)), id_(std::move(id)),
        temp_(link_->Key(id_, ":up")), item_(link_->Key(id_)), last_contact_(Clock::now()) {}

  ~RedisWriter() override {
    if (started_ && !done_) link_->RunIfConnected({"DEL", temp_});
  }

  Status Append(std::string_view data) override {
    if (!failure_.ok()) return failure_;
    size_ += static_cast<int64_t>(data.size());
    while (!data.empty()) {
      // Whole pieces go straight from the caller's bytes: only a remainder
      // is copied, so that no writer holds a piece of its own for long.
      if (buffer_.empty() && data.size() >= kDirectBytes) {
        const size_t take = std::min(data.size(), kPieceBytes);
        Status st = flush(data.substr(0, take));
        if (!st.ok()) return st;
        data.remove_prefix(take);
        continue;
      }
      const size_t take = std::min(data.size(), kPieceBytes - buffer_.size());
      buffer_.append(data.data(), take);
      data.remove_prefix(take);
      if (buffer_.size() == kPieceBytes) {
        Status st = flush(buffer_);
        if (!st.ok()) return st;
      }
    }
    // A slow upload sends what it has now and then, so that its temporary
    // does not expire while the client is still sending.
    if (!buffer_.empty() && Clock::now() - last_contact_ > link_->options().upload_ttl / 4) return flush(buffer_);
    return Status::OK();
  }

  Status Commit(std::string_view verifier) override {
    if (!failure_.ok()) return failure_;
    Status st = checkVerifier(verifier);
    if (!st.ok()) return st;
    const std::string retention = msText(link_->options().retention);
    if (!started_) {
      // The whole item fits one piece: one SET that fails if the name exists.
      st = setOutcome(*link_, link_->Run({"SET", item_, itemValue(verifier, buffer_), "NX", "PX", retention}), id_);
    } else {
      auto [r, rst] = link_->Eval(link_->commit(), {temp_, item_, itemValue(verifier, {}), buffer_, retention}, 2);
      if (!rst.ok()) return rst;
      if (r->type == REDIS_REPLY_ERROR) return link_->ReplyError(r.get(), "commit " + id_, Status::Kind::kIOError);
      if (r->type != REDIS_REPLY_INTEGER) return link_->Unexpected("commit");
      // The script has taken the temporary away, whatever it found.
      done_ = true;
      if (r->integer == -1) st = existsError(id_);
      if (r->integer == 0) st = Status::IOError("the upload of " + id_ + " expired before it was complete");
    }
    std::string().swap(buffer_);
    if (!st.ok()) return st;
    done_ = true;
    counters_->items += 1;
    counters_->bytes += size_;
    return Status::OK();
  }

  const std::string& id() const override { return id_; }
  int64_t size() const override { return size_; }

 private:
  // Sends `piece` (buffer_ or bytes of the caller's) to the temporary; the
  // buffer is empty afterwards.
  Status flush(std::string_view piece) {
    const std::string ttl = msText(link_->options().upload_ttl);
    const std::string placeholder(kHeaderBytes, '\0');
    auto [r, st] = link_->Eval(link_->append(), {temp_, started_ ? "0" : "1", piece, ttl, placeholder}, 1);
    // From the first attempt on, a temporary may exist; the destructor
    // removes it, or it expires.
    started_ = true;
    if (!st.ok()) {
      failure_ = st;
    } else if (r->type == REDIS_REPLY_ERROR) {
      failure_ = link_->ReplyError(r.get(), "append to " + id_, Status::Kind::kIOError);
    } else if (r->type != REDIS_REPLY_INTEGER || r->integer != 1) {
      failure_ = Status::IOError("the upload of " + id_ + " expired before it was complete");
    }
    // A spoilt writer keeps its failure, so that a later Commit reports the
    // same cause (an unreachable Redis stays kUnavailable).
    if (!failure_.ok()) return failure_;
    // Its room goes too: a writer between pieces holds no memory of its own.
    std::string().swap(buffer_);
    last_contact_ = Clock::now();
    return Status::OK();
  }

  std::shared_ptr<RedisLink> link_;
  std::shared_ptr<Counters> counters_;
  std::string id_, temp_, item_;
  std::string buffer_;  // what is not yet in Redis, less than one piece
  int64_t size_ = 0;
  bool started_ = false;  // a temporary may exist in Redis
  Status failure_;  // the first failure; the writer is spoilt after one
  bool done_ = false;  // Commit ran: nothing is left for the destructor
  Clock::time_point last_contact_;
};

class RedisItem : public ClaimedItem {
 public:
  // `claim_key` is empty when the claim deleted the item and `head` is all of it.
  RedisItem(std::shared_ptr<RedisLink> link, std::string id, std::string claim_key, int64_t size, std::string head)
      : link_(std::move(link)), id_(std::move(id)), claim_key_(std::move(claim_key)), size_(size),
        head_(std::move(head)), delivered_(static_cast<int64_t>(head_.size())) {}

  ~RedisItem() override {
    if (!claim_key_.empty()) link_->RunIfConnected({"DEL", claim_key_});
  }

  int64_t size() const override { return size_; }
  const std::string& head() const override { return head_; }
  // Once the item is gone from Redis there is no claim key left to remove.
  bool ReleasesQuickly() const override { return claim_key_.empty(); }

  Result<size_t> Read(char* buf, size_t n) override {
    const int64_t left = size_ - delivered_;
    if (left <= 0 || n == 0) return size_t{0};
    if (claim_key_.empty()) return Status::IOError("item " + id_ + " ended early");
    const size_t len = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(std::min(n, kReadPieceBytes))));
    const int64_t first = static_cast<int64_t>(kHeaderBytes) + delivered_;
    const std::string from = std::to_string(first);
    const std::string to = std::to_string(first + static_cast<int64_t>(len) - 1);
    const bool last = static_cast<int64_t>(len) == left;
    auto [r, st] = link_->Eval(link_->read(), {claim_key_, from, to, last ? "1" : "0", msText(link_->options().claim_ttl)}, 1);
    if (!st.ok()) return st;
    if (r->type == REDIS_REPLY_ERROR) return link_->ReplyError(r.get(), "read " + id_, Status::Kind::kIOError);
    if (r->type != REDIS_REPLY_STRING || r->len != len) {
      return Status::IOError("item " + id_ + " ended early (its claim expired)");
    }
    std::copy(r->str, r->str + len, buf);
    delivered_ += static_cast<int64_t>(len);
    if (last) claim_key_.clear();
    return len;
  }

 private:
  std::shared_ptr<RedisLink> link_;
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
                                    std::optional<std::string_view> proof, const std::string& claim_key) {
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

// The claimed item that a claim's `found` gives, counted out of this
// server's totals.
std::unique_ptr<ClaimedItem> claimed(std::shared_ptr<RedisLink> link, Counters& counters, Found found,
                                     std::string_view id, const std::string& claim_key) {
  counters.items -= 1;
  counters.bytes -= found.size;
  return std::unique_ptr<ClaimedItem>(new RedisItem(std::move(link), std::string(id), found.code == 2 ? claim_key : "",
                                                    found.size, std::move(found.bytes)));
}

class RedisStore : public ItemStore {
 public:
  explicit RedisStore(RedisStoreOptions options)
      : link_(std::make_shared<RedisLink>(std::move(options))), counters_(std::make_shared<Counters>()) {}

  Result<std::unique_ptr<ItemWriter>> Begin(const std::string& id) override {
    if (!IsItemName(id)) return Status::InvalidArgument("\"" + id + "\" is not an item name");
    // Nothing is stored before the first piece, but a Redis that cannot be
    // reached is better told before the body is read.
    Status st = link_->Connect();
    if (!st.ok()) return st;
    return std::unique_ptr<ItemWriter>(new RedisWriter(link_, counters_, id));
  }

  Result<std::unique_ptr<ClaimedItem>> Claim(std::string_view id, std::optional<std::string_view> proof) override {
    if (!IsItemName(id)) return Status::NotFound("no item " + std::string(id));
    const std::string claim_key = link_->Key(id, ":claim:" + randomHex());
    auto [found, st] = lookUp(link_->claim(), id, proof, "claim", claim_key);
    if (!st.ok()) return st;
    return claimed(link_, *counters_, std::move(found), id, claim_key);
  }

  // An item that fits one piece goes to Redis in one SET, on the network
  // thread's pipe.
  size_t StoreNowLimit() const override { return kPieceBytes; }

  void StoreNow(const net::any_io_executor& ex, const std::string& id, std::string_view body,
                std::string_view verifier, StoreDone done) override {
    Status vst = checkVerifier(verifier);
    if (!IsItemName(id) || body.size() > kPieceBytes || !vst.ok()) {
      if (vst.ok()) vst = Status::InvalidArgument("\"" + id + "\" cannot be stored in one step");
      return net::post(ex, [done = std::move(done), vst] { done(vst); });
    }
    const int64_t size = static_cast<int64_t>(body.size());
    link_->RunNow(ex, {"SET", link_->Key(id), itemValue(verifier, body), "NX", "PX", msText(link_->options().retention)},
                  [link = link_, counters = counters_, id, size, done = std::move(done)](Result<RedisReply> r) {
                    Status st = setOutcome(*link, std::move(r), id);
                    if (st.ok()) {
                      counters->items += 1;
                      counters->bytes += size;
                    }
                    done(st);
                  });
  }

  bool ClaimsNow() const override { return true; }

  void ClaimNow(const net::any_io_executor& ex, const std::string& id, std::optional<std::string> proof,
                ClaimDone done) override {
    if (!IsItemName(id)) {
      return net::post(ex, [done = std::move(done), id] { done(Status::NotFound("no item " + id)); });
    }
    std::string claim_key = link_->Key(id, ":claim:" + randomHex());
    std::vector<std::string> args = lookUpArgs(*link_, id, proof, claim_key);
    link_->EvalNow(ex, link_->claim(), std::move(args), 2,
                   [link = link_, counters = counters_, id, claim_key = std::move(claim_key),
                    done = std::move(done)](Result<RedisReply> r) {
                     auto [found, st] = foundOutcome(*link, std::move(r), id, "claim");
                     if (!st.ok()) return done(st);
                     done(claimed(link, *counters, std::move(found), id, claim_key));
                   });
  }

  Result<ItemInfo> Inspect(std::string_view id, std::optional<std::string_view> proof) override {
    if (!IsItemName(id)) return Status::NotFound("no item " + std::string(id));
    auto [found, st] = lookUp(link_->inspect(), id, proof, "inspect", "");
    if (!st.ok()) return st;
    ItemInfo info;
    info.size = found.size;
    info.head = std::move(found.bytes);
    return info;
  }

  // Items expire by their time-to-live in Redis; there is nothing to sweep.
  int64_t Sweep(int64_t /*ttl*/, int64_t /*now_ns*/) override { return 0; }

  Status Ready() override {
    auto [r, st] = link_->Run({"PING"});
    if (!st.ok()) return st;
    if (r->type == REDIS_REPLY_ERROR) return link_->ReplyError(r.get(), "ping", Status::Kind::kUnavailable);
    return Status::OK();
  }

  StoreUsage Usage() override {
    return {std::max<int64_t>(0, counters_->items.load()), std::max<int64_t>(0, counters_->bytes.load())};
  }

 private:
  static std::string randomHex() {
    unsigned char rnd[8];
    // Claim keys only need to differ between concurrent claims of one item;
    // should the random source fail, a fixed suffix still leaves one winner.
    if (RAND_bytes(rnd, sizeof rnd) != 1) std::fill(std::begin(rnd), std::end(rnd), 0);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
  }

  // Runs the claim or inspect script for `id` and maps its outcome.
  Result<Found> lookUp(const Script& script, std::string_view id, std::optional<std::string_view> proof,
                       std::string_view what, const std::string& claim_key) {
    const std::vector<std::string> args = lookUpArgs(*link_, id, proof, claim_key);
    return foundOutcome(*link_, link_->Eval(script, views(args), claim_key.empty() ? 1 : 2), id, what);
  }

  std::shared_ptr<RedisLink> link_;
  std::shared_ptr<Counters> counters_;
};

}  // namespace

std::unique_ptr<ItemStore> NewRedisStore(RedisStoreOptions options) {
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<RedisStore>(std::move(options));
}

}  // namespace ombrix::server
