// The directory store's file work on io_uring: one ring per network thread,
// whose completions come back on that thread through its own io_context, so
// that an upload's write, sync and link, or a claim's removal and directory
// sync, cost the thread that asked neither a wait nor a hop to another
// thread. Internal to the directory store.
//
// A ring belongs to one io_context (in the server, one network thread's):
// every handler runs there, never inside the call that started the work.
#ifndef OMBRIX_SERVER_STORE_DIR_FILE_RING_H_
#define OMBRIX_SERVER_STORE_DIR_FILE_RING_H_

#include <liburing.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "server/net.h"

namespace ombrix::server::files {

// Whether this process can use io_uring for the store's work: a ring can be
// made, submits and completes, and offers every operation a chain uses.
// Decided once, on the first call, and the same for the whole process.
// `reason` says why not: a kernel without io_uring, a system-call filter, the
// io_uring_disabled setting, or an operation the kernel lacks.
struct RingSupport {
  bool usable = false;
  std::string reason;
};
const RingSupport& ProbeRing();

// The steps of one chain of file work, run in order by the kernel; each
// starts only once the one before it succeeded, and a failure cancels the
// rest (their results are -ECANCELED). The chain keeps its own copies of the
// paths; the bytes of a Write stay the caller's and must stay valid and
// unchanged until the chain's handler runs.
class RingChain {
 public:
  static constexpr size_t kMaxSteps = 8;

  // Writes all of `data` at `offset` of `fd`; fewer bytes is a failure.
  RingChain& Write(int fd, std::string_view data, uint64_t offset);
  // fsync of `fd` (a file or a directory).
  RingChain& Fsync(int fd);
  // linkat(AT_FDCWD, from, AT_FDCWD, to, flags).
  RingChain& Link(std::string from, std::string to, int flags);
  // unlinkat(AT_FDCWD, path, 0).
  RingChain& Unlink(std::string path);

  size_t size() const { return steps_.size(); }
  bool empty() const { return steps_.empty(); }

 private:
  friend class FileRing;
  friend base::Status ChainStatus(const RingChain&, const std::vector<int>&, const std::vector<std::string>&);
  enum class Kind { kWrite, kFsync, kLink, kUnlink };
  struct Step {
    Kind kind = Kind::kFsync;
    int fd = -1;
    std::string_view data;
    uint64_t offset = 0;
    std::string path;
    std::string path2;
    int flags = 0;
  };
  std::vector<Step> steps_;
};

// What each step of a chain gave: its result as the system call would have
// returned it (a count, 0, or -errno), in the chain's order.
using ChainResults = std::vector<int>;
using ChainDone = std::function<void(const ChainResults&)>;

// The status of a chain's results: OK when every step did what it was asked
// (a write wrote all its bytes), else the first failure, as `what[i]` with
// the system's text (a step cancelled because one before it failed is never
// the one reported). `what` names each step for the message.
base::Status ChainStatus(const RingChain& chain, const ChainResults& results, const std::vector<std::string>& what);

// Directory syncs of one directory on one ring, grouped: a caller's handler
// gets the result of an fsync of the directory that began after the call,
// so that one fsync covers every change its callers made before they asked.
// Up to `max_rounds` such fsyncs run at once on the ring; callers beyond
// that wait for the next round to start, which covers all of them at once.
struct DirectoryRounds {
  int running = 0;
  std::vector<std::function<void(int)>> waiting;  // in the order they asked
};

class FileRing {
 public:
  // How the ring tells its io_context that completions are in.
  enum class Notify {
    kEventFd,  // an eventfd registered with the ring, waited on by the reactor
    kRingFd,   // the ring's own descriptor, waited on by the reactor (one
               // descriptor fewer; a wake-up that another thread of the same
               // io_context takes while none is asked for can be missed, so
               // only for an io_context that one thread runs)
  };
  struct Options {
    unsigned entries = 256;
    Notify notify = Notify::kEventFd;
    // Submit once per turn of the io_context (every chain started by the
    // handlers of one turn in one system call) rather than once per chain.
    bool batch_submits = false;
    // Directory syncs running at once on one ring, per directory.
    int directory_rounds = 8;
  };

  // The ring of the io_context that `ex` belongs to, made on the first call
  // with the options of that call. Null when io_uring is
  // not usable here (ProbeRing), when `ex` is not an io_context's, or when
  // this io_context's ring could not be made (no descriptor free, say): the
  // caller then does the work another way. Thread-safe.
  static FileRing* Of(const net::any_io_executor& ex, const Options& options);
  static FileRing* Of(const net::any_io_executor& ex) { return Of(ex, Options{}); }

  FileRing(const FileRing&) = delete;
  FileRing& operator=(const FileRing&) = delete;
  ~FileRing();

  // Starts `chain`; `done` gets its results later on this ring's io_context.
  void Run(RingChain chain, ChainDone done);

  // One grouped fsync of the directory open as `dir_fd` (see
  // DirectoryRounds); `done` gets its result (0 or -errno) later on this
  // ring's io_context.
  void SyncDirectory(int dir_fd, std::function<void(int)> done);

  // Chains and rounds started and not yet answered.
  size_t in_flight() const;
  // System calls that submitted work, since the ring was made (for tests and
  // measures).
  uint64_t submit_calls() const;

 private:
  struct Pending {
    RingChain chain;
    ChainDone done;
    ChainResults results;
    size_t left = 0;
  };
  FileRing(const net::any_io_executor& ex, const Options& options);
  bool init();
  // Those below REQUIRE mu_ held.
  void runLocked(Pending* p);
  void prepare(Pending* p);
  void submit();
  void wantSubmit();
  void arm();
  void reap();
  void drain();
  void startRound(int dir_fd, DirectoryRounds& rounds);

  friend class FileRingService;
  // An io_context may be run by more than one thread (the server's are run by
  // one each): the ring's state is guarded, handlers run outside the lock.
  mutable std::mutex mu_;
  net::any_io_executor ex_;
  const Options options_;
  struct io_uring ring_ {};
  bool ring_ready_ = false;
  int event_fd_ = -1;
  uint64_t event_count_ = 0;  // where the eventfd's count is read to
  std::unique_ptr<net::posix::stream_descriptor> waiter_;
  bool armed_ = false;
  bool submit_posted_ = false;
  unsigned unsubmitted_ = 0;
  size_t in_flight_ = 0;
  uint64_t submit_calls_ = 0;
  std::deque<Pending*> backlog_;  // chains that found the submission queue full
  std::unordered_map<int, DirectoryRounds> rounds_;
  bool shutting_down_ = false;
};

}  // namespace ombrix::server::files

#endif  // OMBRIX_SERVER_STORE_DIR_FILE_RING_H_
