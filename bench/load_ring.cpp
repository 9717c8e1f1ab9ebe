// The bare durable-store loop of `loadgen durable`, on io_uring: the same
// steps for each item (create a temporary file, write it, fsync it, close it,
// rename it to its item name, fsync the directory; open, read and close it;
// unlink it, fsync the directory again), as one chain of linked requests
// whose file is a direct descriptor of the ring, so that a whole item is one
// submission and no thread of ours waits for any single step. `--conns`
// items are in flight at once, spread over one thread per CPU the process
// may run on, each with its own ring: what a server with one ring per
// network thread could at best do on this disk.
#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_modes.h"

namespace ombrix::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kMaxSteps = 11;

int cpusAllowed() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

struct Slot {
  std::string tmp;
  std::string final_name;
  std::vector<char> back;
  long seq = 0;
  unsigned steps = 0;
  unsigned seen = 0;
  int results[kMaxSteps];
};

class RingLoop {
 public:
  RingLoop(const Options& o, int index, int slots, const std::string& data)
      : o_(o), index_(index), data_(data), slots_(static_cast<size_t>(slots)) {}

  // Runs until `deadline`; counts the items finished inside [window, deadline).
  bool Run(Clock::time_point window, Clock::time_point deadline, std::atomic<long>& done, std::atomic<long>& errors) {
    unsigned entries = 1;
    while (entries < kMaxSteps * slots_.size()) entries <<= 1;
    if (int r = io_uring_queue_init(entries, &ring_, 0); r < 0) {
      std::fprintf(stderr, "loadgen: io_uring_queue_init: %s\n", std::strerror(-r));
      return false;
    }
    if (int r = io_uring_register_files_sparse(&ring_, static_cast<unsigned>(slots_.size())); r < 0) {
      std::fprintf(stderr, "loadgen: io_uring_register_files_sparse: %s\n", std::strerror(-r));
      io_uring_queue_exit(&ring_);
      return false;
    }
    dirfd_ = ::open(o_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd_ < 0) {
      io_uring_queue_exit(&ring_);
      return false;
    }
    for (size_t s = 0; s < slots_.size(); ++s) {
      slots_[s].back.resize(std::max<size_t>(data_.size(), 1));
      start(s);
    }
    size_t busy = slots_.size();
    while (busy > 0) {
      int r = io_uring_submit_and_wait(&ring_, 1);
      if (r < 0 && r != -EINTR) {
        std::fprintf(stderr, "loadgen: io_uring_submit_and_wait: %s\n", std::strerror(-r));
        break;
      }
      struct io_uring_cqe* cqe;
      unsigned head, count = 0;
      std::vector<size_t> finished;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++count;
        const uint64_t data = io_uring_cqe_get_data64(cqe);
        Slot& slot = slots_[data / 16];
        slot.results[data % 16] = cqe->res;
        if (++slot.seen == slot.steps) finished.push_back(data / 16);
      }
      io_uring_cq_advance(&ring_, count);
      for (size_t s : finished) {
        if (finish(s)) {
          const auto now = Clock::now();
          if (now >= window && now < deadline) done.fetch_add(1);
        } else {
          errors.fetch_add(1);
        }
        if (Clock::now() < deadline) {
          start(s);
        } else {
          --busy;
        }
      }
    }
    ::close(dirfd_);
    io_uring_queue_exit(&ring_);
    return true;
  }

 private:
  // Adds the next request of the slot's chain, prepared by `prep`, linked
  // to the one that follows (the last one's link is taken off at the end).
  template <typename Prep>
  void add(Slot& slot, size_t s, bool fixed, Prep prep) {
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    prep(sqe);  // clears the flags
    sqe->flags |= IOSQE_IO_LINK | (fixed ? IOSQE_FIXED_FILE : 0);
    io_uring_sqe_set_data64(sqe, s * 16 + slot.steps);
    ++slot.steps;
    last_ = sqe;
  }

  void start(size_t s) {
    Slot& slot = slots_[s];
    const std::string prefix = o_.dir + "/r" + std::to_string(index_) + "-" + std::to_string(s) + "-";
    slot.tmp = prefix + std::to_string(slot.seq) + ".tmp";
    slot.final_name = prefix + std::to_string(slot.seq);
    ++slot.seq;
    slot.steps = 0;
    slot.seen = 0;
    const unsigned file = static_cast<unsigned>(s);
    const int fixed = static_cast<int>(file);
    const unsigned size = static_cast<unsigned>(data_.size());
    add(slot, s, false, [&](io_uring_sqe* q) {
      io_uring_prep_openat_direct(q, AT_FDCWD, slot.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, file);
    });
    add(slot, s, true, [&](io_uring_sqe* q) { io_uring_prep_write(q, fixed, data_.data(), size, 0); });
    if (o_.sync) add(slot, s, true, [&](io_uring_sqe* q) { io_uring_prep_fsync(q, fixed, 0); });
    add(slot, s, false, [&](io_uring_sqe* q) { io_uring_prep_close_direct(q, file); });
    add(slot, s, false, [&](io_uring_sqe* q) {
      io_uring_prep_renameat(q, AT_FDCWD, slot.tmp.c_str(), AT_FDCWD, slot.final_name.c_str(), 0);
    });
    if (o_.sync) add(slot, s, false, [&](io_uring_sqe* q) { io_uring_prep_fsync(q, dirfd_, 0); });
    if (o_.fetch) {
      add(slot, s, false, [&](io_uring_sqe* q) {
        io_uring_prep_openat_direct(q, AT_FDCWD, slot.final_name.c_str(), O_RDONLY, 0, file);
      });
      add(slot, s, true, [&](io_uring_sqe* q) {
        io_uring_prep_read(q, fixed, slot.back.data(), static_cast<unsigned>(slot.back.size()), 0);
      });
      add(slot, s, false, [&](io_uring_sqe* q) { io_uring_prep_close_direct(q, file); });
    }
    add(slot, s, false, [&](io_uring_sqe* q) { io_uring_prep_unlinkat(q, AT_FDCWD, slot.final_name.c_str(), 0); });
    if (o_.sync && o_.burn_sync) add(slot, s, false, [&](io_uring_sqe* q) { io_uring_prep_fsync(q, dirfd_, 0); });
    last_->flags &= static_cast<unsigned char>(~IOSQE_IO_LINK);
  }

  // Whether every step did its whole work; on failure, whatever the chain
  // left behind goes.
  bool finish(size_t s) {
    Slot& slot = slots_[s];
    bool ok = true;
    for (unsigned i = 0; i < slot.steps; ++i) ok = ok && slot.results[i] >= 0;
    // A short write or read ends the chain too, but is no error to the kernel.
    if (ok) {
      const int wrote = slot.results[1];
      ok = wrote == static_cast<int>(data_.size());
      if (ok && o_.fetch) {
        const unsigned read_step = o_.sync ? 7 : 5;
        ok = slot.results[read_step] == static_cast<int>(data_.size());
      }
    }
    if (!ok) {
      int none = -1;
      (void)io_uring_register_files_update(&ring_, static_cast<unsigned>(s), &none, 1);
      (void)::unlink(slot.tmp.c_str());
      (void)::unlink(slot.final_name.c_str());
    }
    return ok;
  }

  const Options& o_;
  const int index_;
  const std::string& data_;
  std::vector<Slot> slots_;
  struct io_uring ring_ {};
  int dirfd_ = -1;
  struct io_uring_sqe* last_ = nullptr;
};

}  // namespace

int RunDurableRing(const Options& o) {
  if (o.dir.empty()) {
    std::fprintf(stderr, "loadgen: durable-ring needs --dir\n");
    return 2;
  }
  const int threads = std::min(o.threads > 0 ? o.threads : cpusAllowed(), o.conns);
  const std::string data(o.size, 'x');
  const auto start = Clock::now();
  const auto window = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto deadline = window + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::atomic<long> done(0), errors(0);
  std::atomic<bool> failed(false);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The items in flight, spread as evenly as they go.
    const int slots = o.conns / threads + (t < o.conns % threads ? 1 : 0);
    pool.emplace_back([&, t, slots] {
      RingLoop loop(o, t, slots, data);
      if (!loop.Run(window, deadline, done, errors)) failed = true;
    });
  }
  for (auto& th : pool) th.join();
  if (failed) return 1;
  std::printf("stores=%ld seconds=%.3f rate=%.1f errors=%ld threads=%d\n", done.load(), o.seconds,
              static_cast<double>(done.load()) / o.seconds, errors.load(), threads);
  return 0;
}

}  // namespace ombrix::bench
