#include "server/http/probe_listener.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/errno_status.h"
#include "server/http/handlers.h"
#include "server/http/listener.h"
#include "server/http/router.h"

namespace ombrix::server {
namespace {

// A probe is a few hundred bytes each way; anything slower is not a probe.
constexpr auto kProbeDeadline = std::chrono::seconds(10);

class ProbeSession : public std::enable_shared_from_this<ProbeSession> {
 public:
  ProbeSession(tcp::socket socket, ItemStore& store, bool metrics)
      : stream_(std::move(socket)), store_(store), metrics_(metrics) {}

  void Run() { read(); }

 private:
  void read() {
    parser_.emplace();
    // A probe has no body; a small one (a stray POST) is read and answered
    // 404 like any path that is not a probe, a large one ends the connection.
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kProbeDeadline);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->req_ = self->parser_->release();
      self->answer();
    });
  }

  void answer() {
    const std::string_view target(req_.target().data(), req_.target().size());
    const RouteDecision decision = Route(target);
    if (decision.kind != RouteDecision::Kind::kHealth && decision.kind != RouteDecision::Kind::kMetrics) {
      return write(ErrorResponse(http::status::not_found, "404 page not found"));
    }
    if (auto refused = handleProbeMethod(req_.base())) return write(std::move(*refused));
    // The store answers on the connection's own executor.
    if (decision.kind == RouteDecision::Kind::kHealth) {
      return store_.Ready(stream_.get_executor(),
                          [self = shared_from_this()](base::Status ready) { self->write(handleHealth(ready)); });
    }
    store_.Usage(stream_.get_executor(), [self = shared_from_this()](StoreUsage usage) {
      self->write(handleMetrics(usage, self->metrics_));
    });
  }

  void write(StringResponse res) {
    res.version(req_.version());
    res.keep_alive(req_.keep_alive());
    res.prepare_payload();
    if (req_.method() == http::verb::head) {
      // The length a GET would have, and no body.
      const size_t length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    res_ = std::move(res);
    http::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_->keep_alive()) return self->close();
      self->res_.reset();
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{8192};
  static constexpr uint64_t kBodyLimit = 4096;
  static constexpr uint32_t kHeaderLimit = 16 * 1024;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  std::optional<StringResponse> res_;
  ItemStore& store_;
  const bool metrics_;
};

}  // namespace

base::Result<ProbeAddress> ParseProbeAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return base::Status::InvalidArgument("must be host:port, such as \"127.0.0.1:9100\"");
  }
  ProbeAddress out{text.substr(0, colon), text.substr(colon + 1)};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  } else if (out.host.find(':') != std::string::npos) {
    return base::Status::InvalidArgument("an IPv6 address goes in brackets, such as \"[::1]:9100\"");
  }
  if (out.host.empty()) return base::Status::InvalidArgument("must name the host, such as \"127.0.0.1:9100\"");
  return out;
}

ProbeListener::ProbeListener(net::io_context& ioc, ItemStore& store, bool metrics)
    : ioc_(ioc), store_(store), metrics_(metrics), acceptor_(ioc), retry_(ioc) {}

base::Status ProbeListener::Listen(const std::string& address) {
  const std::string context = "Cannot listen for probes on " + address;
  auto [parts, st] = ParseProbeAddress(address);
  if (!st.ok()) return base::Status::InvalidArgument(context + ": " + st.message());
  auto [port, pst] = ResolvePort(parts.port);
  if (!pst.ok()) return base::Status::InvalidArgument(context + ": not a port");
  beast::error_code ec;
  tcp::resolver resolver(ioc_);
  const auto results = resolver.resolve(parts.host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return base::Status::IOError(context + ": no address for the host name");
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto fail = [&](const char* step) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return base::ErrnoStatus(context + ": " + step, ec.value());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return base::Status::OK();
}

std::string ProbeListener::BoundAddress() const { return BoundText(acceptor_); }

void ProbeListener::Run() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void ProbeListener::Stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
  });
}

void ProbeListener::accept() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept(ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (!ec) {
      std::make_shared<ProbeSession>(std::move(socket), self->store_, self->metrics_)->Run();
      return self->accept();
    }
    // Out of descriptors or memory: try again shortly rather than spin.
    self->retry_.expires_after(std::chrono::milliseconds(100));
    self->retry_.async_wait([self](beast::error_code wec) {
      if (!wec) self->accept();
    });
  });
}

}  // namespace ombrix::server
