// The Redis store. Each step that must be atomic (an upload's piece, its
// commit, a claim, a HEAD's look) is one command or one small Lua script, so
// that it is atomic across every server that shares the Redis; see
// redis_store.h for the keys. The uploads and claimed items are in
// redis_items.cpp, what they share in redis_link.h.
#include "server/store/redis/redis_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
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
  int64_t ttl = -1;  // a claim's: the item's time-to-live in ms
};

Result<Found> parseFound(const RedisLink& link, const redisReply* r, std::string_view what) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 1 || r->element[0]->type != REDIS_REPLY_INTEGER) {
    return link.Unexpected(what);
  }
  Found f;
  f.code = r->element[0]->integer;
  if (f.code != static_cast<int64_t>(LookCode::kWhole) && f.code != static_cast<int64_t>(LookCode::kHead)) return f;
  if (r->elements < 3 || r->elements > 4 || r->element[1]->type != REDIS_REPLY_INTEGER ||
      r->element[2]->type != REDIS_REPLY_STRING) {
    return link.Unexpected(what);
  }
  f.size = r->element[1]->integer;
  f.bytes.assign(r->element[2]->str, r->element[2]->len);
  if (r->elements == 4 && r->element[3]->type == REDIS_REPLY_INTEGER) f.ttl = r->element[3]->integer;
  return f;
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

// What the reads behind a claim's RENAME (or the reads of a look) found
// under `key`: its head with the header, its time-to-live (a claim's) and,
// when asked, its length. Valid only when the key existed as they ran,
// which a head of at least a header shows: nothing but this request writes
// its claim key.
struct Read {
  std::optional<Result<RedisReply>> range, ttl, strlen;
  bool with_ttl = false, with_strlen = false;
  bool complete() const { return range && (!with_ttl || ttl) && (!with_strlen || strlen); }

  // The item the replies show, or nothing when they show no item of the
  // by-verifier formats. A head that fills the whole window leaves the
  // length unknown without STRLEN: then *need_length is set.
  std::optional<Found> item(bool* need_length = nullptr) const {
    auto integer = [](const std::optional<Result<RedisReply>>& r) -> std::optional<int64_t> {
      if (!r || !r->ok() || r->value->type != REDIS_REPLY_INTEGER) return std::nullopt;
      return r->value->integer;
    };
    if (!range || !range->ok() || range->value->type != REDIS_REPLY_STRING || range->value->len < kHeaderBytes) {
      return std::nullopt;
    }
    const std::string_view bytes(range->value->str, range->value->len);
    const int64_t window = static_cast<int64_t>(kHeaderBytes) + kHeadBytes;
    std::optional<int64_t> len = integer(strlen);
    if (!len) {
      if (static_cast<int64_t>(bytes.size()) == window) {
        if (need_length) *need_length = true;
        return std::nullopt;
      }
      len = static_cast<int64_t>(bytes.size());
    }
    if (static_cast<int64_t>(bytes.size()) != std::min(*len, window)) return std::nullopt;
    const auto format = static_cast<uint8_t>(bytes[0]);
    if (format != static_cast<uint8_t>(ItemFormat::kByVerifier) &&
        format != static_cast<uint8_t>(ItemFormat::kByVerifierOwned)) {
      return std::nullopt;
    }
    Found f;
    f.size = *len - static_cast<int64_t>(kHeaderBytes);
    f.code = static_cast<int64_t>(f.size <= kHeadBytes ? LookCode::kWhole : LookCode::kHead);
    f.bytes.assign(bytes.substr(kHeaderBytes));
    f.ttl = integer(ttl).value_or(-1);
    return f;
  }
  bool owned() const {
    return range->value->len > 0 && static_cast<uint8_t>(range->value->str[0]) ==
                                         static_cast<uint8_t>(ItemFormat::kByVerifierOwned);
  }
};

