/*
 * Runs proxy selection against tables of inputs and expected answers: whole URLs with an
 * environment, single hosts with a NO_PROXY list, and single hosts against the loopback rule. One
 * test walks each table, and because the checks are EXPECT_EQ, a wrong row is reported and the
 * rows after it still run. Environments are literal maps handed to ProxyForURL, so each row states
 * the variables it depends on. A further test joins URL parsing to the list matching, where the
 * port comes from the URL or its scheme.
 */
#include "client/proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::client {
namespace {

struct ProxyCase {
  // Printed on failure; many rows share one URL, so the URL alone would not tell them apart.
  const char* name;
  const char* url;
  // A variable left out of the map is unset, while one mapped to "" is set but empty. The fallback
  // row needs that difference: HTTP_PROXY is present as "" and http_proxy must still be used.
  Environment env;
  const char* want;  // "" for a direct connection
};

const ProxyCase kProxyCases[] = {
    // Which variable, by scheme and case.
    {"no variables", "http://example.com/upload", {}, ""},
    {"http upper", "http://example.com/upload", {{"HTTP_PROXY", "http://p:3128"}}, "http://p:3128"},
    {"http lower", "http://example.com/upload", {{"http_proxy", "http://p:3128"}}, "http://p:3128"},
    {"upper wins over lower", "http://example.com/",
     {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}}, "http://upper:1"},
    {"empty upper falls back to lower", "http://example.com/",
     {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}}, "http://lower:2"},
    {"https uses HTTPS_PROXY", "https://example.com/",
     {{"HTTP_PROXY", "http://plain:1"}, {"HTTPS_PROXY", "http://secure:2"}}, "http://secure:2"},
    {"https lower", "https://example.com/", {{"https_proxy", "http://secure:2"}}, "http://secure:2"},
    {"https ignores HTTP_PROXY", "https://example.com/", {{"HTTP_PROXY", "http://plain:1"}}, ""},
    {"http ignores HTTPS_PROXY", "http://example.com/", {{"HTTPS_PROXY", "http://secure:2"}}, ""},
    {"scheme in upper case", "HTTP://example.com/", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
    {"other scheme never proxied", "ftp://example.com/", {{"HTTP_PROXY", "http://p:1"}}, ""},
    {"unparsable URL", "http://", {{"HTTP_PROXY", "http://p:1"}}, ""},
    // The proxy value itself.
    {"value without scheme gets http", "http://example.com/", {{"HTTP_PROXY", "p.internal:3128"}},
     "http://p.internal:3128"},
    {"https proxy kept", "http://example.com/", {{"HTTP_PROXY", "https://p:443"}}, "https://p:443"},
    {"socks proxy kept", "http://example.com/", {{"HTTP_PROXY", "socks5://p:1080"}}, "socks5://p:1080"},
    // Loopback is always direct, whatever NO_PROXY says.
    {"localhost direct", "http://localhost:8080/upload", {{"HTTP_PROXY", "http://p:1"}}, ""},
    {"LOCALHOST direct", "http://LocalHost:8080/upload", {{"HTTP_PROXY", "http://p:1"}}, ""},
    {"name under localhost direct", "http://drop.localhost/", {{"HTTP_PROXY", "http://p:1"}}, ""},
    {"127.0.0.1 direct", "http://127.0.0.1:8080/", {{"HTTP_PROXY", "http://p:1"}}, ""},
    {"127.255.0.9 direct", "http://127.255.0.9/", {{"HTTP_PROXY", "http://p:1"}}, ""},
    {"::1 direct", "http://[::1]:8080/", {{"HTTP_PROXY", "http://p:1"}}, ""},
    {"https loopback direct", "https://localhost/", {{"HTTPS_PROXY", "http://p:1"}}, ""},
    {"not loopback: localhost as a label", "http://localhost.example.com/", {{"HTTP_PROXY", "http://p:1"}},
     "http://p:1"},
    {"not loopback: mylocalhost", "http://mylocalhost/", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
    {"not loopback: 128.0.0.1", "http://128.0.0.1/", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
    // NO_PROXY.
    {"no_proxy star", "http://example.com/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
    {"no_proxy lower", "http://example.com/", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, ""},
    {"NO_PROXY over no_proxy", "http://example.com/",
     {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}}, "http://p:1"},
    {"no_proxy applies to https", "https://example.com/",
     {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, ""},
};

TEST(ProxyForURLTest, Table) {
  for (const auto& c : kProxyCases) {
    EXPECT_EQ(ProxyForURL(c.url, c.env), c.want) << c.name << ": " << c.url;
  }
}

// One question to MatchesNoProxy. There is no name field because host, port and list together
// identify a row. IPv6 hosts are written without brackets, though a list entry may have them.
struct NoProxyCase {
  const char* host;
  int port;
  const char* list;
  bool want;
};

const NoProxyCase kNoProxyCases[] = {
    {"example.com", 80, "", false},
    {"example.com", 80, "*", true},
    {"example.com", 80, " * ", true},
    // Host names: the host and its subdomains.
    {"example.com", 80, "example.com", true},
    {"EXAMPLE.com", 80, "Example.COM", true},
    {"a.b.example.com", 80, "example.com", true},
    {"badexample.com", 80, "example.com", false},
    {"example.com.evil", 80, "example.com", false},
    {"example.org", 80, "example.com", false},
    // A leading "." or "*." matches subdomains and, leniently, the host too.
    {"sub.example.com", 80, ".example.com", true},
    {"example.com", 80, ".example.com", true},
    {"sub.example.com", 80, "*.example.com", true},
    {"example.com", 80, "*.example.com", true},
    {"xexample.com", 80, ".example.com", false},
    // Lists: commas, spaces, empty entries.
    {"b.org", 80, "a.org,b.org", true},
    {"b.org", 80, "a.org, b.org", true},
    {"b.org", 80, "a.org b.org", true},
    {"c.org", 80, "a.org,,b.org, ", false},
    {"b.org", 80, ",,b.org,", true},
    // Ports.
    {"example.com", 8080, "example.com:8080", true},
    {"example.com", 80, "example.com:8080", false},
    {"example.com", 443, "example.com:443", true},
    {"10.1.2.3", 8080, "10.1.2.3:8080", true},
    {"10.1.2.3", 80, "10.1.2.3:8080", false},
    {"fd00::1", 80, "[fd00::1]:80", true},
    {"fd00::1", 81, "[fd00::1]:80", false},
    // IP addresses.
    {"10.1.2.3", 80, "10.1.2.3", true},
    {"10.1.2.4", 80, "10.1.2.3", false},
    {"fd00::1", 80, "fd00::1", true},
    {"fd00::1", 80, "[fd00::1]", true},
    {"fd00::1", 80, "fd00:0:0::1", true},
    {"fd00::2", 80, "fd00::1", false},
    {"::ffff:10.1.2.3", 80, "10.1.2.3", true},
    // An address entry does not match a name, nor a name entry an address.
    {"example.com", 80, "10.1.2.3", false},
    {"10.1.2.3", 80, "example.com", false},
    // CIDR ranges.
    {"10.1.2.3", 80, "10.0.0.0/8", true},
    {"11.1.2.3", 80, "10.0.0.0/8", false},
    {"192.168.1.200", 80, "192.168.1.128/25", true},
    {"192.168.1.100", 80, "192.168.1.128/25", false},
    {"1.2.3.4", 80, "0.0.0.0/0", true},
    {"fd12::5", 80, "fd00::/8", true},
    {"fe80::1", 80, "fd00::/8", false},
    {"example.com", 80, "10.0.0.0/8", false},
    {"10.1.2.3", 80, "10.0.0.0/33", false},  // malformed range matches nothing
    {"10.1.2.3", 80, "10.0.0.0/", false},
};

TEST(MatchesNoProxyTest, Table) {
  for (const auto& c : kNoProxyCases) {
    EXPECT_EQ(MatchesNoProxy(c.host, c.port, c.list), c.want)
        << "host=" << c.host << " port=" << c.port << " list=\"" << c.list << "\"";
  }
}

TEST(MatchesNoProxyTest, DefaultPortsOfTheUrlCount) {
  // Both schemes get the same proxy, so the answers below differ only through the port entries.
  Environment env = {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.org:80,b.org:443"}};
  // No port in the URL, so http supplies 80 and "a.org:80" matches.
  EXPECT_EQ(ProxyForURL("http://a.org/x", env), "");
  EXPECT_EQ(ProxyForURL("http://a.org:8080/x", env), "http://p:1");
  EXPECT_EQ(ProxyForURL("https://b.org/x", env), "");
  // The listed host, but https supplies 443, so "a.org:80" does not match.
  EXPECT_EQ(ProxyForURL("https://a.org/x", env), "http://p:1");
}

struct LoopbackCase {
  const char* host;
  bool want;
};

const LoopbackCase kLoopbackCases[] = {
    {"localhost", true},      {"LOCALHOST", true},     {"localhost.", true},   {"a.localhost", true},
    {"a.b.LOCALHOST", true},  {"127.0.0.1", true},     {"127.1.2.3", true},    {"::1", true},
    {"[::1]", true},          {"0:0:0:0:0:0:0:1", true}, {"::ffff:127.0.0.1", true},
    {".localhost", false},    {"localhost.com", false}, {"localhostx", false}, {"126.0.0.1", false},
    {"::2", false},           {"example.com", false},  {"", false},
};

TEST(IsLoopbackHostTest, Table) {
  for (const auto& c : kLoopbackCases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace ombrix::client
