// The contract of an item store (item_store.h), run against every backend and
// mode: the directory store with and without fsync, with its verifiers in
// extended attributes and in sidecar files, and the Redis store on a real
// redis-server of the test's own. What only one backend promises is tested
// beside that backend.
#include "server/store/item_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/store/dir/directory_store.h"
#include "server/store/item_store_testing.h"
#include "tests/harness.h"
#if OMBRIX_WITH_REDIS
#include "server/store/redis/redis_store.h"
#include "tests/redis_server.h"
#endif

namespace ombrix::server {
namespace {

using Kind = base::Status::Kind;
using ombrix::testing::Sha256;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

std::string pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xff);
  return s;
}

// A fresh item name: every storage is the test's own, so a count will do.
std::string newId() {
  static std::atomic<unsigned> n{0};
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", ++n);
  return buf;
}

// One backend's storage, and stores on it.
class Backend {
 public:
  virtual ~Backend() = default;
  // A store on the storage; a second one sees the same items (a restart, or
  // a second server).
  virtual std::unique_ptr<ItemStore> Make() = 0;
  // Everything the storage holds, in the backend's own names.
  virtual std::vector<std::string> Contents() = 0;
  // Puts under `id` something that is no item of the store.
  virtual void PlantNonItem(const std::string& id) = 0;
  // Waits until what the store does after the fact (clearing up after a
  // dropped writer or item) for calls made through `driver` is done.
  virtual void Settle(StoreDriver& driver) = 0;
};

class DirectoryBackend : public Backend {
 public:
  explicit DirectoryBackend(DirectoryOptions options) : options_(options) {}
  ~DirectoryBackend() override { files_.join(); }

  std::unique_ptr<ItemStore> Make() override {
    return NewDirectoryStore(dir_.path(), options_, files_.get_executor());
  }
  std::vector<std::string> Contents() override { return ombrix::testing::ListDir(dir_.path()); }
  void PlantNonItem(const std::string& id) override {
    ASSERT_EQ(::mkdir(dir_.File(id).c_str(), 0755), 0) << id;
  }
  // Every file thread takes one task that waits for all the others: once
  // all are in, each task queued before them has run to its end.
  void Settle(StoreDriver&) override {
    std::mutex mu;
    std::condition_variable cv;
    int in = 0, out = 0;
    for (int i = 0; i < kThreads; ++i) {
      net::post(files_, [&] {
        std::unique_lock lock(mu);
        ++in;
        cv.notify_all();
        cv.wait(lock, [&] { return in == kThreads; });
        ++out;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return out == kThreads; });
  }

 private:
  static constexpr int kThreads = 4;
  ombrix::testing::TempDir dir_;
  DirectoryOptions options_;
  net::thread_pool files_{kThreads};
};

#if OMBRIX_WITH_REDIS
class RedisBackend : public Backend {
 public:
  std::unique_ptr<ItemStore> Make() override {
    auto [address, st] = ParseRedisUrl(redis_.Url());
    EXPECT_TRUE(st.ok()) << st.message();
    RedisStoreOptions o;
    o.address = address;
    o.retention = std::chrono::hours(1);
    return NewRedisStore(std::move(o));
  }
  std::vector<std::string> Contents() override {
    // The keys of items; the fleet's usage counts are no item's.
    const std::set<std::string> keys = redis_.Keys("ombrix:{*");
    return std::vector<std::string>(keys.begin(), keys.end());
  }
  void PlantNonItem(const std::string& id) override { redis_.Cli({"RPUSH", "ombrix:{" + id + "}", "a"}); }
  // What a dropped writer or item sends goes through the driver's pipe
  // ahead of anything sent later: one more command's answer comes after.
  void Settle(StoreDriver& driver) override { (void)driver.Ready(); }

