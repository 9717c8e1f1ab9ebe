// A small owner of one blocking hiredis connection.
//
// A connection belongs to one thread at a time. Every call blocks for at most
// the time-out given at Open (for the connect and again for each command).
// A transport failure or a time-out breaks the connection for good: callers
// drop it and open a new one.
#ifndef OMBRIX_SERVER_STORE_REDIS_REDIS_CLIENT_H_
#define OMBRIX_SERVER_STORE_REDIS_REDIS_CLIENT_H_

#include <hiredis/hiredis.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "server/config/redis_url.h"

namespace ombrix::server {

struct RedisReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

// A command's arguments as hiredis takes them: pointers into the views and
// their lengths, so that every argument is binary-safe.
struct RedisArgv {
  explicit RedisArgv(const std::vector<std::string_view>& args);
  int count() const { return static_cast<int>(argv.size()); }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
};

// The text of a string, status or error reply ("" for other kinds).
std::string_view ReplyText(const redisReply* r);

class RedisConnection {
 public:
  // Connects to `address`, authenticates when it names a password, and
  // selects its database. Fails with kUnavailable when Redis cannot be reached
  // within `timeout` or refuses the credentials or the database; the message
  // names the masked address.
  static base::Result<std::unique_ptr<RedisConnection>> Open(const RedisAddress& address,
                                                             std::chrono::milliseconds timeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command (each argument binary-safe) and waits for its reply.
  // A reply of Redis's own, an error reply included, comes back as the value;
  // a transport failure or a time-out is kUnavailable and breaks the
  // connection.
  base::Result<RedisReply> Command(const std::vector<std::string_view>& args);
  base::Result<RedisReply> Command(std::initializer_list<std::string_view> args) {
    return Command(std::vector<std::string_view>(args));
  }

  // Whether the connection can no longer be used: it failed, or Redis closed
  // it while it was idle (a restart), which is checked without waiting.
  bool Broken();

 private:
  RedisConnection(redisContext* ctx, std::string where) : ctx_(ctx), where_(std::move(where)) {}

  redisContext* ctx_;
  std::string where_;  // the masked address, for messages
  bool broken_ = false;
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_REDIS_REDIS_CLIENT_H_
