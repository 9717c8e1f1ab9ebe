#include "server/store/redis/redis_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/redis_fleet.h"
#include "tests/redis_server.h"

namespace ombrix::server {
namespace {

using ombrix::testing::RedisServer;
using namespace std::chrono_literals;

RedisAddress addressOf(const std::string& url) {
  auto [address, st] = ParseRedisUrl(url);
  EXPECT_TRUE(st.ok()) << st.message();
  return address;
}

// A value that holds every byte, the protocol's own delimiters included.
std::string binaryValue(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 256);
  if (n >= 2) s.replace(0, 2, "\r\n");
  return s;
}

// What one command got back.
struct Answer {
  bool done = false;
  base::Status status;
  int type = 0;
  std::string text;
};

RedisPipe::Done keep(Answer& a) {
  return [&a](base::Result<RedisReply> r) {
    a.done = true;
    a.status = r.status;
    if (r.ok()) {
      a.type = r.value->type;
      if (r.value->type == REDIS_REPLY_INTEGER) a.text = std::to_string(r.value->integer);
      else a.text = std::string(ReplyText(r.value.get()));
    }
  };
}

class RedisPipeTest : public ::testing::Test {
 protected:
  std::shared_ptr<RedisPipe> makePipe(const std::string& url, std::chrono::milliseconds timeout = 2000ms) {
    return std::make_shared<RedisPipe>(ioc_.get_executor(), addressOf(url), timeout);
  }
  // Runs the io_context until every answer is in.
  void runUntil(const std::vector<Answer*>& answers) {
    auto all = [&] {
      for (const Answer* a : answers) {
        if (!a->done) return false;
      }
      return true;
    };
    while (!all()) {
      ioc_.restart();
      ioc_.run_one();
    }
  }
  Answer sendOne(RedisPipe& pipe, const std::vector<std::string_view>& args) {
    Answer a;
    pipe.Send(args, keep(a));
    // Never answered inside Send, whatever happens.
    EXPECT_FALSE(a.done);
    runUntil({&a});
    return a;
  }

  net::io_context ioc_{1};
  RedisServer redis_;
};

// Many commands at once, before any reply: each gets its own, in order, and
// values go both ways byte for byte, also ones far larger than one read.
TEST_F(RedisPipeTest, CommandsSentAtOnceGetTheirOwnReplies) {
  for (const std::string& url :
       {redis_.Url(), redis_.UnixUrl(), "redis://localhost:" + std::to_string(redis_.port())}) {
    auto pipe = makePipe(url);
    const size_t sizes[] = {0, 1, 2, 1400, 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1, 300 * 1024};
    constexpr int kRounds = 40;
    std::vector<std::string> keys, values;
    for (int i = 0; i < kRounds; ++i) {
      for (size_t size : sizes) {
        keys.push_back("pipe:" + std::to_string(keys.size()));
        values.push_back(binaryValue(size, static_cast<unsigned>(keys.size())));
      }
    }
    std::vector<Answer> set(keys.size()), get(keys.size());
    std::vector<size_t> order;
    std::vector<Answer*> all;
    for (size_t i = 0; i < keys.size(); ++i) {
      pipe->Send({"SET", keys[i], values[i]}, keep(set[i]));
      pipe->Send({"GET", keys[i]}, [&, i](base::Result<RedisReply> r) {
        order.push_back(i);
        keep(get[i])(std::move(r));
      });
      all.push_back(&set[i]);
      all.push_back(&get[i]);
    }
    runUntil(all);
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(set[i].status.ok()) << url << ": " << set[i].status.message();
      EXPECT_EQ(set[i].text, "OK");
      ASSERT_EQ(get[i].type, REDIS_REPLY_STRING) << i;
      EXPECT_TRUE(get[i].text == values[i]) << url << ": value " << i << " of " << values[i].size() << " bytes";
      EXPECT_EQ(order[i], i);
    }
    // A reply of Redis's own error is a reply, not a failure.
    Answer wrong = sendOne(*pipe, {"INCR", keys[3]});
    EXPECT_TRUE(wrong.status.ok());
    EXPECT_EQ(wrong.type, REDIS_REPLY_ERROR);
    // An independent client sees what the pipe wrote.
    EXPECT_EQ(redis_.Cli({"STRLEN", keys[3]}), std::to_string(values[3].size()));
    redis_.Cli({"FLUSHALL"});
  }
}

