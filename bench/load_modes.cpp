#include "bench/load_modes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_http.h"

namespace ombrix::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The whole text must be one number of zero or more, so "12x", "" and "-1" are refused and `*out`
// stays as it was. errno is cleared first because strtod sets it on a range error but does not
// reset it.
bool parseNumber(const char* text, double* out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || v < 0) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: loadgen MODE [--name value ...]\n"
                 "  freeport                       print a free loopback port\n"
                 "  wait-port --port P [--timeout S]\n"
                 "  cycle --proto ombrix|dav --port P [--conns 64] [--size 1400]\n"
                 "        [--seconds 10 --warmup 1 | --count N] [--verify]\n"
                 "        [--proof P --verifier V]   (ombrix: each drop with this key proof)\n"
                 "  get --port P --path /x [--conns 64] [--seconds 10]\n"
                 "  large --proto ombrix|dav --port P [--conns 64] [--items 32] --size B\n"
                 "  burst --port P [--conns 64] --size B\n"
                 "  idle --port P --conns N [--timeout S]   (held until SIGTERM)\n"
                 "  durable --dir D [--conns 64] [--size 1400] [--seconds 10] [--sync 1] [--fetch 0]\n"
                 "          [--burn-sync 1]\n"
                 "  durable-ring --dir D [the options of durable] [--threads CPUs]   (the same loop on io_uring)\n");
    return false;
  }
  o->mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--verify") {
      o->verify = true;
      continue;
    }
    if (i + 1 >= argc || name.rfind("--", 0) != 0) {
      std::fprintf(stderr, "loadgen: bad option %s\n", name.c_str());
      return false;
    }
    const char* value = argv[++i];
    name = name.substr(2);
    double v = 0;
    bool numeric = parseNumber(value, &v);
    if (name == "proto") o->proto = value;
    else if (name == "proof") o->proof = value;
    else if (name == "verifier") o->verifier = value;
    else if (name == "host") o->host = value;
    else if (name == "path") o->path = value;
    else if (name == "dir") o->dir = value;
    else if (!numeric) {
      std::fprintf(stderr, "loadgen: bad value for --%s: %s\n", name.c_str(), value);
      return false;
    } else if (name == "port") o->port = static_cast<int>(v);
    else if (name == "conns") o->conns = static_cast<int>(v);
    else if (name == "seconds") o->seconds = v;
    else if (name == "warmup") o->warmup = v;
    else if (name == "count") o->count = static_cast<long>(v);
    else if (name == "items") o->items = static_cast<long>(v);
    else if (name == "size") o->size = static_cast<size_t>(v);
    else if (name == "timeout") o->timeout = v;
    else if (name == "sync") o->sync = v != 0;
    else if (name == "fetch") o->fetch = v != 0;
    else if (name == "burn-sync") o->burn_sync = v != 0;
    else if (name == "threads") o->threads = static_cast<int>(v);
    else {
      std::fprintf(stderr, "loadgen: unknown option --%s\n", name.c_str());
      return false;
    }
  }
  if (o->proto != "ombrix" && o->proto != "dav") {
    std::fprintf(stderr, "loadgen: --proto is ombrix or dav\n");
    return false;
  }
  if (o->conns < 1) o->conns = 1;
  return true;
}

void RaiseFileLimit(long want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= static_cast<rlim_t>(want)) return;
  if (rl.rlim_max < static_cast<rlim_t>(want)) {
    // Raising the hard limit needs privilege, so it is tried first and may fail. The fallback
    // lifts the soft limit as far as the hard one allows: wanting 20000 under a hard limit of 4096
    // gives 4096.
    rlimit raised{static_cast<rlim_t>(want), static_cast<rlim_t>(want)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;  // allowed for root
  }
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(want));
  (void)::setrlimit(RLIMIT_NOFILE, &rl);  // best effort: a short limit shows as failed connects
}

int RunFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the zeroed address is 0, which asks the kernel to choose one; getsockname then
  // reads the choice back. The socket is closed before returning, so the number is not reserved
  // for the caller.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("loadgen: freeport");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  ::close(fd);
  return 0;
}

int RunWaitPort(const Options& o) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.timeout));
  std::string err;
  while (Clock::now() < deadline) {
    // Success means that a TCP connection was accepted, not that the server answers requests yet.
    int fd = ConnectTcp(o.host, o.port, &err);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    // A refused loopback connect returns at once, so without this pause the loop would spin until
    // the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "loadgen: port %d did not open within %.0f s (%s)\n", o.port, o.timeout,
               err.c_str());
  return 1;
}

