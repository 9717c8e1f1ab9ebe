// The server's configuration record and its loading from a JSON file.
#ifndef OMBRIX_SERVER_CONFIG_CONFIG_H_
#define OMBRIX_SERVER_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "server/config/redis_url.h"

namespace ombrix::server {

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

  // Filled by CheckConfig from the texts above, in nanoseconds.
  int64_t RetentionNs = 0;
  int64_t HeaderTimeoutNs = 0;
  int64_t BodyTimeoutNs = 0;
  int64_t IdleTimeoutNs = 0;
  int64_t SendTimeoutNs = 0;
  // Filled by CheckConfig from "store": whether items live in Redis, and
  // where that Redis is.
  bool UseRedis = false;
  RedisAddress Redis;
};

// What decoding saw besides the values: the keys of the main four ("port",
// "storage_path", "max_file_size", "retention") that the text left out or set
// to null, and member names that match no key at all.
struct ConfigNotes {
  std::vector<std::string> defaulted;
  std::vector<std::string> unknown;
};

// The process-wide configuration. Written once by LoadConfig before any other
// task starts, read-only afterwards, so it takes no lock.
extern Config config;

// The record every decoding starts from: the defaults of every key.
Config DefaultConfig();

// Decodes a configuration text into `*cfg`, member by member, over what `*cfg`
// already holds. Only members of the top-level object count. A member name
// matches a key exactly or, when it matches none exactly, under simple case
// folding ("Storage_Path"); other members are skipped whatever their values
// and, when `notes` is given, listed in notes->unknown. "port",
// "storage_path", "retention", the time-outs, "store" and "redis_prefix" take strings,
// "max_file_size" and "max_storage" integers written without fraction or
// exponent within the signed 64-bit range and not negative, "fsync",
// "metrics" and "web" true or false. Null leaves a field as it was; a member given twice keeps its last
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

// Checks the decoded values and fills the fields derived from them: the
// retention and the time-outs must parse as durations and be more than zero,
// and the storage path must not be empty. A "store" that is a Redis address
// must parse (the reason never repeats its password), "redis_prefix" must
// suit every key, and "max_storage" is refused beside it, since no server
// sees what the others store; a "store" that is a path replaces StoragePath.
// Fails with `"<key>": <reason>`, for example `"retention": invalid duration
// "7d"`.
base::Status CheckConfig(Config* cfg);

// Fills `config` from the file at `path` and creates the storage directory
// when it does not exist (with its parents, mode 0755 as narrowed by the
// umask; the outcome is ignored). A missing file gives DefaultConfig() and
// the log line "Config file not found, using defaults."; a file that is read
// is decoded over the defaults, logging a warning for each unknown member and
// one line naming the keys that took their defaults. Fails, with a message
// that names the file, the key and the reason, when the file exists but
// cannot be read, or DecodeConfig or CheckConfig fails; `config` then holds
// nothing that may be served with.
// REQUIRES: no other thread reads `config` yet.
base::Status LoadConfig(const std::string& path);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_CONFIG_CONFIG_H_