// A callback may send the next command itself: a chain of them runs to its
// end on the one connection.
TEST_F(RedisPipeTest, CallbacksMaySendAgain) {
  auto pipe = makePipe(redis_.Url());
  Answer last;
  int left = 200;
  std::function<void(base::Result<RedisReply>)> next = [&](base::Result<RedisReply> r) {
    ASSERT_TRUE(r.ok()) << r.status.message();
    if (--left == 0) return keep(last)(std::move(r));
    pipe->Send({"INCR", "chain"}, next);
  };
  pipe->Send({"INCR", "chain"}, next);
  runUntil({&last});
  EXPECT_EQ(last.text, "200");
}

// The tests that restart Redis use one on its unix socket alone, so that no
// other process can take its address while it is down.
class RedisPipeRestartTest : public RedisPipeTest {
 protected:
  static ombrix::testing::RedisOptions socketOnly() {
    ombrix::testing::RedisOptions o;
    o.tcp = false;
    return o;
  }
  RedisServer local_{socketOnly()};
};

// Redis restarted while the pipe had nothing to send: the next command goes
// out on a new connection, and is not lost on the old one.
TEST_F(RedisPipeRestartTest, IdleConnectionThatRedisClosedIsReplaced) {
  auto pipe = makePipe(local_.UnixUrl());
  EXPECT_EQ(sendOne(*pipe, {"SET", "k", "before"}).text, "OK");
  ASSERT_TRUE(local_.Start());
  Answer after = sendOne(*pipe, {"SET", "k", "after"});
  EXPECT_TRUE(after.status.ok()) << after.status.message();
  EXPECT_EQ(sendOne(*pipe, {"GET", "k"}).text, "after");
}

// Redis gone, then back; Redis frozen, then thawed: every command waiting
// fails as unavailable, within the time-out, and the same pipe works again.
TEST_F(RedisPipeRestartTest, FailuresAreUnavailableAndThePipeRecovers) {
  auto pipe = makePipe(local_.UnixUrl(), 300ms);
  EXPECT_EQ(sendOne(*pipe, {"PING"}).text, "PONG");

  local_.Stop(SIGKILL);
  Answer refused = sendOne(*pipe, {"PING"});
  EXPECT_EQ(refused.status.kind(), base::Status::Kind::kUnavailable);
  EXPECT_EQ(refused.status.message(),
            "Redis at " + local_.UnixUrl() + "?db=0 cannot be reached: connection refused");
  ASSERT_TRUE(local_.Start());
  EXPECT_EQ(sendOne(*pipe, {"PING"}).text, "PONG");

  local_.Pause();
  std::vector<Answer> waiting(5);
  const auto start = std::chrono::steady_clock::now();
  for (Answer& a : waiting) pipe->Send({"PING"}, keep(a));
  runUntil({&waiting[0], &waiting[1], &waiting[2], &waiting[3], &waiting[4]});
  const auto took = std::chrono::steady_clock::now() - start;
  for (const Answer& a : waiting) {
    EXPECT_EQ(a.status.kind(), base::Status::Kind::kUnavailable);
    EXPECT_NE(a.status.message().find(": timed out"), std::string::npos) << a.status.message();
  }
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  local_.Resume();
  EXPECT_EQ(sendOne(*pipe, {"PING"}).text, "PONG");
}

