#include "server/http/listener.h"

#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/errno_status.h"
#include "base/log.h"
#include "server/http/metrics.h"

namespace ombrix::server {
namespace {

// How long accepting pauses when the process is out of descriptors, so that
// finishing connections can free some.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Out of descriptors, idle connections are closed this many at a time, and
// accepting tries again this soon after.
constexpr size_t kCloseAtOnce = 4;
constexpr auto kCloseRetry = std::chrono::milliseconds(5);
// How long after running out a new connection also closes an idle one.
constexpr auto kShortFor = std::chrono::seconds(1);

base::Status socketError(const std::string& context, const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoStatus(context, ec.value());
  return base::Status::IOError(context + ": " + ec.message());
}

// Failures that say this machine has no IPv6, so IPv4 alone must do.
bool noIpv6(const beast::error_code& ec) {
  return ec == net::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
         ec.value() == EPROTONOSUPPORT;
}

}  // namespace

base::Result<uint16_t> ResolvePort(std::string_view port) {
  if (port.empty()) return uint16_t{0};
  bool digits = true;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) {
      return base::Status::InvalidArgument("Cannot listen on :" + std::string(port) + ": port out of range");
    }
  }
  if (digits) return static_cast<uint16_t>(n);
  // Start runs this before any other thread exists, so the non-reentrant
  // lookup is safe here.
  const struct servent* s = ::getservbyname(std::string(port).c_str(), "tcp");
  if (s == nullptr) {
    return base::Status::InvalidArgument("Cannot listen on :" + std::string(port) +
                                         ": neither a port number nor a known service name");
  }
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(s->s_port)));
}

Listener::Listener(net::io_context& ioc, ServerState& state, std::vector<net::io_context*> sessions)
    : ioc_(ioc),
      sessions_(std::move(sessions)),
      state_(state),
      acceptor_(net::make_strand(ioc)),
      retry_(acceptor_.get_executor()) {}

base::Status Listener::Listen(const std::string& host, uint16_t port, const std::string& address) {
  bool no_ipv6 = false;
  if (host.empty()) {
    base::Status st = open(tcp::endpoint(net::ip::address_v6::any(), port), address, &no_ipv6);
    if (st.ok() || !no_ipv6) return st;
    return open(tcp::endpoint(net::ip::address_v4::any(), port), address, &no_ipv6);
  }
  beast::error_code ec;
  const net::ip::address literal = net::ip::make_address(host, ec);
  if (!ec) return open(tcp::endpoint(literal, port), address, &no_ipv6);
  // A host name: Start runs this before serving, so a blocking lookup is fine.
  tcp::resolver resolver(ioc_);
  const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return base::Status::IOError("Cannot listen on " + address + ": no address for the host name");
  base::Status first;
  for (const auto& entry : results) {
    base::Status st = open(entry.endpoint(), address, &no_ipv6);
    if (st.ok()) return st;
    if (first.ok()) first = st;
  }
  return first.ok() ? base::Status::IOError("Cannot listen on " + address + ": no address for the host name") : first;
}

base::Status Listener::open(const tcp::endpoint& endpoint, const std::string& address, bool* no_ipv6) {
  const std::string context = "Cannot listen on " + address;
  const bool v6 = endpoint.protocol() == tcp::v6();
  beast::error_code ec;
  auto fail = [&](const char* step) {
    beast::error_code ignored;
    acceptor_.close(ignored);  // a half-made socket is thrown away
    *no_ipv6 = v6 && noIpv6(ec);
    return socketError(context + ": " + step, ec);
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (v6) {
    // One socket for both families: IPv4 peers arrive as mapped addresses.
    acceptor_.set_option(net::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt");
  }
  // Lets a restarted server bind while old connections linger in TIME_WAIT.
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  reopenReserve();
  return base::Status::OK();
}

std::string BoundText(const tcp::acceptor& acceptor) {
  beast::error_code ec;
  const tcp::endpoint ep = acceptor.local_endpoint(ec);
  if (ec) return "?";
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

std::string Listener::BoundAddress() const { return BoundText(acceptor_); }

void Listener::reopenReserve() {
  if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Listener::Run() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void Listener::Stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);  // closing a closed acceptor is harmless
    self->retry_.cancel();
    if (self->reserve_ >= 0) ::close(self->reserve_);
    self->reserve_ = -1;
  });
}

void Listener::accept() {
  if (!acceptor_.is_open()) return;
  auto done = beast::bind_front_handler(&Listener::onAccept, shared_from_this());
  // Connections are dealt out in turn, so that each thread serves its share.
  net::io_context& next = *sessions_[next_];
  next_ = (next_ + 1) % sessions_.size();
  acceptor_.async_accept(next, std::move(done));
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    if (ec == net::error::no_descriptors || ec.value() == ENFILE) return onOutOfDescriptors(ec);
    if (ec == net::error::no_buffer_space || ec == net::error::no_memory) {
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
        if (!wec) self->accept();
      });
      return;
    }
    return accept();  // that one connection failed before it was ours
  }
  reopenReserve();  // spent earlier, and descriptors are free again
  beast::error_code ignored;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return accept();  // gone already: the socket closes with it
  const ClientKey client = ClientKeyOf(peer.address(), state_.options().test_only_limit_loopback);
  ServerState::Admitted admitted;
  const ServerState::Admission admission = state_.Admit(client, &admitted);
  if (admission != ServerState::Admission::kAdmitted) {
    // Closed before a byte is read, so that a client over its share costs
    // a descriptor for no longer than this.
    ServerMetrics().ConnectionRefused(admission == ServerState::Admission::kTooManyFromClient);
    socket.close(ignored);
    return accept();
  }
  socket.set_option(tcp::no_delay(true), ignored);  // a latency hint only
  // Soon after running out, each new connection costs the oldest idle one
  // too, so that its request finds a descriptor for the store's file as well.
  if (std::chrono::steady_clock::now() < short_until_) state_.idle().CloseOldest(1);
  std::make_shared<Session>(std::move(socket), state_, admitted)->Run();
  accept();
}

void Listener::onOutOfDescriptors(const beast::error_code& ec) {
  // Idle keep-alive connections go first, the longest waiting before the
  // others, so that a new request still gets through; their descriptors are
  // free once their threads have closed them.
  short_until_ = std::chrono::steady_clock::now() + kShortFor;
  const size_t idle_closed = state_.idle().CloseOldest(kCloseAtOnce);
  if (idle_closed > 0) {
    idle_closed_ += static_cast<int>(idle_closed);
    report(ec);
    retry_.expires_after(kCloseRetry);
    retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
      if (!wec) self->accept();
    });
    return;
  }
  bool shed = false;
  if (reserve_ >= 0) {
    ::close(reserve_);
    reserve_ = -1;
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      shed = true;
    }
    reopenReserve();
  }
  if (shed) ++turned_away_;
  report(ec);
  if (shed && reserve_ >= 0) return accept();
  // Without a reserve nothing can be turned away: wait for descriptors to free.
  retry_.expires_after(kAcceptRetry);
  retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
    if (!wec) self->accept();
  });
}

void Listener::report(const beast::error_code& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_report_ < std::chrono::seconds(1)) return;
  base::Logf("Out of file descriptors (%s): serving open connections, %d idle ones closed, %d new ones turned away",
             base::ErrnoStatus("accept", ec.value()).message().c_str(), idle_closed_, turned_away_);
  last_report_ = now;
  turned_away_ = 0;
  idle_closed_ = 0;
}

}  // namespace ombrix::server
