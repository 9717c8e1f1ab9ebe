#include "server/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/errno_status.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/config/json_repair.h"
#include "server/config/redis_url.h"

namespace ombrix::server {

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// The keys: one row each, the one place that names a key. A row says what
// the file calls it, its type, its default, a line for the documents, the
// member of the file's record that decoding fills and the member of the
// Options that checking fills from it (a duration text becomes nanoseconds;
// every other value is copied as it is).

enum class Type { kText, kDuration, kInteger, kBoolean };

using RecordMember = std::variant<std::string Config::*, int64_t Config::*, bool Config::*>;
// std::monostate: a key that checking reads as a whole with others (the store).
using OptionMember = std::variant<std::monostate, std::string Options::*, int64_t Options::*, bool Options::*>;

struct Row {
  KeyInfo info;
  Type type;
  RecordMember record;
  OptionMember option;
  // Whether the start-up log names the key when the file leaves it out.
  bool main = false;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {{"port", "string", "8080", "the TCP port (a number or a service name) the drop endpoints listen on"},
       Type::kText, &Config::Port, &Options::port, true},
      {{"storage_path", "string", "./uploads", "the directory of the directory store, made at start-up"},
       Type::kText, &Config::StoragePath, &Options::storage_path, true},
      {{"max_file_size", "integer", "10485760", "the largest upload body in bytes"},
       Type::kInteger, &Config::MaxFileSize, &Options::max_file_size, true},
      {{"retention", "duration", "24h", "how long an item waits for its download before it is swept"},
       Type::kDuration, &Config::Retention, &Options::retention_ns, true},
      {{"fsync", "boolean", "true", "whether items and their removal are on disk before the reply"},
       Type::kBoolean, &Config::Fsync, &Options::fsync},
      {{"max_storage", "integer", "0", "the most bytes stored items and uploads in flight take together; 0: no cap"},
       Type::kInteger, &Config::MaxStorage, &Options::max_storage},
      {{"max_items", "integer", "0", "the most items stored and uploads in flight together; 0: no cap"},
       Type::kInteger, &Config::MaxItems, &Options::max_items},
      {{"max_connections", "integer", "0",
        "the most client connections open at once; 0: what the descriptor limit allows, less a reserve"},
       Type::kInteger, &Config::MaxConnections, &Options::max_connections},
      {{"max_connections_per_client", "integer", "64",
        "the most connections from one address (IPv6: one /64), loopback exempt; 0: no limit"},
       Type::kInteger, &Config::MaxConnectionsPerClient, &Options::max_connections_per_client},
      {{"max_upload_memory", "integer", "268435456", "the bytes the buffers of all uploads may hold together"},
       Type::kInteger, &Config::MaxUploadMemory, &Options::max_upload_memory},
      {{"min_body_rate", "integer", "1024", "the bytes a second an upload body must average; 0: no minimum"},
       Type::kInteger, &Config::MinBodyRate, &Options::min_body_rate},
      {{"min_body_rate_window", "duration", "30s", "the time over which min_body_rate is averaged"},
       Type::kDuration, &Config::MinBodyRateWindow, &Options::min_body_rate_window_ns},
      {{"header_timeout", "duration", "60s", "the longest a request header may take, from its first byte"},
       Type::kDuration, &Config::HeaderTimeout, &Options::header_timeout_ns},
      {{"body_timeout", "duration", "60s", "the longest an upload body may bring no byte"},
       Type::kDuration, &Config::BodyTimeout, &Options::body_timeout_ns},
      {{"idle_timeout", "duration", "75s", "the longest a keep-alive connection waits for its next request"},
       Type::kDuration, &Config::IdleTimeout, &Options::idle_timeout_ns},
      {{"send_timeout", "duration", "60s", "the longest a reply may wait for the client to read any of it"},
       Type::kDuration, &Config::SendTimeout, &Options::send_timeout_ns},
      {{"listen_address", "string", "", "the one address to listen on; empty: every interface"},
       Type::kText, &Config::ListenAddress, &Options::listen_address},
      {{"metrics", "boolean", "true", "whether GET /metrics answers"},
       Type::kBoolean, &Config::Metrics, &Options::metrics},
      {{"metrics_listen_address", "string", "", "host:port where /metrics and /healthz are served apart from drops"},
       Type::kText, &Config::MetricsListenAddress, &Options::metrics_listen_address},
      {{"web", "boolean", "true", "whether the browser page is served"},
       Type::kBoolean, &Config::Web, &Options::web},
      {{"store", "string", "", "where items live: a directory, or a Redis address (redis://, rediss://, unix://, redis-sentinel://, redis-cluster://)"},
       Type::kText, &Config::Store, std::monostate{}},
      {{"redis_prefix", "string", "ombrix:", "what every Redis key of this server begins with"},
       Type::kText, &Config::RedisPrefix, &Options::redis_prefix},
      {{"redis_password_file", "string", "", "a file that holds the Redis password, in place of one in the address"},
       Type::kText, &Config::RedisPasswordFile, std::monostate{}},
      {{"test_only_limit_loopback", "boolean", "false",
        "for tests only: loopback peers count against max_connections_per_client too"},
       Type::kBoolean, &Config::TestOnlyLimitLoopback, &Options::test_only_limit_loopback},
      {{"redis_timeout", "duration", "2s", "the longest a Redis command may take before its request gets 503"},
       Type::kDuration, &Config::RedisTimeout, &Options::redis_timeout_ns},
      {{"redis_min_replicas", "integer", "0", "replicas that must hold a write before an upload or a download is answered"},
       Type::kInteger, &Config::RedisMinReplicas, &Options::redis_min_replicas},
      {{"redis_allow_eviction", "boolean", "false", "whether a Redis that evicts keys when full is used all the same"},
       Type::kBoolean, &Config::RedisAllowEviction, &Options::redis_allow_eviction},
      {{"redis_tls_ca", "string", "", "the PEM file of the authorities a rediss:// server's certificate is checked against"},
       Type::kText, &Config::RedisTlsCa, &Options::redis_tls_ca},
      {{"redis_tls_cert", "string", "", "the PEM file of the client certificate shown to a rediss:// server"},
       Type::kText, &Config::RedisTlsCert, &Options::redis_tls_cert},
      {{"redis_tls_key", "string", "", "the PEM file of the client certificate's private key"},
       Type::kText, &Config::RedisTlsKey, &Options::redis_tls_key},
      {{"redis_sentinel_password", "string", "",
        "the password the sentinels of a redis-sentinel:// store ask for (the address's is the master's)"},
       Type::kText, &Config::RedisSentinelPassword, std::monostate{}},
      {{"redis_sentinel_user", "string", "", "the sentinels' ACL user that redis_sentinel_password belongs to"},
       Type::kText, &Config::RedisSentinelUser, std::monostate{}},
  };
  return kRows;
}