// Each new connection greets Redis first: the password or the ACL user, the
// database. A refusal fails what waits and never shows the password.
TEST(RedisPipeGreetingTest, CredentialsAndDatabase) {
  ombrix::testing::RedisOptions options;
  options.extra = {"--user", "default", "off", "--user", "alice", "on", ">wonder land", "~*", "+@all"};
  RedisServer redis(options);
  const std::string port = std::to_string(redis.port());
  struct Case {
    std::string url;
    bool ok;
    std::string refusal;  // the failure's message begins with this
  };
  const Case cases[] = {
      {"redis://alice:wonder%20land@127.0.0.1:" + port + "/3", true, ""},
      {"redis://alice:bad-guess@127.0.0.1:" + port, false,
       "Redis at redis://alice:***@127.0.0.1:" + port + "/0 refused the credentials: WRONGPASS"},
      {"redis://127.0.0.1:" + port, false, "Redis at redis://127.0.0.1:" + port + "/0 refused the connection: NOAUTH"},
      {"redis://alice:wonder%20land@127.0.0.1:" + port + "/99", false,
       "Redis at redis://alice:***@127.0.0.1:" + port + "/99 refused the database: ERR"},
  };
  for (const Case& c : cases) {
    net::io_context ioc(1);
    auto pipe = std::make_shared<RedisPipe>(ioc.get_executor(), addressOf(c.url), 2000ms);
    Answer first, second;
    pipe->Send({"SET", "greeted", "yes"}, keep(first));
    pipe->Send({"GET", "greeted"}, keep(second));
    while (!first.done || !second.done) ioc.run_one();
    if (c.ok) {
      EXPECT_EQ(second.text, "yes") << c.url;
      continue;
    }
    for (const Answer* a : {&first, &second}) {
      EXPECT_EQ(a->status.kind(), base::Status::Kind::kUnavailable) << c.url;
      EXPECT_EQ(a->status.message().substr(0, c.refusal.size()), c.refusal) << a->status.message();
      for (const char* secret : {"bad-guess", "wonder"}) {
        EXPECT_EQ(a->status.message().find(secret), std::string::npos) << a->status.message();
      }
    }
  }
  // The first case wrote into database 3 only.
  EXPECT_EQ(redis.Cli({"--user", "alice", "--pass", "wonder land", "--no-auth-warning", "-n", "3", "GET", "greeted"}),
            "yes");
  EXPECT_EQ(redis.Cli({"--user", "alice", "--pass", "wonder land", "--no-auth-warning", "GET", "greeted"}), "");
}

// An io_context that goes while commands wait drops them unanswered: no
// callback runs after its end, and nothing leaks.
TEST_F(RedisPipeTest, EndOfTheIoContextDropsWhatWaits) {
  int called = 0;
  {
    net::io_context ioc(1);
    auto pipe = RedisPipe::For(ioc.get_executor(), 1, RedisPipeSettings{addressOf(redis_.Url()), 2000ms, nullptr, false, false});
    EXPECT_EQ(pipe, RedisPipe::For(ioc.get_executor(), 1, RedisPipeSettings{addressOf(redis_.Url()), 2000ms, nullptr, false, false}));
    EXPECT_NE(pipe, RedisPipe::For(ioc.get_executor(), 2, RedisPipeSettings{addressOf(redis_.Url()), 2000ms, nullptr, false, false}));
    redis_.Pause();
    for (int i = 0; i < 10; ++i) pipe->Send({"PING"}, [&called](base::Result<RedisReply>) { ++called; });
    ioc.poll();
  }
  redis_.Resume();
  EXPECT_EQ(called, 0);
}

// Over TLS: a server whose certificate the given authority signed is
// spoken to (by name with SNI and by address), large values included, with
// and without a client certificate where the server demands one; a wrong
// authority, a name the certificate lacks and a plain-text port are each
// refused with a line that says why, and nothing is sent to such a server.
class RedisPipeTlsTest : public RedisPipeTest {
 protected:
  static ombrix::testing::RedisOptions tlsOptions(const ombrix::testing::TlsFiles& files, bool client_certs) {
    ombrix::testing::RedisOptions o;
    o.tls_dir = files.dir();
    o.tls_client_certs = client_certs;
    return o;
  }
  std::shared_ptr<RedisPipe> tlsPipe(const std::string& url, const std::string& ca, bool client_cert,
                                     std::chrono::milliseconds timeout = 2000ms) {
    auto [ctx, st] = MakeRedisTlsContext(ca, client_cert ? files_.File("client.crt") : "",
                                         client_cert ? files_.File("client.key") : "");
    EXPECT_TRUE(st.ok()) << st.message();
    return std::make_shared<RedisPipe>(ioc_.get_executor(), addressOf(url), timeout, ctx);
  }
  ombrix::testing::TlsFiles files_;
};

TEST_F(RedisPipeTlsTest, VerifiedServerIsSpokenTo) {
  RedisServer tls(tlsOptions(files_, false));
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto pipe = tlsPipe(tls.TlsUrl(host), files_.File("ca.crt"), false);
    const std::string big = binaryValue(700 * 1024, 3);
    Answer set = sendOne(*pipe, {"SET", "k", big});
    ASSERT_TRUE(set.status.ok()) << host << ": " << set.status.message();
    Answer get = sendOne(*pipe, {"GET", "k"});
    EXPECT_TRUE(get.text == big) << host;
  }
  EXPECT_EQ(tls.Cli({"STRLEN", "k"}), std::to_string(700 * 1024));
}

