// The Redis store's shared parts: scripts, replies, the item's layout.
#include "server/store/redis/redis_link.h"

#include <algorithm>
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
  if (text.substr(0, 18) == "ERR Protocol error") return true;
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
  return r.ok() && r.value->type == REDIS_REPLY_ERROR && ReplyText(r.value.get()).substr(0, 8) == "NOSCRIPT";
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
      inspect_(makeScript(kInspectLua)), read_(makeScript(kReadLua)) {}

void RedisLink::Exec(const net::any_io_executor& ex, const Script* script, std::vector<std::string> args,
                     size_t nkeys, RedisPipe::Undo undo, Confirmed done) const {
  auto full = std::make_shared<std::vector<std::string>>();
  if (script != nullptr) {
    full->reserve(args.size() + 3);
    *full = {"EVALSHA", script->sha, std::to_string(nkeys)};
  }
  for (std::string& a : args) full->push_back(std::move(a));
  attempt(Pipe(ex), script, std::move(full), std::make_shared<RedisPipe::Undo>(std::move(undo)), true,
          std::move(done));
}

void RedisLink::attempt(const std::shared_ptr<RedisPipe>& pipe, const Script* script,
                        std::shared_ptr<std::vector<std::string>> full, std::shared_ptr<RedisPipe::Undo> undo,
                        bool first, Confirmed done) const {
  struct Outcome {
    std::optional<Result<RedisReply>> reply;
    std::optional<Status> confirmed;
    bool again = false;  // NOSCRIPT: this attempt's WAIT counts for nothing
  };
  auto o = std::make_shared<Outcome>();
  const bool confirm = options_.min_replicas > 0;
  auto finish = [o, done, confirm] {
    if (!o->reply || (confirm && !o->confirmed)) return;
    done(std::move(*o->reply), o->confirmed.value_or(Status::OK()));
  };
  pipe->Send(
      views(*full),
      [this, pipe, script, full, undo, first, done, o, finish](Result<RedisReply> r) {
        if (script != nullptr && first && needsScriptText(r)) {
          o->again = true;
          (*full)[0] = "EVAL";
          (*full)[1] = script->body;
          return attempt(pipe, script, full, undo, false, done);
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
      [this, o, finish](Result<RedisReply> r) {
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
  std::shared_ptr<RedisPipe> pipe = Pipe(ex);
  for (const std::vector<std::string>& cmd : undo) {
    pipe->Send(std::vector<std::string_view>(cmd.begin(), cmd.end()), nullptr, RedisPipe::Undo{cmd});
  }
}

RedisPipe::Undo RedisLink::PutBack(std::string_view id, const std::string& claim_key) const {
  return {{"EVAL", kPutBackLua, "2", claim_key, Key(id)}};
}

Status checkVerifier(std::string_view verifier) {
  if (verifier.size() != 0 && verifier.size() != kVerifierBytes) {
    return Status::InvalidArgument("a verifier has " + std::to_string(kVerifierBytes) + " bytes");
  }
  return Status::OK();
}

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

Status setOutcome(const RedisLink& link, Result<RedisReply> r, const std::string& id) {
  if (!r.ok()) return r.status;
  if (r.value->type == REDIS_REPLY_ERROR) return link.ReplyError(r.value.get(), "store " + id, Status::Kind::kIOError);
  return r.value->type == REDIS_REPLY_STATUS ? Status::OK() : existsError(id);
}

}  // namespace ombrix::server::redisstore
