// What a durable burn costs: drop cycles (store a 1,400-byte item with a
// verifier, then claim it with its proof and read it) straight on the
// directory store with syncing on, once with the claim's removal synced
// before the claim returns and once without, by 1 and by 64 threads at once.
// Several claims that wait for a directory sync share it, so the cost per
// cycle falls as more run at once.
//
//   build/bench/store_bench [seconds per run] [directory]
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/http/handlers.h"
#include "server/store/dir/directory_store.h"
#include "server/store/item_store.h"
#include "server/store/item_store_testing.h"
#include "server/server.h"

namespace {

using namespace ombrix::server;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_bench: %s\n", what);
    std::exit(1);
  }
}

// Cycles per second of `threads` workers for `seconds` on a fresh store in `dir`.
double cyclesPerSecond(const std::string& dir, bool durable_burns, int threads, double seconds) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  DirectoryOptions o;
  o.sync = true;
  o.durable_burns = durable_burns;
  net::thread_pool files(kSyncingFileThreads);
  auto store = NewDirectoryStore(dir, o, files.get_executor());
  const std::string proof(32, 'p'), body(1400, 'b');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(proof.data()), proof.size(), digest);
  const std::string verifier(reinterpret_cast<const char*>(digest), sizeof digest);
  std::atomic<bool> stop{false};
  std::atomic<long> cycles{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // Each worker stands for a network thread of its own.
      StoreDriver d(*store);
      char buf[4096];
      while (!stop) {
        auto [id, ist] = NewItemId();
        check(ist.ok(), "no identifier");
        check(d.Store(id, body, body.size(), verifier).ok(), "store failed");
        auto [item, cst] = d.Claim(id, std::string_view(proof));
        check(cst.ok(), "claim failed");
        while (d.Read(*item, buf, sizeof buf).value > 0) {
        }
        d.Release(std::move(item));
        cycles.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  files.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(dir);
  return static_cast<double>(cycles.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string dir = argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "ombrix-store-bench").string();
  std::printf("store drop cycles with fsync on, 1400-byte items with verifiers, %.1f s runs, in %s\n", seconds,
              dir.c_str());
  for (int threads : {1, 64}) {
    const double without = cyclesPerSecond(dir, false, threads, seconds);
    const double with = cyclesPerSecond(dir, true, threads, seconds);
    std::printf("  %2d thread%s: without durable burn %8.0f cyc/s, with %8.0f cyc/s, ratio %.2f\n", threads,
                threads == 1 ? " " : "s", without, with, with / without);
  }
  return 0;
}
