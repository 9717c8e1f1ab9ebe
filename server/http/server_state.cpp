#include "server/http/server_state.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "server/http/session.h"

namespace ombrix::server {

ClientKey ClientKeyOf(const net::ip::address& peer, bool limit_loopback) {
  ClientKey key;
  net::ip::address_v6 v6;
  if (peer.is_v4()) {
    v6 = net::ip::make_address_v6(net::ip::v4_mapped, peer.to_v4());
  } else {
    v6 = peer.to_v6();
  }
  const bool loopback = v6.is_loopback() || (v6.is_v4_mapped() && net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback());
  key.counted = limit_loopback || !loopback;
  key.bytes = v6.to_bytes();
  // An IPv6 peer counts by its /64; an IPv4 one, mapped, by its whole address.
  if (!v6.is_v4_mapped()) std::memset(key.bytes.data() + 8, 0, 8);
  return key;
}

size_t ServerState::KeyHash::operator()(const ClientKey& k) const {
  uint64_t a, b;
  std::memcpy(&a, k.bytes.data(), 8);
  std::memcpy(&b, k.bytes.data() + 8, 8);
  return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ULL ^ b);
}

// ---- Connections ----

ServerState::Admission ServerState::Admit(const ClientKey& client, Admitted* admitted) {
  std::lock_guard<std::mutex> lock(mu_);
  if (max_connections_ > 0 && admitted_ >= max_connections_) return Admission::kTooMany;
  const int64_t per_client = options_.max_connections_per_client;
  ClientSlot* slot = nullptr;
  if (client.counted && per_client > 0) {
    // The map's elements stay where they are until erased, which only the
    // last connection of a client does.
    const auto it = per_client_.try_emplace(client, 0).first;
    if (it->second >= per_client) return Admission::kTooManyFromClient;
    ++it->second;
    slot = &*it;
  }
  ++admitted_;
  *admitted = Admitted{slot, true};
  return Admission::kAdmitted;
}

void ServerState::Leave(Admitted admitted) {
  if (!admitted.counted) return;
  std::lock_guard<std::mutex> lock(mu_);
  --admitted_;
  if (admitted.client && --admitted.client->second <= 0) per_client_.erase(admitted.client->first);
}

// ---- Storage caps ----

bool ServerState::ReserveItem(int64_t bytes, const StoreUsage& stored) {
  const int64_t cost = bytes + storage_block_;
  std::lock_guard<std::mutex> lock(reserve_mu_);
  const int64_t max_items = options_.max_items;
  if (max_items > 0 && stored.items + reserved_items_ + 1 > max_items) return false;
  const int64_t cap = options_.max_storage;
  if (cap > 0 && stored.bytes + stored.items * storage_block_ + reserved_bytes_ + cost > cap) return false;
  reserved_bytes_ += cost;
  ++reserved_items_;
  return true;
}

bool ServerState::ReserveBytes(int64_t bytes, const StoreUsage& stored) {
  std::lock_guard<std::mutex> lock(reserve_mu_);
  const int64_t cap = options_.max_storage;
  if (cap > 0 && stored.bytes + stored.items * storage_block_ + reserved_bytes_ + bytes > cap) return false;
  reserved_bytes_ += bytes;
  return true;
}

void ServerState::Release(int64_t bytes, bool item) {
  std::lock_guard<std::mutex> lock(reserve_mu_);
  reserved_bytes_ -= bytes;
  if (item) --reserved_items_;
}

// ---- Upload memory ----

bool ServerState::TakeUploadMemory(int64_t n) {
  std::lock_guard<std::mutex> lock(memory_mu_);
  const int64_t used = memory_used_.load(std::memory_order_relaxed);
  if (!memory_waits_.empty() || used + n > options_.max_upload_memory) return false;
  memory_used_.store(used + n, std::memory_order_relaxed);
  return true;
}

void ServerState::WaitUploadMemory(std::shared_ptr<MemoryWait> wait) {
  std::lock_guard<std::mutex> lock(memory_mu_);
  memory_waits_.push_back(std::move(wait));
  grantWaiters();  // the budget may have room already
}

void ServerState::CancelUploadMemory(const std::shared_ptr<MemoryWait>& wait) {
  std::lock_guard<std::mutex> lock(memory_mu_);
  wait->granted = nullptr;
  for (auto it = memory_waits_.begin(); it != memory_waits_.end(); ++it) {
    if (*it == wait) {
      memory_waits_.erase(it);
      break;
    }
  }
  // The one before it in the queue may fit now that it is gone.
  grantWaiters();
}

void ServerState::GiveUploadMemory(int64_t n) {
  if (n == 0) return;
  std::lock_guard<std::mutex> lock(memory_mu_);
  memory_used_.store(memory_used_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  grantWaiters();
}

bool ServerState::TakeGrowthBytes(int64_t n) {
  int64_t cur = growth_bytes_.load();
  do {
    if (cur + n > kGrowthBudget) return false;
  } while (!growth_bytes_.compare_exchange_weak(cur, cur + n));
  return true;
}

void ServerState::grantWaiters() {
  int64_t used = memory_used_.load(std::memory_order_relaxed);
  while (!memory_waits_.empty() && used + memory_waits_.front()->want <= options_.max_upload_memory) {
    std::shared_ptr<MemoryWait> wait = std::move(memory_waits_.front());
    memory_waits_.pop_front();
    used += wait->want;
    net::post(wait->executor, [this, wait] {
      std::function<void()> granted;
      {
        std::lock_guard<std::mutex> lock(memory_mu_);
        granted = std::exchange(wait->granted, nullptr);
      }
      // Cancelled on the way: the bytes go back to the others.
      if (!granted) return GiveUploadMemory(wait->want);
      granted();
    });
  }
  memory_used_.store(used, std::memory_order_relaxed);
}

// ---- Sessions ----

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

void ServerState::Finish() {
  idle_.Finish();
  // Uploads still waiting for memory hold their sessions through their
  // grants: those go now, while the sessions' io_contexts still exist.
  std::vector<std::function<void()>> grants;
  {
    std::lock_guard<std::mutex> lock(memory_mu_);
    for (auto& wait : memory_waits_) grants.push_back(std::exchange(wait->granted, nullptr));
    memory_waits_.clear();
  }
  grants.clear();
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  all_done_ = nullptr;
}

}  // namespace ombrix::server