constexpr size_t kNoKey = static_cast<size_t>(-1);

// The JSON type a key takes, as a reason names it.
const char* wantedFor(Type t) {
  switch (t) {
    case Type::kInteger: return "an integer";
    case Type::kBoolean: return "true or false";
    default: return "a string";
  }
}

template <typename T>
T* memberOf(Config* cfg, size_t key) {
  if (key == kNoKey) return nullptr;
  const auto* m = std::get_if<T Config::*>(&rows()[key].record);
  return m != nullptr ? &(cfg->**m) : nullptr;
}

// Whether `name` equals the lower-case ASCII `key` under simple case folding:
// ASCII letters in either case, and the two non-ASCII letters that fold to
// ASCII ones, the long s (U+017F, to "s") and the Kelvin sign (U+212A, to "k").
bool foldEquals(std::string_view name, std::string_view key) {
  size_t i = 0;
  for (char want : key) {
    if (i >= name.size()) return false;
    char got = name[i];
    if (got >= 'A' && got <= 'Z') got = static_cast<char>(got - 'A' + 'a');
    if (name.compare(i, 2, "\xC5\xBF") == 0) {
      got = 's';
      i += 2;
    } else if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      got = 'k';
      i += 3;
    } else {
      ++i;
    }
    if (got != want) return false;
  }
  return i == name.size();
}

// The row of the key named exactly `name`, or kNoKey.
size_t keyNamed(std::string_view name) {
  const std::vector<Row>& all = rows();
  for (size_t i = 0; i < all.size(); ++i) {
    if (name == all[i].info.name) return i;
  }
  return kNoKey;
}

