#include "server/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/errno_status.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/config/redis_url.h"

namespace ombrix::server {

Config config;

Config DefaultConfig() {
  Config c;
  c.Port = "8080";
  c.StoragePath = "./uploads";
  c.MaxFileSize = 10 * 1024 * 1024;
  c.Retention = "24h";
  c.Fsync = true;
  c.Web = true;
  return c;
}

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Repairs that let the strict JSON reader see what a lenient decoder sees.
//
// The reader refuses three things that are well-formed JSON or that we choose
// to accept: bytes that are not valid UTF-8 inside strings (replaced with
// U+FFFD), \u escapes of unpaired surrogates (replaced with \uFFFD), and
// numbers too large for a double (replaced with another number that every
// field refuses alike). Everything else passes through byte for byte, so a
// text that is not well-formed stays so.

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The value of the four hex digits at `s[i]`, or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = base::HexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The length of the JSON number at `s[i]` (grammar -?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?),
// or 0 when none begins there.
size_t numberLength(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j >= s.size() || !base::IsDigit(s[j])) return 0;
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < s.size() && base::IsDigit(s[j])) ++j;
  }
  if (j + 1 < s.size() && s[j] == '.' && base::IsDigit(s[j + 1])) {
    j += 2;
    while (j < s.size() && base::IsDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && base::IsDigit(s[k])) {
      while (k < s.size() && base::IsDigit(s[k])) ++k;
      j = k;
    }
  }
  return j - i;
}

// Copies the string escape at `s[i]` (a backslash) to `out`; returns its length.
size_t copyEscape(std::string_view s, size_t i, std::string* out) {
  if (i + 1 >= s.size() || s[i + 1] != 'u' || hex4(s, i + 2) < 0) {
    // Any other escape, valid or not, is the reader's to judge. A following
    // non-ASCII byte is left to the UTF-8 repair.
    size_t n = (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80) ? 2 : 1;
    out->append(s.substr(i, n));
    return n;
  }
  int u = hex4(s, i + 2);
  if (u >= 0xD800 && u <= 0xDBFF) {
    int low = (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? hex4(s, i + 8) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      out->append(s.substr(i, 12));
      return 12;
    }
    out->append("\\uFFFD");
    return 6;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) {
    out->append("\\uFFFD");
    return 6;
  }
  out->append(s.substr(i, 6));
  return 6;
}