TEST_F(RedisPipeTlsTest, ClientCertificateWhereTheServerAsksForOne) {
  RedisServer tls(tlsOptions(files_, true));
  Answer with = sendOne(*tlsPipe(tls.TlsUrl(), files_.File("ca.crt"), true), {"PING"});
  EXPECT_TRUE(with.status.ok()) << with.status.message();
  EXPECT_EQ(with.text, "PONG");
  Answer without = sendOne(*tlsPipe(tls.TlsUrl(), files_.File("ca.crt"), false), {"PING"});
  EXPECT_EQ(without.status.kind(), base::Status::Kind::kUnavailable);
}

TEST_F(RedisPipeTlsTest, UntrustedOrMisnamedServersAreRefused) {
  RedisServer tls(tlsOptions(files_, false));
  const std::string port = std::to_string(tls.port());
  struct Case {
    std::string url, ca, why;
  };
  const Case cases[] = {
      {tls.TlsUrl(), files_.File("other-ca.crt"),
       "the TLS handshake with Redis at rediss://127.0.0.1:" + port + "/0 failed: its certificate is not trusted ("},
      // The system's authorities know nothing of the test's own.
      {tls.TlsUrl(), "",
       "the TLS handshake with Redis at rediss://127.0.0.1:" + port + "/0 failed: its certificate is not trusted ("},
      // A plain-text Redis on a rediss:// address waits for more of what it
      // takes for a command.
      {"rediss://127.0.0.1:" + std::to_string(redis_.port()), files_.File("ca.crt"),
       "Redis at rediss://127.0.0.1:" + std::to_string(redis_.port()) +
           "/0: timed out in the TLS handshake (is it a TLS port?)"},
  };
  for (const Case& c : cases) {
    Answer a = sendOne(*tlsPipe(c.url, c.ca, false, 500ms), {"SET", "refused", "1"});
    EXPECT_EQ(a.status.kind(), base::Status::Kind::kUnavailable) << c.url;
    EXPECT_EQ(a.status.message().substr(0, c.why.size()), c.why) << c.url << ": " << a.status.message();
  }
  EXPECT_EQ(tls.Cli({"EXISTS", "refused"}), "0");
  EXPECT_EQ(redis_.Cli({"EXISTS", "refused"}), "0");
}

TEST_F(RedisPipeTlsTest, CertificateForAnotherNameIsRefused) {
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2 (which
  // reaches the same loopback server when it listens on every address).
  ombrix::testing::RedisOptions o = tlsOptions(files_, false);
  o.extra = {"--bind", "127.0.0.1", "127.0.0.2"};
  RedisServer tls(o);
  Answer a = sendOne(*tlsPipe("rediss://127.0.0.2:" + std::to_string(tls.port()), files_.File("ca.crt"), false),
                     {"PING"});
  EXPECT_EQ(a.status.kind(), base::Status::Kind::kUnavailable);
  EXPECT_NE(a.status.message().find("its certificate is not trusted (IP address mismatch)"), std::string::npos)
      << a.status.message();
}

TEST(RedisTlsContextTest, FilesThatCannotBeUsedAreNamed) {
  ombrix::testing::TlsFiles files;
  struct Case {
    std::string ca, cert, key, starts;
  };
  const Case cases[] = {
      {"/nonexistent/ca.pem", "", "", "\"redis_tls_ca\": /nonexistent/ca.pem holds no usable certificate"},
      {files.File("server.ext"), "", "", "\"redis_tls_ca\": " + files.File("server.ext")},
      {"", files.File("client.key"), files.File("client.key"), "\"redis_tls_cert\": " + files.File("client.key")},
      {"", files.File("client.crt"), files.File("client.crt"), "\"redis_tls_key\": " + files.File("client.crt")},
      {"", files.File("client.crt"), files.File("server.key"),
       "\"redis_tls_key\": " + files.File("server.key") + " is not the key of " + files.File("client.crt")},
  };
  for (const Case& c : cases) {
    auto [ctx, st] = MakeRedisTlsContext(c.ca, c.cert, c.key);
    EXPECT_EQ(st.kind(), base::Status::Kind::kInvalidArgument) << c.starts;
    EXPECT_EQ(st.message().substr(0, c.starts.size()), c.starts) << st.message();
  }
  EXPECT_TRUE(MakeRedisTlsContext("", "", "").status.ok());
  EXPECT_TRUE(MakeRedisTlsContext(files.File("ca.crt"), files.File("client.crt"), files.File("client.key")).status.ok());
}

}  // namespace
}  // namespace ombrix::server
