#include "server/server.h"

#include <malloc.h>
#include <sched.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "server/config/config.h"
#include "server/store/dir/directory_store.h"
#include "server/store/item_store.h"
#include "server/http/listener.h"
#include "server/http/metrics.h"
#include "server/http/probe_listener.h"
#include "server/net.h"
#if OMBRIX_WITH_REDIS
#include "server/store/redis/redis_pipe.h"
#include "server/store/redis/redis_store.h"
#endif
#include "server/http/session.h"

namespace ombrix::server {
namespace {

constexpr auto kSweepInterval = std::chrono::hours(1);
// On SIGINT or SIGTERM, requests in flight get this long to finish.
constexpr auto kStopGrace = std::chrono::seconds(5);

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every connection costs a descriptor: take all the system allows.
void raiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  // On failure the soft limit stays as it was, which still serves.
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Descriptors kept free beside those the process holds once it is ready to
// serve (its listeners, reactors, rings, the store's directory), for what it
// opens later besides connections: the store's connections and the like.
constexpr int64_t kDescriptorReserve = 16;

// How many descriptors the process holds now, or -1 when it cannot tell.
int64_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t n = 0;
  while (const struct dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// The cap on connections in force: the configured one, or, left at 0, what
// the descriptor limit leaves once those held now and the reserve are set
// apart, halved, since a connection may hold a file of the store beside its
// socket. 0: none (no descriptor limit). Called once the process is ready
// to serve.
int64_t connectionLimit(const Options& options, int threads) {
  if (options.max_connections > 0) return options.max_connections;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  int64_t held = openDescriptors();
  // Without /proc: the reactor and the ring of each network thread, and a few.
  if (held < 0) held = 8 + 5 * static_cast<int64_t>(threads);
  return std::max<int64_t>((static_cast<int64_t>(rl.rlim_cur) - held - kDescriptorReserve) / 2, 1);
}

// The least a stored item costs against max_storage: a block of the file
// system of the storage directory (4096 bytes when it cannot be told).
int64_t storageBlock(const Options& options) {
  constexpr int64_t kDefaultBlock = 4096;
  if (options.use_redis) return kDefaultBlock;
  struct statvfs fs;
  if (::statvfs(options.storage_path.c_str(), &fs) != 0) return kDefaultBlock;
  const int64_t block = static_cast<int64_t>(fs.f_frsize > 0 ? fs.f_frsize : fs.f_bsize);
  return block > 0 ? block : kDefaultBlock;
}

// Sweeps the store at start-up and then every hour (a Redis store has
// nothing to sweep: its items expire by themselves). The store does the
// sweep where it does its work; the next hour is counted from its end.
class Sweeper {
 public:
  Sweeper(net::io_context& ioc, ItemStore& store, int64_t ttl)
      : timer_(net::make_strand(ioc)), store_(store), ttl_(ttl) {}

  // What expired while the server was down goes at once.
  void Start() { net::post(timer_.get_executor(), [this] { sweep(); }); }
  void Stop() {
    net::post(timer_.get_executor(), [this] {
      stopped_ = true;
      timer_.cancel();
    });
  }

 private:
  void arm() {
    if (stopped_) return;
    timer_.expires_after(kSweepInterval);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec || stopped_) return;
      sweep();
    });
  }

  void sweep() {
    if (stopped_) return;
    // Through the server's own store, so that its running totals see what
    // the sweep removes.
    store_.Sweep(timer_.get_executor(), ttl_, nowNs(), [this](base::Result<int64_t> expired) {
      ServerMetrics().Expired(expired.value);
      arm();
    });
  }

  net::steady_timer timer_;
  ItemStore& store_;
  int64_t ttl_;
  bool stopped_ = false;
};

