// The least a drop cycle through the Redis store costs on the server's CPUs:
// the store's own calls for one small item (Begin, Commit, Claim, Release),
// with no HTTP at all. `conns` loops run at once, each on one of the network
// threads, whose pipelined connections carry every call, as in the server.
// Run it pinned to the server's CPUs; bench/run.sh prints its rate beside
// the server's.
//
//   build-bench/bench/redis_floor_bench URL [seconds] [conns] [size]
//
// prints: cycles=N seconds=S rate=R errors=E
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http/handlers.h"
#include "server/net.h"
#include "server/store/redis/redis_store.h"
#include "server/server.h"

namespace {

using namespace ombrix::server;
using Clock = std::chrono::steady_clock;

struct Run {
  ItemStore* store = nullptr;
  std::string body;
  Clock::time_point counted_from, deadline;
  std::atomic<long> cycles{0}, errors{0};
  std::atomic<int> running{0};
  std::vector<std::unique_ptr<net::io_context>>* contexts = nullptr;
};

void finish(Run& run) {
  if (run.running.fetch_sub(1) == 1) {
    for (auto& c : *run.contexts) c->stop();
  }
}

// One loop: upload, claim, let go, and round, every call from the network
// thread and answered there.
void cycle(Run& run, net::io_context& ioc) {
  if (Clock::now() >= run.deadline) return finish(run);
  ombrix::base::Result<std::string> made = NewItemId();
  if (!made.ok()) {
    run.errors.fetch_add(1);
    return finish(run);
  }
  const std::string id = std::move(made.value);
  const net::any_io_executor ex = ioc.get_executor();
  run.store->Begin(ex, id, [&run, &ioc, ex, id](ombrix::base::Result<std::unique_ptr<ItemWriter>> begun) {
    if (!begun.ok()) {
      run.errors.fetch_add(1);
      return cycle(run, ioc);
    }
    std::shared_ptr<ItemWriter> writer(std::move(begun.value));
    writer->Commit(ex, run.body, {}, [&run, &ioc, ex, id, writer](ombrix::base::Status st) {
      if (!st.ok()) {
        run.errors.fetch_add(1);
        return cycle(run, ioc);
      }
      run.store->Claim(ex, id, std::nullopt, [&run, &ioc, ex](ombrix::base::Result<std::unique_ptr<ClaimedItem>> r) {
        const bool whole = r.ok() && r.value->head().size() == run.body.size();
        if (r.ok()) r.value->Release(ex, nullptr);
        if (!whole) run.errors.fetch_add(1);
        else if (Clock::now() >= run.counted_from) run.cycles.fetch_add(1);
        cycle(run, ioc);
      });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: redis_floor_bench URL [seconds] [conns] [size]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  const int conns = argc > 3 ? std::atoi(argv[3]) : 64;
  const size_t size = argc > 4 ? static_cast<size_t>(std::atol(argv[4])) : 1400;
  auto [address, ast] = ParseRedisUrl(argv[1]);
  if (!ast.ok() || seconds <= 0 || conns <= 0) {
    std::fprintf(stderr, "redis_floor_bench: %s\n", ast.ok() ? "bad arguments" : ast.message().c_str());
    return 2;
  }
  RedisStoreOptions options;
  options.address = address;
  options.prefix = "ombrix-floor:";
  options.retention = std::chrono::minutes(10);
  std::unique_ptr<ItemStore> store = NewRedisStore(options);

  // The server's own number of network threads.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int i = 0; i < NetworkThreads(); ++i) contexts.push_back(std::make_unique<net::io_context>(1));

  Run run;
  run.store = store.get();
  run.body.assign(size, 'x');
  run.contexts = &contexts;
  const auto start = Clock::now();
  run.counted_from = start + std::chrono::seconds(1);
  run.deadline = run.counted_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  run.running = conns;
  for (int i = 0; i < conns; ++i) {
    net::io_context& ioc = *contexts[static_cast<size_t>(i) % contexts.size()];
    net::post(ioc, [&run, &ioc] { cycle(run, ioc); });
  }
  std::vector<std::thread> threads;
  for (auto& c : contexts) threads.emplace_back([&c] {
    auto guard = net::make_work_guard(*c);
    c->run();
  });
  for (auto& t : threads) t.join();
  std::printf("cycles=%ld seconds=%.3f rate=%.1f errors=%ld\n", run.cycles.load(), seconds,
              static_cast<double>(run.cycles.load()) / seconds, run.errors.load());
  return run.errors.load() == 0 ? 0 : 1;
}
