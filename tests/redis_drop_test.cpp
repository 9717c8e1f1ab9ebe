// Drops through the Redis store: the real `ombrix server` (two of them sharing
// one Redis of the test's own), `ombrix send` and `ombrix get`, raw HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"
#include "tests/redis_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;

// Both the password redis-server is started with and the text searched for in the server's output,
// so it must be a string that the output would not contain for another reason.
constexpr char kPassword[] = "drop-secret-7";
// Compared with whole bodies, final newline included. The tests expect the same text for an item
// already fetched and for one that has expired.
constexpr char kBurnt[] = "File not found or already burnt\n";

// An ombrix server on the Redis store.
class RedisDropServer {
 public:
  RedisDropServer(const RedisServer& redis, const std::string& extra = "\"retention\":\"24h\"")
      : RedisDropServer(redis.Url(), extra) {}
  RedisDropServer(const std::string& url, const std::string& extra) {
    // The limit is 20 MiB, twice the largest body sent here. The prefix is part of the contract
    // with the tests, which look items up in Redis as "drop:{<id>}". `extra` comes last and must
    // be JSON members without a trailing comma.
    const std::string members =
        "\"max_file_size\":20971520,\"store\":\"" + url + "\",\"redis_prefix\":\"drop:\"," + extra;
    // Port 0 in the file and in the last argument lets the system choose the port, so several
    // servers can run side by side; the real one is read back below.
    process_ = std::make_unique<ServerProcess>(dir_.path(), WriteConfig(dir_.path(), 0, dir_.File("unused"), members), 0);
    port_ = process_->port();
  }
  int port() const { return port_; }
  ServerProcess& process() { return *process_; }
  const TempDir& dir() const { return dir_; }

 private:
  // Declared before process_, so the directory exists when the configuration is written into it
  // and is removed after the process has ended.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// Each test gets a Redis of its own and one server on it, so a test may demand that no key at all
// is left at its end.
class RedisDropTest : public ::testing::Test {
 protected:
  RedisDropTest() : redis_(withPassword()) {}
  static RedisOptions withPassword() {
    RedisOptions o;
    o.password = kPassword;
    return o;
  }
  // The check sits here and not in the constructor because ASSERT_TRUE returns from the function,
  // which a constructor does not allow. When it fails, the test body is not run.
  void SetUp() override {
    a_ = std::make_unique<RedisDropServer>(redis_);
    ASSERT_TRUE(a_->process().Running()) << a_->process().Stderr();
  }

