#include "server/config/redis_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ombrix::server {
namespace {

struct Accepted {
  const char* input;
  bool unix_socket;
  const char* host_or_path;
  int port;
  int db;
  const char* user;
  const char* password;  // nullptr: none
  const char* masked;
};

constexpr Accepted kAccepted[] = {
    {"redis://localhost", false, "localhost", 6379, 0, "", nullptr, "redis://localhost:6379/0"},
    {"redis://127.0.0.1:6380", false, "127.0.0.1", 6380, 0, "", nullptr, "redis://127.0.0.1:6380/0"},
    {"redis://cache.internal:7000/3", false, "cache.internal", 7000, 3, "", nullptr, "redis://cache.internal:7000/3"},
    {"redis://host/", false, "host", 6379, 0, "", nullptr, "redis://host:6379/0"},
    {"redis://host/15", false, "host", 6379, 15, "", nullptr, "redis://host:6379/15"},
    {"REDIS://Host_1:1", false, "Host_1", 1, 0, "", nullptr, "redis://Host_1:1/0"},
    {"redis://host:65535/0", false, "host", 65535, 0, "", nullptr, "redis://host:65535/0"},
    {"redis://[::1]:6379/2", false, "::1", 6379, 2, "", nullptr, "redis://[::1]:6379/2"},
    {"redis://[::ffff:127.0.0.1]", false, "::ffff:127.0.0.1", 6379, 0, "", nullptr, "redis://[::ffff:127.0.0.1]:6379/0"},
    {"redis://:s3cret@host", false, "host", 6379, 0, "", "s3cret", "redis://:***@host:6379/0"},
    {"redis://alice:s3cret@host:6390/4", false, "host", 6390, 4, "alice", "s3cret", "redis://alice:***@host:6390/4"},
    // A password may hold ":", "/" and "@" as they are, or escaped.
    {"redis://bob:a:b/c@d@host", false, "host", 6379, 0, "bob", "a:b/c@d", "redis://bob:***@host:6379/0"},
    {"redis://bob:p%40ss%2fw%3Ad@host", false, "host", 6379, 0, "bob", "p@ss/w:d", "redis://bob:***@host:6379/0"},
    {"redis://j%3Ae:pw@host", false, "host", 6379, 0, "j:e", "pw", "redis://j:e:***@host:6379/0"},
    {"unix:///run/redis/redis.sock", true, "/run/redis/redis.sock", 6379, 0, "", nullptr,
     "unix:///run/redis/redis.sock?db=0"},
    {"unix:///tmp/r.sock?db=7", true, "/tmp/r.sock", 6379, 7, "", nullptr, "unix:///tmp/r.sock?db=7"},
    {"rediss://:s3cret@cache.example.com:6380/1", false, "cache.example.com", 6380, 1, "", "s3cret",
     "rediss://:***@cache.example.com:6380/1"},
    {"REDISS://[::1]", false, "::1", 6379, 0, "", nullptr, "rediss://[::1]:6379/0"},
    {"UNIX:///tmp/r.sock", true, "/tmp/r.sock", 6379, 0, "", nullptr, "unix:///tmp/r.sock?db=0"},
};

TEST(RedisUrlTest, AcceptedForms) {
  for (const Accepted& c : kAccepted) {
    EXPECT_TRUE(IsRedisUrl(c.input)) << c.input;
    auto [a, st] = ParseRedisUrl(c.input);
    ASSERT_TRUE(st.ok()) << c.input << ": " << st.message();
    EXPECT_EQ(a.unix_socket, c.unix_socket) << c.input;
    EXPECT_EQ(c.unix_socket ? a.path : a.host, c.host_or_path) << c.input;
    if (!c.unix_socket) {
      EXPECT_EQ(a.port, c.port) << c.input;
    }
    EXPECT_EQ(a.db, c.db) << c.input;
    EXPECT_EQ(a.user, c.user) << c.input;
    EXPECT_EQ(a.has_password, c.password != nullptr) << c.input;
    if (c.password != nullptr) {
      EXPECT_EQ(a.password, c.password) << c.input;
    }
    EXPECT_EQ(a.tls, std::string_view(c.masked).substr(0, 7) == "rediss:") << c.input;
    EXPECT_EQ(MaskedRedisUrl(a), c.masked) << c.input;
  }
}

struct Rejected {
  const char* input;
  const char* message;
};

constexpr Rejected kRejected[] = {
    {"redis://", "no host"},
    {"redis://:6379", "no host"},
    {"redis:///0", "no host"},
    {"redis://host:", "invalid port \"\""},
    {"redis://host:0", "invalid port \"0\""},
    {"redis://host:65536", "invalid port \"65536\""},
    {"redis://host:123456", "invalid port \"123456\""},
    {"redis://host:-1", "invalid port \"-1\""},
    {"redis://host:63x9", "invalid port \"63x9\""},
    {"redis://host/x", "invalid database number \"x\""},
    {"redis://host/-1", "invalid database number \"-1\""},
    {"redis://host/1/2", "invalid database number \"1/2\""},
    {"redis://host/1234567890", "invalid database number \"1234567890\""},
    {"redis://host?db=1", "invalid host \"host?db=1\""},
    {"redis://ho st", "invalid host \"ho st\""},
    {"redis://[::1", "unclosed \"[\" in the host"},
    {"redis://[]:6379", "no host"},
    {"redis://[fe80::1%eth0]", "invalid IPv6 address \"fe80::1%eth0\""},
    {"redis://[::1]x", "unexpected text after the IPv6 address"},
    {"redis://s3cret@host", "credentials without a password (write user:password@ or :password@)"},
    {"redis://alice:@host", "empty password"},
    {"redis://alice:pa%zzss@host", "the password holds a malformed %-escape"},
    {"redis://alice:pass%4@host", "the password holds a malformed %-escape"},
    {"redis://al%g1ce:pw@host", "the user name holds a malformed %-escape"},
    {"redis://alice:pa\tss@host", "the password holds a control character"},
    {"rediss://", "no host"},
    {"rediss://s3cret@host", "credentials without a password (write user:password@ or :password@)"},
    {"unix://", "the socket path must be absolute (unix:///path/to/redis.sock)"},
    {"unix://run/redis.sock", "the socket path must be absolute (unix:///path/to/redis.sock)"},
    {"unix://:pw@/run/redis.sock", "the socket path must be absolute (unix:///path/to/redis.sock)"},
    {"unix:///", "the socket path names a directory"},
    {"unix:///run/redis/", "the socket path names a directory"},
    {"unix:///tmp/r.sock?", "unknown query \"\" (only db=N is understood)"},
    {"unix:///tmp/r.sock?database=1", "unknown query \"database=1\" (only db=N is understood)"},
    {"unix:///tmp/r.sock?db=", "invalid database number \"\""},
    {"unix:///tmp/r.sock?db=1&x=2", "invalid database number \"1&x=2\""},
    {"http://host", "not a Redis address (redis://host[:port][/db], rediss://... or unix:///path)"},
    {"/var/lib/ombrix", "not a Redis address (redis://host[:port][/db], rediss://... or unix:///path)"},
};

TEST(RedisUrlTest, RejectedForms) {
  for (const Rejected& c : kRejected) {
    auto [a, st] = ParseRedisUrl(c.input);
    EXPECT_EQ(st.kind(), base::Status::Kind::kInvalidArgument) << c.input;
    EXPECT_EQ(st.message(), c.message) << c.input;
  }
}

TEST(RedisUrlTest, SentinelForms) {
  struct Case {
    const char* input;
    std::vector<std::pair<std::string, int>> sentinels;
    const char* master;
    int db;
    bool tls;
    const char* masked;
  };
  const Case cases[] = {
      {"redis-sentinel://10.0.0.1,10.0.0.2:26380/drops", {{"10.0.0.1", 26379}, {"10.0.0.2", 26380}}, "drops", 0, false,
       "redis-sentinel://10.0.0.1:26379,10.0.0.2:26380/drops/0"},
      {"rediss-sentinel://alice:pw@s1.internal:1,[::1]:2/m-1/3", {{"s1.internal", 1}, {"::1", 2}}, "m-1", 3, true,
       "rediss-sentinel://alice:***@s1.internal:1,[::1]:2/m-1/3"},
      {"REDIS-SENTINEL://:p%40ss@h/x", {{"h", 26379}}, "x", 0, false, "redis-sentinel://:***@h:26379/x/0"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsRedisUrl(c.input)) << c.input;
    auto [a, st] = ParseRedisUrl(c.input);
    ASSERT_TRUE(st.ok()) << c.input << ": " << st.message();
    ASSERT_EQ(a.sentinels.size(), c.sentinels.size()) << c.input;
    for (size_t i = 0; i < c.sentinels.size(); ++i) {
      EXPECT_EQ(a.sentinels[i].host, c.sentinels[i].first) << c.input;
      EXPECT_EQ(a.sentinels[i].port, c.sentinels[i].second) << c.input;
    }
    EXPECT_EQ(a.master_name, c.master) << c.input;
    EXPECT_EQ(a.db, c.db) << c.input;
    EXPECT_EQ(a.tls, c.tls) << c.input;
    EXPECT_EQ(MaskedRedisUrl(a), c.masked) << c.input;
  }
  EXPECT_EQ(ParseRedisUrl("redis-sentinel://:p%40ss@h/x").value.password, "p@ss");
  const Rejected refused[] = {
      {"redis-sentinel://h1,h2", "no master name (redis-sentinel://host:port,host:port/<master>[/db])"},
      {"redis-sentinel://h1/", "no master name (redis-sentinel://host:port,host:port/<master>[/db])"},
      {"redis-sentinel://h1,,h2/m", "no host"},
      {"redis-sentinel://h1:0/m", "invalid port \"0\""},
      {"redis-sentinel://h1/m?x", "invalid master name \"m?x\""},
      {"redis-sentinel://h1/m/x", "invalid database number \"x\""},
      {"redis-sentinel://pw@h1/m", "credentials without a password (write user:password@ or :password@)"},
  };
  for (const Rejected& c : refused) {
    auto [a, st] = ParseRedisUrl(c.input);
    EXPECT_EQ(st.kind(), base::Status::Kind::kInvalidArgument) << c.input;
    EXPECT_EQ(st.message(), c.message) << c.input;
  }
}

TEST(RedisUrlTest, ClusterForms) {
  auto [a, st] = ParseRedisUrl("rediss-cluster://alice:pw@10.0.0.1:7000,[::1],n3.internal:7002/");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(a.cluster);
  EXPECT_TRUE(a.tls);
  ASSERT_EQ(a.seeds.size(), 3u);
  EXPECT_EQ(a.seeds[1].host, "::1");
  EXPECT_EQ(a.seeds[1].port, 6379);
  EXPECT_EQ(a.host, "10.0.0.1");
  EXPECT_EQ(a.port, 7000);
  EXPECT_EQ(a.password, "pw");
  EXPECT_EQ(MaskedRedisUrl(a), "rediss-cluster://alice:***@10.0.0.1:7000,[::1]:6379,n3.internal:7002");
  EXPECT_TRUE(IsRedisUrl("Redis-Cluster://h"));
  EXPECT_EQ(ParseRedisUrl("redis-cluster://h/1").status.message(),
            "a Redis Cluster has database 0 only (redis-cluster://host:port,host:port)");
  EXPECT_EQ(ParseRedisUrl("redis-cluster://h,:1").status.message(), "no host");
}

TEST(RedisUrlTest, SocketPathLongerThanTheSystemTakes) {
  const std::string path = "unix:///" + std::string(200, 's');
  auto [a, st] = ParseRedisUrl(path);
  EXPECT_EQ(st.message(), "the socket path is too long");
}

TEST(RedisUrlTest, MessagesNeverRepeatThePassword) {
  for (const char* input : {"redis://alice:hunter2%zz@host", "redis://hunter2@host", "redis://alice:hunter2@ho st",
                            "redis://alice:hunter2@host:99999", "redis://alice:hunter2@host/db"}) {
    auto [a, st] = ParseRedisUrl(input);
    ASSERT_FALSE(st.ok()) << input;
    EXPECT_EQ(st.message().find("hunter2"), std::string::npos) << input << ": " << st.message();
  }
}

TEST(RedisUrlTest, OnlyRedisSchemesAreRedisUrls) {
  for (const char* path : {"", "store", "/var/lib/ombrix", "./redis", "redis", "redis:/host", "unix:/x", "file:///x"}) {
    EXPECT_FALSE(IsRedisUrl(path)) << path;
  }
  EXPECT_TRUE(IsRedisUrl("rediss://host"));
}

}  // namespace
}  // namespace ombrix::server