 private:
  ombrix::testing::RedisServer redis_;
};
#endif

struct Mode {
  const char* name;
  std::function<std::unique_ptr<Backend>()> make;
};
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

DirectoryOptions dirOptions(bool sync, TempFiles temp, VerifierHome verifiers, FileIo io = FileIo::kAuto) {
  DirectoryOptions o;
  o.sync = sync;
  o.temp = temp;
  o.verifiers = verifiers;
  o.io = io;
  return o;
}

std::vector<Mode> modes() {
  std::vector<Mode> out = {
      {"DirectorySync", [] { return std::make_unique<DirectoryBackend>(dirOptions(true, TempFiles::kAnonymousFirst, VerifierHome::kAttributeFirst)); }},
      // The synced work on the file pool; the mode above does it on io_uring
      // where the kernel allows it.
      {"DirectorySyncPool", [] { return std::make_unique<DirectoryBackend>(dirOptions(true, TempFiles::kAnonymousFirst, VerifierHome::kAttributeFirst, FileIo::kPool)); }},
      {"DirectoryNoSync", [] { return std::make_unique<DirectoryBackend>(dirOptions(false, TempFiles::kAnonymousFirst, VerifierHome::kAttributeFirst)); }},
      {"DirectorySyncNamedSidecar", [] { return std::make_unique<DirectoryBackend>(dirOptions(true, TempFiles::kNamedOnly, VerifierHome::kSidecarOnly)); }},
      {"DirectoryNoSyncNamedSidecar", [] { return std::make_unique<DirectoryBackend>(dirOptions(false, TempFiles::kNamedOnly, VerifierHome::kSidecarOnly)); }},
  };
#if OMBRIX_WITH_REDIS
  out.push_back({"Redis", [] { return std::make_unique<RedisBackend>(); }});
#endif
  return out;
}

class StoreContractTest : public ::testing::TestWithParam<Mode> {
 protected:
  std::unique_ptr<Backend> backend_ = GetParam().make();
  std::unique_ptr<ItemStore> store_ = backend_->Make();
  StoreDriver drive_{*store_};
};

INSTANTIATE_TEST_SUITE_P(EveryBackend, StoreContractTest, ::testing::ValuesIn(modes()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// What a claim of `id` delivers, whole, or the failure's kind as text.
std::string fetch(StoreDriver& d, const std::string& id, std::optional<std::string_view> proof = std::nullopt) {
  auto [item, st] = d.Claim(id, proof);
  if (!st.ok()) return "failed: " + std::to_string(static_cast<int>(st.kind()));
  base::Status read;
  std::string body = d.Drain(*item, 64 * kKiB, &read);
  EXPECT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(static_cast<int64_t>(body.size()), item->size());
  d.Drop(std::move(item));
  return body;
}

std::string failed(Kind k) { return "failed: " + std::to_string(static_cast<int>(k)); }

TEST_P(StoreContractTest, EveryByteIsDeliveredOnceAtBoundarySizes) {
  struct Case {
    size_t size, piece, read;
  };
  // The heads are 32 KiB, the directory store frees burnt files of up to
  // 64 KiB at once and commits a last piece of up to 64 KiB without the file
  // pool when it does not sync, the Redis store sends 256 KiB pieces and
  // reads back at most 256 KiB. Odd piece and read sizes cross them all.
  const Case cases[] = {{0, 1000, 7000},           {1, 1000, 7000},
                        {511, 100, 7000},          {512, 512, 7000},
                        {513, 4096, 7000},         {32 * kKiB - 1, 7 * kKiB, 7000},
                        {32 * kKiB, 32 * kKiB, 7000}, {32 * kKiB + 1, 4096, 7000},
                        {64 * kKiB, 4096, 7000},   {64 * kKiB + 1, 64 * kKiB, 7000},
                        {100000, 4096, 7000},      {256 * kKiB - 1, 65536, 100000},
                        {256 * kKiB, 1000, 100000}, {256 * kKiB + 1, 256 * kKiB + 1, 100000},
                        {3 * kMiB + 17, 1000, 100000}, {9 * kMiB, 9 * kMiB, 100000}};
  for (const Case& c : cases) {
    const std::string id = newId();
    const std::string data = pattern(c.size, static_cast<unsigned>(c.size));
    ASSERT_TRUE(drive_.Store(id, data, c.piece).ok()) << c.size;
    auto [info, ist] = drive_.Inspect(id, std::nullopt);
    ASSERT_TRUE(ist.ok()) << c.size << ": " << ist.message();
    EXPECT_EQ(info.size, static_cast<int64_t>(c.size)) << c.size;
    EXPECT_GE(info.head.size(), std::min<size_t>(c.size, 512)) << c.size;
    EXPECT_TRUE(info.head == data.substr(0, info.head.size())) << c.size;
    auto [item, st] = drive_.Claim(id, std::nullopt);
    ASSERT_TRUE(st.ok()) << c.size << ": " << st.message();
    EXPECT_EQ(item->size(), static_cast<int64_t>(c.size));
    EXPECT_GE(item->head().size(), std::min<size_t>(c.size, 512)) << c.size;
    // Claimed is gone for every other claim at once, before its bytes are read.
    EXPECT_EQ(fetch(drive_, id), failed(Kind::kNotFound)) << c.size;
    EXPECT_EQ(drive_.Inspect(id, std::nullopt).status.kind(), Kind::kNotFound) << c.size;
    base::Status read;
    EXPECT_TRUE(drive_.Drain(*item, c.read, &read) == data) << c.size;
    EXPECT_TRUE(read.ok()) << read.message();
    drive_.Drop(std::move(item));
    backend_->Settle(drive_);
    EXPECT_TRUE(backend_->Contents().empty()) << c.size;
  }
}

TEST_P(StoreContractTest, ExactlyOneOfConcurrentClaimsWins) {
  // Half the claims go through a second store on the same storage, as a
  // second server's would.
  auto second = backend_->Make();
  constexpr int kRounds = 12;
  constexpr int kClaimers = 12;
  const ombrix::testing::Key key;
  for (size_t size : {size_t{9}, size_t{100 * kKiB}}) {
    const std::string data = pattern(size);
    for (int round = 0; round < kRounds; ++round) {
      const std::string id = newId();
      // Every other round with a verifier, so that its removal races too.
      const bool keyed = round % 2 == 1;
      ASSERT_TRUE(drive_.Store(id, data, 64 * kKiB, keyed ? key.verifier : "").ok());
      std::atomic<int> ready{0}, won{0}, lost{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kClaimers; ++t) {
        threads.emplace_back([&, t] {
          StoreDriver d(t % 2 == 0 ? *store_ : *second);
          ready++;
          while (ready.load() < kClaimers) std::this_thread::yield();
          auto [item, st] = d.Claim(id, std::string_view(key.proof));
          if (st.ok() && d.Drain(*item) == data) won++;
          if (st.kind() == Kind::kNotFound) lost++;
          d.Drop(std::move(item));
        });
      }
      for (auto& t : threads) t.join();
      backend_->Settle(drive_);
      EXPECT_EQ(won.load(), 1) << size << " round " << round;
      EXPECT_EQ(lost.load(), kClaimers - 1) << size << " round " << round;
      EXPECT_TRUE(backend_->Contents().empty()) << size << " round " << round;
    }
  }
}

TEST_P(StoreContractTest, NamesThatAreNoItemsAreNotFoundAndNothingIsTouched) {
  ASSERT_TRUE(drive_.Store(newId(), "real", 1000, ombrix::testing::Key().verifier).ok());
  const std::vector<std::string> before = backend_->Contents();
  const std::string others[] = {
      "", ".", "..", "x", "abc", "../etc/passwd", "ombrix:{x}", "subdir/inner", std::string("ab\0cd", 5),
      "ABCDEF01-2345-4678-89AB-CDEF01234567",
      "00000000-0000-4000-8000-0000000000011",  // one digit too many
      "00000000-0000-1000-8000-000000000001",   // not version 4
      "00000000-0000-4000-c000-000000000001",   // not the RFC variant
      ".ombrix-upload-0123456789abcdef0123456789abcdef", ".ombrix-verifier-00000000-0000-4000-8000-000000000001",
      "00000000-0000-4000-8000-000000000001/x", "/00000000-0000-4000-8000-000000000001"};
  for (const std::string& id : others) {
    EXPECT_EQ(drive_.Claim(id, std::string_view("anything")).status.kind(), Kind::kNotFound) << "'" << id << "'";
    EXPECT_EQ(drive_.Inspect(id, std::nullopt).status.kind(), Kind::kNotFound) << "'" << id << "'";
  }
  for (const std::string id : {"", "late", "../x", "not-an-item", ".ombrix-upload-0123456789abcdef0123456789abcdef"}) {
    EXPECT_EQ(drive_.Begin(id).status.kind(), Kind::kInvalidArgument) << id;
  }
  EXPECT_EQ(backend_->Contents(), before);
}

TEST_P(StoreContractTest, WhatIsNoItemUnderAnItemsNameIsAReadErrorAndStays) {
  const std::string id = newId();
  backend_->PlantNonItem(id);
  const std::vector<std::string> before = backend_->Contents();
  EXPECT_EQ(drive_.Claim(id, std::nullopt).status.kind(), Kind::kIOError);
  EXPECT_EQ(drive_.Inspect(id, std::nullopt).status.kind(), Kind::kIOError);
  // An upload under a name that is taken fails, and leaves it as it was.
  EXPECT_FALSE(drive_.Store(id, "new").ok());
  EXPECT_FALSE(drive_.Store(id, pattern(kMiB)).ok());
  backend_->Settle(drive_);
  EXPECT_EQ(backend_->Contents(), before);
}

TEST_P(StoreContractTest, OnlyTheRightProofClaimsAnItemWithAVerifier) {
  const ombrix::testing::Key right;
  const std::string wrong(32, 'w');
  struct Case {
    const char* name;
    bool keyed;
    std::optional<std::string> proof;
    Kind want;
  } const kCases[] = {
      {"right proof", true, right.proof, Kind::kOk},
      {"wrong proof", true, wrong, Kind::kPermissionDenied},
      {"no proof", true, std::nullopt, Kind::kPermissionDenied},
      {"empty proof", true, std::string(), Kind::kPermissionDenied},
      {"the verifier itself", true, right.verifier, Kind::kPermissionDenied},
      {"proof one byte short", true, right.proof.substr(1), Kind::kPermissionDenied},
      {"no verifier, no proof", false, std::nullopt, Kind::kOk},
      {"no verifier, some proof", false, wrong, Kind::kOk},
  };
  for (size_t size : {size_t{10}, size_t{40000}, size_t{200 * kKiB}}) {
    for (const Case& c : kCases) {
      const std::string id = newId();
      const std::string body = pattern(size);
      ASSERT_TRUE(drive_.Store(id, body, 4096, c.keyed ? right.verifier : "").ok()) << c.name;
      const std::vector<std::string> stored = backend_->Contents();
      std::optional<std::string_view> proof;
      if (c.proof) proof = *c.proof;
      auto [info, ist] = drive_.Inspect(id, proof);
      EXPECT_EQ(ist.kind(), c.want) << size << " " << c.name << ": " << ist.message();
      if (ist.ok()) {
        EXPECT_EQ(info.size, static_cast<int64_t>(size)) << c.name;
        EXPECT_TRUE(info.head == body.substr(0, info.head.size())) << c.name;
        EXPECT_GE(info.head.size(), std::min<size_t>(size, 512)) << c.name;
      }
      EXPECT_EQ(backend_->Contents(), stored) << c.name << ": a look never takes the item";
      if (c.want == Kind::kOk) {
        EXPECT_TRUE(fetch(drive_, id, proof) == body) << size << " " << c.name;
        backend_->Settle(drive_);
        EXPECT_TRUE(backend_->Contents().empty()) << c.name << ": the burn takes the verifier too";
        continue;
      }
      EXPECT_EQ(drive_.Claim(id, proof).status.kind(), c.want) << size << " " << c.name;
      // Refused: exactly as it was, and the right proof still claims it.
      EXPECT_EQ(backend_->Contents(), stored) << c.name;
      EXPECT_TRUE(fetch(drive_, id, std::string_view(right.proof)) == body) << size << " " << c.name;
    }
  }
  backend_->Settle(drive_);
  EXPECT_TRUE(backend_->Contents().empty());
}

TEST_P(StoreContractTest, VerifierOutlivesTheStoreThatKeptIt) {
  const ombrix::testing::Key key;
  const std::string id = newId();
  ASSERT_TRUE(drive_.Store(id, "kept across", 1000, key.verifier).ok());
  auto again = backend_->Make();
  StoreDriver d(*again);
  EXPECT_EQ(d.Claim(id, std::nullopt).status.kind(), Kind::kPermissionDenied);
  EXPECT_EQ(fetch(d, id, std::string_view(key.proof)), "kept across");
}

TEST_P(StoreContractTest, MalformedVerifierIsRefusedAndStoresNothing) {
  for (size_t size : {size_t{4}, size_t{600 * kKiB}}) {
    for (size_t len : {1, 5, 31, 33, 64}) {
      EXPECT_EQ(drive_.Store(newId(), pattern(size), 100 * kKiB, std::string(len, 'x')).kind(), Kind::kInvalidArgument)
          << size << " " << len;
      backend_->Settle(drive_);
      EXPECT_TRUE(backend_->Contents().empty()) << size << " " << len;
    }
  }
  EXPECT_EQ(drive_.Usage().items, 0);
}

TEST_P(StoreContractTest, UnfinishedUploadIsNeverAnItemAndLeavesNothing) {
  const std::string id = newId();
  auto [w, st] = drive_.Begin(id);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(drive_.Append(*w, pattern(600 * kKiB)).ok());
  EXPECT_EQ(fetch(drive_, id), failed(Kind::kNotFound));
  EXPECT_EQ(drive_.Inspect(id, std::nullopt).status.kind(), Kind::kNotFound);
  EXPECT_EQ(drive_.Usage().items, 0);
  drive_.Drop(std::move(w));
  backend_->Settle(drive_);
  EXPECT_TRUE(backend_->Contents().empty());
  // Nor does a writer that never got a byte.
  auto [empty, est] = drive_.Begin(newId());
  ASSERT_TRUE(est.ok()) << est.message();
  drive_.Drop(std::move(empty));
  backend_->Settle(drive_);
  EXPECT_TRUE(backend_->Contents().empty());
}

TEST_P(StoreContractTest, UsageFollowsEveryCommitAndClaim) {
  const ombrix::testing::Key key;
  const std::string a = newId(), b = newId(), c = newId();
  struct Step {
    const char* what;
    std::function<void()> run;
    StoreUsage want;
  };
  auto claim = [&](const std::string& id, std::optional<std::string_view> proof) {
    auto [item, st] = drive_.Claim(id, proof);
    if (item) drive_.Drain(*item);
    drive_.Drop(std::move(item));
    return st;
  };
  const Step kSteps[] = {
      {"made", [] {}, {0, 0}},
      {"commit 10 bytes", [&] { ASSERT_TRUE(drive_.Store(a, std::string(10, 'a')).ok()); }, {1, 10}},
      {"commit 5 keyed", [&] { ASSERT_TRUE(drive_.Store(b, "12345", 1000, key.verifier).ok()); }, {2, 15}},
      {"commit 300 KiB", [&] { ASSERT_TRUE(drive_.Store(c, pattern(300 * kKiB)).ok()); }, {3, 15 + 300 * kKiB}},
      {"uncommitted writer", [&] {
         auto w = drive_.Begin(newId()).value;
         ASSERT_TRUE(drive_.Append(*w, "zz").ok());
         drive_.Drop(std::move(w));
       }, {3, 15 + 300 * kKiB}},
      {"refused commit", [&] { EXPECT_FALSE(drive_.Store(newId(), "x", 1, "bad").ok()); }, {3, 15 + 300 * kKiB}},
      {"wrong proof", [&] { EXPECT_EQ(claim(b, std::nullopt).kind(), Kind::kPermissionDenied); }, {3, 15 + 300 * kKiB}},
      {"claim of nothing", [&] { EXPECT_EQ(claim(newId(), std::nullopt).kind(), Kind::kNotFound); }, {3, 15 + 300 * kKiB}},
      {"inspect", [&] { EXPECT_TRUE(drive_.Inspect(a, std::nullopt).status.ok()); }, {3, 15 + 300 * kKiB}},
      {"claim 10", [&] { EXPECT_TRUE(claim(a, std::nullopt).ok()); }, {2, 5 + 300 * kKiB}},
      {"claim again", [&] { EXPECT_EQ(claim(a, std::nullopt).kind(), Kind::kNotFound); }, {2, 5 + 300 * kKiB}},
      {"claim 300 KiB", [&] { EXPECT_TRUE(claim(c, std::nullopt).ok()); }, {1, 5}},
      {"claim keyed", [&] { EXPECT_TRUE(claim(b, std::string_view(key.proof)).ok()); }, {0, 0}},
  };
  for (const Step& step : kSteps) {
    step.run();
    const StoreUsage u = drive_.Usage();
    EXPECT_EQ(u.items, step.want.items) << step.what;
    EXPECT_EQ(u.bytes, step.want.bytes) << step.what;
  }
}

TEST_P(StoreContractTest, HandlersRunLaterOnTheCallersExecutor) {
  // However quickly a store answers, it never answers inside the call.
  const std::string id = newId();
  ASSERT_TRUE(drive_.Store(id, "x").ok());
  std::promise<void> checked;
  net::post(drive_.executor(), [&] {
    const auto me = std::this_thread::get_id();
    auto calls = std::make_shared<int>(0);
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto done = [me, answered, &checked](auto&&...) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      if (++*answered == 4) checked.set_value();
    };
    store_->Usage(drive_.executor(), done);
    store_->Begin(drive_.executor(), newId(), done);
    store_->Inspect(drive_.executor(), id, std::nullopt, done);
    store_->Claim(drive_.executor(), "not an item", std::nullopt, done);
    EXPECT_EQ(answered->load(), 0);
    ++*calls;
  });
  checked.get_future().wait();
}

}  // namespace
}  // namespace ombrix::server
