// The Redis store's shared parts: scripts, replies, the item's layout.
#include "server/store/redis/redis_link.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "server/store/redis/redis_scripts.h"

namespace ombrix::server::redisstore {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest of bytes in memory has no failure outcome short of a broken
  // library; an empty result then matches no verifier.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

namespace {

Script makeScript(const char* body) {
  const std::string sha1 = digest(EVP_sha1(), body);
  return {body, base::HexEncode(sha1)};
}

}  // namespace

std::string msText(std::chrono::milliseconds ms) { return std::to_string(std::max<int64_t>(1, ms.count())); }

bool isUnavailableReply(std::string_view text) {
  // Redis closes the connection after a protocol error.
  if (text.starts_with("ERR Protocol error")) return true;
  // MOVED and ASK: a cluster node that started to serve after start-up
  // checked it; the key is elsewhere, which this store cannot follow.
  for (std::string_view code : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN", "CLUSTERDOWN", "NOAUTH", "NOPERM",
                                "WRONGPASS", "READONLY", "MISCONF", "MOVED", "ASK"}) {
    if (text.substr(0, code.size()) == code && (text.size() == code.size() || text[code.size()] == ' ')) return true;
  }
  return false;
}

bool isFullReply(std::string_view text) { return text.substr(0, 4) == "OOM "; }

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

// Redis answered NOSCRIPT (after a restart, say): then the script ran in no
// form, and its text must be sent.
bool needsScriptText(const Result<RedisReply>& r) {
  return r.ok() && r.value->type == REDIS_REPLY_ERROR && ReplyText(r.value.get()).starts_with("NOSCRIPT");
}

std::vector<std::string_view> views(const std::vector<std::string>& args) {
  return std::vector<std::string_view>(args.begin(), args.end());
}

namespace {

// Each store's number, by which each network thread finds its pipe.
std::atomic<uint64_t> next_store{1};

}  // namespace

RedisLink::RedisLink(RedisStoreOptions options)
    : options_(std::move(options)), where_(MaskedRedisUrl(options_.address)), number_(next_store++),
      pipe_settings_{options_.address, options_.timeout, options_.tls, /*check_policy=*/true, options_.allow_eviction},
      append_(makeScript(kAppendLua)), commit_(makeScript(kCommitLua)), claim_(makeScript(kClaimLua)),
      inspect_(makeScript(kInspectLua)), read_(makeScript(kReadLua)),
      owner_(makeScript(kOwnerLua)) {
  if (options_.address.cluster) {
    map_->nodes = options_.address.seeds;
    map_->slots.assign(16384, 0);
  }
}

int KeySlot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  uint16_t crc = 0;  // CRC16-CCITT (XMODEM), as Redis Cluster takes it
  for (char c : key) {
    crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(static_cast<unsigned char>(c)) << 8));
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc & 16383;
}

namespace {

// The key of a command or script call as the store sends them: a script's
// first key, or a command's first argument.
std::string_view keyOf(const std::vector<std::string>& cmd) {
  const size_t at = !cmd.empty() && (cmd[0] == "EVAL" || cmd[0] == "EVALSHA") ? 3 : 1;
  if (cmd.size() <= at) return {};
  return std::string_view(cmd[at]);
}

}  // namespace

std::shared_ptr<RedisPipe> RedisLink::Pipe(const net::any_io_executor& ex, std::string_view key) const {
  if (!options_.address.cluster) return RedisPipe::For(ex, number_, pipe_settings_);
  size_t index = 0;
  {
    std::lock_guard lock(map_->mu);
    index = map_->slots[static_cast<size_t>(KeySlot(key))];
  }
  return pipeAt(ex, index);
}

std::shared_ptr<RedisPipe> RedisLink::pipeAt(const net::any_io_executor& ex, size_t index) const {
  // Each node's pipe is a pipe of its own on each network thread; its
  // settings are only made for its first use.
  const uint64_t owner = (number_ << 20) + 1 + index;
  if (std::shared_ptr<RedisPipe> pipe = RedisPipe::Find(ex, owner)) return pipe;
  RedisPipeSettings settings = pipe_settings_;
  {
    std::lock_guard lock(map_->mu);
    settings.address.host = map_->nodes[index].host;
    settings.address.port = map_->nodes[index].port;
  }
  return RedisPipe::For(ex, owner, settings);
}