// The store the configuration names: Redis, or the directory. Null for a
// Redis store in a build without one; a failure when the Redis store cannot
// be used as configured (its TLS files, a Redis that evicts or is a cluster
// node). A Redis store may lower `*max_file_size` to the largest value its
// Redis holds.
base::Result<std::unique_ptr<ItemStore>> newStore(const Options& cfg, net::thread_pool& files,
                                                  int64_t* max_file_size) {
  if (!cfg.use_redis) {
    DirectoryOptions options;
    options.sync = cfg.fsync;
    options.retention_ns = cfg.retention_ns;
    return std::unique_ptr<ItemStore>(NewDirectoryStore(cfg.storage_path, options, files.get_executor()));
  }
#if OMBRIX_WITH_REDIS
  RedisStoreOptions options;
  options.address = cfg.redis;
  options.prefix = cfg.redis_prefix;
  // Redis counts time-to-live in whole milliseconds; a retention of less is
  // rounded up, so that it never becomes no time at all.
  options.retention = std::chrono::milliseconds((cfg.retention_ns + 999'999) / 1'000'000);
  options.timeout = std::chrono::milliseconds(std::max<int64_t>(1, cfg.redis_timeout_ns / 1'000'000));
  options.min_replicas = static_cast<int>(cfg.redis_min_replicas);
  options.allow_eviction = cfg.redis_allow_eviction;
  if (cfg.redis.tls) {
    auto [tls, tst] = MakeRedisTlsContext(cfg.redis_tls_ca, cfg.redis_tls_cert, cfg.redis_tls_key);
    if (!tst.ok()) return tst;
    options.tls = std::move(tls);
  }
  // A Redis that would evict items is refused before any is stored.
  auto [value_limit, st] = CheckRedisAtStart(options);
  if (!st.ok()) return st;
  // One item is one Redis value: a body Redis could not hold is refused
  // before it is sent, rather than after half of it was.
  if (value_limit >= 0 && value_limit < *max_file_size) {
    base::Logf("Redis at %s holds values of at most %lld bytes (proto-max-bulk-len): uploads are limited to that",
               MaskedRedisUrl(cfg.redis).c_str(), static_cast<long long>(value_limit));
    *max_file_size = value_limit;
  }
  return NewRedisStore(std::move(options));
#else
  return std::unique_ptr<ItemStore>();
#endif
}

// What the start-up line shows of the store: never a password.
std::string storeText(const Options& cfg) { return cfg.use_redis ? MaskedRedisUrl(cfg.redis) : cfg.storage_path; }

}  // namespace

int NetworkThreads() {
  cpu_set_t set;
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(2, n);
}

int Start(const std::string& configPath) {
  base::Result<Options> loaded = LoadConfig(configPath);
  if (!loaded.ok()) {
    base::Logf("Config error: %s", loaded.status.message().c_str());
    return 1;
  }
  const Options& options = loaded.value;
  const int64_t ttl = options.retention_ns;
  raiseOpenFileLimit();
  // Writes to a peer that hung up fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Body buffers (32 KiB and more) are mapped and unmapped on their own, so
  // that the memory of a burst of uploads goes back to the system after it.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024);
  // The many file threads of a syncing store allocate little; without a cap
  // each would get a malloc arena of its own, and keep its memory.
  mallopt(M_ARENA_MAX, 8);

  // A store that syncs waits in fsync far more than it computes: its pool is
  // sized for waiting. The Redis store works on the network threads and
  // keeps the small pool idle.
  // Declared in this order so that the io_context goes first: its pending
  // handlers hold sessions, which still reach the state and the store.
  const bool syncing = options.fsync && !options.use_redis;
  net::thread_pool files(syncing ? kSyncingFileThreads : kFileThreads);
  auto [store, store_status] = newStore(options, files, &loaded.value.max_file_size);
  if (!store_status.ok()) {
    base::Logf("Config error: %s", store_status.message().c_str());
    return 1;
  }
  if (!store) {
    base::Logf("Config error: \"store\": this build of ombrix keeps items in a directory only, not in Redis");
    return 1;
  }
  const int threads = NetworkThreads();
  ServerState state(options, *store, storageBlock(options));
  // One io_context per network thread, each run by that thread alone: a
  // connection stays on one thread from its accept to its close, its
  // handlers need no strand, and what a thread posts to itself stays in a
  // queue of its own. The first also runs the listener, the signals, the
  // sweeper's timer and the idle watch.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::io_context*> session_contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  for (int i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    session_contexts.push_back(contexts.back().get());
    keep_running.push_back(net::make_work_guard(*contexts.back()));
    // Its reactor (an epoll descriptor and two more) is made now, by the
    // first timer on it, while descriptors are free: made for a first
    // connection, it could fail for want of one.
    net::steady_timer first(*contexts.back());
    // So is the ring of a syncing directory store.
    if (!options.use_redis) {
      DirectoryOptions dir_options;
      dir_options.sync = options.fsync;
      PrepareRing(dir_options, contexts.back()->get_executor());
    }
  }
  net::io_context& ioc = *contexts.front();
  auto stopAll = [&contexts] {
    for (auto& c : contexts) c->stop();
  };

  state.idle().Start(ioc.get_executor());
  // The watch's timer goes before the io_contexts do, on every way out.
  struct StopWatching {
    IdleWatch& watch;
    ~StopWatching() { watch.Finish(); }
  } stop_watching{state.idle()};
  Sweeper sweeper(ioc, *store, ttl);
  sweeper.Start();

  // Signals are caught from before the start-up line on, so that a stop
  // requested as soon as the line is seen is an orderly one.
  std::shared_ptr<Listener> listener;
  std::shared_ptr<ProbeListener> probes;
  net::steady_timer deadline(ioc);
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code ec, int) {
    if (ec) return;
    if (listener) listener->Stop();
    if (probes) probes->Stop();
    sweeper.Stop();
    deadline.expires_after(kStopGrace);
    deadline.async_wait([&stopAll](beast::error_code wec) {
      if (!wec) stopAll();
    });
    state.BeginStop(stopAll);
  });

  // An IPv6 address is written in brackets, so that the port stays apart.
  const std::string& host = options.listen_address;
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + options.port;
  auto [port, pst] = ResolvePort(options.port);
  if (!pst.ok()) {
    base::Logf("%s", pst.message().c_str());
    return 1;
  }
  if (!options.metrics_listen_address.empty()) {
    probes = std::make_shared<ProbeListener>(ioc, *store, options.metrics);
    base::Status prst = probes->Listen(options.metrics_listen_address);
    if (!prst.ok()) {
      base::Logf("%s", prst.message().c_str());
      return 1;
    }
  }
  listener = std::make_shared<Listener>(ioc, state, session_contexts);
  base::Status lst = listener->Listen(host, port, address);
  if (!lst.ok()) {
    base::Logf("%s", lst.message().c_str());
    return 1;
  }
  // Said only once the port is bound, so that a server that cannot listen
  // never claims to. It shows the address as configured; the log line after
  // it shows what was bound, so that a port "0" or a service name shows its
  // number.
  std::printf("Ombrix Daemon listening on %s (Storage: %s, MaxSize: %" PRId64 " bytes)\n", address.c_str(),
              storeText(options).c_str(), options.max_file_size);
  std::fflush(stdout);
  base::Logf("Bound to %s", listener->BoundAddress().c_str());
  // Where a syncing directory store's waits for the disk go, and why there.
  if (!options.use_redis && options.fsync) {
    DirectoryOptions dir_options;
    base::Logf("Disk syncs: %s", DescribeFileIo(dir_options).c_str());
  }
  if (probes) {
    base::Logf("Probes (/metrics, /healthz) on %s", probes->BoundAddress().c_str());
    probes->Run();
  }
  // Every descriptor of its own is open now: what is left is for connections.
  state.SetConnectionCap(connectionLimit(options, threads));
  listener->Run();

  std::vector<std::thread> runners;
  for (int i = 1; i < threads; ++i) runners.emplace_back([c = contexts[i].get()] { c->run(); });
  ioc.run();
  for (auto& t : runners) t.join();
  // Disk work still queued runs to its end before the io_context and the
  // sessions its handlers hold are destroyed.
  files.join();
  state.Finish();
  return 0;
}

}  // namespace ombrix::server
