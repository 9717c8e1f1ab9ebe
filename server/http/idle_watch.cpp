#include "server/http/idle_watch.h"

#include <utility>
#include <vector>

#include "server/http/session.h"

namespace ombrix::server {

void IdleWatch::Start(net::any_io_executor executor) {
  std::lock_guard<std::mutex> lock(mu_);
  timer_ = std::make_unique<net::steady_timer>(std::move(executor));
  armed_ = false;
  if (head_) armFor(head_->idle_until_);
}

void IdleWatch::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  timer_.reset();  // a wait still pending ends with the timer
  armed_ = false;
}

void IdleWatch::Enter(Session* session, uint32_t gen, std::chrono::steady_clock::time_point until) {
  std::lock_guard<std::mutex> lock(mu_);
  if (session->watched_.load(std::memory_order_relaxed)) unlink(session);
  session->idle_gen_ = gen;
  session->idle_until_ = until;
  session->idle_prev_ = tail_;
  session->idle_next_ = nullptr;
  (tail_ ? tail_->idle_next_ : head_) = session;
  tail_ = session;
  session->watched_.store(true, std::memory_order_release);
  if (!armed_ && timer_) armFor(until);
}

void IdleWatch::Leave(Session* session) {
  std::lock_guard<std::mutex> lock(mu_);
  // The watch may have taken it out already, to tell it of its deadline.
  if (session->watched_.load(std::memory_order_relaxed)) unlink(session);
}

size_t IdleWatch::CloseOldest(size_t n) {
  std::vector<std::pair<std::shared_ptr<Session>, uint32_t>> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every connection waits the same time, so the first to expire is the
    // one that has waited longest.
    while (head_ && due.size() < n) {
      Session* s = head_;
      const uint32_t gen = s->idle_gen_;
      unlink(s);
      if (auto owner = s->weak_from_this().lock()) due.emplace_back(std::move(owner), gen);
    }
  }
  for (auto& [session, gen] : due) session->onIdleExpired(gen);
  return due.size();
}

void IdleWatch::unlink(Session* session) {
  (session->idle_prev_ ? session->idle_prev_->idle_next_ : head_) = session->idle_next_;
  (session->idle_next_ ? session->idle_next_->idle_prev_ : tail_) = session->idle_prev_;
  session->idle_prev_ = session->idle_next_ = nullptr;
  session->watched_.store(false, std::memory_order_release);
}

void IdleWatch::armFor(std::chrono::steady_clock::time_point when) {
  armed_ = true;
  timer_->expires_at(when);
  timer_->async_wait([this](beast::error_code ec) {
    if (!ec) check();
  });
}

void IdleWatch::check() {
  std::vector<std::pair<std::shared_ptr<Session>, uint32_t>> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
    if (!timer_) return;
    const auto now = std::chrono::steady_clock::now();
    while (head_ && head_->idle_until_ <= now) {
      Session* s = head_;
      const uint32_t gen = s->idle_gen_;
      unlink(s);
      // A session whose last owner is gone is being destroyed: nothing to close.
      if (auto owner = s->weak_from_this().lock()) due.emplace_back(std::move(owner), gen);
    }
    if (head_) armFor(head_->idle_until_);
  }
  for (auto& [session, gen] : due) session->onIdleExpired(gen);
}

}  // namespace ombrix::server
