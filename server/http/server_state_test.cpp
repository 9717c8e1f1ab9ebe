#include "server/http/server_state.h"

#include <string>

#include <gtest/gtest.h>

namespace ombrix::server {
namespace {

ClientKey keyOf(const std::string& address, bool limit_loopback = false) {
  return ClientKeyOf(net::ip::make_address(address), limit_loopback);
}

TEST(ClientKeyTest, IPv6CountsByItsSlash64AndIPv4ByItsAddress) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } const kCases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1", "fe80::2", true},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      // An IPv4 peer seen through the dual-stack socket is the same client.
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(keyOf(c.a) == keyOf(c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_TRUE(keyOf(c.a).counted) << c.a;
  }
}

TEST(ClientKeyTest, LoopbackPeersAreNotCountedUnlessAskedTo) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(keyOf(a).counted) << a;
    EXPECT_TRUE(keyOf(a, /*limit_loopback=*/true).counted) << a;
  }
}

}  // namespace
}  // namespace ombrix::server
