// The Redis store's shared parts: scripts, replies, the item's layout.
#include "server/store/redis/redis_link.h"

#include <algorithm>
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
  for (std::string_view code : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN", "CLUSTERDOWN", "NOAUTH", "NOPERM",
                                "WRONGPASS", "READONLY", "MISCONF"}) {
    if (text.substr(0, code.size()) == code && (text.size() == code.size() || text[code.size()] == ' ')) return true;
  }
  return false;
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
      append_(makeScript(kAppendLua)), commit_(makeScript(kCommitLua)), claim_(makeScript(kClaimLua)),
      inspect_(makeScript(kInspectLua)), read_(makeScript(kReadLua)) {}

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
