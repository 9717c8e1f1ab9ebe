#include "server/store/dir/file_ring.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "base/errno_status.h"

namespace ombrix::server::files {

using base::Status;

RingChain& RingChain::Write(int fd, std::string_view data, uint64_t offset) {
  Step s;
  s.kind = Kind::kWrite;
  s.fd = fd;
  s.data = data;
  s.offset = offset;
  steps_.push_back(std::move(s));
  return *this;
}

RingChain& RingChain::Fsync(int fd) {
  Step s;
  s.kind = Kind::kFsync;
  s.fd = fd;
  steps_.push_back(std::move(s));
  return *this;
}

RingChain& RingChain::Link(std::string from, std::string to, int flags) {
  Step s;
  s.kind = Kind::kLink;
  s.path = std::move(from);
  s.path2 = std::move(to);
  s.flags = flags;
  steps_.push_back(std::move(s));
  return *this;
}

RingChain& RingChain::Unlink(std::string path) {
  Step s;
  s.kind = Kind::kUnlink;
  s.path = std::move(path);
  steps_.push_back(std::move(s));
  return *this;
}

Status ChainStatus(const RingChain& chain, const ChainResults& results, const std::vector<std::string>& what) {
  for (size_t i = 0; i < chain.steps_.size() && i < results.size(); ++i) {
    const int res = results[i];
    const std::string& name = i < what.size() ? what[i] : std::string("step");
    if (res == -ECANCELED) continue;  // a step before it failed, or this one was cut off by one before
    if (res < 0) return base::ErrnoStatus(name, -res);
    if (chain.steps_[i].kind == RingChain::Kind::kWrite && static_cast<size_t>(res) != chain.steps_[i].data.size()) {
      return Status::IOError(name + ": wrote " + std::to_string(res) + " of " +
                             std::to_string(chain.steps_[i].data.size()) + " bytes");
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    // Every step cancelled and none failed: the ring itself was torn down.
    if (results[i] == -ECANCELED) return base::ErrnoStatus(i < what.size() ? what[i] : "step", ECANCELED);
  }
  return Status::OK();
}

namespace {

// Why io_uring_setup failed, in words a reader of the log can act on.
std::string setupFailure(int err) {
  std::string text = base::ErrnoStatus("io_uring_setup", err).message();
  std::ifstream disabled("/proc/sys/kernel/io_uring_disabled");
  int setting = 0;
  if ((err == EPERM || err == EACCES) && disabled >> setting && setting != 0) {
    return text + " (kernel.io_uring_disabled is " + std::to_string(setting) + ")";
  }
  if (err == ENOSYS) return text + " (no io_uring in this kernel, or a system-call filter refuses it)";
  if (err == EPERM) return text + " (a system-call filter or a security policy refuses it)";
  return text;
}

RingSupport probe() {
  struct io_uring ring;
  int r = io_uring_queue_init(8, &ring, 0);
  if (r < 0) return {false, setupFailure(-r)};
  RingSupport out{true, ""};
  struct io_uring_probe* p = io_uring_get_probe_ring(&ring);
  if (p == nullptr) {
    out = {false, "io_uring: the kernel cannot list its operations"};
  } else {
    const std::pair<int, const char*> needed[] = {
        {IORING_OP_WRITE, "write"}, {IORING_OP_FSYNC, "fsync"},
        {IORING_OP_LINKAT, "linkat"}, {IORING_OP_UNLINKAT, "unlinkat"}};
    for (const auto& [op, name] : needed) {
      if (!io_uring_opcode_supported(p, op)) {
        out = {false, std::string("io_uring: the kernel has no ") + name + " operation"};
        break;
      }
    }
    io_uring_free_probe(p);
  }
  if (out.usable) {
    // A filter may let the ring be made and refuse its use: one no-op round
    // trip says it works.
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_nop(sqe);
    struct io_uring_cqe* cqe = nullptr;
    r = io_uring_submit_and_wait(&ring, 1);
    if (r < 0) {
      out = {false, base::ErrnoStatus("io_uring_enter", -r).message()};
    } else if (io_uring_peek_cqe(&ring, &cqe) != 0 || cqe == nullptr || cqe->res < 0) {
      out = {false, "io_uring: a no-op did not complete"};
    } else {
      io_uring_cqe_seen(&ring, cqe);
    }
  }
  io_uring_queue_exit(&ring);
  return out;
}

}  // namespace

const RingSupport& ProbeRing() {
  static const RingSupport support = probe();
  return support;
}

// Holds the ring of one io_context. Made on the first FileRing::Of; shut
// down with the io_context, before the handlers still queued there (which
// may own what a chain in flight points into) are destroyed.
class FileRingService : public net::execution_context::service {
 public:
  using key_type = FileRingService;
  static inline net::execution_context::id id;
  explicit FileRingService(net::execution_context& ctx) : net::execution_context::service(ctx) {}
  void shutdown() override {
    if (ring_) ring_->drain();
    ring_.reset();
  }

  std::mutex mu_;
  std::unique_ptr<FileRing> ring_;
  bool tried_ = false;
};

FileRing* FileRing::Of(const net::any_io_executor& ex, const Options& options) {
  if (!ProbeRing().usable) return nullptr;
  net::io_context* ioc = nullptr;
  using IoExecutor = net::io_context::executor_type;
  if (const auto* plain = ex.target<IoExecutor>()) {
    ioc = &plain->context();
  } else if (const auto* strand = ex.target<net::strand<IoExecutor>>()) {
    ioc = &strand->get_inner_executor().context();
  }
  if (ioc == nullptr) return nullptr;
  auto& service = net::use_service<FileRingService>(*ioc);
  std::lock_guard lock(service.mu_);
  if (!service.tried_) {
    service.tried_ = true;
    std::unique_ptr<FileRing> ring(new FileRing(ioc->get_executor(), options));
    if (ring->init()) service.ring_ = std::move(ring);
  }
  return service.ring_.get();
}

FileRing::FileRing(const net::any_io_executor& ex, const Options& options) : ex_(ex), options_(options) {}

bool FileRing::init() {
  struct io_uring_params params {};
  // Room for the completions of many chains in flight.
  params.flags = IORING_SETUP_CQSIZE;
  params.cq_entries = 4 * options_.entries;
  if (io_uring_queue_init_params(options_.entries, &ring_, &params) < 0) return false;
  ring_ready_ = true;
  int wait_fd = ring_.ring_fd;
  if (options_.notify == Notify::kEventFd) {
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0 || io_uring_register_eventfd(&ring_, event_fd_) < 0) return false;
    wait_fd = event_fd_;
  }
  // The reactor waits on the descriptor itself, which the ring goes on
  // owning: released, never closed, by the stream descriptor.
  waiter_ = std::make_unique<net::posix::stream_descriptor>(ex_, wait_fd);
  return true;
}

FileRing::~FileRing() {
  drain();
  if (waiter_) {
    boost::system::error_code ignored;
    waiter_->cancel(ignored);
    (void)waiter_->release();
    waiter_.reset();
  }
  if (ring_ready_) io_uring_queue_exit(&ring_);
  if (event_fd_ >= 0) ::close(event_fd_);
}

void FileRing::prepare(Pending* p) {
  const size_t n = p->chain.steps_.size();
  for (size_t i = 0; i < n; ++i) {
    RingChain::Step& s = p->chain.steps_[i];
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    switch (s.kind) {
      case RingChain::Kind::kWrite:
        io_uring_prep_write(sqe, s.fd, s.data.data(), static_cast<unsigned>(s.data.size()), s.offset);
        break;
      case RingChain::Kind::kFsync:
        io_uring_prep_fsync(sqe, s.fd, 0);
        break;
      case RingChain::Kind::kLink:
        io_uring_prep_linkat(sqe, AT_FDCWD, s.path.c_str(), AT_FDCWD, s.path2.c_str(), s.flags);
        break;
      case RingChain::Kind::kUnlink:
        io_uring_prep_unlinkat(sqe, AT_FDCWD, s.path.c_str(), 0);
        break;
    }
    if (i + 1 < n) sqe->flags |= IOSQE_IO_LINK;
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(p) | i);
  }
  unsubmitted_ += static_cast<unsigned>(n);
}

