// The Redis store when Redis itself misbehaves, through the real `ombrix
// server` (two where a fleet matters) and Redis set-ups of the test's own:
// a Redis frozen past the time-out, one that would evict or is full, one
// behind TLS, and a master whose replica must confirm every write.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/redis_fleet.h"
#include "tests/redis_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPrefix[] = "fleet:";

// An ombrix server on a Redis store at `url`, with further members.
class FleetServer {
 public:
  explicit FleetServer(const std::string& url, const std::string& extra = "", bool wait = true) {
    std::string members = "\"max_file_size\":20971520,\"retention\":\"1h\",\"store\":\"" + url +
                          "\",\"redis_prefix\":\"" + kPrefix + "\"";
    if (!extra.empty()) members += "," + extra;
    process_ = std::make_unique<ServerProcess>(dir_.path(), WriteConfig(dir_.path(), 0, dir_.File("unused"), members),
                                               0, wait);
    port_ = process_->port();
  }
  int port() const { return port_; }
  ServerProcess& process() { return *process_; }
  std::string Log() const { return process_->Stdout() + process_->Stderr(); }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return WaitForText([this] { return Log(); }, text, 1, timeout);
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// The keys of items under the test's prefix (the fleet's usage counts
// aside), as redis-cli lists them.
std::set<std::string> Keys(const RedisServer& redis, const std::string& pattern = std::string(kPrefix) + "{*") {
  return redis.Keys(pattern);
}

std::string ItemKey(const std::string& id) { return std::string(kPrefix) + "{" + id + "}"; }

// Waits until no claim key is left (every claim read out or put back).
bool WaitForNoClaims(const RedisServer& redis, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Keys(redis, std::string(kPrefix) + "*:claim:*").empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until `port`'s /healthz answers `status`.
bool WaitForHealth(int port, int status, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Get(port, "/healthz").status != status) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A Redis frozen for longer than the time-out while downloads and uploads
// wait on it: each gets 503, and afterwards every such download's item is
// there as before and downloadable once, while no such upload left
// anything, on whichever of two servers the request went to.
TEST(RedisFleetTest, FrozenRedisBurnsNothingAndStoresNothing) {
  RedisServer redis;
  FleetServer a(redis.Url(), "\"redis_timeout\":\"400ms\"");
  FleetServer b(redis.Url(), "\"redis_timeout\":\"400ms\"");
  constexpr int kItems = 40;
  std::vector<std::string> ids, bodies;
  for (int i = 0; i < kItems; ++i) {
    // Half whole in the claim's reply, half read in pieces after it.
    bodies.push_back(RandomBytes(i % 2 == 0 ? 1000 + static_cast<size_t>(i) : 300 * 1024, static_cast<unsigned>(i)));
    HttpReply r = Post(a.port(), "/upload", bodies.back());
    ASSERT_EQ(r.status, 200) << r.raw;
    ids.push_back(r.body);
  }
  const std::set<std::string> before = Keys(redis);
  ASSERT_EQ(before.size(), static_cast<size_t>(kItems));

  redis.Pause();
  std::vector<int> downloads(kItems), uploads(kItems);
  std::vector<std::thread> clients;
  for (int i = 0; i < kItems; ++i) {
    const int port = i % 2 == 0 ? a.port() : b.port();
    clients.emplace_back([&, i, port] { downloads[static_cast<size_t>(i)] = Get(port, "/download/" + ids[static_cast<size_t>(i)]).status; });
    clients.emplace_back([&, i, port] {
      // Small ones in one step, larger ones in pieces.
      const std::string body = RandomBytes(i % 2 == 0 ? 2000 : 600 * 1024, 1000u + static_cast<unsigned>(i));
      uploads[static_cast<size_t>(i)] = Post(port, "/upload", body).status;
    });
  }
  for (auto& t : clients) t.join();
  redis.Resume();
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(downloads[static_cast<size_t>(i)], 503) << i;
    EXPECT_EQ(uploads[static_cast<size_t>(i)], 503) << i;
  }
  // As soon as Redis answers again, the claims that ran late are put back
  // and the uploads that were stored late are deleted.
  std::string differ;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    const std::set<std::string> after = Keys(redis);
    differ.clear();
    for (const std::string& k : after) {
      if (before.count(k) == 0) differ += "+" + k + " ";
    }
    for (const std::string& k : before) {
      if (after.count(k) == 0) differ += "-" + k + " ";
    }
    if (!differ.empty()) std::this_thread::sleep_for(10ms);
  } while (!differ.empty() && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(differ, "");
  for (int i = 0; i < kItems; ++i) {
    const int port = i % 2 == 0 ? b.port() : a.port();
    HttpReply r = Get(port, "/download/" + ids[static_cast<size_t>(i)]);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.body == bodies[static_cast<size_t>(i)]) << i;
  }
  EXPECT_TRUE(Keys(redis, std::string(kPrefix) + "{*").empty()) << redis.Cli({"KEYS", "*"});
  for (FleetServer* s : {&a, &b}) {
    EXPECT_EQ(s->Log().find("Disk"), std::string::npos) << s->Log();
    EXPECT_EQ(s->Log().find("Burn failed"), std::string::npos) << s->Log();
  }
}