// The row a member name matches: exactly, or else under case folding.
size_t keyFor(std::string_view name) {
  if (size_t exact = keyNamed(name); exact != kNoKey) return exact;
  const std::vector<Row>& all = rows();
  for (size_t i = 0; i < all.size(); ++i) {
    if (foldEquals(name, all[i].info.name)) return i;
  }
  return kNoKey;
}

}  // namespace

const std::vector<KeyInfo>& ConfigKeys() {
  static const std::vector<KeyInfo> kKeys = [] {
    std::vector<KeyInfo> keys;
    for (const Row& r : rows()) keys.push_back(r.info);
    return keys;
  }();
  return kKeys;
}

Config DefaultConfig() {
  Config c;
  for (const Row& r : rows()) {
    const std::string_view d = r.info.default_text;
    if (auto* m = std::get_if<std::string Config::*>(&r.record)) {
      c.**m = std::string(d);
    } else if (auto* i = std::get_if<int64_t Config::*>(&r.record)) {
      c.**i = std::stoll(std::string(d));
    } else if (auto* b = std::get_if<bool Config::*>(&r.record)) {
      c.**b = d == "true";
    }
  }
  return c;
}

namespace {

// ---------------------------------------------------------------------------
// The reader's events, applied to a working copy of the record.

class ConfigSax : public Json::json_sax_t {
 public:
  explicit ConfigSax(Config* cfg) : cfg_(cfg) {}

  // Member names that matched no key, in order.
  const std::vector<std::string>& unknown() const { return unknown_; }
  bool topIsNoObject() const { return top_bad_; }
  // Whether a member gave `f` a value other than null.
  bool given(size_t key) const { return key != kNoKey && ((given_ >> key) & 1u); }

  // The first member that could not be stored, or the top-level value's kind.
  const base::Status& status() const { return status_; }
  // Where the text stopped being JSON: the count of bytes read, the first
  // wrong one included.
  size_t parsePosition() const { return parse_position_; }

  bool null() override {
    // Null leaves a field as it was: its default.
    return scalar("null");
  }
  bool boolean(bool v) override {
    if (atMember()) {
      if (bool* f = memberOf<bool>(cfg_, key_)) {
        *f = v;
        return mark();
      }
    }
    return scalar(v ? "true" : "false");
  }
  bool number_integer(number_integer_t v) override {
    if (atMember()) {
      if (int64_t* f = memberOf<int64_t>(cfg_, key_)) {
        if (v < 0) return refuse("must not be negative");
        *f = v;
        return mark();
      }
    }
    return scalar("a number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (atMember()) {
      if (int64_t* f = memberOf<int64_t>(cfg_, key_)) {
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
          return refuse("out of the signed 64-bit range");
        }
        *f = static_cast<int64_t>(v);
        return mark();
      }
    }
    return scalar("a number");
  }
  bool number_float(number_float_t, const string_t&) override {
    // A fraction, an exponent or an integer beyond 64 bits: never a size.
    if (atMember() && memberOf<int64_t>(cfg_, key_) != nullptr) {
      return refuse("must be an integer without fraction or exponent");
    }
    return scalar("a number");
  }
  bool string(string_t& s) override {
    if (atMember()) {
      if (std::string* f = memberOf<std::string>(cfg_, key_)) {
        *f = s;
        return mark();
      }
    }
    return scalar("a string");
  }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      top_is_object_ = true;
    } else if (atMember()) {
      scalar("an object");
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (atMember()) {
      key_ = keyFor(name);
      if (key_ == kNoKey) unknown_.push_back(name);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    scalar("an array");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // The reader's own wording names the reader; the position is what helps.
    parse_position_ = position;
    return false;
  }

 private:
  // Whether the current value is a member of the top-level object.
  bool atMember() const { return top_is_object_ && depth_ == 1; }

  // A value of kind `what`, where a field or the top level wants another.
  // Null is no value: a field given null keeps its default.
  bool scalar(const char* what) {
    const bool is_null = std::string_view(what) == "null";
    if (depth_ == 0) {
      top_bad_ = true;
      keepFirst(base::Status::InvalidArgument(std::string("the top level is ") + what + ", not an object"));
    } else if (atMember() && key_ != kNoKey && !is_null) {
      return refuse(std::string("must be ") + wantedFor(rows()[key_].type) + ", not " + what);
    }
    return true;
  }
  bool refuse(const std::string& reason) {
    std::string message = "\"";
    message.append(rows()[key_].info.name);
    message.append("\": ");
    message.append(reason);
    keepFirst(base::Status::InvalidArgument(std::move(message)));
    return true;  // go on: the other members are still decoded
  }
  bool mark() {
    given_ |= uint64_t{1} << key_;
    return true;
  }
  void keepFirst(base::Status st) {
    if (status_.ok()) status_ = std::move(st);
  }

  Config* cfg_;
  base::Status status_;
  size_t parse_position_ = 0;
  int depth_ = 0;
  bool top_is_object_ = false;
  size_t key_ = kNoKey;
  bool top_bad_ = false;
  uint64_t given_ = 0;  // one bit a key, by its row
  std::vector<std::string> unknown_;
};

