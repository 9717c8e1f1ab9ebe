// What the parts of the Redis store share: the link to Redis that every
// writer and claimed item holds, the layout of an item's value, and the
// small helpers of its replies. Internal to server/store/redis/.
#ifndef OMBRIX_SERVER_STORE_REDIS_REDIS_LINK_H_
#define OMBRIX_SERVER_STORE_REDIS_REDIS_LINK_H_

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "server/store/item_store.h"
#include "server/store/redis/redis_pipe.h"
#include "server/store/redis/redis_store.h"

namespace ombrix::server::redisstore {

using base::Result;
using base::Status;

// The most an upload sends in one command, and the most it buffers: small
// enough that many uploads at once keep the server's memory flat.
constexpr size_t kPieceBytes = 256 * 1024;
// Bytes handed to Append at least this many at once go to Redis as they are,
// without a copy; only smaller ones are gathered first.
constexpr size_t kDirectBytes = 64 * 1024;
// The most one Read asks Redis for.
constexpr size_t kReadPieceBytes = 256 * 1024;
// What a claim returns before the rest is read in pieces: at least the
// sniffing window, and the whole of a typical item.
constexpr int64_t kHeadBytes = 32 * 1024;
// The item header: a format byte and the verifier's room.
constexpr size_t kHeaderBytes = 1 + kVerifierBytes;

// A Lua script and its SHA-1, under which Redis caches it.
struct Script {
  const char* body;
  std::string sha;
};

// The digest `md` of `data` (empty should the library fail).
std::string digest(const EVP_MD* md, std::string_view data);
// A time-to-live as Redis takes it: whole milliseconds, at least 1.
std::string msText(std::chrono::milliseconds ms);
// Whether an error reply says Redis cannot serve now, rather than that the
// request is wrong: it then gives kUnavailable.
bool isUnavailableReply(std::string_view text);
// Whether Redis refused a write for want of memory (maxmemory under
// noeviction).
bool isFullReply(std::string_view text);
// The number after `name` (a line start such as "used_memory:") in an INFO
// reply, or -1.
int64_t infoField(std::string_view info, std::string_view name);
// Whether Redis answered that it has no script of that SHA-1.
bool needsScriptText(const Result<RedisReply>& r);
std::vector<std::string_view> views(const std::vector<std::string>& args);

// The state every writer and claimed item shares with the store, so that
// they stay usable whatever is destroyed first. Every command goes through
// the pipe of the caller's network thread (RedisPipe::For): the store keeps
// no blocking connection, since no caller may wait for Redis.
class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  explicit RedisLink(RedisStoreOptions options);

  const RedisStoreOptions& options() const { return options_; }
  const Script& append() const { return append_; }
  const Script& commit() const { return commit_; }
  const Script& claim() const { return claim_; }
  const Script& inspect() const { return inspect_; }
  const Script& read() const { return read_; }
  const Script& owner() const { return owner_; }

  std::string Key(std::string_view id, std::string_view suffix = {}) const {
    std::string key = options_.prefix;
    key += '{';
    key += id;
    key += '}';
    key += suffix;
    return key;
  }

  // The pipe of the io_context of `ex`, made on first use: in a cluster,
  // the one to the master of `key`'s slot.
  std::shared_ptr<RedisPipe> Pipe(const net::any_io_executor& ex, std::string_view key = {}) const;

  // Runs `script` by its SHA-1 through the pipe of `ex`, sending its text
  // only when Redis does not have it (after a restart, say). Neither attempt
  // ran the script when Redis answers NOSCRIPT, so the second is safe.
  // `undo` undoes it should its reply never come (see RedisPipe::Send). In
  // a cluster, MOVED, ASK, TRYAGAIN and CLUSTERDOWN are followed as Exec
  // does.
  void Eval(const net::any_io_executor& ex, const Script& script, std::vector<std::string> keys_and_args,
            size_t nkeys, RedisPipe::Done done, RedisPipe::Undo undo = {}) const {
    send(ex, &script, std::move(keys_and_args), nkeys, std::move(undo), false,
         [done = std::move(done)](Result<RedisReply> r, Status) { done(std::move(r)); });
  }

  // A command through the pipe of `ex` (its key is its first argument).
  void Run(const net::any_io_executor& ex, const std::vector<std::string_view>& args, RedisPipe::Done done) const {
    send(ex, nullptr, std::vector<std::string>(args.begin(), args.end()), 0, {}, false,
         [done = std::move(done)](Result<RedisReply> r, Status) { done(std::move(r)); });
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
    send(ex, script, std::move(args), nkeys, std::move(undo), true, std::move(done));
  }

