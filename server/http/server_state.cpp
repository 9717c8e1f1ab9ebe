#include "server/http/server_state.h"

#include <memory>
#include <utility>
#include <vector>

#include "server/http/session.h"

namespace ombrix::server {

bool ServerState::Add(Session* session) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  session->live_prev_ = nullptr;
  session->live_next_ = sessions_;
  if (sessions_) sessions_->live_prev_ = session;
  sessions_ = session;
  ++session_count_;
  return true;
}

void ServerState::Remove(Session* session) {
  std::function<void()> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool listed = session->live_prev_ || session->live_next_ || sessions_ == session;
    if (listed) {
      (session->live_prev_ ? session->live_prev_->live_next_ : sessions_) = session->live_next_;
      if (session->live_next_) session->live_next_->live_prev_ = session->live_prev_;
      session->live_prev_ = session->live_next_ = nullptr;
      --session_count_;
    }
    if (stopping_ && session_count_ == 0 && all_done_) done = std::exchange(all_done_, nullptr);
  }
  if (done) done();
}

void ServerState::BeginStop(std::function<void()> all_done) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (Session* s = sessions_; s; s = s->live_next_) {
      if (auto owner = s->weak_from_this().lock()) live.push_back(std::move(owner));
    }
    if (session_count_ > 0) {
      all_done_ = std::move(all_done);
      all_done = nullptr;
    }
  }
  if (all_done) all_done();
  for (auto& s : live) s->Stop();
}

bool ServerState::TakeBufferBytes(int64_t n) {
  int64_t cur = buffer_bytes_.load();
  do {
    if (cur + n > kBufferBudget) return false;
  } while (!buffer_bytes_.compare_exchange_weak(cur, cur + n));
  return true;
}

bool ServerState::Reserve(int64_t n, int64_t stored, int64_t cap) {
  int64_t cur = in_flight_.load();
  do {
    if (cur + stored + n > cap) return false;
  } while (!in_flight_.compare_exchange_weak(cur, cur + n));
  return true;
}

void ServerState::Finish() {
  idle_.Finish();
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  all_done_ = nullptr;
}

}  // namespace ombrix::server
