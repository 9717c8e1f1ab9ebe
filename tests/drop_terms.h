// The sender's terms through the real server, on either store: an expiry
// per drop, the owner's receipt and revoke, and no item served past its
// expiry. Included by one test file per store, which names the store with
// TermsBackend() and may add cases of its own.
#ifndef OMBRIX_TESTS_DROP_TERMS_H_
#define OMBRIX_TESTS_DROP_TERMS_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/drop_server.h"
#include "tests/harness.h"
#include "tests/redis_server.h"

namespace ombrix::testing {

enum class Backend { kDirectory, kRedis };
Backend TermsBackend();  // defined by the file that includes this one

constexpr char kItemNotFound[] = "Item not found\n";
constexpr char kNotOwner[] = "Not the owner\n";

// Seconds since the epoch of an RFC 3339 UTC time "2027-01-03T05:00:00Z";
// -1 for anything else.
inline int64_t ParseUtc(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0' || text.size() != 20) return -1;
  return static_cast<int64_t>(timegm(&tm));
}

inline int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An owner token of the test's own and the verifier the upload carries.
struct Owner {
  explicit Owner(unsigned seed = 21) : token(RandomBytes(32, seed)), verifier(Sha256(token)) {}
  std::string token;
  std::string verifier;
  std::string Header() const { return "Ombrix-Owner: " + UrlSafe(token) + "\r\n"; }
  std::string VerifierHeader() const { return "Ombrix-Owner-Verifier: " + UrlSafe(verifier) + "\r\n"; }
};

// One ombrix server on the test's store, restartable on the same storage.
class TermsServer {
 public:
  explicit TermsServer(std::string retention = "24h") : retention_(std::move(retention)) {
    if (TermsBackend() == Backend::kRedis) redis_ = std::make_unique<RedisServer>();
    storage_ = dir_.File("store");
    ::mkdir(storage_.c_str(), 0755);
    Start();
  }

  void Start() {
    std::string members = "\"max_file_size\":1048576,\"retention\":\"" + retention_ + "\"";
    if (redis_) members += ",\"store\":\"" + redis_->Url() + "\",\"redis_prefix\":\"drop:\"";
    process_.reset();
    process_ = std::make_unique<ServerProcess>(dir_.path(), WriteConfig(dir_.path(), 0, storage_, members), 0);
    port_ = process_->port();
  }
  void Restart() {
    ASSERT_EQ(process_->Stop(SIGTERM), 0);
    Start();
  }

  int port() const { return port_; }
  const std::string& storage() const { return storage_; }
  ServerProcess& process() { return *process_; }
  RedisServer* redis() { return redis_.get(); }

  // The items the store holds now (records and the like aside).
  int Items() const {
    int n = 0;
    if (redis_) {
      for (const std::string& key : redis_->Keys("drop:{*")) {
        if (key.back() == '}') ++n;
      }
      return n;
    }
    for (const std::string& name : ListDir(storage_)) {
      if (name.size() == 36 && name[0] != '.') ++n;
    }
    return n;
  }

  // A request on a connection of its own, closed after the reply.
  HttpReply Ask(std::string_view method, const std::string& target, std::string_view extra = "",
                std::string_view body = "") {
    return RawRequest(port_, Request(method, target, body, std::string(extra) + "Connection: close\r\n"), 10000,
                      method == "HEAD");
  }
  HttpReply Upload(std::string_view body, std::string_view extra) { return Ask("POST", "/upload", extra, body); }
  HttpReply Receipt(const std::string& id, const Owner& owner) { return Ask("GET", "/items/" + id, owner.Header()); }
  HttpReply Revoke(const std::string& id, const Owner& owner) { return Ask("DELETE", "/items/" + id, owner.Header()); }

  bool WaitForLog(std::string_view text, int timeout_ms = 10000) {
    return WaitForText([this] { return process_->Stderr(); }, text, 1, std::chrono::milliseconds(timeout_ms));
  }