size_t RedisLink::ClusterMap::index(const std::string& host, int port) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].host == host && nodes[i].port == port) return i;
  }
  nodes.push_back({host, port});
  return nodes.size() - 1;
}

std::shared_ptr<RedisPipe> RedisLink::nodePipe(const net::any_io_executor& ex, const std::string& host,
                                               int port) const {
  size_t index = 0;
  {
    std::lock_guard lock(map_->mu);
    index = map_->index(host, port);
  }
  return pipeAt(ex, index);
}

std::vector<SlotRange> ParseClusterSlots(const redisReply* r) {
  std::vector<SlotRange> out;
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return out;
  for (size_t i = 0; i < r->elements; ++i) {
    // [first, last, [host, port, id...], replicas...]
    const redisReply* range = r->element[i];
    if (range->type != REDIS_REPLY_ARRAY || range->elements < 3 || range->element[0]->type != REDIS_REPLY_INTEGER ||
        range->element[1]->type != REDIS_REPLY_INTEGER || range->element[2]->type != REDIS_REPLY_ARRAY ||
        range->element[2]->elements < 2 || range->element[2]->element[1]->type != REDIS_REPLY_INTEGER) {
      continue;
    }
    const long long first = range->element[0]->integer;
    const long long last = range->element[1]->integer;
    const long long port = range->element[2]->element[1]->integer;
    std::string host(ReplyText(range->element[2]->element[0]));
    if (host.empty() || first < 0 || last > 16383 || first > last || port < 1 || port > 65535) continue;
    out.push_back({static_cast<int>(first), static_cast<int>(last), {std::move(host), static_cast<int>(port)}});
  }
  return out;
}

void RedisLink::ClusterMap::Learn(const redisReply* r) {
  const std::vector<SlotRange> ranges = ParseClusterSlots(r);
  if (ranges.empty()) return;
  for (const SlotRange& range : ranges) {
    const auto at = static_cast<uint16_t>(index(range.master.host, range.master.port));
    for (int slot = range.first; slot <= range.last; ++slot) slots[static_cast<size_t>(slot)] = at;
  }
  learnt = true;
}

void RedisLink::refreshSlots(const std::shared_ptr<RedisPipe>& pipe) const {
  if (map_->refreshing.exchange(true)) return;
  pipe->Send({"CLUSTER", "SLOTS"}, [map = map_](Result<RedisReply> r) {
    map->refreshing = false;
    if (!r.ok()) return;
    std::lock_guard lock(map->mu);
    map->Learn(r.value.get());
  });
}

std::vector<RedisLink::MasterKey> RedisLink::masterKeys(const std::string& stem) const {
  std::vector<MasterKey> out;
  std::lock_guard lock(map_->mu);
  // The masters are the nodes that serve a slot now; each gets the first
  // hash tag (a number) that falls in one of its slots. A master of few
  // slots takes longer to find; a million tags cover all 16384 slots.
  std::vector<bool> seen(map_->nodes.size(), false);
  size_t owners = 0;
  for (uint16_t node : map_->slots) {
    if (!seen[node]) ++owners;
    seen[node] = true;
  }
  std::vector<bool> found(map_->nodes.size(), false);
  for (int tag = 0; tag < (1 << 20) && out.size() < owners; ++tag) {
    const std::string text = std::to_string(tag);
    const uint16_t node = map_->slots[static_cast<size_t>(KeySlot(text))];
    if (found[node]) continue;
    found[node] = true;
    const RedisNode& master = map_->nodes[node];
    const bool ipv6 = master.host.find(':') != std::string::npos;
    out.push_back({stem + "{" + text + "}",
                   (ipv6 ? "[" + master.host + "]" : master.host) + ":" + std::to_string(master.port)});
  }
  return out;
}