// Reads the whole file; on failure returns the errno (ENOENT for a missing
// file, EISDIR for a directory, EACCES without permission).
int readWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  std::string data;
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;  // EISDIR for a directory lands here
      err = errno;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) *out = std::move(data);
  return err;
}

// A duration member: parses, and is more than zero.
base::Status checkDuration(std::string_view key, const std::string& text, int64_t* out) {
  auto [ns, st] = base::ParseDuration(text);
  // Built by appending: GCC 12 sees overlaps that are not there in a chain
  // of operator+ on a literal once this is inlined.
  std::string reason = "\"";
  reason.append(key).append("\": ");
  if (!st.ok()) return base::Status::InvalidArgument(reason.append(st.message()));
  if (ns <= 0) return base::Status::InvalidArgument(reason.append("must be more than zero, not \"").append(text).append("\""));
  *out = ns;
  return base::Status::OK();
}

// Creates `path` and its missing parents with mode 0755 (narrowed by the
// umask). Failures are ignored: whatever cannot be made shows up later as a
// storage error on upload.
void makeDirectories(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') continue;
    (void)::mkdir(path.substr(0, pos).c_str(), 0755);  // EEXIST for existing parents is expected
  }
  (void)::mkdir(path.c_str(), 0755);
}

}  // namespace

base::Status DecodeConfig(std::string_view text, Config* cfg, ConfigNotes* notes) {
  // The reader would skip a byte-order mark silently; here it makes the text
  // not well-formed.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return base::Status::InvalidArgument("not well-formed JSON: a byte-order mark at the start");
  }
  // The reader takes a raw NUL byte for the end of its input, which would let
  // anything behind one pass; JSON has no place for it anywhere.
  if (text.find('\0') != std::string_view::npos) {
    return base::Status::InvalidArgument("not well-formed JSON: a NUL byte");
  }
  std::string repaired = RepairForReader(text);
  Config next = *cfg;
  ConfigSax sax(&next);
  // Strict: trailing text after the value is an error. A parse failure leaves
  // `*cfg` untouched, since nothing was written to it yet.
  if (!Json::sax_parse(repaired.begin(), repaired.end(), &sax, nlohmann::json::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return base::Status::InvalidArgument("not well-formed JSON: no value at all");
    }
    if (sax.parsePosition() > repaired.size()) {
      return base::Status::InvalidArgument("not well-formed JSON: the text ends too early");
    }
    return base::Status::InvalidArgument("not well-formed JSON at byte " + std::to_string(sax.parsePosition()));
  }
  if (sax.topIsNoObject()) return sax.status();  // nothing of it is a member
  *cfg = std::move(next);
  if (notes != nullptr) {
    notes->unknown = sax.unknown();
    notes->defaulted.clear();
    const std::vector<Row>& all = rows();
    for (size_t key = 0; key < all.size(); ++key) {
      if (!all[key].main) continue;
      // A "store" stands in for "storage_path": that one is then not missed.
      if (all[key].info.name == "storage_path" && sax.given(keyNamed("store"))) continue;
      if (!sax.given(key)) notes->defaulted.emplace_back(all[key].info.name);
    }
  }
  return sax.status();
}

