// loadgen: the load tool of the benchmarks. Each mode prints one line of
// key=value figures on standard output (errors go to standard error), so
// that bench/run.sh can pick them up.
//
//   loadgen freeport                          a loopback TCP port free a moment ago
//   loadgen wait-port --port P [--timeout S]  waits until P accepts connections
//   loadgen cycle --proto ombrix|dav ...      drop cycles over keep-alive connections
//   loadgen get --path /x ...                 repeated GETs of one path
//   loadgen large --proto ombrix|dav ...      uploads then downloads of large bodies
//   loadgen burst ...                         every connection uploads one body at once
//   loadgen idle --conns N ...                holds N idle connections until SIGTERM
//   loadgen durable --dir D ...               the bare durable-store loop on disk
//   loadgen durable-ring --dir D ...          the same loop on io_uring
//
// A drop cycle for ombrix is POST /upload with the body (200 and a 36-character
// identifier), then GET /download/<id> (200 and the same body, the item gone).
// For a WebDAV peer it is PUT, GET and DELETE of one file under /bench/.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_http.h"
#include "bench/load_modes.h"

namespace ombrix::bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Body bytes in the envelope alphabet, so that a server that sniffs content
// sees text like a real envelope.
std::string makeBody(size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string body(size, 'A');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    body[i] = kAlphabet[x & 63];
  }
  return body;
}

// The first error of a run is printed; later ones are only counted.
void reportError(const std::string& what) {
  static std::once_flag once;
  std::call_once(once, [&] { std::fprintf(stderr, "loadgen: first error: %s\n", what.c_str()); });
}

// One drop cycle on `conn`; false with `*err` set when any step fails.
bool dropCycle(const Options& o, HttpConn& conn, const std::string& body, int worker, long seq,
               std::string* err) {
  HttpReply r;
  if (o.proto == "ombrix") {
    const std::string up = o.verifier.empty() ? "" : "Ombrix-Verifier: " + o.verifier + "\r\n";
    const std::string down = o.proof.empty() ? "" : "Ombrix-Proof: " + o.proof + "\r\n";
    if (!conn.Request("POST", "/upload", &body, true, &r, err, up)) return false;
    if (r.status != 200 || r.body.size() != 36) {
      *err = "upload: status " + std::to_string(r.status) + " body " + r.body.substr(0, 60);
      return false;
    }
    std::string target = "/download/" + r.body;
    if (!conn.Request("GET", target, nullptr, o.verify, &r, err, down)) return false;
  } else {
    std::string target = "/bench/" + std::to_string(worker) + "-" + std::to_string(seq);
    if (!conn.Request("PUT", target, &body, false, &r, err)) return false;
    if (r.status != 201 && r.status != 204) {
      *err = "PUT: status " + std::to_string(r.status);
      return false;
    }
    if (!conn.Request("GET", target, nullptr, o.verify, &r, err)) return false;
    HttpReply d;
    if (r.status == 200 && !conn.Request("DELETE", target, nullptr, false, &d, err)) return false;
    if (d.status != 204 && r.status == 200) {
      *err = "DELETE: status " + std::to_string(d.status);
      return false;
    }
  }
  if (r.status != 200 || r.body_bytes != body.size()) {
    *err = "download: status " + std::to_string(r.status) + ", " + std::to_string(r.body_bytes) +
           " bytes";
    return false;
  }
  if (o.verify && r.body != body) {
    *err = "download: body differs from the upload";
    return false;
  }
  return true;
}

struct WorkerStats {
  long done = 0;
  long errors = 0;
  long connects = 0;
  std::vector<uint32_t> latency_us;
};

