// Where a Redis store lives: the address text an operator writes in the
// configuration, parsed once at start-up into a value that is only read.
//
// These forms are understood:
//   redis://[[user]:password@]host[:port][/db]    TCP; port 6379 and db 0 by default
//   rediss://[[user]:password@]host[:port][/db]   the same over TLS
//   unix:///path/to/redis.sock[?db=N]             a local socket
//   redis-sentinel://[[user]:password@]host[:port][,host[:port]...]/<master>[/db]
//                                                 the master that these sentinels
//                                                 (port 26379 by default) name
//   rediss-sentinel://...                         the same, sentinels and master over TLS
//   redis-cluster://[[user]:password@]host[:port][,host[:port]...]
//                                                 a Redis Cluster, found through these
//                                                 nodes (port 6379 by default)
//   rediss-cluster://...                          the same over TLS
// A host is a name, an IPv4 address or an IPv6 address in brackets. The user
// and the password may carry %XX escapes (for an "@", ":" or "/" inside them).
#ifndef OMBRIX_SERVER_CONFIG_REDIS_URL_H_
#define OMBRIX_SERVER_CONFIG_REDIS_URL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::server {

// One sentinel of a redis-sentinel:// address.
struct RedisNode {
  std::string host;
  int port = 0;
};

struct RedisAddress {
  bool unix_socket = false;
  std::string host;  // TCP: the host, without brackets
  int port = 6379;   // TCP
  std::string path;  // unix_socket: the socket's path
  int db = 0;
  std::string user;      // empty: the default user
  std::string password;  // meaningful only when has_password
  bool has_password = false;
  // TCP: the connection speaks TLS (rediss://), its server's certificate
  // checked against the host name or address.
  bool tls = false;
  // A redis-sentinel:// address: the sentinels to ask, in order, and the
  // name of the master they watch. host and port are then unset: the master
  // is wherever the sentinels say it is now.
  std::vector<RedisNode> sentinels;
  std::string master_name;
  // What the sentinels themselves want (their own requirepass, or a user of
  // their ACL), set from the configuration, never from the address, whose
  // credentials are the master's. An empty password: the sentinels are
  // asked without one.
  std::string sentinel_user;
  std::string sentinel_password;
  // A redis-cluster:// address: the nodes it was given, through which the
  // cluster's slots are learnt; host and port are the first of them.
  bool cluster = false;
  std::vector<RedisNode> seeds;
};

// Whether `text` names a Redis store (it begins with "redis://", "rediss://",
// "unix://", "redis-sentinel://", "rediss-sentinel://", "redis-cluster://"
// or "rediss-cluster://", in any case)
// rather than a directory.
bool IsRedisUrl(std::string_view text);

// Parses `text`. On failure, kInvalidArgument with a message that says what
// is wrong and never repeats the password. With `password_elsewhere` (a
// password file), "user@" alone names the user whose password that is.
base::Result<RedisAddress> ParseRedisUrl(std::string_view text, bool password_elsewhere = false);

// The address as it may be logged: every field spelt out and the password
// replaced by "***", for example "redis://user:***@host:6379/0",
// "unix:///run/redis.sock?db=0" or
// "redis-sentinel://:***@10.0.0.1:26379,10.0.0.2:26379/drops/0".
std::string MaskedRedisUrl(const RedisAddress& address);

// OK when `prefix` can begin every key: it must not hold "{" or "}", which
// would move the item's hash slot, nor control characters.
base::Status CheckRedisPrefix(std::string_view prefix);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_CONFIG_REDIS_URL_H_