 private:
  TempDir dir_;
  std::string retention_;
  std::string storage_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<ServerProcess> process_;
  int port_ = 0;
};

// The state word of a receipt's JSON, or "" when there is none.
inline std::string StateOf(const HttpReply& r) {
  const std::string key = "\"state\":\"";
  const size_t at = r.body.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return r.body.substr(from, r.body.find('"', from) - from);
}

inline std::string FieldOf(const HttpReply& r, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = r.body.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return r.body.substr(from, r.body.find('"', from) - from);
}

// Asks `ask` every 20 ms until `done` holds of its reply or 10 s pass; the
// last reply.
template <typename Ask, typename Done>
HttpReply PollUntil(Ask ask, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  HttpReply r = ask();
  while (!done(r) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = ask();
  }
  return r;
}

// The including file names the suite (OMBRIX_TERMS_SUITE) for its store.
class DropTermsTest : public ::testing::Test {
 protected:
  TermsServer server_;
  Key key_;
  Owner owner_;

  std::string keyHeaders() const {
    return "Ombrix-Verifier: " + UrlSafe(key_.verifier) + "\r\n" + owner_.VerifierHeader();
  }
  std::string proofHeader() const { return "Ombrix-Proof: " + UrlSafe(key_.proof) + "\r\n"; }
  // Uploads a sealed-looking body with the key's verifier, the owner's
  // verifier and `extra`; the identifier.
  std::string upload(std::string_view extra = "") {
    HttpReply r = server_.Upload("sealed text", keyHeaders() + std::string(extra));
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200 ? r.body : "";
  }
};

using OMBRIX_TERMS_SUITE = DropTermsTest;

TEST_F(OMBRIX_TERMS_SUITE, ExpiresHeaderIsCheckedAndAnswered) {
  struct Case {
    const char* header;  // nullptr: none
    int status;
    const char* body;       // the error text, for a refusal
    int64_t lifetime_s;     // for an accepted one
  };
  const Case cases[] = {
      {nullptr, 200, "", 24 * 3600},
      {"10m", 200, "", 600},
      {"1h", 200, "", 3600},
      {"1h30m", 200, "", 5400},
      {"24h", 200, "", 24 * 3600},  // the retention itself
      {"168h", 400, "Expiry longer than the retention\n", 0},
      {"24h0m1s", 400, "Expiry longer than the retention\n", 0},
      {"0", 400, "Invalid expiry\n", 0},
      {"0s", 400, "Invalid expiry\n", 0},
      {"-10m", 400, "Invalid expiry\n", 0},
      {"10", 400, "Invalid expiry\n", 0},
      {"1d", 400, "Invalid expiry\n", 0},
      {"soon", 400, "Invalid expiry\n", 0},
      {"", 400, "Invalid expiry\n", 0},
  };
  int stored = 0;
  for (const Case& c : cases) {
    const std::string label = c.header ? c.header : "(none)";
    const std::string extra = c.header ? std::string("Ombrix-Expires: ") + c.header + "\r\n" : std::string();
    const int64_t before = NowSeconds();
    HttpReply r = server_.Upload("sealed text", keyHeaders() + extra);
    const int64_t after = NowSeconds();
    ASSERT_EQ(r.status, c.status) << label << "\n" << r.raw;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << label;
      EXPECT_FALSE(r.HasHeader("Ombrix-Expires-At")) << label;
      EXPECT_EQ(server_.Items(), stored) << label << ": nothing is stored";
      continue;
    }
    ++stored;
    EXPECT_EQ(server_.Items(), stored) << label;
    const int64_t at = ParseUtc(r.Header("Ombrix-Expires-At"));
    EXPECT_GE(at, before + c.lifetime_s) << label << ": " << r.Header("Ombrix-Expires-At");
    EXPECT_LE(at, after + c.lifetime_s + 1) << label << ": " << r.Header("Ombrix-Expires-At");
    // The receipt tells the same expiry.
    HttpReply receipt = server_.Receipt(r.body, owner_);
    EXPECT_EQ(receipt.status, 200) << label << receipt.raw;
    EXPECT_EQ(FieldOf(receipt, "expires_at"), r.Header("Ombrix-Expires-At")) << label;
  }
  // Two headers are no choice.
  HttpReply twice = server_.Upload("x", keyHeaders() + "Ombrix-Expires: 1h\r\nOmbrix-Expires: 2h\r\n");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(server_.Items(), stored);
  // A malformed owner verifier is refused like a malformed key verifier.
  HttpReply bad = server_.Upload("x", "Ombrix-Owner-Verifier: c2hvcnQ=\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Bad request\n");
  EXPECT_EQ(server_.Items(), stored);
}

