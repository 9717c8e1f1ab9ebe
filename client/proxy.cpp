/*
 * Chooses the proxy for a URL from a map of environment variables. ProxyForURL takes the URL apart
 * with libcurl, picks a variable by scheme, then discards the proxy for loopback hosts and for
 * hosts on the no-proxy list. Names are compared in lower case and IP addresses in one 16-byte
 * form, so different spellings of a host still match. An empty result means no proxy, and a URL
 * that cannot be parsed gives the same result.
 */
#include "client/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace ombrix::client {
namespace {

// An IP address in 16-byte form; IPv4 addresses are held as ::ffff:a.b.c.d so
// that both spellings of one address compare equal.
using Address = std::array<unsigned char, 16>;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // bytes above 0x7f can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  std::string s(text);
  // A zone ("fe80::1%eth0") does not change which address is meant.
  if (auto pct = s.find('%'); pct != std::string::npos && s.find(':') != std::string::npos) s.resize(pct);
  Address a{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    // The first ten bytes are already zero, so these two complete the ::ffff: prefix that IsV4
    // looks for.
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool IsV4(const Address& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

struct Cidr {
  Address base;
  int bits;  // in the 128-bit space
};

std::optional<Cidr> ParseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseAddress(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // At most three digits keeps the number below 1000, so the loop cannot overflow.
  if (!addr || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = IsV4(*addr) && text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*addr, v4 ? bits + 96 : bits};
}

// Host bits left set in the base do no harm, since both sides are masked. Zero bits match any
// address.
bool Contains(const Cidr& net, const Address& a) {
  int bits = net.bits;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<unsigned char>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((net.base[i] & mask) != (a[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]", "v6" or "host" into host and port
// (0 when none or when the port is not a number).
void SplitHostPort(std::string_view entry, std::string_view* host, int* port) {
  *port = 0;
  std::string_view port_text;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) {
      *host = entry;
      return;
    }
    *host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port_text = entry.substr(close + 2);
  } else if (auto colon = entry.find(':'); colon != std::string_view::npos &&
                                           entry.find(':', colon + 1) == std::string_view::npos) {
    *host = entry.substr(0, colon);
    port_text = entry.substr(colon + 1);
  } else {
    *host = entry;  // no port, or a bare IPv6 address
  }
  int p = 0;
  for (char c : port_text) {
    // Checking p before it grows keeps it under 655360, however long the digits run. Returning
    // here leaves the port at 0, which EntryMatches takes as no port restriction.
    if (c < '0' || c > '9' || p > 65535) return;
    p = p * 10 + (c - '0');
  }
  *port = p <= 65535 ? p : 0;
}

bool EntryMatches(std::string_view entry, const std::string& host,
                  const std::optional<Address>& host_addr, int port) {
  // A valid CIDR entry is decided here by address alone; a host given by name never matches one,
  // as no lookup is done.
  if (auto net = ParseCidr(entry)) return host_addr && Contains(*net, *host_addr);
  std::string_view ehost;
  int eport = 0;
  SplitHostPort(entry, &ehost, &eport);
  if (ehost.empty()) return false;
  if (eport != 0 && eport != port) return false;
  if (auto addr = ParseAddress(ehost)) return host_addr && *addr == *host_addr;
  // "*.example.com", ".example.com" and "example.com" all reduce to the last form, so each matches
  // the domain itself as well as its subdomains.
  if (ehost.substr(0, 2) == "*.") ehost.remove_prefix(1);
  if (ehost.front() == '.') ehost.remove_prefix(1);
  if (ehost.empty()) return false;
  if (host == ehost) return true;
  // The character before the suffix must be a dot, so "example.com" matches "a.example.com" but
  // not "notexample.com".
  return host.size() > ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0 &&
         host[host.size() - ehost.size() - 1] == '.';
}

// The first of the two variables set to a non-empty value.
std::string Pick(const Environment& env, const char* upper, const char* lower) {
  // The upper-case name wins; one that is set but empty falls through to the lower-case one.
  for (const char* name : {upper, lower}) {
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return "";
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
  // The string belongs to libcurl's allocator, so the holder frees it once the copy is made.
  CurlString holder(out);
  return std::string(out);
}

}  // namespace

Environment ProcessProxyEnvironment() {
  Environment env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(StripBrackets(host));
  // A trailing dot only marks a fully qualified name, so "localhost." is treated as "localhost".
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  static constexpr std::string_view kSuffix = ".localhost";
  if (h.size() > kSuffix.size() && h.compare(h.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) return true;
  auto addr = ParseAddress(h);
  if (!addr) return false;
  if (IsV4(*addr)) return (*addr)[12] == 127;
  static constexpr Address kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *addr == kLoopback6;
}

bool MatchesNoProxy(std::string_view host, int port, std::string_view no_proxy) {
  std::string h = Lower(StripBrackets(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  auto host_addr = ParseAddress(h);
  // The entries below are views into this copy, so it must outlive the loop.
  std::string list = Lower(no_proxy);
  size_t pos = 0;
  // When no separator is left, end is the list size and pos becomes one more, which ends the loop
  // even for an empty list.
  while (pos <= list.size()) {
    size_t end = list.find_first_of(", \t", pos);
    if (end == std::string::npos) end = list.size();
    std::string_view entry = Trim(std::string_view(list).substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (EntryMatches(entry, h, host_addr, port)) return true;
  }
  return false;
}

std::string ProxyForURL(std::string_view url, const Environment& env) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return "";
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  auto host = UrlPart(u.get(), CURLUPART_HOST);
  auto port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return "";
  std::string s = Lower(*scheme);
  std::string proxy;
  if (s == "http") {
    proxy = Pick(env, "HTTP_PROXY", "http_proxy");
  } else if (s == "https") {
    proxy = Pick(env, "HTTPS_PROXY", "https_proxy");
  } else {
    return "";
  }
  if (proxy.empty() || IsLoopbackHost(*host)) return "";
  int port_number = port ? std::atoi(port->c_str()) : 0;
  if (MatchesNoProxy(*host, port_number, Pick(env, "NO_PROXY", "no_proxy"))) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace ombrix::client