namespace {

// The "store" and "redis_prefix" members, and what a Redis store rules out.
base::Status checkStore(const Config& cfg, Options* opts) {
  opts->use_redis = IsRedisUrl(cfg.Store);
  if (!opts->use_redis) {
    opts->storage_path = cfg.Store.empty() ? cfg.StoragePath : cfg.Store;
    return base::Status::OK();
  }
  auto [address, st] = ParseRedisUrl(cfg.Store, /*password_elsewhere=*/!cfg.RedisPasswordFile.empty());
  if (!st.ok()) return base::Status::InvalidArgument("\"store\": " + st.message());
  base::Status pst = CheckRedisPrefix(cfg.RedisPrefix);
  if (!pst.ok()) return base::Status::InvalidArgument("\"redis_prefix\": " + pst.message());
  // Each server counts only what it stored itself, so a cap would hold for
  // none of them: refused rather than quietly not kept.
  if (cfg.MaxStorage > 0) {
    return base::Status::InvalidArgument("\"max_storage\": cannot be kept with a Redis store, which other servers share");
  }
  if (cfg.MaxItems > 0) {
    return base::Status::InvalidArgument("\"max_items\": cannot be kept with a Redis store, which other servers share");
  }
  if (!cfg.RedisPasswordFile.empty() && address.has_password) {
    return base::Status::InvalidArgument(
        "\"redis_password_file\": the store address holds a password already; keep one of the two");
  }
  // TLS files beside a store without TLS would be a TLS that is not there.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"redis_tls_ca", &cfg.RedisTlsCa},
                                   {"redis_tls_cert", &cfg.RedisTlsCert},
                                   {"redis_tls_key", &cfg.RedisTlsKey}}) {
    if (!value->empty() && !address.tls) {
      return base::Status::InvalidArgument("\"" + std::string(key) + "\": only a rediss:// store uses it");
    }
  }
  if (cfg.RedisTlsCert.empty() != cfg.RedisTlsKey.empty()) {
    return base::Status::InvalidArgument(cfg.RedisTlsCert.empty() ? "\"redis_tls_key\": must be given with redis_tls_cert"
                                                                  : "\"redis_tls_cert\": must be given with redis_tls_key");
  }
  // The sentinels' credentials beside a store without sentinels would be a
  // password that nothing asks for.
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string*>{"redis_sentinel_password", &cfg.RedisSentinelPassword},
        {"redis_sentinel_user", &cfg.RedisSentinelUser}}) {
    if (!value->empty() && address.sentinels.empty()) {
      return base::Status::InvalidArgument("\"" + std::string(key) + "\": only a redis-sentinel:// store uses it");
    }
  }
  if (!cfg.RedisSentinelUser.empty() && cfg.RedisSentinelPassword.empty()) {
    return base::Status::InvalidArgument("\"redis_sentinel_user\": must be given with redis_sentinel_password");
  }
  address.sentinel_user = cfg.RedisSentinelUser;
  address.sentinel_password = cfg.RedisSentinelPassword;
  if (cfg.RedisMinReplicas < 0 || cfg.RedisMinReplicas > 64) {
    return base::Status::InvalidArgument("\"redis_min_replicas\": must be between 0 and 64");
  }
  opts->redis = std::move(address);
  opts->storage_path = cfg.StoragePath;
  return base::Status::OK();
}

}  // namespace