void RedisLink::MasterKeys(const net::any_io_executor& ex, const std::string& stem,
                           std::function<void(std::vector<MasterKey>)> done) const {
  if (!options_.address.cluster) return done({MasterKey{stem, ""}});
  bool learnt = false;
  {
    std::lock_guard lock(map_->mu);
    learnt = map_->learnt;
  }
  if (learnt) return done(masterKeys(stem));
  // Until a MOVED has taught the map, it names the first node for every
  // slot: the map is asked for first. Should that fail, the first node's
  // key is written, and fails the same way.
  Pipe(ex)->Send({"CLUSTER", "SLOTS"}, [self = shared_from_this(), stem, done = std::move(done)](Result<RedisReply> r) {
    if (r.ok()) {
      std::lock_guard lock(self->map_->mu);
      self->map_->Learn(r.value.get());
    }
    done(self->masterKeys(stem));
  });
}

bool RedisLink::redirected(const Result<RedisReply>& r, const std::shared_ptr<RedisPipe>& pipe, Target* next,
                           bool* later) const {
  if (!options_.address.cluster || !r.ok() || r.value->type != REDIS_REPLY_ERROR) return false;
  const std::string_view text = ReplyText(r.value.get());
  *later = text.starts_with("TRYAGAIN") || text.starts_with("CLUSTERDOWN");
  if (*later) {
    *next = Target{};
    return true;
  }
  const bool moved = text.substr(0, 6) == "MOVED ";
  const bool ask = text.substr(0, 4) == "ASK ";
  if (!moved && !ask) return false;
  // "MOVED <slot> <host>:<port>" (an empty host: the node asked).
  const size_t sp1 = text.find(' ');
  const size_t sp2 = text.find(' ', sp1 + 1);
  const size_t colon = text.rfind(':');
  if (sp2 == std::string_view::npos || colon == std::string_view::npos || colon < sp2) return false;
  int slot = 0, port = 0;
  for (char c : text.substr(sp1 + 1, sp2 - sp1 - 1)) slot = slot * 10 + (c - '0');
  for (char c : text.substr(colon + 1)) port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + (c - '0') : 70000;
  std::string host(text.substr(sp2 + 1, colon - sp2 - 1));
  if (host.empty()) host = options_.address.host;
  if (slot < 0 || slot > 16383 || port < 1 || port > 65535) return false;
  if (moved) {
    {
      std::lock_guard lock(map_->mu);
      map_->slots[static_cast<size_t>(slot)] = static_cast<uint16_t>(map_->index(host, port));
    }
    // One slot moved: others may have gone with it.
    refreshSlots(pipe);
    *next = Target{};
  } else {
    *next = Target{true, host, port};
  }
  return true;
}

void RedisLink::send(const net::any_io_executor& ex, const Script* script, std::vector<std::string> args,
                     size_t nkeys, RedisPipe::Undo undo, bool confirm, Confirmed done) const {
  auto full = std::make_shared<std::vector<std::string>>();
  if (script != nullptr) {
    full->reserve(args.size() + 3);
    *full = {"EVALSHA", script->sha, std::to_string(nkeys)};
  }
  for (std::string& a : args) full->push_back(std::move(a));
  attempt(ex, script, std::move(full), std::make_shared<RedisPipe::Undo>(std::move(undo)), confirm, 0, Target{},
          std::chrono::steady_clock::now() + options_.timeout, std::move(done));
}