TEST_F(OMBRIX_TERMS_SUITE, LimitsTellTheRetention) {
  HttpReply r = server_.Ask("GET", "/limits");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"max_file_size\":1048576,\"retention_seconds\":86400}");
}

// An item is never served past its expiry: neither a HEAD nor a GET finds
// it, and it is gone from the store.
TEST_F(OMBRIX_TERMS_SUITE, ExpiredItemIsNotFoundOnHeadAndGet) {
  const std::string for_get = upload("Ombrix-Expires: 1s\r\n");
  const std::string for_head = upload("Ombrix-Expires: 1s\r\n");
  ASSERT_FALSE(for_get.empty());
  ASSERT_FALSE(for_head.empty());
  HttpReply look = server_.Ask("HEAD", "/download/" + for_head, proofHeader());
  ASSERT_EQ(look.status, 200) << "fresh, it is there";
  const auto uploaded = std::chrono::steady_clock::now();
  HttpReply gone = PollUntil([&] { return server_.Ask("HEAD", "/download/" + for_head, proofHeader()); },
                             [](const HttpReply& r) { return r.status != 200; });
  EXPECT_EQ(gone.status, 404) << gone.raw;
  EXPECT_GE(std::chrono::steady_clock::now() - uploaded, std::chrono::milliseconds(500))
      << "it lived until about its expiry";
  // The other expired at the same moment: a GET gets nothing of it.
  HttpReply get = server_.Ask("GET", "/download/" + for_get, proofHeader());
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, "File not found or already burnt\n");
  EXPECT_EQ(server_.Items(), 0);
  if (TermsBackend() == Backend::kDirectory) {
    EXPECT_TRUE(server_.WaitForLog("Expired and removed: " + for_get));
    EXPECT_TRUE(server_.WaitForLog("Expired and removed: " + for_head));
  }
}

TEST_F(OMBRIX_TERMS_SUITE, ReceiptGoesFromWaitingToDelivered) {
  const std::string id = upload();
  HttpReply waiting = server_.Receipt(id, owner_);
  ASSERT_EQ(waiting.status, 200) << waiting.raw;
  EXPECT_EQ(waiting.Header("Content-Type"), "application/json");
  EXPECT_EQ(StateOf(waiting), "waiting");
  EXPECT_EQ(FieldOf(waiting, "delivered_at"), "");
  const std::string expires = FieldOf(waiting, "expires_at");
  EXPECT_GT(ParseUtc(expires), NowSeconds());

  const int64_t before = NowSeconds();
  HttpReply got = server_.Ask("GET", "/download/" + id, proofHeader());
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "sealed text");

  HttpReply delivered = server_.Receipt(id, owner_);
  ASSERT_EQ(delivered.status, 200) << delivered.raw;
  EXPECT_EQ(StateOf(delivered), "delivered");
  EXPECT_EQ(FieldOf(delivered, "expires_at"), expires);
  const int64_t at = ParseUtc(FieldOf(delivered, "delivered_at"));
  EXPECT_GE(at, before - 1);
  EXPECT_LE(at, NowSeconds());
  EXPECT_EQ(delivered.body.find("sealed"), std::string::npos);
  // Too late to take back: the receipt is the answer, nothing changes.
  HttpReply late = server_.Revoke(id, owner_);
  EXPECT_EQ(late.status, 409) << late.raw;
  EXPECT_EQ(StateOf(late), "delivered");
  EXPECT_EQ(StateOf(server_.Receipt(id, owner_)), "delivered");
}

