#include "server/http/metrics.h"

#include <cinttypes>
#include <cstdio>

#ifndef OMBRIX_VERSION
#define OMBRIX_VERSION "unknown"
#endif

namespace ombrix::server {
namespace {

constexpr const char* kRefusalNames[] = {"method",    "too_large", "malformed", "not_found",
                                         "wrong_key", "storage",   "cross_site"};

void family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void sample(std::string* out, const std::string& name, int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " %" PRId64 "\n", value);
  *out += name;
  *out += buf;
}

void single(std::string* out, const char* name, const char* type, const char* help, int64_t value) {
  family(out, name, type, help);
  sample(out, name, value);
}

int64_t load(const std::atomic<uint64_t>& v) { return static_cast<int64_t>(v.load(std::memory_order_relaxed)); }

}  // namespace

void Metrics::Uploaded(int64_t bytes) {
  uploads_.fetch_add(1, std::memory_order_relaxed);
  upload_bytes_.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
}

void Metrics::Downloaded(int64_t bytes) {
  downloads_.fetch_add(1, std::memory_order_relaxed);
  download_bytes_.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
}

void Metrics::Refused(Refusal why) { refusals_[static_cast<int>(why)].fetch_add(1, std::memory_order_relaxed); }

std::string Metrics::Render(const StoreUsage& usage) const {
  std::string out;
  single(&out, "ombrix_uploads_total", "counter", "Uploads stored.", load(uploads_));
  single(&out, "ombrix_upload_bytes_total", "counter", "Bytes of the uploads stored.", load(upload_bytes_));
  single(&out, "ombrix_downloads_total", "counter", "Items delivered.", load(downloads_));
  single(&out, "ombrix_download_bytes_total", "counter", "Bytes of the items delivered.", load(download_bytes_));
  family(&out, "ombrix_refusals_total", "counter", "Requests refused, by reason.");
  for (int i = 0; i < kRefusals; ++i) {
    sample(&out, std::string("ombrix_refusals_total{reason=\"") + kRefusalNames[i] + "\"}", load(refusals_[i]));
  }
  single(&out, "ombrix_burn_failures_total", "counter", "Downloads refused because the item could not be removed.",
         load(burn_failures_));
  single(&out, "ombrix_expired_items_total", "counter", "Items the sweep removed unfetched.", load(expired_));
  single(&out, "ombrix_stored_items", "gauge", "Items in the store.", usage.items);
  single(&out, "ombrix_stored_bytes", "gauge", "Bytes of the items in the store.", usage.bytes);
  single(&out, "ombrix_open_connections", "gauge", "Client connections open now.",
         connections_.load(std::memory_order_relaxed));
  family(&out, "ombrix_connections_refused_total", "counter",
         "Connections closed unread for being over a connection limit, by limit.");
  sample(&out, "ombrix_connections_refused_total{limit=\"total\"}", load(refused_total_));
  sample(&out, "ombrix_connections_refused_total{limit=\"per_client\"}", load(refused_per_client_));
  family(&out, "ombrix_build_info", "gauge", "The version of this server.");
  sample(&out, "ombrix_build_info{version=\"" OMBRIX_VERSION "\"}", 1);
  return out;
}

Metrics& ServerMetrics() {
  static Metrics metrics;
  return metrics;
}

}  // namespace ombrix::server