base::Result<Options> CheckConfig(const Config& cfg) {
  Options opts;
  const std::vector<Row>& all = rows();
  // Values taken as they are first; then the store, whose keys decide
  // together where items live; then the durations. A failure reports the
  // first key in that order.
  for (const Row& r : all) {
    if (r.type == Type::kDuration || std::holds_alternative<std::monostate>(r.option)) continue;
    if (auto* m = std::get_if<std::string Config::*>(&r.record)) {
      opts.*std::get<std::string Options::*>(r.option) = cfg.**m;
    } else if (auto* i = std::get_if<int64_t Config::*>(&r.record)) {
      opts.*std::get<int64_t Options::*>(r.option) = cfg.**i;
    } else if (auto* b = std::get_if<bool Config::*>(&r.record)) {
      opts.*std::get<bool Options::*>(r.option) = cfg.**b;
    }
  }
  if (base::Status st = checkStore(cfg, &opts); !st.ok()) return st;
  if (opts.storage_path.empty()) return base::Status::InvalidArgument("\"storage_path\": must not be empty");
  // Less than one body buffer and its read-ahead would let no upload through.
  if (opts.max_upload_memory < kMinUploadMemory) {
    return base::Status::InvalidArgument("\"max_upload_memory\": must be at least " +
                                         std::to_string(kMinUploadMemory));
  }
  for (const Row& r : all) {
    if (r.type != Type::kDuration) continue;
    const std::string& text = cfg.*std::get<std::string Config::*>(r.record);
    base::Status st = checkDuration(r.info.name, text, &(opts.*std::get<int64_t Options::*>(r.option)));
    if (!st.ok()) return st;
  }
  return opts;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Prints a member name as the log shows it: quoted, control bytes escaped.
std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      out += "\\x";
      base::AppendHexByte(static_cast<unsigned char>(c), &out);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The password in the file at `file`: its whole content but for one line end
// at the end, which editors add.
base::Status readPassword(const std::string& file, RedisAddress* address) {
  std::string text;
  if (int err = readWholeFile(file, &text); err != 0) {
    return base::Status::InvalidArgument("\"redis_password_file\": " +
                                         base::ErrnoStatus("cannot read " + file, err).message());
  }
  if (text.size() >= 1 && text.back() == '\n') text.pop_back();
  if (text.size() >= 1 && text.back() == '\r') text.pop_back();
  if (text.empty()) return base::Status::InvalidArgument("\"redis_password_file\": " + file + " is empty");
  address->password = std::move(text);
  address->has_password = true;
  return base::Status::OK();
}

// A secret in a file that others can read is no secret: said at start-up,
// with the mend, though the server still serves with it.
void warnIfOthersRead(const std::string& file, const char* what) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  base::Logf("Config warning: %s holds %s and other users can read it: chmod 600 %s", file.c_str(), what,
             file.c_str());
}

}  // namespace

base::Result<Options> LoadConfig(const std::string& path) {
  std::string text;
  const int err = readWholeFile(path, &text);
  Config next = DefaultConfig();
  if (err == ENOENT || err == ENOTDIR) {
    base::LogLine("Config file not found, using defaults.");
  } else if (err != 0) {
    return base::Status::InvalidArgument(path + ": " + base::ErrnoStatus("cannot read", err).message());
  }
  ConfigNotes notes;
  if (err == 0) {
    base::Status st = DecodeConfig(text, &next, &notes);
    if (!st.ok()) return base::Status::InvalidArgument(path + ": " + st.message());
  }
  base::Result<Options> checked = CheckConfig(next);
  if (!checked.ok()) return base::Status::InvalidArgument(path + ": " + checked.status.message());
  // Only a file that is taken says what it left out: a refused one gets its
  // one line alone.
  for (const std::string& name : notes.unknown) {
    base::Logf("Config warning: %s: unknown member %s ignored", path.c_str(), quotedName(name).c_str());
  }
  if (!notes.defaulted.empty()) {
    base::Logf("Config: %s: defaults used for %s", path.c_str(), joined(notes.defaulted).c_str());
  }
  if (checked.value.use_redis) {
    if (!next.RedisPasswordFile.empty()) {
      base::Status pst = readPassword(next.RedisPasswordFile, &checked.value.redis);
      if (!pst.ok()) return base::Status::InvalidArgument(path + ": " + pst.message());
      warnIfOthersRead(next.RedisPasswordFile, "the Redis password");
    }
    const bool password_here = (checked.value.redis.has_password && next.RedisPasswordFile.empty()) ||
                               !next.RedisSentinelPassword.empty();
    if (password_here && err == 0) warnIfOthersRead(path, "a Redis password");
    return checked;  // no directory to make
  }

  const std::string& dir = checked.value.storage_path;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) makeDirectories(dir);
  // Any other outcome (it exists, as a directory or not; the status query
  // fails otherwise) is left for the store to report on upload.
  return checked;
}

}  // namespace ombrix::server