TEST_F(OMBRIX_TERMS_SUITE, RevokeTakesAWaitingItemBack) {
  const std::string id = upload();
  HttpReply revoked = server_.Revoke(id, owner_);
  ASSERT_EQ(revoked.status, 200) << revoked.raw;
  EXPECT_EQ(StateOf(revoked), "revoked");
  EXPECT_EQ(server_.Items(), 0);
  HttpReply get = server_.Ask("GET", "/download/" + id, proofHeader());
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(StateOf(server_.Receipt(id, owner_)), "revoked");
  // Asking again changes nothing and says the same.
  HttpReply again = server_.Revoke(id, owner_);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(StateOf(again), "revoked");
  EXPECT_TRUE(server_.WaitForLog("Item revoked: " + id));
}

TEST_F(OMBRIX_TERMS_SUITE, ReceiptTellsAnExpiry) {
  const std::string id = upload("Ombrix-Expires: 1s\r\n");
  EXPECT_EQ(StateOf(server_.Receipt(id, owner_)), "waiting");
  HttpReply expired = PollUntil([&] { return server_.Receipt(id, owner_); },
                                [](const HttpReply& r) { return StateOf(r) != "waiting"; });
  EXPECT_EQ(expired.status, 200) << expired.raw;
  EXPECT_EQ(StateOf(expired), "expired");
  EXPECT_EQ(server_.Items(), 0);
  EXPECT_EQ(server_.Ask("GET", "/download/" + id, proofHeader()).status, 404);
  // Expired it stays, and a revoke cannot change that.
  HttpReply late = server_.Revoke(id, owner_);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(StateOf(late), "expired");
}

// Whoever lacks the token learns nothing and changes nothing.
TEST_F(OMBRIX_TERMS_SUITE, StrangersAreRefusedAndTouchNothing) {
  const std::string id = upload();
  const Owner stranger(99);
  struct Case {
    const char* label;
    std::string method, target, extra;
    int status;
    std::string body;
  };
  const std::string unknown = "0f8e2a52-8a4e-4c36-9d8f-3f3b2c6c1a7e";
  const Case cases[] = {
      {"no token", "GET", "/items/" + id, "", 403, kNotOwner},
      {"no token, revoke", "DELETE", "/items/" + id, "", 403, kNotOwner},
      {"wrong token", "GET", "/items/" + id, stranger.Header(), 403, kNotOwner},
      {"wrong token, revoke", "DELETE", "/items/" + id, stranger.Header(), 403, kNotOwner},
      {"short token", "DELETE", "/items/" + id, "Ombrix-Owner: c2hvcnQ=\r\n", 403, kNotOwner},
      {"two tokens", "DELETE", "/items/" + id, owner_.Header() + stranger.Header(), 403, kNotOwner},
      {"unknown id", "GET", "/items/" + unknown, owner_.Header(), 404, kItemNotFound},
      {"unknown id, revoke", "DELETE", "/items/" + unknown, owner_.Header(), 404, kItemNotFound},
      {"no item name", "DELETE", "/items/..%2Fx", owner_.Header(), 404, kItemNotFound},
      {"other method", "POST", "/items/" + id, owner_.Header(), 405, "Method not allowed\n"},
      {"cross-site", "DELETE", "/items/" + id, owner_.Header() + "Sec-Fetch-Site: cross-site\r\n", 403,
       "Cross-site request refused\n"},
      {"other origin", "DELETE", "/items/" + id, owner_.Header() + "Origin: https://evil.example\r\n", 403,
       "Cross-site request refused\n"},
  };
  for (const Case& c : cases) {
    HttpReply r = server_.Ask(c.method, c.target, c.extra);
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.raw;
    EXPECT_EQ(r.body, c.body) << c.label;
    EXPECT_EQ(server_.Items(), 1) << c.label;
  }
  EXPECT_EQ(server_.Ask("POST", "/items/" + id, owner_.Header()).Header("Allow"), "GET, HEAD, DELETE");
  // The item waits as it did, for its owner and for its recipient.
  EXPECT_EQ(StateOf(server_.Receipt(id, owner_)), "waiting");
  EXPECT_EQ(server_.Ask("GET", "/download/" + id, proofHeader()).status, 200);
}

