// Helpers for the tests and benchmarks of any item store: a driver that
// makes the store's asynchronous calls one at a time and waits for each.
#ifndef OMBRIX_SERVER_STORE_ITEM_STORE_TESTING_H_
#define OMBRIX_SERVER_STORE_ITEM_STORE_TESTING_H_

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/net.h"
#include "server/store/item_store.h"

namespace ombrix::server {

// Makes a store's calls as a network thread of the server would: each one is
// started on an io_context that a thread of the driver's own runs, and the
// caller waits for its handler. One driver stands for one network thread:
// calls from several threads at once want a driver each.
class StoreDriver {
 public:
  explicit StoreDriver(ItemStore& store)
      : store_(store),
        owned_(std::make_unique<net::io_context>(1)),
        ioc_(*owned_),
        work_(ioc_.get_executor()),
        thread_([this] { ioc_.run(); }) {}
  // Stops the thread at once: what is still pending on it (a connection's
  // time-out timer, say) is dropped. The io_context itself is kept to the
  // end of the process: a store's thread that has just handed it a
  // completion may still be on its way out of the post (waking the
  // context's condition variable) when the handler has already run here.
  ~StoreDriver() {
    work_.reset();
    ioc_.stop();
    thread_.join();
    static std::mutex kept_mu;
    static auto* kept = new std::vector<std::unique_ptr<net::io_context>>;
    std::lock_guard lock(kept_mu);
    kept->push_back(std::move(owned_));
  }
  StoreDriver(const StoreDriver&) = delete;
  StoreDriver& operator=(const StoreDriver&) = delete;

  ItemStore& store() { return store_; }
  net::any_io_executor executor() { return ioc_.get_executor(); }

  base::Result<std::unique_ptr<ItemWriter>> Begin(const std::string& id) {
    return call<base::Result<std::unique_ptr<ItemWriter>>>(
        [&](const net::any_io_executor& ex, auto done) { store_.Begin(ex, id, std::move(done)); });
  }
  base::Status Append(ItemWriter& w, std::string_view data) {
    return call<base::Status>([&](const net::any_io_executor& ex, auto done) { w.Append(ex, data, std::move(done)); });
  }
  base::Status Commit(ItemWriter& w, std::string_view verifier = {}, std::string_view last = {}) {
    return call<base::Status>(
        [&](const net::any_io_executor& ex, auto done) { w.Commit(ex, last, verifier, std::move(done)); });
  }
  base::Result<std::unique_ptr<ClaimedItem>> Claim(std::string_view id, std::optional<std::string_view> proof) {
    return call<base::Result<std::unique_ptr<ClaimedItem>>>([&](const net::any_io_executor& ex, auto done) {
      store_.Claim(ex, std::string(id), owned(proof), std::move(done));
    });
  }
  base::Result<ItemInfo> Inspect(std::string_view id, std::optional<std::string_view> proof) {
    return call<base::Result<ItemInfo>>([&](const net::any_io_executor& ex, auto done) {
      store_.Inspect(ex, std::string(id), owned(proof), std::move(done));
    });
  }
  base::Result<size_t> Read(ClaimedItem& item, char* buf, size_t n) {
    return call<base::Result<size_t>>(
        [&](const net::any_io_executor& ex, auto done) { item.Read(ex, buf, n, std::move(done)); });
  }
  // Releases `item` and waits until its store is through with it.
  void Release(std::unique_ptr<ClaimedItem> item) {
    if (!item) return;
    (void)call<base::Status>([&](const net::any_io_executor& ex, auto done) {
      item->Release(ex, std::move(done));
      item.reset();
    });
  }
  int64_t Sweep(int64_t ttl, int64_t now_ns) {
    return call<base::Result<int64_t>>(
               [&](const net::any_io_executor& ex, auto done) { store_.Sweep(ex, ttl, now_ns, std::move(done)); })
        .value;
  }
  base::Status Ready() {
    return call<base::Status>([&](const net::any_io_executor& ex, auto done) { store_.Ready(ex, std::move(done)); });
  }
  StoreUsage Usage() {
    return call<StoreUsage>([&](const net::any_io_executor& ex, auto done) { store_.Usage(ex, std::move(done)); });
  }