  // A key for each master: in a cluster, `stem` with a hash tag in a slot
  // of that master, for every master of the slot map (learnt first when
  // nothing has taught it yet), each with the master's "host:port"; else
  // `stem` alone, with an empty name. `done` runs on the thread of `ex`,
  // perhaps inside this call.
  struct MasterKey {
    std::string key;
    std::string master;
  };
  void MasterKeys(const net::any_io_executor& ex, const std::string& stem,
                  std::function<void(std::vector<MasterKey>)> done) const;

  // Runs `undo` now: a write that Redis took but could not confirm.
  void UndoNow(const net::any_io_executor& ex, const RedisPipe::Undo& undo) const;

  // Where an item of `verifier` is kept: under that verifier's key
  // (<prefix>{<id>}:<64 hex digits>), or under its name without one.
  std::string VerifierKey(std::string_view id, std::string_view verifier) const;

  // The undo of a commit: the item, its marker and the temporary deleted.
  // The upload was answered 503, so nobody holds its link.
  RedisPipe::Undo UnCommit(std::string_view id, std::string_view verifier) const {
    RedisPipe::Undo undo = {{"DEL", Key(id)}, {"DEL", Key(id, ":up")}};
    if (!verifier.empty()) undo.push_back({"DEL", VerifierKey(id, verifier)});
    return undo;
  }
  // The undo of a claim: the item put back from `claim_key` to where it was
  // (its name, or `verifier_key` for an item kept under its verifier).
  RedisPipe::Undo PutBack(std::string_view id, const std::string& claim_key, const std::string& verifier_key) const;

  // The fleet's usage counts: a hash per first digit of the item names,
  // one field per expiry bucket (UsageBucketMs wide, numbered by the bucket's
  // end), each holding PackUsage(items, bytes) of the items that expire in
  // it. Every server adds its commits and takes off its claims and revokes;
  // a bucket whose end has passed counts for nothing.
  std::string UsageKey(std::string_view id) const;
  int64_t UsageBucket(int64_t expiry_ms) const;
  // Adds `items` and `bytes` (negative to take off) to the bucket of
  // `expiry_ms`. The changes of this server gather for a moment
  // (kUsageFlush) and go to Redis together, one HINCRBY for each bucket
  // they touched; the answers are not waited for: the counts are a gauge.
  // REQUIRES: the link is owned by a shared_ptr.
  void CountUsage(const net::any_io_executor& ex, std::string_view id, int64_t expiry_ms, int64_t items,
                  int64_t bytes) const;
  // Sends what CountUsage gathered now, through the pipes of `ex`: ahead of
  // a read of the counts, so that it sees this server's own changes.
  void FlushUsage(const net::any_io_executor& ex) const;
  static constexpr std::chrono::milliseconds kUsageFlush{50};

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

  const std::string& where() const { return where_; }

  Status Unexpected(std::string_view what) const {
    return Status::Internal("Redis at " + where_ + ": unexpected reply to " + std::string(what));
  }

 private:
  // Where one attempt goes: the master of the key's slot, or the node an
  // ASK named.
  struct Target {
    bool ask = false;
    std::string host;
    int port = 0;
  };
  void send(const net::any_io_executor& ex, const Script* script, std::vector<std::string> args, size_t nkeys,
            RedisPipe::Undo undo, bool confirm, Confirmed done) const;
  void attempt(const net::any_io_executor& ex, const Script* script, std::shared_ptr<std::vector<std::string>> full,
               std::shared_ptr<RedisPipe::Undo> undo, bool confirm, int tries, Target target,
               std::chrono::steady_clock::time_point deadline, Confirmed done) const;
  // In a cluster: whether `r` sends the command elsewhere (MOVED, ASK) or
  // asks for it again later (TRYAGAIN, CLUSTERDOWN), with where and when.
  bool redirected(const Result<RedisReply>& r, const std::shared_ptr<RedisPipe>& pipe, Target* next,
                  bool* later) const;
  // The pipe of `ex` to the cluster node `host`:`port`, or to the node of
  // that index in the map.
  std::shared_ptr<RedisPipe> nodePipe(const net::any_io_executor& ex, const std::string& host, int port) const;
  std::shared_ptr<RedisPipe> pipeAt(const net::any_io_executor& ex, size_t index) const;
  // Learns the whole slot map again (CLUSTER SLOTS) through `pipe`, at most
  // one at a time.
  void refreshSlots(const std::shared_ptr<RedisPipe>& pipe) const;
  // The keys of MasterKeys from the map as it is.
  std::vector<MasterKey> masterKeys(const std::string& stem) const;

