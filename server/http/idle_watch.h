// The idle watch: closes the connections that have waited too long for a
// request, with one timer for them all.
#ifndef OMBRIX_SERVER_HTTP_IDLE_WATCH_H_
#define OMBRIX_SERVER_HTTP_IDLE_WATCH_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "server/net.h"

namespace ombrix::server {

class Session;

// A timer and a pending wait of its own would cost each idle connection some
// 400 bytes. The idle time-out is the same for every connection, so the
// watched ones are in the order of their deadlines, linked through fields of
// each session that are the watch's (see Session). Thread-safe: everything
// here is under mu_, and so are those fields, but the session's `watched_`
// flag, which the session reads without the lock.
class IdleWatch {
 public:
  IdleWatch() = default;
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // Checks from now on run on `executor`. Until then, and after Finish,
  // connections are watched but never closed.
  void Start(net::any_io_executor executor);
  // Drops the timer; call while its io_context is still there.
  void Finish();

  // `session` waits for a request until `until`; `gen` is the deadline it
  // will be told of (Session::onIdleExpired). Called on its strand.
  void Enter(Session* session, uint32_t gen, std::chrono::steady_clock::time_point until);
  // `session` no longer waits; harmless when it is not watched.
  void Leave(Session* session);
  // Closes the `n` connections that have waited longest (all of them when
  // fewer wait), as though their time were up: the way to free descriptors
  // for a new request. Returns how many it closes.
  size_t CloseOldest(size_t n);

 private:
  void unlink(Session* session);  // REQUIRES: mu_ held, session watched
  // Sets the timer for `when` and marks a check due. REQUIRES: mu_ held, timer_.
  void armFor(std::chrono::steady_clock::time_point when);
  void check();

  std::mutex mu_;
  Session* head_ = nullptr;  // the first to expire
  Session* tail_ = nullptr;
  std::unique_ptr<net::steady_timer> timer_;
  bool armed_ = false;  // a check is due
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_IDLE_WATCH_H_