  // Declared before a_, so the server is stopped first and does not lose its Redis while it still
  // runs.
  RedisServer redis_;
  std::unique_ptr<RedisDropServer> a_;
};

TEST_F(RedisDropTest, StartUpLineShowsTheStoreWithoutItsPassword) {
  // The user name is empty, hence the colon right after the slashes. RedisServer::Url() ends at
  // the port, so the "/0" is added by the server.
  const std::string expected = "(Storage: redis://:***@127.0.0.1:" + std::to_string(redis_.port()) + "/0,";
  ASSERT_TRUE(WaitForPort(a_->port(), 10000));
  EXPECT_NE(a_->process().Stdout().find(expected), std::string::npos) << a_->process().Stdout();
  // A whole drop with its log lines, and still no password anywhere.
  const std::string id = Post(a_->port(), "/upload", "hello").body;
  EXPECT_EQ(Get(a_->port(), "/download/" + id).body, "hello");
  const std::string everything = a_->process().Stdout() + a_->process().Stderr() + Get(a_->port(), "/metrics").raw;
  EXPECT_EQ(everything.find(kPassword), std::string::npos) << everything;
}

TEST_F(RedisDropTest, WholeDropAcrossTwoServers) {
  RedisDropServer b(redis_);
  ASSERT_TRUE(b.process().Running()) << b.process().Stderr();
  const std::string data = RandomBytes(3 << 20, 7);
  WriteFile(a_->dir().File("file.bin"), data);
  RunOptions in_a;
  in_a.cwd = a_->dir().path();
  RunResult sent = RunProcess({Binary(), "send", "-file", "file.bin", "-host", "http://127.0.0.1:" + std::to_string(a_->port())}, in_a);
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  const std::string id = LineAfter(sent.out, "ID:  "), key = LineAfter(sent.out, "KEY: ");
  // Both servers count what the fleet stores, not what each stored itself
  // (each sends its changes to Redis within a moment).
  for (int port : {a_->port(), b.port()}) {
    EXPECT_TRUE(WaitForText([port] { return Get(port, "/metrics").body; }, "\nombrix_stored_items 1\n", 1,
                            std::chrono::seconds(10)))
        << port;
  }
  RunOptions in_b;
  in_b.cwd = b.dir().path();
  RunResult got = RunProcess({Binary(), "get", "-id", id, "-key", key, "-host", "http://127.0.0.1:" + std::to_string(b.port())}, in_b);
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(ReadFile(b.dir().File("downloaded_file.bin")) == data);
  // Burnt on both.
  EXPECT_EQ(Get(a_->port(), "/download/" + id).body, kBurnt);
  EXPECT_EQ(Get(b.port(), "/download/" + id).body, kBurnt);
  for (int port : {a_->port(), b.port()}) {
    for (const char* gauge : {"\nombrix_stored_items 0\n", "\nombrix_stored_bytes 0\n"}) {
      EXPECT_TRUE(WaitForText([port] { return Get(port, "/metrics").body; }, gauge, 1, std::chrono::seconds(10)))
          << port << gauge;
    }
  }
  // Nothing of it is left but the sender's small record of its delivery.
  EXPECT_EQ(redis_.Cli({"KEYS", "drop:{*"}), "drop:{" + id + "}:owner");
  EXPECT_EQ(redis_.Cli({"HGET", "drop:{" + id + "}:owner", "s"}), "delivered");
}

// A small item is stored and claimed from the network thread, a larger one
// through the file pool: on both paths a wrong or missing proof gets 403 and
// leaves the item in Redis as it was, and the right one gets it once.
TEST_F(RedisDropTest, KeyProofHoldsForSmallAndLargeItems) {
  const Key proof_key;
  const std::string verifier = "Ombrix-Verifier: " + UrlSafe(proof_key.verifier) + "\r\n";
  const std::string proof = "Ombrix-Proof: " + UrlSafe(proof_key.proof) + "\r\n";
  const auto download = [&](const std::string& id, const std::string& header) {
    return RawRequest(a_->port(), Request("GET", "/download/" + id, "", "Connection: close\r\n" + header));
  };
  for (size_t size : {size_t{1400}, size_t{300000}}) {
    const std::string body = RandomBytes(size, 9);
    HttpReply up = RawRequest(a_->port(), Request("POST", "/upload", body, verifier));
    ASSERT_EQ(up.status, 200) << up.raw;
    const std::string key = "drop:{" + up.body + "}";
    const std::string stored = redis_.Cli({"GET", key});
    for (const std::string& header : {std::string(), "Ombrix-Proof: " + UrlSafe(RandomBytes(32, 6)) + "\r\n"}) {
      HttpReply r = download(up.body, header);
      EXPECT_EQ(r.status, 403) << size << ": " << r.raw;
      EXPECT_EQ(r.body, "Wrong key\n") << size;
      EXPECT_TRUE(redis_.Cli({"GET", key}) == stored) << size;
    }
    HttpReply got = download(up.body, proof);
    EXPECT_EQ(got.status, 200) << size;
    EXPECT_TRUE(got.body == body) << size;
    EXPECT_EQ(download(up.body, proof).status, 404) << size;
  }
  EXPECT_EQ(redis_.Cli({"KEYS", "drop:{*"}), "");
}

TEST_F(RedisDropTest, RacingClientsAcrossTwoServersGetOneDeliveryPerItem) {
  RedisDropServer b(redis_);
  ASSERT_TRUE(b.process().Running()) << b.process().Stderr();
  constexpr int kClients = 64;
  for (int round = 0; round < 20; ++round) {
    // Even rounds use a small item and odd rounds a large one, so both ways of claiming are raced.
    // The round is also the seed, which gives each round a different body.
    const std::string body = RandomBytes(round % 2 == 0 ? 1400 : 200000, round);
    const std::string id = Post(a_->port(), "/upload", body).body;
    std::atomic<int> delivered{0}, burnt{0}, other{0};
    // Holds the threads until all 64 have arrived, then lets them go together. Without it the
    // first could be finished before the last is even started, and there would be little of a
    // race.
    std::barrier sync(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        sync.arrive_and_wait();
        HttpReply r = Get(c % 2 == 0 ? a_->port() : b.port(), "/download/" + id);
        // A 200 with a cut or foreign body counts as `other`, not as a delivery, so the three
        // totals must come out as 1, 63 and 0.
        if (r.status == 200 && r.body == body) {
          ++delivered;
        } else if (r.status == 404 && r.body == kBurnt) {
          ++burnt;
        } else {
          ++other;
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(delivered.load(), 1) << round;
    EXPECT_EQ(burnt.load(), kClients - 1) << round;
    EXPECT_EQ(other.load(), 0) << round;
  }
}

TEST_F(RedisDropTest, ItemsExpireByTheirTimeToLive) {
  RedisDropServer s(redis_, "\"retention\":\"1s\"");
  ASSERT_TRUE(s.process().Running()) << s.process().Stderr();
  const std::string id = Post(s.port(), "/upload", "short-lived").body;
  const std::string key = "drop:{" + id + "}";
  // PTTL answers in milliseconds, with -1 for a key without expiry and -2 for a missing key. Both
  // fail the first check, and a retention of 1s allows at most 1000.
  const int pttl = std::stoi(redis_.Cli({"PTTL", key}));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 1000);
  // Gone from Redis by itself, with no sweep and no request.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Asks Redis directly, so the server under test has no part in the expiry. The loop ends early
  // once the key is gone; the deadline keeps a key that stays from hanging the test.
  while (redis_.Cli({"EXISTS", key}) == "1" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(redis_.Cli({"EXISTS", key}), "0");
  EXPECT_EQ(Get(s.port(), "/download/" + id).body, kBurnt);
}

TEST_F(RedisDropTest, RedisAwayGives503UntilItIsBack) {
  ASSERT_EQ(Get(a_->port(), "/healthz").status, 200);
  // This Redis runs without snapshots or an append-only file, so the item is lost in the restart.
  // It serves to show that a download meanwhile gets 503 and not the 404 of a burnt item.
  const std::string before = Post(a_->port(), "/upload", "kept?").body;
  redis_.Stop(SIGTERM);
  HttpReply up = Post(a_->port(), "/upload", "while away");
  EXPECT_EQ(up.status, 503);
  EXPECT_EQ(up.body, "Storage unavailable\n");
  HttpReply down = Get(a_->port(), "/download/" + before);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "Storage unavailable\n");
  EXPECT_EQ(Get(a_->port(), "/healthz").status, 503);
  ASSERT_TRUE(redis_.Start());
  // The restart keeps the port, so the server's configured address is still right. The very first
  // request must succeed, with no retry here.
  EXPECT_EQ(Get(a_->port(), "/healthz").status, 200);
  const std::string id = Post(a_->port(), "/upload", "after").body;
  EXPECT_EQ(Get(a_->port(), "/download/" + id).body, "after");
  EXPECT_TRUE(a_->process().Running());
}

// 64 uploads and then 64 downloads of 10 MiB at once: the server's memory
// stays flat, whatever the total.
TEST_F(RedisDropTest, ManyLargeTransfersKeepMemoryFlat) {
  constexpr int kClients = 64;
  const std::string body = RandomBytes(10 << 20, 3);
  std::vector<std::string> ids(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpReply r = Post(a_->port(), "/upload", body);
      EXPECT_EQ(r.status, 200) << r.raw;
      ids[c] = r.body;
    });
  }
  for (auto& t : clients) t.join();
  clients.clear();
  std::atomic<int> whole{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // A minute each: 640 MiB go through one Redis, on a machine that may be busy.
      HttpReply r = RawRequest(a_->port(), "GET /download/" + ids[c] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Connection: close\r\n\r\n", 60000);
      if (r.body == body) ++whole;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load(), kClients);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and quarantine make the figure meaningless.
  return;
#endif
  const long peak = ProcessStatusBytes(a_->process().pid(), "VmHWM");
  RecordProperty("peak_resident_bytes", std::to_string(peak));
  std::printf("server peak resident memory: %.1f MiB\n", static_cast<double>(peak) / (1 << 20));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64L << 20) << "peak resident memory " << peak;
}

