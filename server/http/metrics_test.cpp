#include "server/http/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::server {
namespace {

// The counters a scrape cannot reach through the HTTP side alone: the sweep
// runs hourly, so its count is checked on the page directly.
TEST(MetricsPage, ExpiredItemsAddUpAcrossSweeps) {
  Metrics m;
  m.Expired(0);
  m.Expired(3);
  m.Expired(2);
  const std::string page = m.Render(StoreUsage{4, 1234});
  struct Case {
    const char* line;
  } const kCases[] = {
      {"# TYPE ombrix_expired_items_total counter\n"},
      {"\nombrix_expired_items_total 5\n"},
      {"\nombrix_stored_items 4\n"},
      {"\nombrix_stored_bytes 1234\n"},
  };
  for (const Case& c : kCases) EXPECT_NE(page.find(c.line), std::string::npos) << c.line << "\n" << page;
}

}  // namespace
}  // namespace ombrix::server
