// The listening socket: accepts connections on every interface, IPv4 and
// IPv6 alike, and starts a session for each on one of the server's
// single-threaded io_contexts. A connection over max_connections or
// max_connections_per_client is closed as soon as it is accepted, before a
// byte of it is read. Out of descriptors, the idle connections that have
// waited longest are closed first.
#ifndef OMBRIX_SERVER_HTTP_LISTENER_H_
#define OMBRIX_SERVER_HTTP_LISTENER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "server/net.h"
#include "server/http/session.h"

namespace ombrix::server {

// The TCP port a port text names: "" is 0 (the system picks one), a decimal
// number up to 65535 is itself, anything else is looked up as a TCP service
// name ("http" is 80). Fails with a readable text such as
// "Cannot listen on :70000: port out of range".
base::Result<uint16_t> ResolvePort(std::string_view port);

// The address `acceptor` is bound to, such as "[::]:43211" or
// "127.0.0.1:9100"; "?" when it is bound to none.
std::string BoundText(const tcp::acceptor& acceptor);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Listens on `ioc`; sessions go to `sessions` (not empty) in turn, each of
  // them an io_context that one thread runs, whose handlers thereby never
  // run at once: a strand without a strand's cost.
  Listener(net::io_context& ioc, ServerState& state, std::vector<net::io_context*> sessions);

  // Opens, binds and listens on `port` of `host`: every interface when it is
  // empty, else the address it is or, for a host name, the first of its
  // addresses that can be bound. `address` (":8080") names the address in
  // the error text, for example
  // "Cannot listen on :8080: bind: address already in use".
  base::Status Listen(const std::string& host, uint16_t port, const std::string& address);

  // The address actually bound, such as "[::]:43211" or "0.0.0.0:8080".
  // REQUIRES: Listen succeeded.
  std::string BoundAddress() const;

  // Starts accepting. REQUIRES: Listen succeeded.
  void Run();
  // From any thread: stops accepting; no new session starts after this.
  void Stop();

 private:
  // Sets `*no_ipv6` when the failure says the machine has no IPv6.
  base::Status open(const tcp::endpoint& endpoint, const std::string& address, bool* no_ipv6);
  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  // Out of descriptors: turns one waiting client away through the reserve
  // descriptor, and says so at most once a second.
  void onOutOfDescriptors(const beast::error_code& ec);
  void reopenReserve();
  // Says, at most once a second, what running out of descriptors cost.
  void report(const beast::error_code& ec);

  net::io_context& ioc_;
  std::vector<net::io_context*> sessions_;
  size_t next_ = 0;                         // of sessions_, for the next connection
  ServerState& state_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  // A descriptor held back for the moment the process runs out: closing it
  // makes room to accept one waiting client and close it at once, so that it
  // learns to go instead of waiting unserved. -1 while it is spent.
  int reserve_ = -1;
  std::chrono::steady_clock::time_point last_report_{};
  int turned_away_ = 0;  // since the last report
  int idle_closed_ = 0;  // since the last report
  // Until then descriptors are short: see onAccept.
  std::chrono::steady_clock::time_point short_until_{};
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_LISTENER_H_