  // Destroys `object` on the driver's thread, as a network thread would.
  template <typename T>
  void Drop(std::unique_ptr<T> object) {
    std::promise<void> gone;
    net::post(ioc_, [&] {
      object.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }

  // Stores `data` under `id`: Begin, Append in pieces of `piece` bytes, and a
  // Commit with the last piece, one after another on the driver's thread
  // without waiting between them; the first failure, or OK. The writer goes
  // at the end, on the driver's thread.
  base::Status Store(const std::string& id, std::string_view data, size_t piece = 64 * 1024,
                     std::string_view verifier = {}) {
    return call<base::Status>([&](const net::any_io_executor& ex, std::function<void(base::Status)> done) {
      auto up = std::make_shared<Upload>();
      up->ex = ex;
      up->data = data;
      up->piece = piece == 0 ? 1 : piece;
      up->verifier = verifier;
      up->id = id;
      up->done = std::move(done);
      store_.Begin(ex, id, [up](base::Result<std::unique_ptr<ItemWriter>> begun) {
        if (!begun.ok()) return up->finish(begun.status);
        up->writer = std::move(begun.value);
        up->next();
      });
    });
  }

  // Everything a claimed item delivers: its head, then every Read of up to
  // `piece` bytes, then its release. A failed Read ends it, with its status
  // in `failure` (when given).
  std::string Drain(ClaimedItem& item, size_t piece = 64 * 1024, base::Status* failure = nullptr) {
    std::string out = item.head();
    std::string buf(piece, '\0');
    for (;;) {
      auto [n, st] = Read(item, buf.data(), buf.size());
      if (!st.ok() && failure) *failure = st;
      if (!st.ok() || n == 0) break;
      out.append(buf.data(), n);
    }
    (void)call<base::Status>([&](const net::any_io_executor& ex, auto done) { item.Release(ex, std::move(done)); });
    return out;
  }

 private:
  // One Store in flight.
  struct Upload : std::enable_shared_from_this<Upload> {
    net::any_io_executor ex;
    std::unique_ptr<ItemWriter> writer;
    std::string_view data, verifier;
    size_t piece = 1, at = 0;
    std::string id;
    std::function<void(base::Status)> done;

    void next() {
      auto self = shared_from_this();
      if (data.size() - at > piece) {
        const std::string_view p = data.substr(at, piece);
        at += piece;
        return writer->Append(ex, p, [self](base::Status st) {
          if (!st.ok()) return self->finish(st);
          self->next();
        });
      }
      writer->Commit(ex, data.substr(at), verifier, [self](base::Status st) {
        if (st.ok() && (self->writer->size() != static_cast<int64_t>(self->data.size()) || self->writer->id() != self->id)) {
          st = base::Status::Internal("the writer counted " + std::to_string(self->writer->size()) + " bytes for " +
                                      self->writer->id());
        }
        self->finish(st);
      });
    }
    void finish(base::Status st) {
      writer.reset();
      auto d = std::move(done);
      d(st);
    }
  };

  static std::optional<std::string> owned(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
  }

  // Starts `start(ex, handler)` on the driver's thread and waits for the
  // handler's value.
  template <typename T, typename Start>
  T call(Start start) {
    std::promise<T> answer;
    std::function<void(T)> done = [&answer](T v) { answer.set_value(std::move(v)); };
    net::post(ioc_, [&] { start(ioc_.get_executor(), done); });
    return answer.get_future().get();
  }

  ItemStore& store_;
  std::unique_ptr<net::io_context> owned_;
  net::io_context& ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_ITEM_STORE_TESTING_H_
