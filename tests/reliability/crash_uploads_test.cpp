// Crash during uploads: while many clients upload, the server is killed with
// SIGKILL at a random moment, again and again, and restarted each time on the
// same storage directory. No acknowledged item may be lost, no item file may
// hold a partial body, and no temporary may ever be served. At the store
// itself, a process committing items with verifiers is killed again and
// again: no item may be left without its verifier.
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <set>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/handlers.h"
#include "server/store/dir/directory_store.h"
#include "server/store/item_store_testing.h"
#include "server/store/item_store.h"
#include "tests/harness.h"
#include "tests/reliability/reliability.h"

namespace ombrix::reliability {
namespace {

using testing::ServerProcess;
using testing::TempDir;

constexpr int kClients = 64;

TEST(CrashDuringUploads, AcknowledgedItemsSurviveSigkill) {
  const int kills = Scaled(20, 8);
  TempDir dir;
  const std::string store = dir.File("store");
  int port = testing::FreePort();
  std::string config = testing::WriteConfig(dir.path(), port, store);
  auto server = std::make_unique<ServerProcess>(dir.path(), config, port);
  ASSERT_TRUE(server->Running()) << server->Stderr();

  std::mutex mu;
  // id -> SHA-256 of the body, for every upload that got its 200 (the digest
  // rather than the body, so that the memory this takes does not grow with
  // the speed of the server by gigabytes)
  std::map<std::string, std::string> acked;
  std::atomic<bool> stop{false};
  std::atomic<long> attempts{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
      Connection conn(port, 5000);
      for (unsigned n = 0; !stop; ++n) {
        // Mostly small bodies, some of several hundred KiB so kills land mid-body.
        size_t length = std::uniform_int_distribution<size_t>(0, 4096)(rng);
        if (n % 8 == 0) length = std::uniform_int_distribution<size_t>(32 * 1024, 768 * 1024)(rng);
        std::string body = SelfCheckingBody(static_cast<unsigned>(c) << 20 | (n & 0xFFFFF), length);
        ++attempts;
        HttpReply reply = conn.Exchange(UploadRequest(body));
        if (reply.ok && reply.status == 200 && IsItemId(reply.body)) {
          std::lock_guard<std::mutex> lock(mu);
          acked.emplace(reply.body, testing::Sha256(body));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the server may be down
        }
      }
    });
  }

  long lost = 0, partial_on_disk = 0, temporaries_left = 0, temporaries_served = 0, restart_failures = 0;
  std::set<std::string> whole;  // item files already checked: a whole item never changes
  std::mt19937 rng(20);
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 1500)(rng)));
    EXPECT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
    std::vector<std::string> snapshot;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& entry : acked) snapshot.push_back(entry.first);
    }
    // With the server dead, look at the disk as a restart will find it.
    std::vector<std::string> temporaries;
    for (const std::string& name : testing::ListDir(store)) {
      if (!IsItemId(name)) {
        temporaries.push_back(name);
        continue;
      }
      if (whole.count(name)) continue;
      if (IsWholeBody(testing::ReadFile(store + "/" + name))) {
        whole.insert(name);
      } else {
        ++partial_on_disk;
      }
    }
    temporaries_left += static_cast<long>(temporaries.size());
    for (const std::string& id : snapshot) {
      if (!testing::FileExists(store + "/" + id)) ++lost;
    }
    server = std::make_unique<ServerProcess>(dir.path(), config, port);
    if (!server->Running()) {
      ++restart_failures;
      ADD_FAILURE() << "restart " << k << " failed: " << server->Stderr();
      break;
    }
    for (const std::string& name : temporaries) {
      HttpReply reply = testing::Get(port, "/download/" + name);
      if (reply.status == 200) ++temporaries_served;
    }
  }
  stop = true;
  for (auto& t : clients) t.join();

  // Every acknowledged item downloads whole; so does every other item on disk.
  const AckedCheck checked = CheckAcknowledged(port, acked);
  long wrong_downloads = checked.wrong, partial_served = checked.partial, unacknowledged_items = 0;
  Connection conn(port);
  for (const std::string& name : testing::ListDir(store)) {
    if (!IsItemId(name)) continue;
    ++unacknowledged_items;  // stored, but the 200 never reached its client
    HttpReply reply = conn.Exchange(DownloadRequest(name));
    if (reply.ok && reply.status == 200 && !IsWholeBody(reply.body)) ++partial_served;
  }

  const std::string test = "crash during uploads";
  Figure(test, "SIGKILLs with restart", kills, std::to_string(kills));
  Figure(test, "uploads tried", static_cast<double>(attempts.load()), "");
  Figure(test, "uploads acknowledged", static_cast<double>(acked.size()), "> 0");
  Figure(test, "stored but unacknowledged items", unacknowledged_items, "");
  Figure(test, "acknowledged items lost", lost + wrong_downloads, "0");
  Figure(test, "partial items on disk", partial_on_disk, "0");
  Figure(test, "partial items served", partial_served, "0");
  Figure(test, "temporary files left", temporaries_left, "");
  Figure(test, "temporary files served", temporaries_served, "0");

  EXPECT_EQ(restart_failures, 0);
  EXPECT_GT(acked.size(), 0u);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong_downloads, 0);
  EXPECT_EQ(partial_on_disk, 0);
  EXPECT_EQ(partial_served, 0);
  EXPECT_EQ(temporaries_served, 0);
  EXPECT_TRUE(server->Running()) << server->Stderr();
}

