// Helpers shared by the Redis store's tests: fresh identifiers, patterned
// bodies, whole downloads through a store driver, the keys in Redis.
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

// Claims `id` through `d` and returns all of it, or the failure's kind as
// text. The item is let go on the driver's thread.
inline std::string fetch(StoreDriver& d, std::string_view id, std::optional<std::string_view> proof = std::nullopt) {
  auto [item, st] = d.Claim(id, proof);
  if (!st.ok()) return "failed: " + std::to_string(static_cast<int>(st.kind()));
  EXPECT_EQ(item->FileDescriptor(), -1);
  base::Status read;
  std::string body = d.Drain(*item, 64 * 1024, &read);
  EXPECT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(static_cast<int64_t>(body.size()), item->size());
  d.Drop(std::move(item));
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

// Every key in database 0 but the fleet's usage counts (<prefix>usage:{x}),
// sorted, as redis-cli lists them.
inline std::set<std::string> redisKeys(const ombrix::testing::RedisServer& r) {
  std::set<std::string> out;
  for (const std::string& key : r.Keys("*")) {
    const size_t usage = key.rfind("usage:{");
    if (!(usage != std::string::npos && usage + 9 == key.size())) out.insert(key);
  }
  return out;
}

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_REDIS_REDIS_STORE_TESTING_H_