// A Redis that evicts keys when full would lose acknowledged items: the
// server refuses to start on one, saying what to set, unless told to accept
// it; noeviction starts.
TEST(RedisFleetTest, EvictingRedisIsRefusedAtStartUp) {
  struct Case {
    std::string policy;
    std::string extra;
    bool starts;
  };
  const Case cases[] = {
      {"allkeys-lru", "", false},
      {"volatile-lru", "", false},
      {"volatile-ttl", "", false},
      {"allkeys-lru", "\"redis_allow_eviction\":true", true},
      {"noeviction", "", true},
  };
  for (const Case& c : cases) {
    RedisOptions o;
    o.extra = {"--maxmemory", "64mb", "--maxmemory-policy", c.policy};
    RedisServer redis(o);
    FleetServer s(redis.Url(), c.extra, /*wait=*/c.starts);
    if (c.starts) {
      EXPECT_TRUE(s.process().Running()) << c.policy << s.Log();
      EXPECT_EQ(Get(s.port(), "/healthz").status, 200) << c.policy;
      continue;
    }
    EXPECT_EQ(s.process().Wait(20000), 1) << c.policy << s.Log();
    const std::string line = "Config error: Redis at redis://127.0.0.1:" + std::to_string(redis.port()) +
                             "/0 evicts keys when it is full (maxmemory-policy " + c.policy +
                             "), which would lose stored items: set maxmemory-policy noeviction, or set "
                             "\"redis_allow_eviction\": true to accept that";
    EXPECT_NE(s.Log().find(line), std::string::npos) << s.Log();
  }
}

// A node of a Redis Cluster named as a single Redis holds a third of the
// keys: the server refuses it at start-up rather than answering 500 to two
// requests of three.
TEST(RedisFleetTest, ClusterNodeIsRefusedAtStartUp) {
  RedisCluster cluster;
  FleetServer s("redis://127.0.0.1:" + std::to_string(cluster.node(0).port()), "", /*wait=*/false);
  EXPECT_EQ(s.process().Wait(20000), 1) << s.Log();
  EXPECT_NE(s.Log().find("Config error: Redis at redis://127.0.0.1:" + std::to_string(cluster.node(0).port()) +
                         "/0 is a node of a Redis Cluster: write its address as redis-cluster://"),
            std::string::npos)
      << s.Log();
}

// Reconfigured to evict while the server runs: the next connection sees it,
// and the store takes nothing until it is mended.
TEST(RedisFleetTest, EvictionTurnedOnLaterStopsTheStore) {
  RedisServer redis;
  FleetServer s(redis.Url());
  ASSERT_EQ(Post(s.port(), "/upload", "before").status, 200);
  redis.Cli({"CONFIG", "SET", "maxmemory-policy", "allkeys-lfu"});
  redis.Cli({"CLIENT", "KILL", "TYPE", "normal"});
  HttpReply refused = Post(s.port(), "/upload", "during");
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_EQ(Get(s.port(), "/healthz").status, 503);
  EXPECT_TRUE(s.WaitForLog("evicts keys when it is full (maxmemory-policy allkeys-lfu)")) << s.Log();
  redis.Cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  redis.Cli({"CLIENT", "KILL", "TYPE", "normal"});
  EXPECT_EQ(Post(s.port(), "/upload", "after").status, 200);
}

// A full Redis under noeviction: uploads get 507 "Storage full" (never a
// 500 or a disk error), /healthz says full, and what is stored is still
// delivered.
TEST(RedisFleetTest, FullRedisIs507AndHealthSaysSo) {
  RedisOptions o;
  o.extra = {"--maxmemory", "6mb", "--maxmemory-policy", "noeviction"};
  RedisServer redis(o);
  FleetServer s(redis.Url());
  const std::string first = Post(s.port(), "/upload", "stored before it filled").body;
  HttpReply r;
  for (int i = 0; i < 200; ++i) {
    r = Post(s.port(), "/upload", RandomBytes(200 * 1024, static_cast<unsigned>(i)));
    if (r.status != 200) break;
  }
  EXPECT_EQ(r.status, 507) << r.raw;
  EXPECT_EQ(r.body, "Storage full\n");
  HttpReply health = Get(s.port(), "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "storage full\n");
  EXPECT_TRUE(s.WaitForLog("Upload rejected: storage full: Redis at ")) << s.Log();
  EXPECT_TRUE(s.WaitForLog("Health: storage full: Redis at ")) << s.Log();
  EXPECT_EQ(s.Log().find("Disk write error"), std::string::npos) << s.Log();
  // A larger upload, in pieces, is refused the same way and leaves nothing.
  const size_t keys = Keys(redis).size();
  EXPECT_EQ(Post(s.port(), "/upload", RandomBytes(3 << 20, 99)).status, 507);
  EXPECT_EQ(Keys(redis).size(), keys);
  // Downloads need no memory.
  HttpReply got = Get(s.port(), "/download/" + first);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "stored before it filled");
}

