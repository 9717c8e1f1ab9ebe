// The server's counters and gauges, and their page in the Prometheus text
// exposition format (version 0.0.4). Counters start at zero with the process;
// gauges are read at each scrape. Thread-safe: every request may count.
#ifndef OMBRIX_SERVER_HTTP_METRICS_H_
#define OMBRIX_SERVER_HTTP_METRICS_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "server/store/item_store.h"

namespace ombrix::server {

// Why a request was refused, as the metrics page names it.
enum class Refusal { kMethod, kTooLarge, kMalformed, kNotFound, kWrongKey, kStorage, kCrossSite };

class Metrics {
 public:
  void Uploaded(int64_t bytes);
  void Downloaded(int64_t bytes);
  void Refused(Refusal why);
  void BurnFailed() { burn_failures_.fetch_add(1, std::memory_order_relaxed); }
  void Expired(int64_t items) { expired_.fetch_add(static_cast<uint64_t>(items), std::memory_order_relaxed); }
  void ConnectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  // A connection closed unread for being over max_connections or, with
  // `per_client`, over max_connections_per_client.
  void ConnectionRefused(bool per_client) {
    (per_client ? refused_per_client_ : refused_total_).fetch_add(1, std::memory_order_relaxed);
  }

  // The page: every counter, the store's `usage` and the open connections.
  std::string Render(const StoreUsage& usage) const;

 private:
  static constexpr int kRefusals = 7;
  std::atomic<uint64_t> uploads_{0}, upload_bytes_{0}, downloads_{0}, download_bytes_{0}, burn_failures_{0}, expired_{0};
  std::atomic<uint64_t> refused_total_{0}, refused_per_client_{0};
  std::atomic<uint64_t> refusals_[kRefusals] = {};
  std::atomic<int64_t> connections_{0};
};

// The process-wide metrics.
Metrics& ServerMetrics();

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_METRICS_H_