// Downloads as well as uploads while the server is killed again and again: an
// item that was delivered whole never comes back after a restart, an item
// that was acknowledged is either delivered once, still stored, or was burnt
// by a download that the kill cut off (its reply lost on the way).
TEST(CrashDuringUploads, DeliveredItemsNeverComeBack) {
  const int kills = Scaled(10, 4);
  TempDir dir;
  const std::string store = dir.File("store");
  int port = testing::FreePort();
  std::string config = testing::WriteConfig(dir.path(), port, store);
  auto server = std::make_unique<ServerProcess>(dir.path(), config, port);
  ASSERT_TRUE(server->Running()) << server->Stderr();

  std::mutex mu;
  std::map<std::string, std::string> acked;  // id -> SHA-256 of the body
  std::deque<std::string> pool;           // acknowledged, not yet asked for
  std::set<std::string> delivered, in_flight;
  long damaged = 0, lost = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    const bool uploader = c < 48;
    clients.emplace_back([&, c, uploader] {
      std::mt19937 rng(static_cast<unsigned>(c) * 104729u + 3);
      Connection conn(port, 5000);
      for (unsigned n = 0; !stop; ++n) {
        if (uploader) {
          size_t length = std::uniform_int_distribution<size_t>(0, n % 8 == 0 ? 300000 : 3000)(rng);
          std::string body = SelfCheckingBody(static_cast<unsigned>(c) << 20 | (n & 0xFFFFF), length);
          HttpReply reply = conn.Exchange(UploadRequest(body));
          if (reply.ok && reply.status == 200 && IsItemId(reply.body)) {
            std::lock_guard<std::mutex> lock(mu);
            acked.emplace(reply.body, testing::Sha256(body));
            pool.push_back(reply.body);
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          continue;
        }
        std::string id;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!pool.empty()) {
            id = pool.front();
            pool.pop_front();
            in_flight.insert(id);
          }
        }
        if (id.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        HttpReply reply = conn.Exchange(DownloadRequest(id));
        std::lock_guard<std::mutex> lock(mu);
        if (!reply.ok) continue;  // cut off by a kill: stays in flight until the restart decides
        in_flight.erase(id);
        if (reply.status == 200) {
          if (testing::Sha256(reply.body) != acked[id]) ++damaged;
          delivered.insert(id);
        } else {
          ++lost;
          ADD_FAILURE() << "acknowledged item " << id << " got " << reply.status;
        }
      }
    });
  }

  long came_back = 0, burnt_in_flight = 0;
  std::mt19937 rng(21);
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1200)(rng)));
    EXPECT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const std::string& id : delivered) came_back += testing::FileExists(store + "/" + id);
      // A download cut off by the kill either burnt its item or never reached it.
      for (const std::string& id : in_flight) {
        if (testing::FileExists(store + "/" + id)) {
          pool.push_back(id);
        } else {
          ++burnt_in_flight;
        }
      }
      in_flight.clear();
    }
    server = std::make_unique<ServerProcess>(dir.path(), config, port);
    ASSERT_TRUE(server->Running()) << server->Stderr();
  }
  stop = true;
  for (auto& t : clients) t.join();

  // Everything acknowledged and not yet delivered is still there, whole.
  Connection conn(port);
  long delivered_twice = 0;
  for (const auto& [id, body] : acked) {
    if (delivered.count(id)) {
      HttpReply again = conn.Exchange(DownloadRequest(id));
      if (again.status != 404) ++delivered_twice;
      continue;
    }
    if (!testing::FileExists(store + "/" + id)) continue;  // burnt in flight, counted above
    HttpReply reply = conn.Exchange(DownloadRequest(id));
    if (reply.status != 200 || testing::Sha256(reply.body) != body) ++damaged;
  }

  const std::string test = "crash during downloads";
  Figure(test, "SIGKILLs with restart", kills, "");
  Figure(test, "uploads acknowledged / delivered", std::to_string(acked.size()) + " / " + std::to_string(delivered.size()), "");
  Figure(test, "items burnt by a download the kill cut off", burnt_in_flight, "");
  Figure(test, "delivered items that came back", came_back + delivered_twice, "0");
  Figure(test, "acknowledged items lost", lost, "0");
  Figure(test, "damaged deliveries", damaged, "0");
  EXPECT_GT(delivered.size(), 0u);
  EXPECT_EQ(came_back, 0);
  EXPECT_EQ(delivered_twice, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(damaged, 0);
  EXPECT_TRUE(server->Running()) << server->Stderr();
}