// rediss://: a verified server is used for whole drops, small and large; a
// server signed by an authority the store does not trust is never spoken to,
// and the log says why.
TEST(RedisFleetTest, TlsRedisWithAVerifiedCertificate) {
  TlsFiles files;
  RedisOptions o;
  o.tls_dir = files.dir();
  o.tls_client_certs = true;
  RedisServer redis(o);
  const std::string tls_files = "\"redis_tls_ca\":\"" + files.File("ca.crt") + "\",\"redis_tls_cert\":\"" +
                                files.File("client.crt") + "\",\"redis_tls_key\":\"" + files.File("client.key") + "\"";
  FleetServer s(redis.TlsUrl("localhost"), tls_files);
  EXPECT_NE(s.Log().find("(Storage: rediss://localhost:" + std::to_string(redis.port()) + "/0"), std::string::npos)
      << s.Log();
  EXPECT_EQ(Get(s.port(), "/healthz").status, 200);
  for (size_t size : {size_t{10}, size_t{3} << 20}) {
    const std::string body = RandomBytes(size, 5);
    HttpReply up = Post(s.port(), "/upload", body);
    ASSERT_EQ(up.status, 200) << up.raw;
    EXPECT_TRUE(Get(s.port(), "/download/" + up.body).body == body) << size;
  }

  const std::string other = "\"redis_tls_ca\":\"" + files.File("other-ca.crt") + "\",\"redis_tls_cert\":\"" +
                            files.File("client.crt") + "\",\"redis_tls_key\":\"" + files.File("client.key") + "\"";
  FleetServer refused(redis.TlsUrl(), other);
  EXPECT_EQ(Get(refused.port(), "/healthz").status, 503);
  EXPECT_EQ(Post(refused.port(), "/upload", "secret").status, 503);
  EXPECT_TRUE(refused.WaitForLog("the TLS handshake with Redis at rediss://127.0.0.1:" + std::to_string(redis.port()) +
                                 "/0 failed: its certificate is not trusted ("))
      << refused.Log();
  EXPECT_TRUE(Keys(redis).empty());

  // TLS files that cannot be used stop the server at start-up.
  FleetServer broken(redis.TlsUrl(), "\"redis_tls_ca\":\"" + files.File("missing.crt") + "\"", /*wait=*/false);
  EXPECT_EQ(broken.process().Wait(20000), 1);
  EXPECT_NE(broken.Log().find("Config error: \"redis_tls_ca\": " + files.File("missing.crt")), std::string::npos)
      << broken.Log();
}