// Sends the reads of `key` that `read` asks for, each calling `then` once
// answered.
void sendReads(const RedisLink& link, const net::any_io_executor& ex, const std::string& key,
               const std::shared_ptr<Read>& read, const std::function<void()>& then) {
  link.Run(ex, {"GETRANGE", key, "0", std::to_string(static_cast<int64_t>(kHeaderBytes) + kHeadBytes - 1)},
           [read, then](Result<RedisReply> r) {
             read->range = std::move(r);
             then();
           });
  if (read->with_ttl) {
    link.Run(ex, {"PTTL", key}, [read, then](Result<RedisReply> r) {
      read->ttl = std::move(r);
      then();
    });
  }
  if (read->with_strlen) {
    link.Run(ex, {"STRLEN", key}, [read, then](Result<RedisReply> r) {
      read->strlen = std::move(r);
      then();
    });
  }
}

// An item claimed: it no longer counts in what the fleet stores.
void countDelivered(const RedisLink& link, const net::any_io_executor& ex, const std::string& id, const Found& found) {
  if (found.ttl >= 0) link.CountUsage(ex, id, wallMs() + found.ttl, -1, -found.size);
}

std::string randomHex() {
  unsigned char rnd[8];
  // Claim keys only need to differ between concurrent claims of one item;
  // should the random source fail, a fixed suffix still leaves one winner.
  if (RAND_bytes(rnd, sizeof rnd) != 1) std::fill(std::begin(rnd), std::end(rnd), 0);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
}

// The claim script, for `hash` (SHA-256 of the proof, or "" without one).
void claimByScript(const std::shared_ptr<RedisLink>& link, const net::any_io_executor& ex, const std::string& id,
                   const std::string& hash, std::string claim_key, StoreResultDone<std::unique_ptr<ClaimedItem>> done) {
  const std::string home = link->VerifierKey(id, hash);
  std::vector<std::string> args = {link->Key(id), claim_key, link->Key(id, ":owner"), home,
                                   hash, std::to_string(kHeadBytes), std::to_string(wallMs())};
  std::weak_ptr<RedisPipe> pipe = link->Pipe(ex, link->Key(id));
  RedisPipe::Undo put_back = link->PutBack(id, claim_key, home);
  link->Exec(ex, &link->claim(), std::move(args), 4, put_back,
             [link, ex, pipe, id, claim_key = std::move(claim_key), put_back,
              done = std::move(done)](Result<RedisReply> r, Status confirmed) {
               auto [found, st] = foundOutcome(*link, std::move(r), id, "claim");
               if (!st.ok()) return done(st);
               if (!confirmed.ok()) {
                 link->UndoNow(ex, put_back);
                 return done(confirmed);
               }
               countDelivered(*link, ex, id, found);
               // Even a whole item in this reply keeps its claim key until
               // Release deletes it.
               done(NewItem(link, pipe, id, claim_key, found.size, std::move(found.bytes)));
             });
}

void inspectByScript(const std::shared_ptr<RedisLink>& link, const net::any_io_executor& ex, const std::string& id,
                     const std::string& hash, StoreResultDone<ItemInfo> done) {
  link->Eval(ex, link->inspect(), {link->Key(id), link->VerifierKey(id, hash), hash, std::to_string(kHeadBytes)}, 2,
             [link, id, done = std::move(done)](Result<RedisReply> r) {
               auto [found, st] = foundOutcome(*link, std::move(r), id, "inspect");
               if (!st.ok()) return done(st);
               ItemInfo info;
               info.size = found.size;
               info.head = std::move(found.bytes);
               done(std::move(info));
             });
}

// A claim of the common kind, under way.
struct Claiming {
  std::shared_ptr<RedisLink> link;
  net::any_io_executor ex;
  std::string id, hash, claim_key;
  StoreResultDone<std::unique_ptr<ClaimedItem>> done;
  RedisPipe::Undo put_back;
  std::weak_ptr<RedisPipe> pipe;
  std::optional<Result<RedisReply>> rename;
  Status confirmed;
  std::shared_ptr<Read> read;
};