void RedisLink::attempt(const net::any_io_executor& ex, const Script* script,
                        std::shared_ptr<std::vector<std::string>> full, std::shared_ptr<RedisPipe::Undo> undo,
                        bool confirm_wanted, int tries, Target target,
                        std::chrono::steady_clock::time_point deadline, Confirmed done) const {
  struct Outcome {
    std::optional<Result<RedisReply>> reply;
    std::optional<Status> confirmed;
    bool again = false;  // sent again (NOSCRIPT, a redirect): this attempt's WAIT counts for nothing
  };
  auto o = std::make_shared<Outcome>();
  const bool confirm = confirm_wanted && options_.min_replicas > 0;
  auto finish = [o, done, confirm] {
    if (!o->reply || (confirm && !o->confirmed)) return;
    done(std::move(*o->reply), o->confirmed.value_or(Status::OK()));
  };
  const std::shared_ptr<RedisPipe> pipe =
      target.ask ? nodePipe(ex, target.host, target.port) : Pipe(ex, keyOf(*full));
  // A key being migrated is asked for at its new node, once.
  if (target.ask) pipe->Send({"ASKING"}, nullptr);
  // The replies hold the link (and its scripts) for as long as they are
  // awaited: the store may go first.
  pipe->Send(
      views(*full),
      [this, self = shared_from_this(), ex, pipe, script, full, undo, confirm_wanted, tries, target, deadline, done, o,
       finish](Result<RedisReply> r) {
        if (script != nullptr && (*full)[0] == "EVALSHA" && needsScriptText(r)) {
          o->again = true;
          (*full)[0] = "EVAL";
          (*full)[1] = script->body;
          return attempt(ex, script, full, undo, confirm_wanted, tries, target, deadline, done);
        }
        Target next;
        bool later = false;
        const auto now = std::chrono::steady_clock::now();
        if (tries < 16 && now < deadline && redirected(r, pipe, &next, &later)) {
          o->again = true;
          if (!later) return attempt(ex, script, full, undo, confirm_wanted, tries + 1, next, deadline, done);
          // The cluster is busy with the slot (a migration, a failover):
          // again a little later, within the time-out.
          auto timer = std::make_shared<net::steady_timer>(ex);
          timer->expires_after(std::min<std::chrono::steady_clock::duration>(
              std::chrono::milliseconds(10 << std::min(tries, 4)), deadline - now));
          timer->async_wait([this, self, ex, timer, script, full, undo, confirm_wanted, tries, deadline,
                             done](const boost::system::error_code&) {
            attempt(ex, script, full, undo, confirm_wanted, tries + 1, Target{}, deadline, done);
          });
          return;
        }
        if (!r.ok() && options_.address.cluster) {
          // A node that cannot be reached may have been replaced by one of
          // its replicas: the map is learnt again through another node, for
          // the requests that follow.
          std::vector<RedisNode> nodes;
          {
            std::lock_guard lock(map_->mu);
            nodes = map_->nodes;
          }
          for (const RedisNode& node : nodes) {
            std::shared_ptr<RedisPipe> other = nodePipe(ex, node.host, node.port);
            if (other != pipe) {
              refreshSlots(other);
              break;
            }
          }
        }
        o->reply = std::move(r);
        finish();
      },
      *undo);
  if (!confirm) return;
  const std::string n = std::to_string(options_.min_replicas);
  // WAIT holds the connection: it gives up well before the time-out, so
  // that its own answer (how many replicas have the write) gets back.
  const std::string ms = msText(options_.timeout / 2);
  pipe->Send(
      {"WAIT", n, ms},
      [this, self = shared_from_this(), o, finish](Result<RedisReply> r) {
        if (o->again) return;
        if (!r.ok()) {
          o->confirmed = r.status;
        } else if (r.value->type != REDIS_REPLY_INTEGER) {
          o->confirmed = Status::Unavailable("Redis at " + where_ + ": WAIT: " + std::string(ReplyText(r.value.get())));
        } else if (r.value->integer < options_.min_replicas) {
          o->confirmed = Status::Unavailable("Redis at " + where_ + ": the write reached " +
                                             std::to_string(r.value->integer) + " of " +
                                             std::to_string(options_.min_replicas) + " replicas in time");
        } else {
          o->confirmed = Status::OK();
        }
        finish();
      },
      *undo);
}

void RedisLink::UndoNow(const net::any_io_executor& ex, const RedisPipe::Undo& undo) const {
  for (const std::vector<std::string>& cmd : undo) {
    Pipe(ex, keyOf(cmd))->Send(std::vector<std::string_view>(cmd.begin(), cmd.end()), nullptr, RedisPipe::Undo{cmd});
  }
}

RedisPipe::Undo RedisLink::PutBack(std::string_view id, const std::string& claim_key,
                                   const std::string& verifier_key) const {
  return {{"EVAL", kPutBackLua, "4", claim_key, Key(id), Key(id, ":owner"), verifier_key}};
}

std::string RedisLink::VerifierKey(std::string_view id, std::string_view verifier) const {
  if (verifier.empty()) return Key(id);
  return Key(id, ":" + base::HexEncode(verifier));
}

std::string RedisLink::UsageKey(std::string_view id) const {
  std::string key = options_.prefix + "usage:{";
  key += id.empty() ? '0' : id[0];
  key += '}';
  return key;
}