// With redis_min_replicas 1, a write counts only once the replica has it:
// with the replica gone an upload is refused and leaves no item, a download
// is refused and its item stays; with the replica back both work again.
// A server pointed at the replica itself can write nothing, and says so.
TEST(RedisFleetTest, MinReplicasWaitsForTheReplica) {
  RedisServer master;
  auto replica = std::make_unique<RedisServer>(RedisSentinelGroup::replicaOf(master));
  ASSERT_TRUE(replica->WaitForLog("MASTER <-> REPLICA sync: Finished with success")) << replica->Log();
  FleetServer s(master.Url(), "\"redis_min_replicas\":1,\"redis_timeout\":\"1s\"");
  const std::string kept = RandomBytes(100 * 1024, 1);
  HttpReply up = Post(s.port(), "/upload", kept);
  ASSERT_EQ(up.status, 200) << up.raw;
  // Acknowledged means on the replica already.
  EXPECT_EQ(replica->Cli({"EXISTS", ItemKey(up.body)}), "1");
  const std::string id = up.body;

  FleetServer on_replica(replica->Url());
  EXPECT_EQ(Get(on_replica.port(), "/healthz").status, 503);
  EXPECT_EQ(Post(on_replica.port(), "/upload", "x").status, 503);
  EXPECT_TRUE(on_replica.WaitForLog("READONLY")) << on_replica.Log();

  replica.reset();
  const std::set<std::string> before = Keys(master);
  EXPECT_EQ(Post(s.port(), "/upload", "unconfirmed").status, 503);
  EXPECT_EQ(Post(s.port(), "/upload", RandomBytes(1 << 20, 2)).status, 503);
  EXPECT_EQ(Get(s.port(), "/download/" + id).status, 503);
  EXPECT_EQ(Get(s.port(), "/healthz").status, 503);
  ASSERT_TRUE(WaitForNoClaims(master));
  EXPECT_EQ(Keys(master), before);
  EXPECT_TRUE(s.WaitForLog("the write reached 0 of 1 replicas in time")) << s.Log();

  replica = std::make_unique<RedisServer>(RedisSentinelGroup::replicaOf(master));
  ASSERT_TRUE(replica->WaitForLog("MASTER <-> REPLICA sync: Finished with success")) << replica->Log();
  // The master counts the replica once it has acknowledged the copy.
  ASSERT_TRUE(WaitForHealth(s.port(), 200));
  HttpReply got = Get(s.port(), "/download/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == kept);
  EXPECT_EQ(Post(s.port(), "/upload", "confirmed").status, 200);
}

// One item is one Redis value: a body larger than Redis holds in one value
// (proto-max-bulk-len) is refused with 413 before it is sent, and /limits
// says so; a Redis that holds more takes a 600 MiB stream item whole.
TEST(RedisFleetTest, ItemsUpToTheLargestValueRedisHolds) {
  {
    RedisServer redis;  // proto-max-bulk-len 512mb
    FleetServer s(redis.Url(), "\"max_file_size\":1073741824");
    const int64_t limit = (int64_t{512} << 20) - 33;
    EXPECT_EQ(Get(s.port(), "/limits").body.rfind("{\"max_file_size\":" + std::to_string(limit) + ",", 0), 0u);
    EXPECT_NE(s.Log().find("holds values of at most " + std::to_string(limit) + " bytes (proto-max-bulk-len)"),
              std::string::npos)
        << s.Log();
    HttpReply r = RawRequest(s.port(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                           std::to_string(600 << 20) + "\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(r.status, 413) << r.raw;
  }
#if defined(__SANITIZE_ADDRESS__)
  // 600 MiB through the sanitizers takes minutes.
  return;
#endif
  RedisOptions o;
  o.extra = {"--proto-max-bulk-len", "1gb"};
  RedisServer redis(o);
  // Appending to a value of hundreds of MiB takes Redis longer than a small
  // command: a time-out that a loaded machine cannot miss.
  FleetServer s(redis.Url(), "\"max_file_size\":734003200,\"redis_timeout\":\"30s\"");
  EXPECT_EQ(Get(s.port(), "/limits").body.rfind("{\"max_file_size\":734003200,", 0), 0u);
  TempDir dir;
  const std::string data = RandomBytes(size_t{600} << 20, 6);
  WriteFile(dir.File("big.bin"), data);
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  const std::string host = "http://127.0.0.1:" + std::to_string(s.port());
  RunResult sent = RunProcess({Binary(), "send", "-stream", "-file", "big.bin", "-host", host}, in_dir);
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  ::unlink(dir.File("big.bin").c_str());
  RunResult got = RunProcess({Binary(), "get", "-id", LineAfter(sent.out, "ID:  "), "-key",
                              LineAfter(sent.out, "KEY: "), "-host", host},
                             in_dir);
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(ReadFile(dir.File("downloaded_big.bin")) == data);
  // Nothing is left but the sender's small record of the delivery.
  EXPECT_EQ(Keys(redis), std::set<std::string>{std::string(kPrefix) + "{" + LineAfter(sent.out, "ID:  ") + "}:owner"});
}

// Behind sentinels: the server finds the master through them, follows two
// failovers in a row (the second back to the old master, which came back
// empty and was made a replica), never writes to a node that is not the
// master, and /healthz is 503 while there is no master to write to.
TEST(RedisSentinelTest, FollowsTwoFailoversInARow) {
  RedisSentinelGroup group;
  FleetServer s(group.Url(), "\"redis_timeout\":\"500ms\"");
  EXPECT_NE(s.Log().find("(Storage: " + group.Url() + "/0,"), std::string::npos) << s.Log();
  ASSERT_EQ(Get(s.port(), "/healthz").status, 200);
  HttpReply first = Post(s.port(), "/upload", "on the first master");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(group.master().Cli({"EXISTS", ItemKey(first.body)}), "1");

  group.master().Stop(SIGKILL);
  EXPECT_EQ(Get(s.port(), "/healthz").status, 503);
  EXPECT_EQ(Post(s.port(), "/upload", "no master").status, 503);
  ASSERT_TRUE(group.WaitForSwitch(1));
  ASSERT_TRUE(WaitForHealth(s.port(), 200)) << s.Log();
  HttpReply second = Post(s.port(), "/upload", "on the second master");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(group.replica().Cli({"EXISTS", ItemKey(second.body)}), "1");

  // The old master comes back empty and calls itself a master: the server
  // keeps writing to the one the sentinels name.
  ASSERT_TRUE(group.master().Start());
  HttpReply third = Post(s.port(), "/upload", "still on the second master");
  ASSERT_EQ(third.status, 200);
  EXPECT_EQ(group.replica().Cli({"EXISTS", ItemKey(third.body)}), "1");
  EXPECT_EQ(group.master().Cli({"EXISTS", ItemKey(third.body)}), "0");
  EXPECT_EQ(Get(s.port(), "/download/" + first.body).body, "on the first master");
  // It is made a replica of the new one (as the sentinels would in a few
  // seconds) and catches up.
  group.master().Cli({"REPLICAOF", "127.0.0.1", std::to_string(group.replica().port())});
  ASSERT_TRUE(group.master().WaitForLog("MASTER <-> REPLICA sync: Finished with success")) << group.master().Log();
  for (int i = 0; i < 1000 && group.master().Cli({"EXISTS", ItemKey(third.body)}) != "1"; ++i) {
    std::this_thread::sleep_for(10ms);
  }

  // The second failover, back to the old master's address.
  group.replica().Stop(SIGKILL);
  EXPECT_EQ(Get(s.port(), "/healthz").status, 503);
  ASSERT_TRUE(group.WaitForSwitch(2));
  ASSERT_TRUE(WaitForHealth(s.port(), 200)) << s.Log();
  EXPECT_EQ(group.master().Cli({"ROLE"}).substr(0, 6), "master");
  EXPECT_EQ(Get(s.port(), "/download/" + second.body).body, "on the second master");
  EXPECT_EQ(Get(s.port(), "/download/" + third.body).body, "still on the second master");
  HttpReply fourth = Post(s.port(), "/upload", "on the old master again");
  ASSERT_EQ(fourth.status, 200);
  EXPECT_EQ(group.master().Cli({"EXISTS", ItemKey(fourth.body)}), "1");
}

// A failover asked of the sentinels while the old master still runs: the
// server leaves it on the sentinels' +switch-master, before it is made a
// replica, so that nothing is written to it meanwhile to be lost.
TEST(RedisSentinelTest, SwitchAnnouncedBySentinelsIsFollowedAtOnce) {
  RedisSentinelGroup group;
  FleetServer s(group.Url());
  HttpReply before = Post(s.port(), "/upload", "before the switch");
  ASSERT_EQ(before.status, 200);
  ASSERT_EQ(group.master().Cli({"EXISTS", ItemKey(before.body)}), "1");
  EXPECT_EQ(group.sentinel(0).Log().find("+switch-master"), std::string::npos);
  RunResult failover = group.Failover();
  ASSERT_EQ(failover.status, 0) << failover.out << failover.err;
  ASSERT_TRUE(group.WaitForSwitch(1));
  ASSERT_TRUE(s.WaitForLog("the sentinels of " + group.Url() + "/0 moved the master drops to 127.0.0.1:" +
                           std::to_string(group.replica().port())))
      << s.Log();
  for (int i = 0; i < 10; ++i) {
    HttpReply after = Post(s.port(), "/upload", "after the switch");
    ASSERT_EQ(after.status, 200) << i;
    EXPECT_EQ(group.replica().Cli({"EXISTS", ItemKey(after.body)}), "1") << i;
  }
  EXPECT_EQ(Get(s.port(), "/download/" + before.body).body, "before the switch");
}

// The TLS file members of a FleetServer: the authority `ca` (a file of
// `files`) and no client certificate.
std::string TlsCa(const TlsFiles& files, const std::string& ca = "ca.crt") {
  return "\"redis_tls_ca\":\"" + files.File(ca) + "\"";
}

// An upload of `size` bytes through `s` and its download: whether both
// went through and the body came back whole.
::testing::AssertionResult DropCycle(const FleetServer& s, size_t size, unsigned seed) {
  const std::string body = RandomBytes(size, seed);
  HttpReply up = Post(s.port(), "/upload", body);
  if (up.status != 200) return ::testing::AssertionFailure() << "upload: " << up.raw << s.Log();
  HttpReply got = Get(s.port(), "/download/" + up.body);
  if (got.status != 200 || got.body != body) return ::testing::AssertionFailure() << "download: " << got.status;
  return ::testing::AssertionSuccess();
}

// rediss-sentinel://: sentinels, master and replica all on TLS ports only.
// The server asks the sentinels over TLS, writes to the master over TLS,
// follows a switch the sentinels announce on their TLS watch, and with an
// authority that did not sign the sentinels' certificates speaks to none of
// them and says why.
TEST(RedisSentinelTest, SentinelsAndNodesOnTls) {
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  SentinelGroupOptions on_tls;
  on_tls.tls_dir = files.dir();
  RedisSentinelGroup group(on_tls);
  const std::string url = group.Url("rediss-sentinel");
  FleetServer s(url, TlsCa(files));
  EXPECT_NE(s.Log().find("(Storage: " + url + "/0,"), std::string::npos) << s.Log();
  ASSERT_EQ(Get(s.port(), "/healthz").status, 200) << s.Log();
  for (size_t size : {size_t{10}, size_t{700} << 10}) EXPECT_TRUE(DropCycle(s, size, 1)) << size;
  HttpReply kept = Post(s.port(), "/upload", "on the first master");
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(group.master().Cli({"EXISTS", ItemKey(kept.body)}), "1");

  RunResult failover = group.Failover();
  ASSERT_EQ(failover.status, 0) << failover.out << failover.err;
  ASSERT_TRUE(group.WaitForSwitch(1));
  ASSERT_TRUE(s.WaitForLog("the sentinels of " + url + "/0 moved the master drops to 127.0.0.1:" +
                           std::to_string(group.replica().port())))
      << s.Log();
  HttpReply after = Post(s.port(), "/upload", "on the second master");
  ASSERT_EQ(after.status, 200) << after.raw;
  EXPECT_EQ(group.replica().Cli({"EXISTS", ItemKey(after.body)}), "1");
  EXPECT_EQ(Get(s.port(), "/download/" + kept.body).body, "on the first master");

  FleetServer refused(url, TlsCa(files, "other-ca.crt"));
  EXPECT_EQ(Get(refused.port(), "/healthz").status, 503);
  EXPECT_EQ(Post(refused.port(), "/upload", "secret").status, 503);
  EXPECT_TRUE(refused.WaitForLog("Health: storage unavailable: no sentinel of " + url +
                                 "/0 named the master drops (127.0.0.1:"))
      << refused.Log();
  EXPECT_TRUE(refused.WaitForLog(": the TLS handshake failed: its certificate is not trusted (")) << refused.Log();
}

// Sentinels with a requirepass of their own, beside a master with another:
// the address's password is the master's. Without redis_sentinel_password
// the server is 503 and its log says what to set; with a wrong one, that
// the sentinels refused it; with the right one it works, and so does an ACL
// user of the sentinels (redis_sentinel_user) allowed no more than the
// question and the +switch-master channel; both follow a switch the
// sentinels announce on the watch that signed in too. No password is ever
// logged.
TEST(RedisSentinelTest, SentinelsThatWantAPasswordOfTheirOwn) {
  SentinelGroupOptions o;
  o.master_password = "master-secret";
  o.sentinel_password = "sentinel-secret";
  RedisSentinelGroup group(o);
  const std::string url = group.Url();
  std::string masked = "redis-sentinel://:***@";
  for (int i = 0; i < 3; ++i) masked += (i > 0 ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(group.sentinel(i).port());
  masked += "/drops/0";
  struct Refused {
    std::string extra;
    std::string line;
  };
  const Refused refused[] = {
      {"", "Health: storage unavailable: the sentinels of " + masked +
               " want a password: set \"redis_sentinel_password\" (the credentials in the address are the master's) "
               "(127.0.0.1:"},
      {"\"redis_sentinel_password\":\"not-the-sentinels-one\"",
       "Health: storage unavailable: the sentinels of " + masked + " refused \"redis_sentinel_password\" (127.0.0.1:"},
  };
  for (const Refused& r : refused) {
    FleetServer s(url, r.extra);
    EXPECT_EQ(Get(s.port(), "/healthz").status, 503) << r.extra;
    EXPECT_EQ(Post(s.port(), "/upload", "x").status, 503) << r.extra;
    EXPECT_TRUE(s.WaitForLog(r.line)) << s.Log();
    EXPECT_EQ(s.Log().find("not-the-sentinels-one"), std::string::npos) << s.Log();
  }

  for (int i = 0; i < 3; ++i) {
    RunResult acl = group.SentinelCli(i, {"ACL", "SETUSER", "watcher", "on", ">watcher-secret", "resetchannels",
                                          "&+switch-master", "+sentinel|get-master-addr-by-name", "+subscribe"});
    ASSERT_EQ(acl.out, "OK\n") << acl.err;
  }
  FleetServer s(url, "\"redis_sentinel_password\":\"sentinel-secret\"");
  FleetServer as_user(url, "\"redis_sentinel_user\":\"watcher\",\"redis_sentinel_password\":\"watcher-secret\"");
  for (FleetServer* one : {&s, &as_user}) {
    ASSERT_EQ(Get(one->port(), "/healthz").status, 200) << one->Log();
    EXPECT_TRUE(DropCycle(*one, 1000, 3));
  }
  HttpReply kept = Post(s.port(), "/upload", "on the first master");
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(group.master().Cli({"EXISTS", ItemKey(kept.body)}), "1");
  RunResult failover = group.Failover();
  ASSERT_EQ(failover.status, 0) << failover.out << failover.err;
  ASSERT_TRUE(group.WaitForSwitch(1));
  for (FleetServer* one : {&s, &as_user}) {
    ASSERT_TRUE(one->WaitForLog("the sentinels of " + masked + " moved the master drops to 127.0.0.1:" +
                                std::to_string(group.replica().port())))
        << one->Log();
    HttpReply after = Post(one->port(), "/upload", "on the second master");
    ASSERT_EQ(after.status, 200) << after.raw;
    EXPECT_EQ(group.replica().Cli({"EXISTS", ItemKey(after.body)}), "1");
    EXPECT_EQ(one->Log().find("secret"), std::string::npos) << one->Log();
  }
  EXPECT_EQ(Get(as_user.port(), "/download/" + kept.body).body, "on the first master");
}

// Drop cycles (an upload, then its download) from two servers while the
// master is killed and a replica promoted. With redis_min_replicas 1 every
// acknowledged upload survives the failover and no item is delivered twice;
// without, the same run's figures are printed for comparison.
TEST(RedisSentinelTest, MasterKilledUnderLoad) {
  for (int min_replicas : {1, 0}) {
    RedisSentinelGroup group;
    const std::string extra = "\"redis_timeout\":\"1s\",\"redis_min_replicas\":" + std::to_string(min_replicas);
    FleetServer a(group.Url(), extra);
    FleetServer b(group.Url(), extra);
    std::mutex mu;
    std::map<std::string, std::string> acked;  // id -> body
    std::map<std::string, int> delivered;      // id -> 200s
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t) {
      load.emplace_back([&, t] {
        unsigned n = 0;
        while (!stop.load()) {
          const int up_port = (t + n) % 2 == 0 ? a.port() : b.port();
          const int down_port = up_port == a.port() ? b.port() : a.port();
          const std::string body = RandomBytes(2000 + n % 3000, static_cast<unsigned>(t * 100000) + n);
          ++n;
          HttpReply up = Post(up_port, "/upload", body);
          if (up.status != 200) {
            refused++;
            // A refusal comes at once while there is no master: the load
            // does not spin on it.
            std::this_thread::sleep_for(2ms);
            continue;
          }
          {
            std::lock_guard lock(mu);
            acked[up.body] = body;
          }
          HttpReply got = Get(down_port, "/download/" + up.body);
          std::lock_guard lock(mu);
          if (got.status == 200) {
            delivered[up.body]++;
            EXPECT_TRUE(got.body == body);
          }
        }
      });
    }
    const auto cycles = [&] {
      std::lock_guard lock(mu);
      return acked.size();
    };
    while (cycles() < 100) std::this_thread::sleep_for(5ms);
    group.master().Stop(SIGKILL);
    ASSERT_TRUE(group.WaitForSwitch(1));
    // The old master comes back (empty) as the new one's replica, so that
    // writes can be confirmed again.
    ASSERT_TRUE(group.master().Start());
    group.master().Cli({"REPLICAOF", "127.0.0.1", std::to_string(group.replica().port())});
    ASSERT_TRUE(group.master().WaitForLog("MASTER <-> REPLICA sync: Finished with success"));
    const size_t at_return = cycles();
    while (cycles() < at_return + 100) std::this_thread::sleep_for(5ms);
    stop = true;
    for (auto& t : load) t.join();
    // Whatever was acknowledged and not yet delivered is fetched now.
    int missing = 0, twice = 0;
    for (const auto& [id, body] : acked) {
      if (delivered[id] > 0) continue;
      HttpReply got = Get(a.port(), "/download/" + id);
      if (got.status == 200) {
        delivered[id]++;
        EXPECT_TRUE(got.body == body);
      } else {
        ++missing;
      }
    }
    for (const auto& [id, count] : delivered) twice += count > 1 ? 1 : 0;
    std::printf("redis_min_replicas %d: %zu uploads acknowledged, %d refused, %d lost, %d delivered twice\n",
                min_replicas, acked.size(), refused.load(), missing, twice);
    if (min_replicas > 0) {
      EXPECT_EQ(missing, 0);
      EXPECT_EQ(twice, 0);
    }
  }
}

// A three-master cluster behind redis-cluster://: items land on every
// master and come back from either server, 64 racing downloads of an item
// get one 200 among them, and slots migrated during a drop-cycle load
// (redis-cli --cluster reshard) cost no client an error, nor an item.
TEST(RedisClusterTest, EveryMasterOneDeliveryAndAReshardUnderLoad) {
  RedisCluster cluster;
  const std::string url = "redis-cluster://127.0.0.1:" + std::to_string(cluster.node(0).port()) + ",127.0.0.1:" +
                          std::to_string(cluster.node(1).port());
  FleetServer a(url);
  FleetServer b(url);
  EXPECT_NE(a.Log().find("(Storage: " + url + ","), std::string::npos) << a.Log();
  EXPECT_EQ(Get(a.port(), "/healthz").status, 200) << a.Log();
  std::vector<std::string> ids, bodies;
  for (int i = 0; i < 60; ++i) {
    bodies.push_back(RandomBytes(i % 3 == 0 ? 300 * 1024 : 500, static_cast<unsigned>(i)));
    HttpReply up = Post((i % 2 == 0 ? a : b).port(), "/upload", bodies.back());
    ASSERT_EQ(up.status, 200) << up.raw;
    ids.push_back(up.body);
  }
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(Keys(cluster.node(n)).empty()) << n;
  for (size_t i = 0; i < ids.size(); ++i) {
    HttpReply got = Get((i % 2 == 0 ? b : a).port(), "/download/" + ids[i]);
    EXPECT_EQ(got.status, 200) << i;
    EXPECT_TRUE(got.body == bodies[i]) << i;
  }

  for (int item = 0; item < 6; ++item) {
    const std::string id = Post(a.port(), "/upload", "raced " + std::to_string(item)).body;
    std::atomic<int> ok{0}, gone{0};
    std::vector<std::thread> racers;
    for (int r = 0; r < 64; ++r) {
      racers.emplace_back([&, r] {
        const int status = Get((r % 2 == 0 ? a : b).port(), "/download/" + id).status;
        if (status == 200) ok++;
        if (status == 404) gone++;
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(ok.load(), 1) << item;
    EXPECT_EQ(gone.load(), 63) << item;
  }

  // Items waiting through the reshard, and a load of drop cycles during it.
  std::vector<std::string> waiting;
  for (int i = 0; i < 100; ++i) waiting.push_back(Post(b.port(), "/upload", "waits " + std::to_string(i)).body);
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0}, errors{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&, t] {
      for (unsigned n = 0; !stop.load(); ++n) {
        const std::string body = "cycle " + std::to_string(t) + " " + std::to_string(n);
        HttpReply up = Post((n % 2 == 0 ? a : b).port(), "/upload", body);
        HttpReply got = up.status == 200 ? Get((n % 2 == 0 ? b : a).port(), "/download/" + up.body) : up;
        if (up.status != 200 || got.status != 200 || got.body != body) {
          errors++;
        } else {
          cycles++;
        }
      }
    });
  }
  const std::string from = cluster.node(0).Cli({"CLUSTER", "MYID"});
  const std::string to = cluster.node(1).Cli({"CLUSTER", "MYID"});
  RunOptions options;
  options.timeout_ms = 120000;
  RunResult reshard =
      RunProcess({FindProgram("redis-cli"), "--cluster", "reshard", "127.0.0.1:" + std::to_string(cluster.node(0).port()),
                  "--cluster-from", from, "--cluster-to", to, "--cluster-slots", "600", "--cluster-yes"},
                 options);
  stop = true;
  for (auto& t : load) t.join();
  ASSERT_EQ(reshard.status, 0) << reshard.out << reshard.err;
  std::printf("%d drop cycles during the reshard, %d errors\n", cycles.load(), errors.load());
  EXPECT_GT(cycles.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  for (size_t i = 0; i < waiting.size(); ++i) {
    HttpReply got = Get(a.port(), "/download/" + waiting[i]);
    EXPECT_EQ(got.status, 200) << i;
    EXPECT_EQ(got.body, "waits " + std::to_string(i));
  }
}

// rediss-cluster://: every node on a TLS port only, its bus and its
// replication on TLS too. Items land on every master and come back; with an
// authority that did not sign the nodes' certificates nothing is spoken to,
// and the log says why.
TEST(RedisClusterTest, ClusterOnTls) {
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  RedisCluster cluster(/*replicas=*/0, files.dir());
  const std::string url = cluster.Url("rediss-cluster");
  FleetServer s(url, TlsCa(files));
  EXPECT_NE(s.Log().find("(Storage: " + url + ","), std::string::npos) << s.Log();
  EXPECT_EQ(Get(s.port(), "/healthz").status, 200) << s.Log();
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(DropCycle(s, i % 10 == 0 ? size_t{700} << 10 : 100 + static_cast<size_t>(i), static_cast<unsigned>(i)))
        << i;
  }
  std::vector<std::string> waiting;
  for (int i = 0; i < 30; ++i) waiting.push_back(Post(s.port(), "/upload", "waits " + std::to_string(i)).body);
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(Keys(cluster.node(n)).empty()) << n;
  for (size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(Get(s.port(), "/download/" + waiting[i]).body, "waits " + std::to_string(i));

  FleetServer refused(url, TlsCa(files, "other-ca.crt"));
  EXPECT_EQ(Get(refused.port(), "/healthz").status, 503);
  EXPECT_EQ(Post(refused.port(), "/upload", "secret").status, 503);
  EXPECT_TRUE(refused.WaitForLog("the TLS handshake with Redis at " + url + " failed: its certificate is not trusted ("))
      << refused.Log();
}

// Every master of a cluster counts, not only the node named: one that
// would evict refuses the start and is named; the least proto-max-bulk-len
// of them bounds an item; and /healthz writes to each, so that any one
// master frozen makes it 503, naming that master, until it answers again.
TEST(RedisClusterTest, EveryMasterIsAskedAtStartAndWrittenByHealth) {
  RedisCluster cluster;
  const std::string url = cluster.Url();
  const auto port = [&](int n) { return std::to_string(cluster.node(n).port()); };
  ASSERT_EQ(cluster.node(2).Cli({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"}), "OK");
  {
    FleetServer s(url, "", /*wait=*/false);
    EXPECT_EQ(s.process().Wait(20000), 1) << s.Log();
    EXPECT_NE(s.Log().find("Config error: Redis at " + url + " (master 127.0.0.1:" + port(2) +
                           ") evicts keys when it is full (maxmemory-policy allkeys-lru)"),
              std::string::npos)
        << s.Log();
  }
  ASSERT_EQ(cluster.node(2).Cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");

  ASSERT_EQ(cluster.node(1).Cli({"CONFIG", "SET", "proto-max-bulk-len", "2mb"}), "OK");
  FleetServer s(url, "\"redis_timeout\":\"500ms\"");
  const int64_t limit = (int64_t{2} << 20) - 33;
  EXPECT_EQ(Get(s.port(), "/limits").body.rfind("{\"max_file_size\":" + std::to_string(limit) + ",", 0), 0u);
  EXPECT_NE(s.Log().find("Redis at " + url + " holds values of at most " + std::to_string(limit) +
                         " bytes (proto-max-bulk-len)"),
            std::string::npos)
      << s.Log();
  HttpReply big = RawRequest(s.port(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                           std::to_string(limit + 1) + "\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(big.status, 413) << big.raw;

  ASSERT_EQ(Get(s.port(), "/healthz").status, 200) << s.Log();
  for (int n = 0; n < 3; ++n) {
    cluster.node(n).Pause();
    EXPECT_TRUE(WaitForHealth(s.port(), 503, 10s)) << n;
    EXPECT_TRUE(s.WaitForLog("Health: storage unavailable: the cluster master 127.0.0.1:" + port(n) +
                             " takes no write now ("))
        << s.Log();
    cluster.node(n).Resume();
    // Back at once; or, had the others marked it failed meanwhile, once
    // the cluster has taken it back.
    EXPECT_TRUE(WaitForHealth(s.port(), 200, 30s)) << n << s.Log();
  }
  EXPECT_TRUE(DropCycle(s, 1000, 4));
}

// A master of the cluster lost: /healthz is 503 at once, and once one of
// its replicas has taken over, the servers find it (the slot map is learnt
// again), /healthz is 200 again, and every upload that was acknowledged with
// redis_min_replicas 1 is there to be downloaded (from a server that asks no
// replica of the promoted one, which has none left).
TEST(RedisClusterTest, MasterLostToItsReplica) {
  RedisCluster cluster(/*replicas=*/1);
  // Which replica serves which master is the cluster's choice: the master
  // killed is the one node 3 replicates.
  const std::string role = cluster.node(3).Cli({"ROLE"});
  int master = -1;
  for (int n = 0; n < 3; ++n) {
    if (role.find("\n" + std::to_string(cluster.node(n).port()) + "\n") != std::string::npos) master = n;
  }
  ASSERT_GE(master, 0) << role;
  const int seed = (master + 1) % 3;
  const std::string url = "redis-cluster://127.0.0.1:" + std::to_string(cluster.node(seed).port());
  FleetServer s(url, "\"redis_min_replicas\":1,\"redis_timeout\":\"1s\"");
  FleetServer d(url, "\"redis_timeout\":\"1s\"");
  std::vector<std::string> ids;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    // Until each master has counted its replica's first acknowledgement,
    // WAIT finds none: such an upload is refused and leaves nothing.
    HttpReply up = Post(s.port(), "/upload", "kept " + std::to_string(i));
    while (up.status == 503 && std::chrono::steady_clock::now() < start + 10s) {
      std::this_thread::sleep_for(20ms);
      up = Post(s.port(), "/upload", "kept " + std::to_string(i));
    }
    ASSERT_EQ(up.status, 200) << up.raw;
    ids.push_back(up.body);
  }
  ASSERT_FALSE(Keys(cluster.node(master)).empty());
  ASSERT_EQ(Get(d.port(), "/healthz").status, 200) << d.Log();
  cluster.node(master).Stop(SIGKILL);
  // Not ready while that master's slots have no master.
  EXPECT_EQ(Get(d.port(), "/healthz").status, 503);
  ASSERT_TRUE(cluster.node(3).WaitForLog("Failover election won", 1, 30s)) << cluster.node(3).Log();
  // Until its replica has taken over, that master's items answer 503.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (size_t i = 0; i < ids.size(); ++i) {
    HttpReply got = Get(d.port(), "/download/" + ids[i]);
    while (got.status == 503 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      got = Get(d.port(), "/download/" + ids[i]);
    }
    EXPECT_EQ(got.status, 200) << i;
    EXPECT_EQ(got.body, "kept " + std::to_string(i));
  }
  // Ready again once the promoted replica is in the map.
  EXPECT_TRUE(WaitForHealth(d.port(), 200)) << d.Log();
}

}  // namespace
}  // namespace ombrix::testing