  const RedisStoreOptions options_;
  const std::string where_;
  const uint64_t number_;
  const RedisPipeSettings pipe_settings_;
  const Script append_, commit_, claim_, inspect_, read_, owner_;
  mutable std::atomic<bool> full_{false};
  // A cluster's slots: the node of each (an index into nodes), as last
  // learnt; every slot starts at the first seed, and MOVED teaches the rest.
  // Shared with the replies that refresh it, which may come after the store.
  struct ClusterMap {
    std::mutex mu;
    std::vector<uint16_t> slots;
    std::vector<RedisNode> nodes;
    std::atomic<bool> refreshing{false};
    bool learnt = false;  // a CLUSTER SLOTS answer was taken; REQUIRES: mu held
    size_t index(const std::string& host, int port);  // REQUIRES: mu held
    // Takes a CLUSTER SLOTS answer in.
    void Learn(const redisReply* r);
  };
  const std::shared_ptr<ClusterMap> map_ = std::make_shared<ClusterMap>();
  // The usage changes not yet sent: the packed sum of each (key, bucket).
  struct UsageChanges {
    std::mutex mu;
    std::map<std::pair<std::string, int64_t>, int64_t> pending;
    bool flush_due = false;  // a timer will send them
  };
  const std::shared_ptr<UsageChanges> usage_ = std::make_shared<UsageChanges>();
};

// The cluster slot of `key`: CRC16 of its hash tag (or of the whole key).
int KeySlot(std::string_view key);

// One range of slots of a CLUSTER SLOTS answer and the master that serves it.
struct SlotRange {
  int first = 0;
  int last = 0;
  RedisNode master;
};
// The ranges of a CLUSTER SLOTS answer that can be read (none for an error).
std::vector<SlotRange> ParseClusterSlots(const redisReply* r);

// The width of one usage bucket: a 240th of the retention, at least a
// minute, so that reading the counts stays a few hundred fields a hash and
// an expired item leaves them within a bucket of its expiry.
int64_t UsageBucketMs(std::chrono::milliseconds retention);
// Items and bytes as one number, so that one HINCRBY counts both: items in
// units of 2^40, bytes below. A bucket of one hash never holds 2^39 bytes
// (half a TiB of Redis memory), so even a negative count (a claim counted
// in the bucket next to its commit's, by a server whose clock is off)
// comes apart again.
constexpr int kUsageItemShift = 40;
constexpr int64_t kUsageItemUnit = int64_t{1} << kUsageItemShift;
int64_t PackUsage(int64_t items, int64_t bytes);
StoreUsage UnpackUsage(int64_t packed);

// Refuses a verifier of any length but kVerifierBytes or none.
Status checkVerifier(std::string_view verifier);
// An item's value: the header that holds `verifier` (or says there is
// none) and whether it has an owner record, then `body`. The header alone
// is the marker under the item's name.
std::string itemValue(std::string_view verifier, std::string_view body, bool owned);
// The failure of a commit under a name that is taken.
Status existsError(const std::string& id);
// What the SET NX of a whole item `id` came to.
Status setOutcome(const RedisLink& link, Result<RedisReply> r, const std::string& id);

// The wall clock in milliseconds since the epoch.
int64_t wallMs();
// The time-to-live of an item of `terms`: until its expiry, or the
// retention; at least 1 ms.
std::string itemTtl(const RedisLink& link, const ItemTerms& terms);
// When an item of `terms` stored now expires, in ms since the epoch.
int64_t itemExpiryMs(const RedisLink& link, const ItemTerms& terms);
// The owner's arguments of the commit scripts: verifier, expiry and when
// the record goes (all '' without an owner).
std::vector<std::string> ownerArgs(const RedisLink& link, const ItemTerms& terms);
// The undo of a commit with an owner: the item and its owner record.
RedisPipe::Undo UnCommitOwned(const RedisLink& link, std::string_view id, std::string_view verifier);

// A new upload to be named `id`.
std::unique_ptr<ItemWriter> NewWriter(std::shared_ptr<RedisLink> link, std::string id);
// A claimed item: `claim_key` is where the claim moved the item (deleted
// with the item's marker on Release, or by the last Read); `pipe` is the
// one the claim went through.
std::unique_ptr<ClaimedItem> NewItem(std::shared_ptr<RedisLink> link, std::weak_ptr<RedisPipe> pipe, std::string id,
                                     std::string claim_key, int64_t size, std::string head);

}  // namespace ombrix::server::redisstore

#endif  // OMBRIX_SERVER_STORE_REDIS_REDIS_LINK_H_