// The verifier that the store-level crash test gives item `id`: the SHA-256
// of the proof, which is the identifier's own text.
std::string verifierOf(const std::string& id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Commits (and now and then claims) items with verifiers until it is killed.
[[noreturn]] void commitForever(const std::string& dir, server::VerifierHome home) {
  server::DirectoryOptions o;
  o.verifiers = home;
  server::net::thread_pool files(4);
  auto store = server::NewDirectoryStore(dir, o, files.get_executor());
  server::StoreDriver d(*store);
  for (unsigned n = 0;; ++n) {
    auto [id, ist] = server::NewItemId();
    if (!ist.ok()) _exit(2);
    if (!d.Store(id, testing::RandomBytes(n % 5 == 0 ? 100000 : 300, n), 1 << 20, verifierOf(id)).ok()) _exit(3);
    if (n % 3 == 0) {
      auto [item, cst] = d.Claim(id, std::string_view(id));
      if (!cst.ok()) _exit(4);
      d.Drop(std::move(item));
    }
  }
}

// Where a killed store process left things: every item must have its
// verifier, and once the store is made again, no verifier is without its item.
TEST(CrashDuringUploads, NoItemWithoutItsVerifierAfterSigkill) {
  const int kills = Scaled(40, 12);
  for (const server::VerifierHome home : {server::VerifierHome::kAttributeFirst, server::VerifierHome::kSidecarOnly}) {
    const bool sidecars = home == server::VerifierHome::kSidecarOnly;
    TempDir dir;
    long items = 0, without = 0, wrong = 0, orphans_after_reopen = 0, refused_without_proof = 0;
    std::mt19937 rng(sidecars ? 31 : 30);
    for (int k = 0; k < kills; ++k) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) commitForever(dir.path(), home);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(rng)));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the committing process ended by itself: " << status;
      for (const std::string& name : testing::ListDir(dir.path())) {
        if (!server::IsItemName(name)) continue;
        ++items;
        // The attribute, or the sidecar where the file system keeps no attributes.
        std::string v;
        char buf[64];
        ssize_t n = sidecars ? -1 : getxattr(dir.File(name).c_str(), "user.ombrix.verifier", buf, sizeof buf);
        if (n > 0) v.assign(buf, static_cast<size_t>(n));
        if (n < 0) v = testing::ReadFile(dir.File(".ombrix-verifier-" + name));
        if (v.empty()) ++without;
        else if (v != verifierOf(name)) ++wrong;
      }
    }
    // Made again, as a restart does: leftovers go, every item still wants its proof.
    server::net::thread_pool files(4);
    auto store = server::NewDirectoryStore(dir.path(), true, files.get_executor());
    server::StoreDriver d(*store);
    for (const std::string& name : testing::ListDir(dir.path())) {
      if (name.rfind(".ombrix-verifier-", 0) == 0 &&
          !testing::FileExists(dir.File(name.substr(std::string(".ombrix-verifier-").size())))) {
        ++orphans_after_reopen;
      }
      if (server::IsItemName(name)) {
        refused_without_proof += d.Claim(name, std::nullopt).status.kind() == base::Status::Kind::kPermissionDenied;
        auto [item, cst] = d.Claim(name, std::string_view(name));
        ASSERT_TRUE(cst.ok()) << name;
        d.Drop(std::move(item));
      }
    }
    const std::string test = std::string("store crash, verifiers in ") + (sidecars ? "sidecars" : "attributes");
    Figure(test, "SIGKILLs", kills, "");
    Figure(test, "items seen after the kills", items, "> 0");
    Figure(test, "items without their verifier", without, "0");
    Figure(test, "items with a wrong verifier", wrong, "0");
    Figure(test, "verifiers without their item after a restart", orphans_after_reopen, "0");
    EXPECT_GT(items, 0);
    EXPECT_EQ(without, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(orphans_after_reopen, 0);
    EXPECT_GT(refused_without_proof, 0);
  }
}

}  // namespace
}  // namespace ombrix::reliability
