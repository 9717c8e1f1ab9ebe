#include "server/config/redis_url.h"

#include <sys/un.h>

#include <cctype>

#include "base/strings.h"

namespace ombrix::server {
namespace {

using base::Result;
using base::Status;

// Decodes the %XX escapes of a user or password. The text itself is never
// put in a message: a password must not reach a log line.
Result<std::string> unescape(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return Status::InvalidArgument(std::string(what) + " holds a control character");
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    const int hi = i + 2 < text.size() ? base::HexValue(text[i + 1]) : -1;
    const int lo = hi >= 0 ? base::HexValue(text[i + 2]) : -1;
    if (lo < 0) return Status::InvalidArgument(std::string(what) + " holds a malformed %-escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A decimal number of at most nine digits (so it fits an int), or -1.
int parseSmallNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return -1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

Status parseHostPort(std::string_view text, RedisAddress* out) {
  std::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Status::InvalidArgument("unclosed \"[\" in the host");
    const std::string_view host = text.substr(1, close - 1);
    if (host.empty()) return Status::InvalidArgument("no host");
    for (char c : host) {
      if (!base::IsHexDigit(c) && c != ':' && c != '.') {
        return Status::InvalidArgument("invalid IPv6 address \"" + std::string(host) + "\"");
      }
    }
    out->host = std::string(host);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Status::InvalidArgument("unexpected text after the IPv6 address");
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    const size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty()) return Status::InvalidArgument("no host");
    for (char c : host) {
      if (!isHostChar(c)) return Status::InvalidArgument("invalid host \"" + std::string(host) + "\"");
    }
    out->host = std::string(host);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = text.substr(colon + 1);
    }
  }
  if (has_port) {
    const int port = port_text.size() <= 5 ? parseSmallNumber(port_text) : -1;
    if (port < 1 || port > 65535) {
      return Status::InvalidArgument("invalid port \"" + std::string(port_text) + "\"");
    }
    out->port = port;
  }
  return Status::OK();
}

Status parseDb(std::string_view digits, RedisAddress* out) {
  const int db = parseSmallNumber(digits);
  if (db < 0) return Status::InvalidArgument("invalid database number \"" + std::string(digits) + "\"");
  out->db = db;
  return Status::OK();
}

Result<RedisAddress> parseTcp(std::string_view rest, bool password_elsewhere) {
  RedisAddress out;
  // The credentials end at the last "@": the host, port and database never
  // hold one, while a password written without escapes may.
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos && !password_elsewhere) {
      return Status::InvalidArgument("credentials without a password (write user:password@ or :password@)");
    }
    auto [user, ust] = unescape(userinfo.substr(0, colon), "the user name");
    if (!ust.ok()) return ust;
    out.user = std::move(user);
    // "user@" alone: the user's password comes from elsewhere.
    if (colon != std::string_view::npos) {
      auto [password, pst] = unescape(userinfo.substr(colon + 1), "the password");
      if (!pst.ok()) return pst;
      if (password.empty()) return Status::InvalidArgument("empty password");
      out.password = std::move(password);
      out.has_password = true;
    }
  }
  const size_t slash = rest.find('/');
  Status st = parseHostPort(rest.substr(0, slash), &out);
  if (!st.ok()) return st;
  if (slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    // "host/" is the default database, as "host" is.
    if (!db.empty()) {
      st = parseDb(db, &out);
      if (!st.ok()) return st;
    }
  }
  return out;
}

// "host[:port][,host[:port]...]/<master>[/db]" after the credentials.
Result<RedisAddress> parseSentinel(std::string_view rest, bool password_elsewhere) {
  // The credentials and the database as for one host; the list of hosts and
  // the master's name apart.
  const size_t at = rest.rfind('@');
  const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : rest.substr(0, at + 1);
  const std::string_view after = at == std::string_view::npos ? rest : rest.substr(at + 1);
  const size_t slash = after.find('/');
  if (slash == std::string_view::npos || slash + 1 >= after.size()) {
    return Status::InvalidArgument("no master name (redis-sentinel://host:port,host:port/<master>[/db])");
  }
  const std::string_view hosts = after.substr(0, slash);
  std::string_view path = after.substr(slash + 1);
  const size_t db_slash = path.find('/');
  const std::string_view name = path.substr(0, db_slash);
  if (name.empty()) return Status::InvalidArgument("no master name (redis-sentinel://host:port,host:port/<master>[/db])");
  for (char c : name) {
    if (!isHostChar(c)) return Status::InvalidArgument("invalid master name \"" + std::string(name) + "\"");
  }
  // The credentials and database parse as those of a single host.
  std::string single(userinfo);
  single += "sentinel";
  if (db_slash != std::string_view::npos) {
    single += '/';
    single += path.substr(db_slash + 1);
  }
  auto [out, st] = parseTcp(single, password_elsewhere);
  if (!st.ok()) return st;
  out.host.clear();
  out.port = 0;
  out.master_name = std::string(name);
  size_t start = 0;
  while (start <= hosts.size()) {
    size_t comma = hosts.find(',', start);
    if (comma == std::string_view::npos) comma = hosts.size();
    RedisAddress node;
    node.port = 26379;
    Status nst = parseHostPort(hosts.substr(start, comma - start), &node);
    if (!nst.ok()) return nst;
    out.sentinels.push_back({node.host, node.port});
    start = comma + 1;
  }
  return out;
}

