// Helpers shared by the Redis store's tests: fresh identifiers, patterned
// bodies, and whole uploads and downloads through the store interface.
#ifndef OMBRIX_SERVER_STORE_REDIS_REDIS_STORE_TESTING_H_
#define OMBRIX_SERVER_STORE_REDIS_REDIS_STORE_TESTING_H_

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server/http/handlers.h"
#include "server/store/item_store.h"
#include "server/store/item_store_testing.h"
#include "server/store/redis/redis_store.h"
#include "tests/redis_server.h"

namespace ombrix::server {

using Kind = base::Status::Kind;
constexpr size_t kMiB = 1024 * 1024;

inline std::string newId() {
  auto [id, st] = NewItemId();
  EXPECT_TRUE(st.ok()) << st.message();
  return id;
}

inline std::string pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xff);
  return s;
}

inline std::string sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// How the helpers below reach the store: through its blocking calls, as the
// file pool makes them, or as a network thread does (StoreNow for a body
// that fits it, ClaimNow), with the answers run on an io_context of the
// calling thread.
enum class Way { kBlocking, kNow };

inline std::atomic<Way>& currentWay() {
  static std::atomic<Way> way{Way::kBlocking};
  return way;
}

inline std::string WayName(const ::testing::TestParamInfo<Way>& info) {
  return info.param == Way::kBlocking ? "Blocking" : "FromANetworkThread";
}

// The calling thread's io_context, kept from call to call (as a network
// thread's is), so that its Redis connection is too.
inline net::io_context& threadContext() {
  thread_local net::io_context ioc(1);
  return ioc;
}

// Runs the thread's io_context until `done` says so.
inline void runUntil(const std::function<bool()>& done) {
  net::io_context& ioc = threadContext();
  while (!done()) {
    ioc.restart();
    ioc.run_one();
  }
}

// Starts a "Now" call with a callback that keeps its outcome, and runs the
// thread's io_context until the outcome is in.
template <typename T, typename Start>
T runNow(Start start) {
  std::optional<T> out;
  start(threadContext().get_executor(), [&out](T v) { out = std::move(v); });
  runUntil([&out] { return out.has_value(); });
  return std::move(*out);
}

// Stores `data` under `id` in pieces of `piece` bytes (or whole, from a
// network thread, when the store takes it so).
inline base::Status store(ItemStore& s, const std::string& id, std::string_view data, size_t piece = 64 * 1024,
                   std::string_view verifier = {}) {
  if (currentWay() == Way::kNow && data.size() <= s.StoreNowLimit()) {
    return runNow<base::Status>([&](const net::any_io_executor& ex, ItemStore::StoreDone done) {
      s.StoreNow(ex, id, data, verifier, std::move(done));
    });
  }
  auto [w, st] = s.Begin(id);
  if (!st.ok()) return st;
  for (size_t i = 0; i < data.size(); i += piece) {
    base::Status a = w->Append(data.substr(i, piece));
    if (!a.ok()) return a;
  }
  EXPECT_EQ(w->size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(w->id(), id);
  return w->Commit(verifier);
}

// Claims `id`, in the current way.
inline base::Result<std::unique_ptr<ClaimedItem>> claim(ItemStore& s, std::string_view id,
                                                         std::optional<std::string_view> proof) {
  if (currentWay() == Way::kBlocking || !s.ClaimsNow()) return s.Claim(id, proof);
  std::optional<std::string> owned;
  if (proof) owned = std::string(*proof);
  return runNow<base::Result<std::unique_ptr<ClaimedItem>>>(
      [&](const net::any_io_executor& ex, ItemStore::ClaimDone done) {
        s.ClaimNow(ex, std::string(id), owned, std::move(done));
      });
}

// Claims `id` and returns all of it, or the failure's kind as text.
inline std::string fetch(ItemStore& s, std::string_view id, std::optional<std::string_view> proof = std::nullopt) {
  auto [item, st] = claim(s, id, proof);
  if (!st.ok()) return "failed: " + std::to_string(static_cast<int>(st.kind()));
  EXPECT_EQ(item->FileDescriptor(), -1);
  std::string body = Drain(*item);
  EXPECT_EQ(static_cast<int64_t>(body.size()), item->size());
  return body;
}

inline std::string failed(Kind k) { return "failed: " + std::to_string(static_cast<int>(k)); }

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A store on `url` with the given retention and key prefix.
inline std::unique_ptr<ItemStore> makeRedisStore(const std::string& url,
                                                 std::chrono::milliseconds retention = std::chrono::hours(1),
                                                 std::string prefix = "ombrix:") {
  auto [address, st] = ParseRedisUrl(url);
  EXPECT_TRUE(st.ok()) << st.message();
  RedisStoreOptions o;
  o.address = address;
  o.prefix = std::move(prefix);
  o.retention = retention;
  return NewRedisStore(std::move(o));
}

// Every key in database 0, sorted, as redis-cli lists them.
inline std::set<std::string> redisKeys(const ombrix::testing::RedisServer& r) {
  std::set<std::string> out;
  const std::string all = r.Cli({"KEYS", "*"});
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    if (end > start) out.insert(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_REDIS_REDIS_STORE_TESTING_H_