int64_t RedisLink::UsageBucket(int64_t expiry_ms) const {
  const int64_t width = UsageBucketMs(options_.retention);
  return expiry_ms / width + 1;
}

void RedisLink::CountUsage(const net::any_io_executor& ex, std::string_view id, int64_t expiry_ms, int64_t items,
                           int64_t bytes) const {
  bool arm = false;
  {
    std::lock_guard lock(usage_->mu);
    usage_->pending[{UsageKey(id), UsageBucket(expiry_ms)}] += PackUsage(items, bytes);
    arm = !std::exchange(usage_->flush_due, true);
  }
  if (!arm) return;
  auto timer = std::make_shared<net::steady_timer>(ex, kUsageFlush);
  timer->async_wait([link = shared_from_this(), ex, timer](const boost::system::error_code&) { link->FlushUsage(ex); });
}

void RedisLink::FlushUsage(const net::any_io_executor& ex) const {
  std::map<std::pair<std::string, int64_t>, int64_t> changes;
  {
    std::lock_guard lock(usage_->mu);
    changes.swap(usage_->pending);
    usage_->flush_due = false;
  }
  for (const auto& [where, packed] : changes) {
    if (packed == 0) continue;
    Run(ex, {"HINCRBY", where.first, std::to_string(where.second), std::to_string(packed)}, [](Result<RedisReply>) {});
  }
}

Status checkVerifier(std::string_view verifier) {
  if (verifier.size() != 0 && verifier.size() != kVerifierBytes) {
    return Status::InvalidArgument("a verifier has " + std::to_string(kVerifierBytes) + " bytes");
  }
  return Status::OK();
}

std::string itemValue(std::string_view verifier, std::string_view body, bool owned) {
  std::string value(kHeaderBytes, '\0');
  if (!verifier.empty()) {
    value[0] = static_cast<char>(owned ? ItemFormat::kByVerifierOwned : ItemFormat::kByVerifier);
    value.replace(1, kVerifierBytes, verifier);
  }
  value.append(body);
  return value;
}

int64_t UsageBucketMs(std::chrono::milliseconds retention) {
  return std::max<int64_t>(60'000, retention.count() / 240);
}

int64_t PackUsage(int64_t items, int64_t bytes) { return items * kUsageItemUnit + bytes; }

StoreUsage UnpackUsage(int64_t packed) {
  const int64_t items = (packed + kUsageItemUnit / 2) >> kUsageItemShift;
  return StoreUsage{items, packed - items * kUsageItemUnit};
}

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string itemTtl(const RedisLink& link, const ItemTerms& terms) {
  if (terms.expires_at_ns == 0) return msText(link.options().retention);
  const int64_t left_ns = terms.expires_at_ns - wallMs() * 1'000'000;
  return std::to_string(std::max<int64_t>(1, (left_ns + 999'999) / 1'000'000));
}

int64_t itemExpiryMs(const RedisLink& link, const ItemTerms& terms) {
  return terms.expires_at_ns != 0 ? (terms.expires_at_ns + 999'999) / 1'000'000
                                  : wallMs() + link.options().retention.count();
}

std::vector<std::string> ownerArgs(const RedisLink& link, const ItemTerms& terms) {
  if (terms.owner.empty()) return {"", "", ""};
  const int64_t expires_ms = itemExpiryMs(link, terms);
  return {terms.owner, std::to_string(expires_ms), std::to_string(expires_ms + kRecordGrace / 1'000'000)};
}

RedisPipe::Undo UnCommitOwned(const RedisLink& link, std::string_view id, std::string_view verifier) {
  RedisPipe::Undo undo = link.UnCommit(id, verifier);
  undo.push_back({"DEL", link.Key(id, ":owner")});
  return undo;
}

Status existsError(const std::string& id) { return Status::IOError("an item named " + id + " exists already"); }

Status setOutcome(const RedisLink& link, Result<RedisReply> r, const std::string& id) {
  if (!r.ok()) return r.status;
  if (r.value->type == REDIS_REPLY_ERROR) return link.ReplyError(r.value.get(), "store " + id, Status::Kind::kIOError);
  return r.value->type == REDIS_REPLY_STATUS ? Status::OK() : existsError(id);
}

}  // namespace ombrix::server::redisstore