// Hands out what the reads of the claim key found (after the RENAME), once
// its length is known.
void handOut(const std::shared_ptr<Claiming>& c, const std::shared_ptr<Read>& read) {
  const std::shared_ptr<RedisLink>& link = c->link;
  bool need_length = false;
  std::optional<Found> found = read->item(&need_length);
  if (need_length && read->with_strlen) {
    // The length was asked and did not come.
    link->UndoNow(c->ex, c->put_back);
    if (read->strlen && !read->strlen->ok()) return c->done(read->strlen->status);
    return c->done(link->Unexpected("STRLEN of " + c->claim_key));
  }
  if (need_length) {
    // An item larger than the head: its length is one more read, which
    // its download's many reads do not notice.
    read->with_strlen = true;
    return link->Run(c->ex, {"STRLEN", c->claim_key}, [c, read](Result<RedisReply> r) {
      read->strlen = std::move(r);
      handOut(c, read);
    });
  }
  if (!found) {
    link->UndoNow(c->ex, c->put_back);
    return c->done(Status::IOError("key " + link->VerifierKey(c->id, c->hash) + " is not an item"));
  }
  if (read->owned()) {
    link->Run(c->ex, {"HSET", link->Key(c->id, ":owner"), "s", "delivered", "t", std::to_string(wallMs())},
              [](Result<RedisReply>) {});
  }
  countDelivered(*link, c->ex, c->id, *found);
  c->done(NewItem(link, c->pipe, c->id, c->claim_key, found->size, std::move(found->bytes)));
}

// What the RENAME came to, once it and the reads behind it are answered.
void renamed(const std::shared_ptr<Claiming>& c) {
  if (!c->rename || !c->read->complete()) return;
  const std::shared_ptr<RedisLink>& link = c->link;
  Result<RedisReply>& r = *c->rename;
  if (!r.ok()) return c->done(r.status);
  if (r.value->type == REDIS_REPLY_ERROR) {
    if (ReplyText(r.value.get()).starts_with("ERR no such key")) {
      return claimByScript(link, c->ex, c->id, c->hash, c->claim_key, std::move(c->done));
    }
    return c->done(link->ReplyError(r.value.get(), "claim " + c->id, Status::Kind::kInternal));
  }
  if (!c->confirmed.ok()) {
    // Not on enough replicas: a failover now could hand the item out
    // again, so it goes back and nothing is sent.
    link->UndoNow(c->ex, c->put_back);
    return c->done(c->confirmed);
  }
  bool need_length = false;
  if (c->read->item(&need_length) || need_length) return handOut(c, c->read);
  // The reads ran before the RENAME (a cluster redirect sent it again):
  // they go again, behind it now.
  auto again = std::make_shared<Read>();
  again->with_ttl = true;
  sendReads(*link, c->ex, c->claim_key, again, [c, again] {
    if (again->complete()) handOut(c, again);
  });
}

// The common claim: native commands only. The item under the proof's
// verifier is RENAMEd to this request's claim key (only the right proof
// names that key, and only one RENAME of it wins), and behind it, without
// waiting, go the reads of the claim key's head and time-to-live. Only when
// the RENAME finds nothing does the claim script run, to tell a wrong proof
// from an item gone and to claim items kept under their name.
void claimByVerifier(const std::shared_ptr<RedisLink>& link, const net::any_io_executor& ex, const std::string& id,
                     const std::string& hash, std::string claim_key,
                     StoreResultDone<std::unique_ptr<ClaimedItem>> done) {
  auto c = std::make_shared<Claiming>();
  const std::string home = link->VerifierKey(id, hash);
  c->link = link;
  c->ex = ex;
  c->id = id;
  c->hash = hash;
  c->claim_key = std::move(claim_key);
  c->done = std::move(done);
  c->put_back = link->PutBack(id, c->claim_key, home);
  c->pipe = link->Pipe(ex, home);
  c->read = std::make_shared<Read>();
  c->read->with_ttl = true;
  link->Exec(ex, nullptr, {"RENAME", home, c->claim_key}, 0, c->put_back, [c](Result<RedisReply> r, Status confirmed) {
    c->rename = std::move(r);
    c->confirmed = confirmed;
    renamed(c);
  });
  sendReads(*link, ex, c->claim_key, c->read, [c] { renamed(c); });
}

class RedisStore : public ItemStore {
 public:
  explicit RedisStore(RedisStoreOptions options) : link_(std::make_shared<RedisLink>(std::move(options))) {}

