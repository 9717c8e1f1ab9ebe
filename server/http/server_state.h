// What the listener, the sessions and start-up share.
#ifndef OMBRIX_SERVER_HTTP_SERVER_STATE_H_
#define OMBRIX_SERVER_HTTP_SERVER_STATE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "server/config/config.h"
#include "server/http/idle_watch.h"
#include "server/store/item_store.h"

namespace ombrix::server {

class Session;

// Thread-safe. The options and the store are fixed for the state's life;
// the reservations and the buffer budget are atomics; the list of live
// sessions (linked through fields of each session that are the state's)
// and the stop are under mu_.
class ServerState {
 public:
  // `options` and `store` outlive the state.
  ServerState(const Options& options, ItemStore& store) : options_(options), store_(store) {}
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const Options& options() const { return options_; }
  ItemStore& store() { return store_; }

  // Uploads in flight reserve their bytes against the storage cap `cap`:
  // true, and `n` reserved, when the bytes already stored (`stored`), those
  // reserved and `n` together stay within it.
  bool Reserve(int64_t n, int64_t stored, int64_t cap);
  // Gives back `n` reserved bytes (the upload ended or was committed).
  void Release(int64_t n) { in_flight_.fetch_sub(n); }
  int64_t InFlight() const { return in_flight_.load(); }

  // Upload buffers grown past their first size take their extra bytes from
  // one budget of kBufferBudget for the whole server: true, and `n` taken,
  // when it has room.
  static constexpr int64_t kBufferBudget = 4 << 20;
  bool TakeBufferBytes(int64_t n);
  void GiveBufferBytes(int64_t n) {
    if (n != 0) buffer_bytes_.fetch_sub(n);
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
  // After this, `all_done` is never called and idle connections are no
  // longer closed (the io_contexts are going away). Call while they exist.
  void Finish();

 private:
  const Options& options_;
  ItemStore& store_;
  IdleWatch idle_;
  std::mutex mu_;
  Session* sessions_ = nullptr;  // the live ones
  size_t session_count_ = 0;
  bool stopping_ = false;
  std::function<void()> all_done_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> buffer_bytes_{0};
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_SERVER_STATE_H_
