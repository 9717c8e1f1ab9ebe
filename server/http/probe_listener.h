// A listener of its own for the operator's probes, /metrics and /healthz, on
// an address apart from the drop endpoints ("metrics_listen_address"), so
// that the counters need not face the internet with the drops. It serves
// nothing else: every other path is 404. Small and plain: one request at a
// time per connection, keep-alive, a deadline for each request, all on the
// one io_context it is given.
#ifndef OMBRIX_SERVER_HTTP_PROBE_LISTENER_H_
#define OMBRIX_SERVER_HTTP_PROBE_LISTENER_H_

#include <memory>
#include <string>

#include "base/result.h"
#include "base/status.h"
#include "server/net.h"
#include "server/store/item_store.h"

namespace ombrix::server {

// "host:port" or "[v6]:port" (the port may be "0") into its two parts.
struct ProbeAddress {
  std::string host;
  std::string port;
};
base::Result<ProbeAddress> ParseProbeAddress(const std::string& text);

class ProbeListener : public std::enable_shared_from_this<ProbeListener> {
 public:
  // Probes answer from `store`, whose calls are made and answered on `ioc`
  // (an io_context that one thread runs), where the replies are written too.
  // Without `metrics`, /metrics is 404 here too.
  ProbeListener(net::io_context& ioc, ItemStore& store, bool metrics);

  // Binds `address` ("127.0.0.1:9100"). Fails with a text that names it.
  base::Status Listen(const std::string& address);
  // What was bound, such as "127.0.0.1:9100".
  std::string BoundAddress() const;
  void Run();
  // From any thread: stops accepting; open probe connections close after
  // their request.
  void Stop();

 private:
  void accept();

  net::io_context& ioc_;
  ItemStore& store_;
  const bool metrics_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_PROBE_LISTENER_H_
