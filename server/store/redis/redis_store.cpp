// The Redis store. Each step that must be atomic (an upload's piece, its
// commit, a claim, a HEAD's look) is one command or one small Lua script, so
// that it is atomic across every server that shares the Redis; see
// redis_store.h for the keys. The uploads and claimed items are in
// redis_items.cpp, what they share in redis_link.h.
#include "server/store/redis/redis_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <charconv>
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
  return {link.Key(id), claim_key, link.Key(id, ":owner"), hash, head, std::to_string(wallMs())};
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
    link_->Exec(ex, &link_->claim(), std::move(args), 3, put_back,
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

  void Receipt(const net::any_io_executor& ex, const std::string& id, std::string token, int64_t now_ns,
               StoreResultDone<ItemReceipt> done) override {
    owner(ex, id, token, now_ns, false, std::move(done));
  }

  void Revoke(const net::any_io_executor& ex, const std::string& id, std::string token, int64_t now_ns,
              StoreResultDone<ItemReceipt> done) override {
    owner(ex, id, token, now_ns, true, std::move(done));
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
  // Redis has room for a piece again (or a commit went through). In a
  // cluster every master must take its write, since each holds the items
  // of its slots: one key for each, in a slot of its own, all written at
  // once; one master that takes none makes the store not ready.
  void Ready(const net::any_io_executor& ex, StoreDone done) override {
    link_->MasterKeys(ex, link_->options().prefix + "ready",
                      [link = link_, ex, done = std::move(done)](std::vector<RedisLink::MasterKey> keys) {
                        struct Verdict {
                          size_t left;
                          Status first;  // the first master that is not ready (one full only if none is away)
                          bool room = false;  // a full store was found to have room again
                          StoreDone done;
                        };
                        auto v = std::make_shared<Verdict>(Verdict{keys.size(), Status::OK(), false, done});
                        for (RedisLink::MasterKey& key : keys) {
                          readyAt(link, ex, key.key, [link, v, master = key.master](Status st, bool room) {
                            v->room = v->room || room;
                            if (!st.ok() && !master.empty()) {
                              const bool full = st.kind() == Status::Kind::kFull;
                              st = Status(st.kind(), "the cluster master " + master +
                                                         (full ? " is full (" : " takes no write now (") +
                                                         st.message() + ")");
                            }
                            if (!st.ok() && (v->first.ok() || (v->first.kind() == Status::Kind::kFull &&
                                                               st.kind() != Status::Kind::kFull))) {
                              v->first = st;
                            }
                            if (--v->left != 0) return;
                            // Full no longer once every master has room.
                            if (v->first.ok() && v->room) link->Wrote();
                            v->done(v->first);
                          });
                        }
                      });
  }

  // Whether the master of `key` takes a write now, as Ready tells it, and
  // (for a store that was full) whether it has room for an upload again.
  static void readyAt(const std::shared_ptr<RedisLink>& link, const net::any_io_executor& ex, const std::string& key,
                      std::function<void(Status, bool room)> done) {
    link->Exec(ex, nullptr, {"SET", key, "1", "PX", "1"}, 0, {},
               [link, ex, key, done = std::move(done)](Result<RedisReply> r, Status confirmed) {
                 if (!r.ok()) return done(r.status, false);
                 if (r.value->type == REDIS_REPLY_ERROR) {
                   return done(link->ReplyError(r.value.get(), "write", Status::Kind::kUnavailable), false);
                 }
                 if (!confirmed.ok() || !link->Full()) return done(confirmed, false);
                 link->Pipe(ex, key)->Send({"INFO", "memory"}, [link, done](Result<RedisReply> info) {
                   if (!info.ok()) return done(info.status, false);
                   const std::string_view text = ReplyText(info.value.get());
                   const int64_t used = infoField(text, "used_memory:");
                   const int64_t max = infoField(text, "maxmemory:");
                   if (max > 0 && used + 2 * static_cast<int64_t>(kPieceBytes) > max) {
                     return done(Status::Full("Redis at " + link->where() + ": full (used_memory " +
                                              std::to_string(used) + " of maxmemory " + std::to_string(max) + ")"),
                                 false);
                   }
                   done(Status::OK(), true);
                 });
               });
  }

  void Usage(const net::any_io_executor& ex, std::function<void(StoreUsage)> done) override {
    AnswerLater(ex, std::move(done),
                StoreUsage{std::max<int64_t>(0, counters_->items.load()), std::max<int64_t>(0, counters_->bytes.load())});
  }

 private:
  void owner(const net::any_io_executor& ex, const std::string& id, const std::string& token, int64_t now_ns,
             bool revoke, StoreResultDone<ItemReceipt> done) {
    if (!IsItemName(id)) {
      return AnswerLater(ex, std::move(done), Result<ItemReceipt>(Status::NotFound("no item " + id)));
    }
    std::vector<std::string> args = {link_->Key(id), link_->Key(id, ":owner"), digest(EVP_sha256(), token),
                                     std::to_string(now_ns / 1'000'000), revoke ? "1" : "0"};
    link_->Eval(ex, link_->owner(), std::move(args), 2,
                [link = link_, counters = counters_, id, done = std::move(done)](Result<RedisReply> r) {
                  done(ownerOutcome(*link, *counters, std::move(r), id));
                });
  }

  static Result<ItemReceipt> ownerOutcome(const RedisLink& link, Counters& counters, Result<RedisReply> r,
                                          const std::string& id) {
    if (!r.ok()) return r.status;
    const redisReply* v = r.value.get();
    if (v->type == REDIS_REPLY_ERROR) return link.ReplyError(v, "receipt of " + id, Status::Kind::kIOError);
    if (v->type != REDIS_REPLY_ARRAY || v->elements < 1 || v->element[0]->type != REDIS_REPLY_INTEGER) {
      return link.Unexpected("receipt");
    }
    const int64_t code = v->element[0]->integer;
    if (code == 0) return Status::NotFound("no item " + id);
    if (code < 0) return Status::PermissionDenied("not the owner of " + id);
    if (v->elements != 5 || v->element[4]->type != REDIS_REPLY_INTEGER) return link.Unexpected("receipt");
    for (size_t i = 1; i < 4; ++i) {
      if (v->element[i]->type != REDIS_REPLY_STRING) return link.Unexpected("receipt");
    }
    auto text = [v](size_t i) { return std::string(v->element[i]->str, v->element[i]->len); };
    auto ns = [&](size_t i) {
      // Written by the scripts: anything else reads as 0.
      int64_t ms = 0;
      const std::string t = text(i);
      std::from_chars(t.data(), t.data() + t.size(), ms);
      return ms * 1'000'000;
    };
    ItemReceipt out;
    const std::string state = text(2);
    if (state == "delivered") {
      out.state = ItemState::kDelivered;
    } else if (state == "expired") {
      out.state = ItemState::kExpired;
    } else if (state == "revoked") {
      out.state = ItemState::kRevoked;
    } else {
      out.state = ItemState::kWaiting;
    }
    out.expires_at_ns = ns(1);
    out.at_ns = out.state == ItemState::kWaiting ? 0 : ns(3);
    // A revoke that removed the item: it no longer counts in what is stored.
    if (const int64_t removed = v->element[4]->integer; removed >= 0) {
      counters.items -= 1;
      counters.bytes -= removed;
    }
    return out;
  }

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

namespace {

// What one node tells at start-up.
struct NodeFacts {
  Status verdict;      // on its maxmemory-policy
  int64_t limit = -1;  // the largest body it holds, -1: not told
  bool cluster = false;
  std::vector<SlotRange> slots;  // with `ask_slots`: its CLUSTER SLOTS
};

// Asks every node of `nodes` at once (each an address of its own, `where`
// naming it in messages) and waits for all the answers, each at most the
// time-out. A node that cannot be reached now tells nothing.
std::vector<NodeFacts> askNodes(const RedisStoreOptions& options, const std::vector<RedisAddress>& nodes,
                                const std::vector<std::string>& where, bool ask_slots) {
  net::io_context ioc(1);
  std::vector<NodeFacts> facts(nodes.size());
  std::vector<std::shared_ptr<RedisPipe>> pipes;
  int waiting = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto pipe = std::make_shared<RedisPipe>(ioc.get_executor(),
                                            RedisPipeSettings{nodes[i], options.timeout, options.tls, false, false});
    pipes.push_back(pipe);
    NodeFacts& f = facts[i];
    waiting += ask_slots ? 4 : 3;
    pipe->Send({"CONFIG", "GET", "maxmemory-policy"}, [&waiting, &f, &options, &name = where[i]](Result<RedisReply> r) {
      --waiting;
      // A Redis that cannot be reached now is no reason not to start: the
      // store waits for it, and each connection checks again.
      if (r.ok()) f.verdict = CheckEvictionPolicy(r.value.get(), name, options.allow_eviction);
    });
    pipe->Send({"CONFIG", "GET", "proto-max-bulk-len"}, [&waiting, &f](Result<RedisReply> r) {
      --waiting;
      if (!r.ok() || r.value->type != REDIS_REPLY_ARRAY || r.value->elements != 2) return;
      const std::string text(ReplyText(r.value->element[1]));
      int64_t n = 0;
      for (char c : text) {
        if (c < '0' || c > '9' || n > (int64_t{1} << 50)) return;
        n = n * 10 + (c - '0');
      }
      f.limit = std::max<int64_t>(0, n - static_cast<int64_t>(kHeaderBytes));
    });
    pipe->Send({"INFO", "cluster"}, [&waiting, &f](Result<RedisReply> r) {
      --waiting;
      if (r.ok()) f.cluster = infoField(ReplyText(r.value.get()), "cluster_enabled:") == 1;
    });
    if (ask_slots) {
      pipe->Send({"CLUSTER", "SLOTS"}, [&waiting, &f](Result<RedisReply> r) {
        --waiting;
        if (r.ok()) f.slots = ParseClusterSlots(r.value.get());
      });
    }
  }
  while (waiting > 0 && ioc.run_one() > 0) {
  }
  for (auto& pipe : pipes) pipe->Shutdown();
  return facts;
}

}  // namespace

base::Result<int64_t> CheckRedisAtStart(const RedisStoreOptions& options) {
  const RedisAddress& address = options.address;
  const std::string where = MaskedRedisUrl(address);
  std::vector<NodeFacts> facts = askNodes(options, {address}, {where}, address.cluster);
  // Most keys of a cluster live on other nodes than the one named, and
  // every command on them would be refused with MOVED.
  if (facts[0].verdict.ok() && facts[0].cluster && !address.cluster) {
    return Status::InvalidArgument("Redis at " + where +
                                   " is a node of a Redis Cluster: write its address as redis-cluster://host:port,"
                                   "host:port (or point \"store\" at a single master)");
  }
  if (address.cluster) {
    // Each master holds the items of its slots, and each has its own
    // limits: every master the slot map names is asked (the map from the
    // first seed that gives it), an evicting one refuses the start, and an
    // item may be as large as the least of them holds. A master that cannot
    // be reached now tells nothing; the seeds alone stand in for a map that
    // no seed gives.
    std::vector<SlotRange> slots = facts[0].slots;
    for (size_t seed = 1; slots.empty() && seed < address.seeds.size(); ++seed) {
      RedisAddress other = address;
      other.host = address.seeds[seed].host;
      other.port = address.seeds[seed].port;
      NodeFacts f = std::move(askNodes(options, {other}, {where}, true)[0]);
      slots = std::move(f.slots);
      facts.push_back(std::move(f));
    }
    if (!slots.empty()) {
      std::vector<RedisAddress> masters;
      std::vector<std::string> names;
      for (const SlotRange& range : slots) {
        bool known = false;
        for (const RedisAddress& m : masters) known = known || (m.host == range.master.host && m.port == range.master.port);
        if (known) continue;
        RedisAddress m = address;
        m.host = range.master.host;
        m.port = range.master.port;
        masters.push_back(std::move(m));
        const bool ipv6 = range.master.host.find(':') != std::string::npos;
        names.push_back(where + " (master " + (ipv6 ? "[" + range.master.host + "]" : range.master.host) + ":" +
                        std::to_string(range.master.port) + ")");
      }
      facts = askNodes(options, masters, names, false);
    }
  }
  int64_t limit = -1;
  for (const NodeFacts& f : facts) {
    if (!f.verdict.ok()) return f.verdict;
    if (f.limit >= 0 && (limit < 0 || f.limit < limit)) limit = f.limit;
  }
  return limit;
}

std::unique_ptr<ItemStore> NewRedisStore(RedisStoreOptions options) {
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<RedisStore>(std::move(options));
}

}  // namespace ombrix::server