// "host[:port][,host[:port]...]" after the credentials.
Result<RedisAddress> parseCluster(std::string_view rest, bool password_elsewhere) {
  const size_t at = rest.rfind('@');
  const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : rest.substr(0, at + 1);
  std::string_view hosts = at == std::string_view::npos ? rest : rest.substr(at + 1);
  if (!hosts.empty() && hosts.back() == '/') hosts.remove_suffix(1);
  if (hosts.find('/') != std::string_view::npos) {
    return Status::InvalidArgument("a Redis Cluster has database 0 only (redis-cluster://host:port,host:port)");
  }
  std::string single;
  single.append(userinfo.data(), userinfo.size());
  single.append("seed");
  auto [out, st] = parseTcp(single, password_elsewhere);
  if (!st.ok()) return st;
  out.cluster = true;
  size_t start = 0;
  while (start <= hosts.size()) {
    size_t comma = hosts.find(',', start);
    if (comma == std::string_view::npos) comma = hosts.size();
    RedisAddress node;
    Status nst = parseHostPort(hosts.substr(start, comma - start), &node);
    if (!nst.ok()) return nst;
    out.seeds.push_back({node.host, node.port});
    start = comma + 1;
  }
  out.host = out.seeds.front().host;
  out.port = out.seeds.front().port;
  return out;
}

Result<RedisAddress> parseUnix(std::string_view rest) {
  RedisAddress out;
  out.unix_socket = true;
  const size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  if (path.empty() || path[0] != '/') {
    return Status::InvalidArgument("the socket path must be absolute (unix:///path/to/redis.sock)");
  }
  if (path.size() == 1 || path.back() == '/') return Status::InvalidArgument("the socket path names a directory");
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return Status::InvalidArgument("the socket path is too long");
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20) return Status::InvalidArgument("the socket path holds a control character");
  }
  out.path = std::string(path);
  if (q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    if (query.substr(0, 3) != "db=") {
      return Status::InvalidArgument("unknown query \"" + std::string(query) + "\" (only db=N is understood)");
    }
    Status st = parseDb(query.substr(3), &out);
    if (!st.ok()) return st;
  }
  return out;
}

}  // namespace

bool IsRedisUrl(std::string_view text) {
  return base::StartsWithNoCase(text, "redis://") || base::StartsWithNoCase(text, "rediss://") ||
         base::StartsWithNoCase(text, "unix://") || base::StartsWithNoCase(text, "redis-sentinel://") ||
         base::StartsWithNoCase(text, "rediss-sentinel://") || base::StartsWithNoCase(text, "redis-cluster://") ||
         base::StartsWithNoCase(text, "rediss-cluster://");
}

Result<RedisAddress> ParseRedisUrl(std::string_view text, bool password_elsewhere) {
  if (base::StartsWithNoCase(text, "redis://")) return parseTcp(text.substr(8), password_elsewhere);
  if (base::StartsWithNoCase(text, "unix://")) return parseUnix(text.substr(7));
  if (base::StartsWithNoCase(text, "rediss://")) {
    auto r = parseTcp(text.substr(9), password_elsewhere);
    if (r.ok()) r.value.tls = true;
    return r;
  }
  for (std::string_view scheme : {"redis-sentinel://", "rediss-sentinel://"}) {
    if (base::StartsWithNoCase(text, scheme)) {
      auto r = parseSentinel(text.substr(scheme.size()), password_elsewhere);
      if (r.ok()) r.value.tls = scheme[5] == 's';
      return r;
    }
  }
  for (std::string_view scheme : {"redis-cluster://", "rediss-cluster://"}) {
    if (base::StartsWithNoCase(text, scheme)) {
      auto r = parseCluster(text.substr(scheme.size()), password_elsewhere);
      if (r.ok()) r.value.tls = scheme[5] == 's';
      return r;
    }
  }
  return Status::InvalidArgument("not a Redis address (redis://host[:port][/db], rediss://... or unix:///path)");
}

namespace {

std::string hostPort(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string MaskedRedisUrl(const RedisAddress& a) {
  if (a.unix_socket) return "unix://" + a.path + "?db=" + std::to_string(a.db);
  if (!a.sentinels.empty()) {
    std::string out = a.tls ? "rediss-sentinel://" : "redis-sentinel://";
    if (a.has_password) out += a.user + ":***@";
    for (size_t i = 0; i < a.sentinels.size(); ++i) {
      if (i > 0) out += ',';
      out += hostPort(a.sentinels[i].host, a.sentinels[i].port);
    }
    return out + "/" + a.master_name + "/" + std::to_string(a.db);
  }
  if (a.cluster) {
    std::string out = a.tls ? "rediss-cluster://" : "redis-cluster://";
    if (a.has_password) out += a.user + ":***@";
    for (size_t i = 0; i < a.seeds.size(); ++i) {
      if (i > 0) out += ',';
      out += hostPort(a.seeds[i].host, a.seeds[i].port);
    }
    return out;
  }
  std::string out = a.tls ? "rediss://" : "redis://";
  if (a.has_password) out += a.user + ":***@";
  const bool ipv6 = a.host.find(':') != std::string::npos;
  if (ipv6) out += '[';
  out += a.host;
  if (ipv6) out += ']';
  out += ':';
  out += std::to_string(a.port);
  out += '/';
  out += std::to_string(a.db);
  return out;
}

base::Status CheckRedisPrefix(std::string_view prefix) {
  for (char c : prefix) {
    if (c == '{' || c == '}') return base::Status::InvalidArgument("a key prefix must not hold \"{\" or \"}\"");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Status::InvalidArgument("a key prefix must not hold control characters");
    }
  }
  return base::Status::OK();
}

}  // namespace ombrix::server