void FileRing::Run(RingChain chain, ChainDone done) {
  auto* p = new Pending{std::move(chain), std::move(done), {}, 0};
  std::lock_guard lock(mu_);
  runLocked(p);
}

void FileRing::runLocked(Pending* p) {
  p->left = p->chain.steps_.size();
  p->results.assign(p->left, -ECANCELED);
  ++in_flight_;
  if (p->left == 0 || p->left > RingChain::kMaxSteps) {
    // Nothing the kernel could run: answered later, as any chain is.
    if (p->left != 0) p->results.assign(p->left, -EINVAL);
    net::post(ex_, [this, p] {
      {
        std::lock_guard lock(mu_);
        --in_flight_;
      }
      std::unique_ptr<Pending> own(p);
      if (own->done) own->done(own->results);
    });
    return;
  }
  if (io_uring_sq_space_left(&ring_) < p->left) submit();
  if (io_uring_sq_space_left(&ring_) < p->left) {
    backlog_.push_back(p);
  } else {
    prepare(p);
    wantSubmit();
  }
  arm();
}

void FileRing::wantSubmit() {
  if (!options_.batch_submits) return submit();
  if (submit_posted_) return;
  submit_posted_ = true;
  net::post(ex_, [this] {
    std::lock_guard lock(mu_);
    submit_posted_ = false;
    submit();
  });
}

void FileRing::submit() {
  if (unsubmitted_ == 0) return;
  int r;
  do {
    r = io_uring_submit(&ring_);
    ++submit_calls_;
  } while (r == -EINTR);
  // Whatever the kernel did not take (it was busy: -EAGAIN, -EBUSY) goes out
  // with the next submission, after completions have made room.
  unsubmitted_ = io_uring_sq_ready(&ring_);
}