std::string repairForReader(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t n = base::Utf8SequenceLength(s, i);
      if (n == 0) {
        out.append(kReplacement);
        i += 1;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    } else if (in_string) {
      if (c == '\\') {
        i += copyEscape(s, i, &out);
        continue;
      }
      if (c == '"') in_string = false;
      out.push_back(c);
      ++i;
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
    } else if (size_t n = numberLength(s, i); n > 0) {
      std::string token(s.substr(i, n));
      // Only numbers beyond the double range are swapped: "0.0" is refused by
      // every field just as the number it stands for would be, and skipped
      // elsewhere.
      if (std::isfinite(std::strtod(token.c_str(), nullptr))) {
        out.append(token);
      } else {
        out.append("0.0");
      }
      i += n;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Member names.

enum class Field {
  kNone,
  kPort,
  kStoragePath,
  kMaxFileSize,
  kRetention,
  kFsync,
  kMaxStorage,
  kHeaderTimeout,
  kBodyTimeout,
  kIdleTimeout,
  kSendTimeout,
  kListenAddress,
  kMetrics,
  kWeb,
  kStore,
  kRedisPrefix,
};

struct Key {
  std::string_view name;
  Field field;
};
constexpr Key kKeys[] = {
    {"port", Field::kPort},
    {"storage_path", Field::kStoragePath},
    {"max_file_size", Field::kMaxFileSize},
    {"retention", Field::kRetention},
    {"fsync", Field::kFsync},
    {"max_storage", Field::kMaxStorage},
    {"header_timeout", Field::kHeaderTimeout},
    {"body_timeout", Field::kBodyTimeout},
    {"idle_timeout", Field::kIdleTimeout},
    {"send_timeout", Field::kSendTimeout},
    {"listen_address", Field::kListenAddress},
    {"metrics", Field::kMetrics},
    {"web", Field::kWeb},
    {"store", Field::kStore},
    {"redis_prefix", Field::kRedisPrefix},
};
// The keys whose defaults the start-up log names when the file leaves them out.
constexpr Field kMainFields[] = {Field::kPort, Field::kStoragePath, Field::kMaxFileSize, Field::kRetention};

// The JSON type a field takes, as a reason names it.
const char* wantedFor(Field f) {
  switch (f) {
    case Field::kMaxFileSize:
    case Field::kMaxStorage: return "an integer";
    case Field::kFsync:
    case Field::kMetrics:
    case Field::kWeb: return "true or false";
    default: return "a string";
  }
}

// The text field a string member fills, or nullptr.
std::string* textField(Config* cfg, Field f) {
  switch (f) {
    case Field::kPort: return &cfg->Port;
    case Field::kStoragePath: return &cfg->StoragePath;
    case Field::kRetention: return &cfg->Retention;
    case Field::kHeaderTimeout: return &cfg->HeaderTimeout;
    case Field::kBodyTimeout: return &cfg->BodyTimeout;
    case Field::kIdleTimeout: return &cfg->IdleTimeout;
    case Field::kSendTimeout: return &cfg->SendTimeout;
    case Field::kListenAddress: return &cfg->ListenAddress;
    case Field::kStore: return &cfg->Store;
    case Field::kRedisPrefix: return &cfg->RedisPrefix;
    default: return nullptr;
  }
}

// The integer field a number member fills, or nullptr.
int64_t* integerField(Config* cfg, Field f) {
  switch (f) {
    case Field::kMaxFileSize: return &cfg->MaxFileSize;
    case Field::kMaxStorage: return &cfg->MaxStorage;
    default: return nullptr;
  }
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

Field fieldFor(std::string_view name) {
  for (const Key& k : kKeys) {
    if (name == k.name) return k.field;
  }
  for (const Key& k : kKeys) {
    if (foldEquals(name, k.name)) return k.field;
  }
  return Field::kNone;
}

std::string_view keyName(Field f) {
  for (const Key& k : kKeys) {
    if (k.field == f) return k.name;
  }
  return "";
}

// ---------------------------------------------------------------------------
// The reader's events, applied to a working copy of the record.

class ConfigSax : public Json::json_sax_t {
 public:
  explicit ConfigSax(Config* cfg) : cfg_(cfg) {}

  // Member names that matched no key, in order.
  const std::vector<std::string>& unknown() const { return unknown_; }
  bool topIsNoObject() const { return top_bad_; }
  // Whether a member gave `f` a value other than null.
  bool given(Field f) const { return (given_ >> static_cast<unsigned>(f)) & 1u; }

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
    if (atMember() && field_ == Field::kFsync) {
      cfg_->Fsync = v;
      return mark();
    }
    if (atMember() && field_ == Field::kMetrics) {
      cfg_->Metrics = v;
      return mark();
    }
    if (atMember() && field_ == Field::kWeb) {
      cfg_->Web = v;
      return mark();
    }
    return scalar(v ? "true" : "false");
  }
  bool number_integer(number_integer_t v) override {
    if (atMember()) {
      if (int64_t* f = integerField(cfg_, field_)) {
        if (v < 0) return refuse("must not be negative");
        *f = v;
        return mark();
      }
    }
    return scalar("a number");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (atMember()) {
      if (int64_t* f = integerField(cfg_, field_)) {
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
    if (atMember() && integerField(cfg_, field_) != nullptr) {
      return refuse("must be an integer without fraction or exponent");
    }
    return scalar("a number");
  }
  bool string(string_t& s) override {
    if (atMember()) {
      if (std::string* f = textField(cfg_, field_)) {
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
      field_ = fieldFor(name);
      if (field_ == Field::kNone) unknown_.push_back(name);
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
    } else if (atMember() && field_ != Field::kNone && !is_null) {
      return refuse(std::string("must be ") + wantedFor(field_) + ", not " + what);
    }
    return true;
  }
  bool refuse(const std::string& reason) {
    std::string message = "\"";
    message.append(keyName(field_));
    message.append("\": ");
    message.append(reason);
    keepFirst(base::Status::InvalidArgument(std::move(message)));
    return true;  // go on: the other members are still decoded
  }
  bool mark() {
    given_ |= 1u << static_cast<unsigned>(field_);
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
  Field field_ = Field::kNone;
  bool top_bad_ = false;
  unsigned given_ = 0;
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
  if (!st.ok()) {
    return base::Status::InvalidArgument("\"" + std::string(key) + "\": " + st.message());
  }
  if (ns <= 0) {
    return base::Status::InvalidArgument("\"" + std::string(key) + "\": must be more than zero, not \"" + text +
                                         "\"");
  }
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
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return base::Status::InvalidArgument("not well-formed JSON: a byte-order mark at the start");
  }
  // The reader takes a raw NUL byte for the end of its input, which would let
  // anything behind one pass; JSON has no place for it anywhere.
  if (text.find('\0') != std::string_view::npos) {
    return base::Status::InvalidArgument("not well-formed JSON: a NUL byte");
  }
  std::string repaired = repairForReader(text);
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
    for (Field f : kMainFields) {
      // A "store" stands in for "storage_path": that one is then not missed.
      if (f == Field::kStoragePath && sax.given(Field::kStore)) continue;
      if (!sax.given(f)) notes->defaulted.emplace_back(keyName(f));
    }
  }
  return sax.status();
}

namespace {

// The "store" and "redis_prefix" members, and what a Redis store rules out.
base::Status checkStore(Config* cfg) {
  cfg->UseRedis = IsRedisUrl(cfg->Store);
  if (!cfg->UseRedis) {
    if (!cfg->Store.empty()) cfg->StoragePath = cfg->Store;
    return base::Status::OK();
  }
  auto [address, st] = ParseRedisUrl(cfg->Store);
  if (!st.ok()) return base::Status::InvalidArgument("\"store\": " + st.message());
  base::Status pst = CheckRedisPrefix(cfg->RedisPrefix);
  if (!pst.ok()) return base::Status::InvalidArgument("\"redis_prefix\": " + pst.message());
  // Each server counts only what it stored itself, so a cap would hold for
  // none of them: refused rather than quietly not kept.
  if (cfg->MaxStorage > 0) {
    return base::Status::InvalidArgument("\"max_storage\": cannot be kept with a Redis store, which other servers share");
  }
  cfg->Redis = std::move(address);
  return base::Status::OK();
}

}  // namespace

base::Status CheckConfig(Config* cfg) {
  if (base::Status st = checkStore(cfg); !st.ok()) return st;
  if (cfg->StoragePath.empty()) return base::Status::InvalidArgument("\"storage_path\": must not be empty");
  struct Duration {
    std::string_view key;
    const std::string& text;
    int64_t* out;
  } const durations[] = {
      {"retention", cfg->Retention, &cfg->RetentionNs},
      {"header_timeout", cfg->HeaderTimeout, &cfg->HeaderTimeoutNs},
      {"body_timeout", cfg->BodyTimeout, &cfg->BodyTimeoutNs},
      {"idle_timeout", cfg->IdleTimeout, &cfg->IdleTimeoutNs},
      {"send_timeout", cfg->SendTimeout, &cfg->SendTimeoutNs},
  };
  for (const Duration& d : durations) {
    base::Status st = checkDuration(d.key, d.text, d.out);
    if (!st.ok()) return st;
  }
  return base::Status::OK();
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

}  // namespace

base::Status LoadConfig(const std::string& path) {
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
  base::Status cst = CheckConfig(&next);
  if (!cst.ok()) return base::Status::InvalidArgument(path + ": " + cst.message());
  // Only a file that is taken says what it left out: a refused one gets its
  // one line alone.
  for (const std::string& name : notes.unknown) {
    base::Logf("Config warning: %s: unknown member %s ignored", path.c_str(), quotedName(name).c_str());
  }
  if (!notes.defaulted.empty()) {
    base::Logf("Config: %s: defaults used for %s", path.c_str(), joined(notes.defaulted).c_str());
  }
  config = std::move(next);
  if (config.UseRedis) return base::Status::OK();  // no directory to make

  const std::string& dir = config.StoragePath;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) makeDirectories(dir);
  // Any other outcome (it exists, as a directory or not; the status query
  // fails otherwise) is left for the store to report on upload.
  return base::Status::OK();
}

}  // namespace ombrix::server