// A Redis whose default user is off and whose one user is an ACL user: the
// server signs in as that user; with a wrong password it keeps running, says
// why on /healthz and refuses uploads, all without showing the password.
TEST(RedisAclTest, AnAclUserSignsInAndAWrongPasswordIsNeverShown) {
  RedisOptions o;
  o.extra = {"--user", "default", "off", "--user", "alice", "on", ">alice-pw-9", "~*", "&*", "+@all"};
  RedisServer redis(o);
  const std::string at = "@127.0.0.1:" + std::to_string(redis.port());
  RedisDropServer good("redis://alice:alice-pw-9" + at, "\"retention\":\"24h\"");
  ASSERT_TRUE(good.process().Running()) << good.process().Stderr();
  EXPECT_NE(good.process().Stdout().find("(Storage: redis://alice:***" + at + "/0,"), std::string::npos)
      << good.process().Stdout();
  EXPECT_EQ(Get(good.port(), "/healthz").status, 200);
  const std::string id = Post(good.port(), "/upload", "for alice").body;
  EXPECT_EQ(Get(good.port(), "/download/" + id).body, "for alice");

  RedisDropServer bad("redis://alice:wrong-pw-5" + at, "\"retention\":\"24h\"");
  ASSERT_TRUE(bad.process().Running()) << bad.process().Stderr();
  HttpReply health = Get(bad.port(), "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "storage unavailable\n");
  EXPECT_NE(bad.process().Stderr().find("Health: storage unavailable: "), std::string::npos) << bad.process().Stderr();
  EXPECT_NE(bad.process().Stderr().find("refused the credentials"), std::string::npos) << bad.process().Stderr();
  HttpReply up = Post(bad.port(), "/upload", "refused");
  EXPECT_EQ(up.status, 503);
  EXPECT_EQ(up.body, "Storage unavailable\n");
  for (RedisDropServer* s : {&good, &bad}) {
    const std::string everything = s->process().Stdout() + s->process().Stderr() + Get(s->port(), "/metrics").raw;
    EXPECT_EQ(everything.find("alice-pw-9"), std::string::npos) << everything;
    EXPECT_EQ(everything.find("wrong-pw-5"), std::string::npos) << everything;
  }
}

}  // namespace
}  // namespace ombrix::testing