void FileRing::arm() {
  if (armed_ || in_flight_ == 0 || shutting_down_) return;
  armed_ = true;
  if (io_uring_cq_ready(&ring_) > 0) {
    // Completions already in: the reactor would not hear of them again.
    net::post(ex_, [this] { reap(); });
    return;
  }
  auto woken = [this](const boost::system::error_code& ec, size_t = 0) {
    if (ec) return;  // the io_context is going away; drain answers the rest
    reap();
  };
  if (event_fd_ >= 0) {
    // A read rather than a wait: the reactor tries it at once where a
    // wake-up came before it was asked for (its descriptors are
    // edge-triggered), and it takes the eventfd's count as it goes.
    waiter_->async_read_some(net::buffer(&event_count_, sizeof event_count_), woken);
  } else {
    waiter_->async_wait(net::posix::stream_descriptor::wait_read, woken);
  }
}

void FileRing::reap() {
  std::vector<Pending*> finished;
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    for (;;) {
      struct io_uring_cqe* cqe;
      unsigned head;
      unsigned seen = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        const uint64_t data = io_uring_cqe_get_data64(cqe);
        auto* p = reinterpret_cast<Pending*>(data & ~uint64_t{RingChain::kMaxSteps - 1});
        p->results[data & (RingChain::kMaxSteps - 1)] = cqe->res;
        if (--p->left == 0) finished.push_back(p);
      }
      io_uring_cq_advance(&ring_, seen);
      // Completions that found the completion queue full wait in the kernel
      // until asked for; they wake nobody.
      if (!io_uring_cq_has_overflow(&ring_)) break;
      if (io_uring_get_events(&ring_) < 0) break;
    }
    // Room in the submission queue again for chains that waited for it.
    while (!backlog_.empty() && io_uring_sq_space_left(&ring_) >= backlog_.front()->chain.steps_.size()) {
      prepare(backlog_.front());
      backlog_.pop_front();
    }
    if (unsubmitted_ > 0) wantSubmit();
    in_flight_ -= finished.size();
    arm();
  }
  for (Pending* p : finished) {
    std::unique_ptr<Pending> own(p);
    ChainDone done = std::move(own->done);
    ChainResults results = std::move(own->results);
    own.reset();
    if (done) done(results);
  }
}

void FileRing::drain() {
  // The kernel may still read the bytes or paths of chains in flight: wait
  // for each to end before letting go of them. Their handlers are dropped
  // unrun, as the io_context drops its own.
  std::lock_guard lock(mu_);
  shutting_down_ = true;
  if (!ring_ready_) return;
  for (Pending* p : backlog_) {
    --in_flight_;
    delete p;
  }
  backlog_.clear();
  while (in_flight_ > 0) {
    if (unsubmitted_ > 0) submit();
    struct io_uring_cqe* cqe = nullptr;
    int r = io_uring_wait_cqe(&ring_, &cqe);
    if (r == -EINTR) continue;
    if (r < 0) break;  // nothing more will come; what is left leaks rather than being freed under the kernel
    const uint64_t data = io_uring_cqe_get_data64(cqe);
    io_uring_cqe_seen(&ring_, cqe);
    auto* p = reinterpret_cast<Pending*>(data & ~uint64_t{RingChain::kMaxSteps - 1});
    if (--p->left == 0) {
      --in_flight_;
      delete p;
    }
  }
  rounds_.clear();
}

size_t FileRing::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

uint64_t FileRing::submit_calls() const {
  std::lock_guard lock(mu_);
  return submit_calls_;
}

void FileRing::SyncDirectory(int dir_fd, std::function<void(int)> done) {
  std::lock_guard lock(mu_);
  DirectoryRounds& rounds = rounds_[dir_fd];
  rounds.waiting.push_back(std::move(done));
  if (rounds.running < options_.directory_rounds) {
    ++rounds.running;
    startRound(dir_fd, rounds);
  }
}

void FileRing::startRound(int dir_fd, DirectoryRounds& rounds) {
  // Everyone waiting asked before this fsync is submitted: it covers them all.
  auto covered = std::make_shared<std::vector<std::function<void(int)>>>(std::move(rounds.waiting));
  rounds.waiting.clear();
  RingChain chain;
  chain.Fsync(dir_fd);
  auto* p = new Pending{std::move(chain), nullptr, {}, 0};
  p->done = [this, dir_fd, covered](const ChainResults& results) {
    {
      // The next round starts (or the slot is freed) before anyone is told,
      // so that a caller who asks again at once finds the rounds as they are.
      std::lock_guard lock(mu_);
      DirectoryRounds& r = rounds_[dir_fd];
      if (!r.waiting.empty()) {
        startRound(dir_fd, r);
      } else if (--r.running == 0) {
        rounds_.erase(dir_fd);
      }
    }
    for (auto& d : *covered) d(results[0]);
  };
  runLocked(p);
}

}  // namespace ombrix::server::files
