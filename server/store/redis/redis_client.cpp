#include "server/store/redis/redis_client.h"

#include <poll.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ombrix::server {
namespace {

using base::Result;
using base::Status;

timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// hiredis reports a time-out as an I/O error with EAGAIN's text.
std::string contextError(const redisContext* c) {
  if (c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0) return "timed out";
  if (c->err == REDIS_ERR_EOF) return "connection closed";
  std::string text = c->errstr;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

RedisArgv::RedisArgv(const std::vector<std::string_view>& args) {
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
}

std::string_view ReplyText(const redisReply* r) {
  if (r == nullptr) return {};
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR) {
    return std::string_view(r->str, r->len);
  }
  return {};
}

Result<std::unique_ptr<RedisConnection>> RedisConnection::Open(const RedisAddress& address,
                                                               std::chrono::milliseconds timeout) {
  const std::string where = MaskedRedisUrl(address);
  const timeval tv = toTimeval(timeout);
  redisContext* ctx = address.unix_socket ? redisConnectUnixWithTimeout(address.path.c_str(), tv)
                                          : redisConnectWithTimeout(address.host.c_str(), address.port, tv);
  if (ctx == nullptr) return Status::Unavailable("Redis at " + where + ": out of memory");
  std::unique_ptr<RedisConnection> conn(new RedisConnection(ctx, where));
  if (ctx->err != 0) return Status::Unavailable("Redis at " + where + " cannot be reached: " + contextError(ctx));
  if (redisSetTimeout(ctx, tv) != REDIS_OK) {
    return Status::Unavailable("Redis at " + where + ": cannot set the time-out: " + contextError(ctx));
  }
  // The password goes only into the AUTH command, never into a message.
  if (address.has_password) {
    auto [r, st] = address.user.empty() ? conn->Command({"AUTH", address.password})
                                        : conn->Command({"AUTH", address.user, address.password});
    if (!st.ok()) return st;
    if (r->type == REDIS_REPLY_ERROR) {
      return Status::Unavailable("Redis at " + where + " refused the credentials: " + std::string(ReplyText(r.get())));
    }
  }
  // Without credentials, one PING tells at once whether Redis wants some,
  // rather than the first real command failing in its own way.
  if (!address.has_password) {
    auto [r, st] = conn->Command({"PING"});
    if (!st.ok()) return st;
    if (r->type == REDIS_REPLY_ERROR) {
      return Status::Unavailable("Redis at " + where + " refused the connection: " + std::string(ReplyText(r.get())));
    }
  }
  if (address.db != 0) {
    const std::string db = std::to_string(address.db);
    auto [r, st] = conn->Command({"SELECT", db});
    if (!st.ok()) return st;
    if (r->type == REDIS_REPLY_ERROR) {
      return Status::Unavailable("Redis at " + where + " refused the database: " + std::string(ReplyText(r.get())));
    }
  }
  return conn;
}

RedisConnection::~RedisConnection() { redisFree(ctx_); }

Result<RedisReply> RedisConnection::Command(const std::vector<std::string_view>& args) {
  if (broken_) return Status::Unavailable("Redis at " + where_ + ": connection closed");
  RedisArgv argv(args);  // hiredis takes its vectors as non-const
  void* reply = redisCommandArgv(ctx_, argv.count(), argv.argv.data(), argv.lens.data());
  if (reply == nullptr) {
    broken_ = true;
    return Status::Unavailable("Redis at " + where_ + ": " + contextError(ctx_));
  }
  return RedisReply(static_cast<redisReply*>(reply));
}

bool RedisConnection::Broken() {
  if (broken_ || ctx_->err != 0) return broken_ = true;
  // Between commands nothing may arrive: readable means Redis closed the
  // connection (or sent what no request asked for), so it is not reused.
  pollfd p{ctx_->fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 0) broken_ = true;
  return broken_;
}

}  // namespace ombrix::server