// An item sent without an owner verifier has no owner and leaves nothing.
TEST_F(OMBRIX_TERMS_SUITE, ItemWithoutOwnerKeepsNoRecord) {
  HttpReply up = server_.Upload("plain", "");
  ASSERT_EQ(up.status, 200);
  const std::string id = up.body;
  EXPECT_TRUE(up.HasHeader("Ombrix-Expires-At"));
  EXPECT_EQ(server_.Receipt(id, owner_).status, 403);
  EXPECT_EQ(server_.Revoke(id, owner_).status, 403);
  EXPECT_EQ(server_.Ask("GET", "/download/" + id).status, 200);
  EXPECT_EQ(server_.Receipt(id, owner_).status, 404);
  if (TermsBackend() == Backend::kDirectory) {
    EXPECT_EQ(ListDir(server_.storage()), std::vector<std::string>{});
  } else {
    EXPECT_EQ(server_.redis()->Cli({"KEYS", "drop:{*"}), "");
  }
}

// Records outlive the server that wrote them (the directory's files, the
// Redis keys with their time-to-live).
TEST_F(OMBRIX_TERMS_SUITE, RecordsSurviveARestart) {
  const std::string delivered = upload();
  const std::string revoked = upload();
  const std::string waiting = upload("Ombrix-Expires: 2h\r\n");
  ASSERT_EQ(server_.Ask("GET", "/download/" + delivered, proofHeader()).status, 200);
  ASSERT_EQ(server_.Revoke(revoked, owner_).status, 200);
  const std::string delivered_at = FieldOf(server_.Receipt(delivered, owner_), "delivered_at");
  ASSERT_NO_FATAL_FAILURE(server_.Restart());
  HttpReply d = server_.Receipt(delivered, owner_);
  EXPECT_EQ(StateOf(d), "delivered") << d.raw;
  EXPECT_EQ(FieldOf(d, "delivered_at"), delivered_at);
  EXPECT_EQ(StateOf(server_.Receipt(revoked, owner_)), "revoked");
  HttpReply w = server_.Receipt(waiting, owner_);
  EXPECT_EQ(StateOf(w), "waiting");
  const int64_t expires = ParseUtc(FieldOf(w, "expires_at"));
  EXPECT_GE(expires, NowSeconds() + 2 * 3600 - 60);
  EXPECT_LE(expires, NowSeconds() + 2 * 3600 + 1);
  EXPECT_EQ(server_.Items(), 1) << "records are no items";
  if (TermsBackend() == Backend::kRedis) {
    // A record lives a day past its item's expiry, then Redis drops it.
    const long ttl = std::stol(server_.redis()->Cli({"PTTL", "drop:{" + delivered + "}:owner"}));
    EXPECT_GT(ttl, 47L * 3600 * 1000);
    EXPECT_LE(ttl, 48L * 3600 * 1000);
  }
}

// A revoke racing a download: exactly one of them wins each item, and the
// receipt tells the one that did.
TEST_F(OMBRIX_TERMS_SUITE, RevokeRacingADownloadHasOneWinner) {
  int delivered = 0, revoked = 0;
  for (int round = 0; round < 30; ++round) {
    const std::string id = upload();
    ASSERT_FALSE(id.empty());
    HttpReply got, taken;
    std::thread downloader([&] { got = server_.Ask("GET", "/download/" + id, proofHeader()); });
    std::thread owner([&] { taken = server_.Revoke(id, owner_); });
    downloader.join();
    owner.join();
    const std::string state = StateOf(server_.Receipt(id, owner_));
    if (got.status == 200) {
      ++delivered;
      EXPECT_EQ(got.body, "sealed text") << round;
      EXPECT_EQ(taken.status, 409) << round << taken.raw;
      EXPECT_EQ(StateOf(taken), "delivered") << round;
      EXPECT_EQ(state, "delivered") << round;
    } else {
      ++revoked;
      EXPECT_EQ(got.status, 404) << round << got.raw;
      EXPECT_EQ(taken.status, 200) << round << taken.raw;
      EXPECT_EQ(state, "revoked") << round;
    }
  }
  EXPECT_EQ(delivered + revoked, 30);
  EXPECT_EQ(server_.Items(), 0);
}

}  // namespace ombrix::testing

#endif  // OMBRIX_TESTS_DROP_TERMS_H_
