// Proxy selection for the client's HTTP requests.
//
// The decision is made here and handed to the HTTP library whole, so that the
// library never consults the environment on its own:
//   - http URLs use HTTP_PROXY, else http_proxy; https URLs use HTTPS_PROXY,
//     else https_proxy (the first one set to a non-empty value wins);
//   - NO_PROXY, else no_proxy, lists hosts reached directly: "*" for all, or
//     entries separated by commas or spaces, each a host name (matching the
//     host and its subdomains; a leading "." or "*." matches the same), an IP
//     address or a CIDR range, with an optional ":port";
//   - the loopback names and addresses ("localhost", names ending in
//     ".localhost", 127.0.0.0/8, ::1) are always reached directly.
// A proxy value without a scheme is taken as an http:// proxy.
//
// The environment is passed in as a map so that callers and tests choose what
// it holds. Thread-safe.
#ifndef OMBRIX_CLIENT_PROXY_H_
#define OMBRIX_CLIENT_PROXY_H_

#include <map>
#include <string>
#include <string_view>

namespace ombrix::client {

using Environment = std::map<std::string, std::string>;

// The proxy variables (HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy,
// NO_PROXY, no_proxy) of this process's environment; unset ones are absent.
Environment ProcessProxyEnvironment();

// The proxy URL to use for a request to `url`, or "" for a direct connection.
// A URL that does not parse, or whose scheme is neither http nor https, gets "".
std::string ProxyForURL(std::string_view url, const Environment& env);

// Whether `host` (a name or an IP address, IPv6 without brackets) at `port`
// is matched by the NO_PROXY-style list `no_proxy`.
bool MatchesNoProxy(std::string_view host, int port, std::string_view no_proxy);

// Whether `host` names the local machine's loopback interface.
bool IsLoopbackHost(std::string_view host);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_PROXY_H_
