// The Redis store. Each step that must be atomic (an upload's piece, its
// commit, a claim, a HEAD's look) is one command or one small Lua script, so
// that it is atomic across every server that shares the Redis; see
// redis_store.h for the keys. The uploads and claimed items are in
// redis_items.cpp, what they share in redis_link.h.
#include "server/store/redis/redis_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <csignal>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "server/store/redis/redis_link.h"
#include "server/store/redis/redis_scripts.h"
#include "server/store/redis/redis_pipe.h"

namespace ombrix::server {
namespace {

using namespace redisstore;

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
  if (f.code != static_cast<int64_t>(LookCode::kWhole) && f.code != static_cast<int64_t>(LookCode::kHead)) return f;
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
  return {link.Key(id), claim_key, hash, head};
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
  switch (static_cast<LookCode>(found.code)) {
    case LookCode::kNoItem: return Status::NotFound("no item " + std::string(id));
    case LookCode::kWrongProof: return Status::PermissionDenied("wrong key proof for " + std::string(id));
    case LookCode::kForeign: return Status::IOError("key " + link.Key(id) + " is not an item");
    case LookCode::kWhole:
    case LookCode::kHead: break;
  }
  if (found.code != static_cast<int64_t>(LookCode::kWhole) && found.code != static_cast<int64_t>(LookCode::kHead)) {
    return link.Unexpected(what);
  }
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
      out = NewWriter(link_, counters_, id);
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
    std::weak_ptr<RedisPipe> pipe = link_->Pipe(ex, link_->Key(id));
    RedisPipe::Undo put_back = link_->PutBack(id, claim_key);
    link_->Exec(ex, &link_->claim(), std::move(args), 2, put_back,
                [link = link_, counters = counters_, ex, pipe, id, claim_key = std::move(claim_key), put_back,
                 done = std::move(done)](Result<RedisReply> r, Status confirmed) {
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
                  // until Release deletes it.
                  done(NewItem(link, pipe, id, claim_key, found.size, std::move(found.bytes)));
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
                      return done(Status::Full("Redis at " + link->where() + ": full (used_memory " +
                                               std::to_string(used) + " of maxmemory " + std::to_string(max) + ")"));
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

base::Result<int64_t> CheckRedisAtStart(const RedisStoreOptions& options) {
  net::io_context ioc(1);
  auto pipe = std::make_shared<RedisPipe>(
      ioc.get_executor(), RedisPipeSettings{options.address, options.timeout, options.tls, false, false});
  Status verdict;
  int64_t limit = -1;
  int answered = 0;
  pipe->Send({"CONFIG", "GET", "maxmemory-policy"}, [&](Result<RedisReply> r) {
    ++answered;
    // A Redis that cannot be reached now is no reason not to start: the
    // store waits for it, and each connection checks again.
    if (r.ok()) verdict = CheckEvictionPolicy(r.value.get(), MaskedRedisUrl(options.address), options.allow_eviction);
  });
  pipe->Send({"CONFIG", "GET", "proto-max-bulk-len"}, [&](Result<RedisReply> r) {
    ++answered;
    if (!r.ok() || r.value->type != REDIS_REPLY_ARRAY || r.value->elements != 2) return;
    const std::string text(ReplyText(r.value->element[1]));
    int64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || n > (int64_t{1} << 50)) return;
      n = n * 10 + (c - '0');
    }
    limit = std::max<int64_t>(0, n - static_cast<int64_t>(kHeaderBytes));
  });
  bool cluster = false;
  pipe->Send({"INFO", "cluster"}, [&](Result<RedisReply> r) {
    ++answered;
    if (r.ok()) cluster = infoField(ReplyText(r.value.get()), "cluster_enabled:") == 1;
  });
  while (answered < 3 && ioc.run_one() > 0) {
  }
  pipe->Shutdown();
  if (!verdict.ok()) return verdict;
  // Most keys of a cluster live on other nodes than the one named, and
  // every command on them would be refused with MOVED.
  if (cluster && !options.address.cluster) {
    return Status::InvalidArgument("Redis at " + MaskedRedisUrl(options.address) +
                                   " is a node of a Redis Cluster: write its address as redis-cluster://host:port,"
                                   "host:port (or point \"store\" at a single master)");
  }
  return limit;
}

std::unique_ptr<ItemStore> NewRedisStore(RedisStoreOptions options) {
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<RedisStore>(std::move(options));
}

}  // namespace ombrix::server
