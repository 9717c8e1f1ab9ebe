// What the listener, the sessions and start-up share.
#ifndef OMBRIX_SERVER_HTTP_SERVER_STATE_H_
#define OMBRIX_SERVER_HTTP_SERVER_STATE_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "server/config/config.h"
#include "server/http/idle_watch.h"
#include "server/net.h"
#include "server/store/item_store.h"

namespace ombrix::server {

class Session;

// Where a connection comes from, as the limit per client counts it: an IPv4
// address (as its mapped IPv6 form), or the first 64 bits of an IPv6 one,
// since one subscriber is commonly given a whole /64. `counted` is false for
// peers that are not limited (loopback: a reverse proxy on the same machine
// stands for many clients).
struct ClientKey {
  std::array<uint8_t, 16> bytes{};
  bool counted = false;
  bool operator==(const ClientKey& o) const { return bytes == o.bytes; }
};

// The key of `peer`; loopback peers are not counted unless `limit_loopback`.
ClientKey ClientKeyOf(const net::ip::address& peer, bool limit_loopback);

// An upload's wait for buffer memory (see TakeUploadMemory).
struct MemoryWait {
  int64_t want = 0;
  net::any_io_executor executor;
  // Runs on `executor` once `want` bytes are the waiter's; cleared by
  // CancelUploadMemory.
  std::function<void()> granted;
};

// Thread-safe. The options and the store are fixed for the state's life;
// the connection counts, the list of live sessions (linked through fields
// of each session that are the state's) and the stop are under mu_; the
// reservations against the storage caps under reserve_mu_; the upload
// memory and its waiters under memory_mu_.
class ServerState {
 public:
  // `options` and `store` outlive the state. `storage_block` is the least a
  // stored item costs.
  ServerState(const Options& options, ItemStore& store, int64_t storage_block = 4096)
      : options_(options), store_(store), storage_block_(storage_block) {}
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const Options& options() const { return options_; }
  ItemStore& store() { return store_; }

  // ---- Connections ----

  struct KeyHash {
    size_t operator()(const ClientKey& k) const;
  };
  // One client's count of open connections.
  using ClientSlot = std::pair<const ClientKey, int64_t>;
  // What a connection counted in holds: its client's count (none for a
  // client not limited) and whether it counts at all.
  struct Admitted {
    ClientSlot* client = nullptr;
    bool counted = false;
  };
  enum class Admission { kAdmitted, kTooMany, kTooManyFromClient };
  // The total cap in force (max_connections, or one derived from the
  // descriptor limit; 0: none). Set before serving.
  void SetConnectionCap(int64_t cap) {
    std::lock_guard<std::mutex> lock(mu_);
    max_connections_ = cap;
  }
  // Counts a new connection from `client` in, unless it would pass
  // max_connections or max_connections_per_client; `*admitted` says what to
  // give Leave, once, when it goes.
  Admission Admit(const ClientKey& client, Admitted* admitted);
  void Leave(Admitted admitted);

  // ---- Storage caps ----

  // What a stored item costs against max_storage: its bytes and one block
  // (what rounding to whole blocks and its inode take, near enough).
  int64_t storageBlock() const { return storage_block_; }
  // Reserves room for one more item of `bytes` (0 when its length is not
  // known yet): true when the items stored (`stored`), those in flight and
  // this one stay within max_items, and their cost within max_storage.
  bool ReserveItem(int64_t bytes, const StoreUsage& stored);
  // Reserves `bytes` more for an item already reserved.
  bool ReserveBytes(int64_t bytes, const StoreUsage& stored);
  // Gives back a reservation: `bytes` in all (the block included) and, with
  // `item`, the item's place.
  void Release(int64_t bytes, bool item);

  // ---- Upload memory ----

  // The buffers of every upload take their bytes from one budget of
  // max_upload_memory: true, and `n` taken, when it has room and nobody
  // waits before. Otherwise the caller waits with WaitUploadMemory.
  bool TakeUploadMemory(int64_t n);
  // Queues `wait`; its `granted` runs once its bytes are free (first come,
  // first served).
  void WaitUploadMemory(std::shared_ptr<MemoryWait> wait);
  // Takes `wait` off the queue; a grant already on its way gives its bytes
  // back instead of running.
  void CancelUploadMemory(const std::shared_ptr<MemoryWait>& wait);
  void GiveUploadMemory(int64_t n);
  int64_t UploadMemory() const { return memory_used_.load(std::memory_order_relaxed); }

  // Beyond their first size, upload buffers that grow for a fast client
  // also take their extra bytes from a smaller budget of kGrowthBudget, so
  // that fast uploads at once do not all hold the largest buffers: true,
  // and `n` taken, when it has room.
  static constexpr int64_t kGrowthBudget = 4 << 20;
  bool TakeGrowthBytes(int64_t n);
  void GiveGrowthBytes(int64_t n) {
    if (n != 0) growth_bytes_.fetch_sub(n);
  }

  IdleWatch& idle() { return idle_; }

  // Adds a new session; false once stopping has begun (the caller closes it).
  bool Add(Session* session);
  // Called by a session's destructor.
  void Remove(Session* session);

  // Asks every session to finish: idle ones close now, busy ones after their
  // request. `all_done` runs (once, on the thread of the last session to go,
  // or at once) when none is left.
  void BeginStop(std::function<void()> all_done);
  // After this, `all_done` is never called, idle connections are no
  // longer closed and uploads waiting for memory are let go (the
  // io_contexts are going away). Call while they exist.
  void Finish();

 private:
  // Hands the bytes to the waiters that fit, in order. REQUIRES: memory_mu_.
  void grantWaiters();

  const Options& options_;
  ItemStore& store_;
  const int64_t storage_block_;
  IdleWatch idle_;
  std::mutex mu_;
  Session* sessions_ = nullptr;  // the live ones
  size_t session_count_ = 0;
  bool stopping_ = false;
  std::function<void()> all_done_;
  int64_t max_connections_ = 0;
  int64_t admitted_ = 0;                                // connections counted in
  std::unordered_map<ClientKey, int64_t, KeyHash> per_client_;  // of counted clients

  std::mutex reserve_mu_;
  int64_t reserved_bytes_ = 0;
  int64_t reserved_items_ = 0;

  std::mutex memory_mu_;
  std::atomic<int64_t> memory_used_{0};  // written under memory_mu_
  std::deque<std::shared_ptr<MemoryWait>> memory_waits_;
  std::atomic<int64_t> growth_bytes_{0};
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_SERVER_STATE_H_