// Opens o.conns connections that never send a byte, prints "ready", holds
// them until SIGTERM or SIGINT (or o.timeout seconds), then counts how many
// the server still keeps open.
int RunIdle(const Options& o) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the first connect, so that a signal arriving early stays pending and ends the
  // wait below at once, instead of killing the process before it prints its counts.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<int> fds;
  fds.reserve(o.conns);
  long failed = 0;
  std::string err;
  for (int i = 0; i < o.conns; ++i) {
    int fd = ConnectTcp(o.host, o.port, &err);
    if (fd < 0) {
      // Prints the first failure and just counts the others, which would likely repeat it
      // thousands of times.
      if (failed++ == 0) std::fprintf(stderr, "loadgen: idle connect: %s\n", err.c_str());
      continue;
    }
    fds.push_back(fd);
  }
  std::printf("ready open=%zu failed=%ld\n", fds.size(), failed);
  // Output to a pipe is buffered, so a script waiting for "ready" would not see the line until the
  // process ended.
  std::fflush(stdout);

  // Whole seconds only: a timeout of 2.9 holds for 2.
  timespec limit{static_cast<time_t>(o.timeout), 0};
  (void)sigtimedwait(&stop, nullptr, &limit);  // a signal or the time limit: both end the hold

  long open = 0;
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back({fd, POLLIN | POLLRDHUP, 0});
  (void)::poll(pfds.data(), pfds.size(), 0);
  for (auto& p : pfds) {
    // These connections sent nothing, so one with something to read has met a close or an unasked
    // reply and does not count as still open. The poll above has a timeout of 0 and takes a
    // snapshot without waiting.
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN)) == 0) ++open;
    ::close(p.fd);
  }
  std::printf("idle=%zu still_open=%ld failed=%ld\n", fds.size(), open, failed);
  return 0;
}

// The bare limit of durable stores on this disk: each worker writes a file
// of o.size bytes under a temporary name, syncs it, renames it to its final
// name, syncs the directory, and removes it again (as a download would),
// syncing the directory once more so that the removal is durable too (with
// o.burn_sync). With o.sync off nothing is synced; with o.fetch each file is
// also opened, read whole and closed before its removal, which makes the
// loop the file system's whole share of a drop cycle.
int RunDurable(const Options& o) {
  if (o.dir.empty()) {
    std::fprintf(stderr, "loadgen: durable needs --dir\n");
    return 2;
  }
  const std::string data(o.size, 'x');
  // At least one byte, so that the read buffer is not empty when o.size is 0; the read then has to
  // return 0.
  const size_t back_size = std::max<size_t>(o.size, 1);
  const auto start = Clock::now();
  const auto window_start = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.warmup));
  // The warmup comes on top of the measured time: 1 and 10 seconds make a run of 11, of which the
  // last 10 count.
  const auto deadline = window_start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.seconds));
  std::atomic<long> done(0), errors(0);
  std::vector<std::thread> threads;
  for (int w = 0; w < o.conns; ++w) {
    // `w` is copied because the loop goes on changing it. The rest is held by reference, which
    // works because every thread is joined before those variables go away.
    threads.emplace_back([&, w] {
      int dirfd = ::open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirfd < 0) {
        errors.fetch_add(1);
        return;
      }
      // The worker number keeps names apart, so no two workers touch the same file: worker 3
      // starts with "3-0" and goes on to "3-1".
      const std::string prefix = o.dir + "/" + std::to_string(w) + "-";
      std::vector<char> back(back_size);
      for (long seq = 0; Clock::now() < deadline; ++seq) {
        const std::string tmp = prefix + std::to_string(seq) + ".tmp";
        const std::string final_name = prefix + std::to_string(seq);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The chain stops at the first failure, and a short write counts as one, so a partly
        // written file is neither synced nor renamed.
        bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) ==
                                 static_cast<ssize_t>(data.size()) && (!o.sync || ::fsync(fd) == 0);
        if (fd >= 0) ::close(fd);
        // The data is synced before the rename, so after a crash the final name should not stand
        // for an incomplete file. Syncing the directory then makes the new name itself last.
        ok = ok && ::rename(tmp.c_str(), final_name.c_str()) == 0 && (!o.sync || ::fsync(dirfd) == 0);
        if (ok && o.fetch) {
          int rfd = ::open(final_name.c_str(), O_RDONLY | O_CLOEXEC);
          ok = rfd >= 0 && ::read(rfd, back.data(), back.size()) == static_cast<ssize_t>(data.size());
          if (rfd >= 0) ::close(rfd);
        }
        ok = ok && ::unlink(final_name.c_str()) == 0 &&
             (!o.sync || !o.burn_sync || ::fsync(dirfd) == 0);
        // Errors count during the warmup too, unlike stores. The loop goes on under the next
        // number, so a lasting fault such as a full disk adds errors until the deadline.
        if (!ok) {
          errors.fetch_add(1);
          (void)::unlink(tmp.c_str());  // whichever of the two names is left
          (void)::unlink(final_name.c_str());
          continue;
        }
        auto now = Clock::now();
        // A store belongs to the window by when it finishes: one begun in the warmup may count,
        // one that ends after the deadline does not.
        if (now >= window_start && now < deadline) done.fetch_add(1);
      }
      ::close(dirfd);
    });
  }
  // The counters are final only once all workers have ended, so the joins must come before the
  // report.
  for (auto& t : threads) t.join();
  // The rate divides by the measured seconds without the warmup: 5000 stores with o.seconds at 10
  // print as 500.0.
  std::printf("stores=%ld seconds=%.3f rate=%.1f errors=%ld\n", done.load(), o.seconds,
              static_cast<double>(done.load()) / o.seconds, errors.load());
  return 0;
}

}  // namespace ombrix::bench
