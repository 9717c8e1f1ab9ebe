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
    std::weak_ptr<RedisPipe> pipe = link_->Pipe(ex);
    link_->Eval(ex, link_->claim(), std::move(args), 2,
                [link = link_, counters = counters_, pipe, id, claim_key = std::move(claim_key),
                 done = std::move(done)](Result<RedisReply> r) {
                  auto [found, st] = foundOutcome(*link, std::move(r), id, "claim");
                  if (!st.ok()) return done(st);
                  counters->items -= 1;
                  counters->bytes -= found.size;
                  const bool moved = found.code == 2;
                  done(NewItem(link, pipe, id, moved ? claim_key : "", found.size, std::move(found.bytes)));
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

  void Ready(const net::any_io_executor& ex, StoreDone done) override {
    link_->Run(ex, {"PING"}, [link = link_, done = std::move(done)](Result<RedisReply> r) {
      if (!r.ok()) return done(r.status);
      if (r.value->type == REDIS_REPLY_ERROR) {
        return done(link->ReplyError(r.value.get(), "ping", Status::Kind::kUnavailable));
      }
      done(Status::OK());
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

std::unique_ptr<ItemStore> NewRedisStore(RedisStoreOptions options) {
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<RedisStore>(std::move(options));
}

}  // namespace ombrix::server
