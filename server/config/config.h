// The server's configuration record and its loading from a JSON file.
#ifndef OMBRIX_SERVER_CONFIG_CONFIG_H_
#define OMBRIX_SERVER_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "server/config/redis_url.h"

namespace ombrix::server {

// The least "max_upload_memory" may be: what a few uploads need to move at all.
inline constexpr int64_t kMinUploadMemory = 256 << 10;

// The configuration file's record: each key's value as the file wrote it
// (durations and the store as texts), before any check. Decoding fills it;
// CheckConfig turns it into the Options the server runs with.
struct Config {
  std::string Port;         // "port"
  std::string StoragePath;  // "storage_path"
  int64_t MaxFileSize = 0;  // "max_file_size"
  std::string Retention;    // "retention", a duration text
  // "fsync": whether a stored item is synced to disk before its upload is
  // answered, and a burn before its download is answered. Absent means on.
  bool Fsync = true;
  // "max_storage": the most bytes that stored items and uploads in flight may
  // take together; 0 means no cap.
  int64_t MaxStorage = 0;
  // "listen_address": the one address to listen on (an IPv4 or IPv6 address
  // or a host name); empty means every interface.
  std::string ListenAddress;
  // "metrics": whether GET /metrics answers.
  bool Metrics = true;
  // "web": whether the browser page is served. Absent means on.
  bool Web = true;
  // Time-outs, as duration texts: "header_timeout" (a request header whole,
  // from its first byte), "body_timeout" (no upload byte for this long),
  // "idle_timeout" (a keep-alive connection between requests), "send_timeout"
  // (a reply the client reads nothing of).
  std::string HeaderTimeout = "60s";
  std::string BodyTimeout = "60s";
  std::string IdleTimeout = "75s";
  std::string SendTimeout = "60s";
  // "store": where items live. Empty means the directory "storage_path"; a
  // Redis address (see redis_url.h) means a Redis that many servers may
  // share; any other text is a directory and takes the place of
  // "storage_path".
  std::string Store;
  // "redis_prefix": what every Redis key of this server begins with.
  std::string RedisPrefix = "ombrix:";
  // "metrics_listen_address": where /metrics and /healthz are served apart
  // from the drop endpoints ("127.0.0.1:9100"); empty: on the drop port.
  std::string MetricsListenAddress;
  // "redis_password_file": a file whose content is the Redis password, so
  // that the configuration itself holds no secret.
  std::string RedisPasswordFile;
  // "max_items": the most items stored and uploads in flight together; 0
  // means no cap.
  int64_t MaxItems = 0;
  // "max_connections": the most client connections open at once; 0 means
  // what the descriptor limit allows (see ConnectionLimit).
  int64_t MaxConnections = 0;
  // "max_connections_per_client": the most connections from one source
  // address (an IPv6 one counted by its /64); 0 means no limit.
  int64_t MaxConnectionsPerClient = 64;
  // "min_body_rate": the bytes a second an upload body must average over
  // each "min_body_rate_window"; 0 means no minimum.
  int64_t MinBodyRate = 1024;
  std::string MinBodyRateWindow = "30s";
  // "max_upload_memory": the bytes the buffers of every upload may hold
  // together.
  int64_t MaxUploadMemory = 256LL << 20;
  // "test_only_limit_loopback": counts loopback peers against
  // "max_connections_per_client" as well, which tests need; never for service.
  bool TestOnlyLimitLoopback = false;
  // "redis_timeout": the longest a Redis command (its connect included) may
  // take before the request that waits for it gets 503.
  std::string RedisTimeout = "2s";
  // "redis_min_replicas": how many replicas must hold a write (WAIT) before an
  // upload is acknowledged or a download's first byte goes out.
  int64_t RedisMinReplicas = 0;
  // "redis_allow_eviction": whether a Redis whose maxmemory-policy evicts
  // keys is used all the same.
  bool RedisAllowEviction = false;
  // "redis_tls_ca", "redis_tls_cert", "redis_tls_key": for a rediss:// store,
  // the certificate authorities (a PEM file; empty: the system's) and the
  // client's own certificate and key (PEM files; both or neither).
  std::string RedisTlsCa;
  std::string RedisTlsCert;
  std::string RedisTlsKey;
  // "redis_sentinel_password", "redis_sentinel_user": for a
  // redis-sentinel:// store, what the sentinels themselves want (their own
  // requirepass, or a user of their ACL); the address's credentials are the
  // master's. Empty: the sentinels are asked without a password.
  std::string RedisSentinelPassword;
  std::string RedisSentinelUser;
};

// What the server runs with: the configuration checked, each value in the
// form its users want. Made by CheckConfig (or LoadConfig) and never changed
// afterwards: Start passes it down as a const reference, and nothing holds
// it globally. A default-made value is the defaults, checked, so that code
// starting from Options{} serves with every deadline in place.
struct Options {
  std::string port = "8080";
  std::string listen_address;  // empty: every interface
  // The directory of the directory store ("store" when that names a
  // directory, else "storage_path").
  std::string storage_path = "./uploads";
  int64_t max_file_size = 10 * 1024 * 1024;
  int64_t max_storage = 0;  // 0: no cap
  bool fsync = true;
  bool metrics = true;
  bool web = true;
  // Durations in nanoseconds, each more than zero.
  int64_t retention_ns = 24LL * 3600 * 1'000'000'000;
  int64_t header_timeout_ns = 60LL * 1'000'000'000;
  int64_t body_timeout_ns = 60LL * 1'000'000'000;
  int64_t idle_timeout_ns = 75LL * 1'000'000'000;
  int64_t send_timeout_ns = 60LL * 1'000'000'000;
  // Where the probes have a listener of their own ("host:port"); empty: none,
  // and /metrics answers on the drop port.
  std::string metrics_listen_address;
  // Whether items live in Redis, and where that Redis is (with the
  // sentinels' own credentials, from "redis_sentinel_password" and
  // "redis_sentinel_user").
  bool use_redis = false;
  RedisAddress redis;
  std::string redis_prefix = "ombrix:";
  int64_t max_items = 0;  // 0: no cap
  int64_t max_connections = 0;  // 0: from the descriptor limit
  int64_t max_connections_per_client = 64;  // 0: none
  int64_t min_body_rate = 1024;  // bytes a second; 0: none
  int64_t min_body_rate_window_ns = 30LL * 1'000'000'000;
  int64_t max_upload_memory = 256LL << 20;
  bool test_only_limit_loopback = false;
  int64_t redis_timeout_ns = 2LL * 1'000'000'000;
  int64_t redis_min_replicas = 0;
  bool redis_allow_eviction = false;
  std::string redis_tls_ca;    // empty: the system's certificate authorities
  std::string redis_tls_cert;  // empty: no client certificate
  std::string redis_tls_key;
};

// One key of the configuration file, as the table of every key holds it.
struct KeyInfo {
  std::string_view name;         // as written in the file
  std::string_view type;         // "string", "duration", "integer" or "boolean"
  std::string_view default_text; // the default, as JSON would write it ("" for none)
  std::string_view description;  // one line
};

// Every key, in the order the documents list them.
const std::vector<KeyInfo>& ConfigKeys();

// What decoding saw besides the values: the keys of the main four ("port",
// "storage_path", "max_file_size", "retention") that the text left out or set
// to null, and member names that match no key at all.
struct ConfigNotes {
  std::vector<std::string> defaulted;
  std::vector<std::string> unknown;
};

// The record every decoding starts from: the defaults of every key.
Config DefaultConfig();

// Decodes a configuration text into `*cfg`, member by member, over what `*cfg`
// already holds. Only members of the top-level object count. A member name
// matches a key exactly or, when it matches none exactly, under simple case
// folding ("Storage_Path"); other members are skipped whatever their values
// and, when `notes` is given, listed in notes->unknown. "port",
// "storage_path", "retention", the time-outs, "store" and "redis_prefix" take strings,
// the sizes, caps and rates ("max_file_size", "max_storage", "max_items",
// the connection caps, "max_upload_memory", "min_body_rate") integers
// written without fraction or exponent within the signed 64-bit range and
// not negative, "fsync", "metrics", "web" and "test_only_limit_loopback"
// true or false. Null leaves a field as it was; a member given twice keeps its last
// value. Bytes that are not valid UTF-8 and unpaired surrogate escapes inside
// strings read as U+FFFD.
//
// Returns OK, or kInvalidArgument when:
//  - the text is not well-formed JSON (an empty text, a leading byte-order
//    mark, text after the value); `*cfg` is then unchanged;
//  - the top-level value is not an object; `*cfg` is unchanged;
//  - a member had the wrong type or range: the first such one is reported
//    as `"<key>": <reason>`, after all the other members were decoded.
base::Status DecodeConfig(std::string_view text, Config* cfg, ConfigNotes* notes = nullptr);

// Checks the decoded values and derives the Options from them: the
// retention and the time-outs must parse as durations and be more than zero,
// and the storage path must not be empty. A "store" that is a Redis address
// must parse (the reason never repeats its password), "redis_prefix" must
// suit every key, and "max_storage" is refused beside it, since no server
// sees what the others store; a "store" that is a path replaces the storage
// path. Fails with `"<key>": <reason>`, for example `"retention": invalid
// duration "7d"`.
base::Result<Options> CheckConfig(const Config& cfg);

// The Options from the file at `path` (with the Redis password read from
// "redis_password_file" when it names one), after creating the storage directory
// when it does not exist (with its parents, mode 0755 as narrowed by the
// umask; the outcome is ignored). A missing file gives the defaults and the
// log line "Config file not found, using defaults."; a file that is read is
// decoded over the defaults, logging a warning for each unknown member and
// one line naming the keys that took their defaults. A file that holds a
// Redis password and that other users can read is served with, after a
// warning that says so and how to mend it. Fails, with a message
// that names the file, the key and the reason, when the file exists but
// cannot be read, or DecodeConfig or CheckConfig fails.
base::Result<Options> LoadConfig(const std::string& path);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_CONFIG_CONFIG_H_