// Runs `step(conn, worker, seq)` on `o.conns` connections, either for
// o.warmup + o.seconds (counting steps that end inside the measured window)
// or until o.count steps were made in all. Prints the figures.
template <typename Step>
int runLoop(const Options& o, const char* unit, Step step) {
  std::vector<WorkerStats> stats(o.conns);
  std::atomic<long> remaining(o.count);
  const bool by_count = o.count > 0;
  const auto start = Clock::now();
  const auto window_start = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(by_count ? 0 : o.warmup));
  const auto deadline = window_start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int w = 0; w < o.conns; ++w) {
    threads.emplace_back([&, w] {
      WorkerStats& s = stats[w];
      HttpConn conn(o.host, o.port);
      int failures_in_row = 0;
      for (long seq = 0;; ++seq) {
        if (by_count ? remaining.fetch_sub(1) <= 0 : Clock::now() >= deadline) break;
        const auto t0 = Clock::now();
        std::string err;
        bool ok = step(conn, w, seq, &err);
        const auto t1 = Clock::now();
        if (!ok) {
          reportError(err);
          ++s.errors;
          if (++failures_in_row >= 50) break;  // the server is gone; stop hammering it
          continue;
        }
        failures_in_row = 0;
        if (by_count || (t1 >= window_start && t1 < deadline)) {
          ++s.done;
          s.latency_us.push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
        }
      }
      s.connects = conn.connects();
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = by_count ? secondsSince(start) : o.seconds;
  WorkerStats all;
  for (auto& s : stats) {
    all.done += s.done;
    all.errors += s.errors;
    all.connects += s.connects;
    all.latency_us.insert(all.latency_us.end(), s.latency_us.begin(), s.latency_us.end());
  }
  std::sort(all.latency_us.begin(), all.latency_us.end());
  auto pct = [&](double p) {
    if (all.latency_us.empty()) return 0.0;
    size_t i = std::min(all.latency_us.size() - 1, static_cast<size_t>(p * static_cast<double>(all.latency_us.size())));
    return all.latency_us[i] / 1000.0;
  };
  std::printf("%s=%ld seconds=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f errors=%ld connects=%ld\n",
              unit, all.done, elapsed, static_cast<double>(all.done) / elapsed, pct(0.50), pct(0.99), all.errors,
              all.connects);
  return all.errors > 0 && all.done == 0 ? 1 : 0;
}

int modeCycle(const Options& o) {
  const std::string body = makeBody(o.size);
  return runLoop(o, "cycles", [&](HttpConn& conn, int w, long seq, std::string* err) {
    return dropCycle(o, conn, body, w, seq, err);
  });
}

int modeGet(const Options& o) {
  return runLoop(o, "requests", [&](HttpConn& conn, int, long, std::string* err) {
    HttpReply r;
    if (!conn.Request("GET", o.path, nullptr, false, &r, err)) return false;
    if (r.status != 200) *err = "GET: status " + std::to_string(r.status);
    return r.status == 200;
  });
}

// Runs `step(conn, index)` for every index below `n` over o.conns connections;
// returns the wall time and adds failures to `*errors`.
template <typename Step>
double parallelItems(const Options& o, long n, long* errors, Step step) {
  std::atomic<long> next(0);
  std::atomic<long> failed(0);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < o.conns; ++w) {
    threads.emplace_back([&] {
      HttpConn conn(o.host, o.port);
      for (long i; (i = next.fetch_add(1)) < n;) {
        std::string err;
        if (!step(conn, i, &err)) {
          reportError(err);
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  *errors += failed.load();
  return secondsSince(start);
}

int modeLarge(const Options& o) {
  const std::string body = makeBody(o.size);
  const bool ombrix = o.proto == "ombrix";
  std::vector<std::string> targets(o.items);
  long errors = 0;
  double up = parallelItems(o, o.items, &errors, [&](HttpConn& conn, long i, std::string* err) {
    HttpReply r;
    if (ombrix) {
      if (!conn.Request("POST", "/upload", &body, true, &r, err)) return false;
      if (r.status != 200 || r.body.size() != 36) {
        *err = "upload: status " + std::to_string(r.status);
        return false;
      }
      targets[i] = "/download/" + r.body;
      return true;
    }
    targets[i] = "/bench/large-" + std::to_string(i);
    if (!conn.Request("PUT", targets[i], &body, false, &r, err)) return false;
    if (r.status != 201 && r.status != 204) *err = "PUT: status " + std::to_string(r.status);
    return r.status == 201 || r.status == 204;
  });
  double down = parallelItems(o, o.items, &errors, [&](HttpConn& conn, long i, std::string* err) {
    HttpReply r;
    if (targets[i].empty()) return true;  // its upload failed and was counted
    if (!conn.Request("GET", targets[i], nullptr, false, &r, err)) return false;
    if (r.status != 200 || r.body_bytes != body.size()) {
      *err = "download: status " + std::to_string(r.status) + ", " +
             std::to_string(r.body_bytes) + " bytes";
      return false;
    }
    return true;
  });
  // The WebDAV peer keeps its files until they are deleted. The deletions
  // are timed too: a download that burns its item does both pieces of work.
  double del = 0;
  if (!ombrix) {
    long ignored = 0;
    del = parallelItems(o, o.items, &ignored, [&](HttpConn& conn, long i, std::string* err) {
      HttpReply r;
      return targets[i].empty() || conn.Request("DELETE", targets[i], nullptr, false, &r, err);
    });
  }
  const double mb = static_cast<double>(o.size) * static_cast<double>(o.items) / 1e6;
  std::printf("items=%ld upload_s=%.3f download_s=%.3f delete_s=%.3f upload_mbps=%.1f "
              "download_mbps=%.1f burn_mbps=%.1f errors=%ld\n",
              o.items, up, down, del, mb / up, mb / down, mb / (down + del), errors);
  return errors > 0 ? 1 : 0;
}

// Every connection is opened first; then all of them upload one body at the
// same moment, which is the worst case for a server's memory.
int modeBurst(const Options& o) {
  const std::string body = makeBody(o.size);
  std::latch ready(o.conns);
  std::atomic<long> ok(0), failed(0);
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (int w = 0; w < o.conns; ++w) {
    threads.emplace_back([&, w] {
      HttpConn conn(o.host, o.port);
      std::string err;
      bool connected = conn.Connect(&err);
      ready.arrive_and_wait();
      if (w == 0) start = Clock::now();
      HttpReply r;
      if (connected && conn.Request("POST", "/upload", &body, true, &r, &err) && r.status == 200) {
        ok.fetch_add(1);
      } else {
        reportError(err.empty() ? "upload: status " + std::to_string(r.status) : err);
        failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("uploads=%ld seconds=%.3f errors=%ld\n", ok.load(), secondsSince(start),
              failed.load());
  return failed.load() > 0 ? 1 : 0;
}

}  // namespace

int RunMode(const Options& o) {
  if (o.mode == "cycle") return modeCycle(o);
  if (o.mode == "get") return modeGet(o);
  if (o.mode == "large") return modeLarge(o);
  if (o.mode == "burst") return modeBurst(o);
  if (o.mode == "idle") return RunIdle(o);
  if (o.mode == "durable") return RunDurable(o);
  if (o.mode == "durable-ring") return RunDurableRing(o);
  if (o.mode == "freeport") return RunFreePort();
  if (o.mode == "wait-port") return RunWaitPort(o);
  std::fprintf(stderr, "loadgen: unknown mode %s\n", o.mode.c_str());
  return 2;
}

}  // namespace ombrix::bench

int main(int argc, char** argv) {
  ombrix::bench::Options o;
  if (!ombrix::bench::ParseOptions(argc, argv, &o)) return 2;
  // A server that hangs up mid-request must give an error, not kill the tool.
  ::signal(SIGPIPE, SIG_IGN);
  ombrix::bench::RaiseFileLimit(o.conns + 256);
  return ombrix::bench::RunMode(o);
}