  // Nothing is stored, nor sent, before the first piece or the commit: a
  // Redis that cannot be reached tells there.
  void Begin(const net::any_io_executor& ex, const std::string& id,
             StoreResultDone<std::unique_ptr<ItemWriter>> done) override {
    Result<std::unique_ptr<ItemWriter>> out;
    if (IsItemName(id)) {
      out = NewWriter(link_, id);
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
    const std::string hash = proof ? digest(EVP_sha256(), *proof) : std::string();
    if (hash.empty()) return claimByScript(link_, ex, id, hash, std::move(claim_key), std::move(done));
    claimByVerifier(link_, ex, id, hash, std::move(claim_key), std::move(done));
  }

  // A look under the proof's verifier (native reads); the inspect script
  // where that finds nothing.
  void Inspect(const net::any_io_executor& ex, const std::string& id, std::optional<std::string> proof,
               StoreResultDone<ItemInfo> done) override {
    if (!IsItemName(id)) return AnswerLater(ex, std::move(done), Result<ItemInfo>(Status::NotFound("no item " + id)));
    const std::string hash = proof ? digest(EVP_sha256(), *proof) : std::string();
    if (hash.empty()) return inspectByScript(link_, ex, id, hash, std::move(done));
    struct Looking {
      std::shared_ptr<Read> read = std::make_shared<Read>();
      StoreResultDone<ItemInfo> done;
    };
    auto l = std::make_shared<Looking>();
    l->done = std::move(done);
    l->read->with_strlen = true;
    sendReads(*link_, ex, link_->VerifierKey(id, hash), l->read, [link = link_, ex, l, id, hash] {
      if (!l->read->complete()) return;
      if (std::optional<Found> found = l->read->item()) {
        ItemInfo info;
        info.size = found->size;
        info.head = std::move(found->bytes);
        return l->done(std::move(info));
      }
      inspectByScript(link, ex, id, hash, std::move(l->done));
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
                        if (keys.empty()) return done(Status::Unavailable("Redis at " + link->where() + ": no master known"));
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

  // What the whole fleet stores, as the usage counts in Redis say (see
  // RedisLink::UsageKey). One read at a time: a call while one is under way
  // gets the last counts read, so that a flood of /metrics costs Redis no
  // more than one reader. While Redis cannot be asked, the last counts
  // stand.
  void Usage(const net::any_io_executor& ex, std::function<void(StoreUsage)> done) override {
    {
      std::lock_guard lock(usage_->mu);
      if (usage_->refreshing) return AnswerLater(ex, std::move(done), usage_->last);
      usage_->refreshing = true;
    }
    // This server's own changes go first, on the same connections.
    link_->FlushUsage(ex);
    struct Reading {
      std::array<std::optional<Result<RedisReply>>, 16> hashes;
      int waiting = 16;
      std::function<void(StoreUsage)> done;
    };
    auto r = std::make_shared<Reading>();
    r->done = std::move(done);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
      link_->Run(ex, {"HGETALL", link_->UsageKey(std::string(1, kDigits[i]))}, [link = link_, usage = usage_, ex, r, i](Result<RedisReply> reply) {
        r->hashes[static_cast<size_t>(i)] = std::move(reply);
        if (--r->waiting > 0) return;
        StoreUsage total;
        bool all = true;
        const int64_t current = link->UsageBucket(wallMs());
        for (int h = 0; h < 16; ++h) {
          const std::optional<Result<RedisReply>>& one = r->hashes[static_cast<size_t>(h)];
          if (!one->ok() || one->value->type != REDIS_REPLY_ARRAY) {
            all = false;
            continue;
          }
          std::vector<std::string> past;
          for (size_t f = 0; f + 1 < one->value->elements; f += 2) {
            int64_t bucket = 0, packed = 0;
            const std::string_view name = ReplyText(one->value->element[f]);
            const std::string_view value = ReplyText(one->value->element[f + 1]);
            std::from_chars(name.data(), name.data() + name.size(), bucket);
            std::from_chars(value.data(), value.data() + value.size(), packed);
            if (bucket < current) {
              // Its items have all expired; a bucket is only dropped once
              // a whole one later, for clocks that differ a little.
              if (bucket < current - 1) past.emplace_back(name);
              continue;
            }
            const StoreUsage u = UnpackUsage(packed);
            total.items += u.items;
            total.bytes += u.bytes;
          }
          if (!past.empty()) {
            std::vector<std::string> hdel = {"HDEL", link->UsageKey(std::string(1, kDigits[h]))};
            for (std::string& p : past) hdel.push_back(std::move(p));
            link->Run(ex, std::vector<std::string_view>(hdel.begin(), hdel.end()), [](Result<RedisReply>) {});
          }
        }
        total.items = std::max<int64_t>(0, total.items);
        total.bytes = std::max<int64_t>(0, total.bytes);
        StoreUsage answer;
        {
          std::lock_guard lock(usage->mu);
          usage->refreshing = false;
          if (all) usage->last = total;
          answer = usage->last;
        }
        r->done(answer);
      });
    }
  }

 private:
  void owner(const net::any_io_executor& ex, const std::string& id, const std::string& token, int64_t now_ns,
             bool revoke, StoreResultDone<ItemReceipt> done) {
    if (!IsItemName(id)) {
      return AnswerLater(ex, std::move(done), Result<ItemReceipt>(Status::NotFound("no item " + id)));
    }
    // Where the body is, the marker says: its verifier's key for an item
    // kept under it, else the name itself.
    link_->Run(ex, {"GETRANGE", link_->Key(id), "0", std::to_string(kHeaderBytes - 1)},
               [link = link_, ex, id, hash = digest(EVP_sha256(), token), now_ms = now_ns / 1'000'000, revoke,
                done = std::move(done)](Result<RedisReply> marker) mutable {
                 if (!marker.ok()) return done(marker.status);
                 std::string home = link->Key(id);
                 const std::string_view hdr = ReplyText(marker.value.get());
                 // The usage counts never had an item stored before items
                 // went under their verifiers.
                 const bool counted = hdr.empty() || static_cast<uint8_t>(hdr[0]) !=
                                                         static_cast<uint8_t>(ItemFormat::kVerified);
                 if (marker.value->type == REDIS_REPLY_STRING && hdr.size() == kHeaderBytes &&
                     static_cast<uint8_t>(hdr[0]) >= static_cast<uint8_t>(ItemFormat::kByVerifier)) {
                   home = link->VerifierKey(id, hdr.substr(1));
                 }
                 std::vector<std::string> args = {link->Key(id), link->Key(id, ":owner"), home, hash,
                                                  std::to_string(now_ms), revoke ? "1" : "0"};
                 link->Eval(ex, link->owner(), std::move(args), 3,
                            [link, ex, id, now_ms, counted, done = std::move(done)](Result<RedisReply> r) {
                              done(ownerOutcome(*link, ex, std::move(r), id, now_ms, counted));
                            });
               });
  }

  static Result<ItemReceipt> ownerOutcome(const RedisLink& link, const net::any_io_executor& ex, Result<RedisReply> r,
                                          const std::string& id, int64_t now_ms, bool counted) {
    if (!r.ok()) return r.status;
    const redisReply* v = r.value.get();
    if (v->type == REDIS_REPLY_ERROR) return link.ReplyError(v, "receipt of " + id, Status::Kind::kIOError);
    if (v->type != REDIS_REPLY_ARRAY || v->elements < 1 || v->element[0]->type != REDIS_REPLY_INTEGER) {
      return link.Unexpected("receipt");
    }
    const int64_t code = v->element[0]->integer;
    if (code == 0) return Status::NotFound("no item " + id);
    if (code < 0) return Status::PermissionDenied("not the owner of " + id);
    if (v->elements != 6 || v->element[4]->type != REDIS_REPLY_INTEGER || v->element[5]->type != REDIS_REPLY_INTEGER) {
      return link.Unexpected("receipt");
    }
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
    if (const int64_t removed = v->element[4]->integer; counted && removed >= 0 && v->element[5]->integer >= 0) {
      link.CountUsage(ex, id, now_ms + v->element[5]->integer, -1, -removed);
    }
    return out;
  }

  // The last usage counts read from Redis, shared with the reads in flight.
  struct UsageCache {
    std::mutex mu;
    StoreUsage last;
    bool refreshing = false;
  };

  std::shared_ptr<RedisLink> link_;
  const std::shared_ptr<UsageCache> usage_ = std::make_shared<UsageCache>();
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
