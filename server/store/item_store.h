// The item store: where uploaded items live until they are fetched once or
// expire. The HTTP side talks to it only through these interfaces, so that
// another kind of store can stand beside the directory store and the Redis
// store.
//
// Every operation is asynchronous and has the same shape: it takes the
// caller's executor `ex` (in the server, the io_context of one network
// thread, which that thread alone runs) and a completion handler, and returns
// at once. The handler runs later on `ex`, exactly once, never inside the
// call. Where the work itself runs is the store's own affair: the directory
// store hands disk work to the file pool it was given (or does it at once
// where that is quicker), the Redis store sends commands over the pipelined
// connection of the caller's network thread. Nothing here blocks the caller.
//
// A new operation follows the same pattern: one virtual call with `ex` and a
// handler of its own result type.
//
// Lifetimes: the store outlives every writer and claimed item it made and
// every operation in flight. A writer or a claimed item belongs to one caller
// and has at most one operation in flight at a time; it stays alive until
// that operation's handler has run. Bytes handed to an operation stay valid
// and unchanged until its handler has run.
#ifndef OMBRIX_SERVER_STORE_ITEM_STORE_H_
#define OMBRIX_SERVER_STORE_ITEM_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "server/net.h"

namespace ombrix::server {

// The completion handlers: one for an operation that yields only its
// outcome, one for an operation that yields a value.
using StoreDone = std::function<void(base::Status)>;
template <typename T>
using StoreResultDone = std::function<void(base::Result<T>)>;

// A new item being written. Until Commit succeeds it has no name that any
// download can reach; destroying an uncommitted writer leaves nothing behind
// (the store clears up after it in its own time).
class ItemWriter {
 public:
  virtual ~ItemWriter() = default;

  // Appends the next piece of the body. On failure the writer is spoilt: the
  // caller drops it (Commit would fail too, with the same cause).
  virtual void Append(const net::any_io_executor& ex, std::string_view data, StoreDone done) = 0;

  // Appends `last` (the body's final piece, possibly empty) and makes the
  // whole body, durably, the item named id(), together with its `verifier`
  // (kVerifierBytes bytes, or empty for an item without one): the item never
  // exists under its name without its verifier. A verifier of any other
  // length is refused (kInvalidArgument) and nothing is stored. After
  // success the writer is spent; after failure nothing is left under id()
  // or elsewhere.
  virtual void Commit(const net::any_io_executor& ex, std::string_view last, std::string_view verifier,
                      StoreDone done) = 0;

  // The identifier the item gets on Commit.
  virtual const std::string& id() const = 0;

  // Bytes handed to Append and Commit so far (counted when the call is made).
  virtual int64_t size() const = 0;
};

// An item taken out of the store for its one delivery. Once claimed, no other
// Claim of the same identifier finds it; its bytes stay readable through this
// object until it is released.
class ClaimedItem {
 public:
  // Destroying an item that was not released releases it, with nobody told.
  virtual ~ClaimedItem() = default;

  // The item's length in bytes.
  virtual int64_t size() const = 0;

  // The opening bytes, read before the item was claimed: all of a small item,
  // and at least the first min(size, 512) bytes of any item.
  virtual const std::string& head() const = 0;

  // Reads the bytes that follow head() (or follow the previous Read) into
  // `buf`, at most `n`; the count, 0 only at the end. A failure, or an item
  // that ends before size() bytes, is an error.
  virtual void Read(const net::any_io_executor& ex, char* buf, size_t n, StoreResultDone<size_t> done) = 0;

  // Lets go of what still holds the item's bytes (a burnt file's blocks, a
  // claim in Redis). The object may be destroyed as soon as the call
  // returns; `done` (may be empty) says when the store is through with it.
  virtual void Release(const net::any_io_executor& ex, StoreDone done) = 0;

  // An open file whose bytes are the item's, for sending without copies
  // (sendfile with explicit offsets; the caller never closes it), or -1 when
  // the store has none and Read is the only way.
  virtual int FileDescriptor() const { return -1; }
};

// What a HEAD request learns of an item without taking it.
struct ItemInfo {
  int64_t size = 0;
  std::string head;  // at least the first min(size, 512) bytes
};

// The running totals of what a store holds, kept as items come and go rather
// than counted on each call.
struct StoreUsage {
  int64_t items = 0;
  int64_t bytes = 0;
};

// A verifier is the SHA-256 of an item's download proof.
inline constexpr size_t kVerifierBytes = 32;

class ItemStore {
 public:
  virtual ~ItemStore() = default;

  // Starts a new item that Commit will name `id` (a fresh identifier, see
  // IsItemName). A store may touch nothing yet: a store that cannot take
  // the item may say so here or at the first Append or the Commit (kIOError,
  // with the system's text; kUnavailable when the store cannot be reached).
  // A name that is no item name is refused with kInvalidArgument.
  virtual void Begin(const net::any_io_executor& ex, const std::string& id,
                     StoreResultDone<std::unique_ptr<ItemWriter>> done) = 0;

  // Claims the item `id` so that exactly one of any number of concurrent
  // claims gets it. `proof` is the download proof the request carried, as
  // bytes (decoded; unset when it carried none); an item with a verifier is
  // claimed only when SHA-256(proof) equals it, compared in constant time. An
  // item without a verifier is claimed whatever the proof. A name that is
  // not an item name (IsItemName) is kNotFound without a look-up; a
  // symbolic link, a directory or anything else that is not an item of this
  // store is kIOError and stays. With a syncing store the removal is durable
  // before `done` runs. Failures, after which the item stays exactly as it
  // was unless it was never there:
  //   kNotFound          no such item (or another claim took it first)
  //   kPermissionDenied  the item has a verifier and the proof is missing or wrong
  //   kIOError           it exists but cannot be read ("Read error")
  //   kInternal          it could not be removed, so it is not delivered
  //   kUnavailable       the store cannot be reached now
  virtual void Claim(const net::any_io_executor& ex, const std::string& id, std::optional<std::string> proof,
                     StoreResultDone<std::unique_ptr<ClaimedItem>> done) = 0;

  // What a HEAD on `id` answers: the item's size and opening bytes, checked
  // against `proof` as Claim does, leaving the item in place. The same
  // failures as Claim, kInternal aside.
  virtual void Inspect(const net::any_io_executor& ex, const std::string& id, std::optional<std::string> proof,
                       StoreResultDone<ItemInfo> done) = 0;

  // Removes the items (and stale temporaries of its own) older than `ttl`
  // nanoseconds at wall-clock time `now_ns` (nanoseconds since the epoch),
  // logging each removal that succeeded and each that failed. Gives how many
  // items it removed (temporaries and stores whose items expire by
  // themselves count none).
  virtual void Sweep(const net::any_io_executor& ex, int64_t ttl, int64_t now_ns, StoreResultDone<int64_t> done) = 0;

  // OK when an upload could be taken right now; otherwise why not.
  virtual void Ready(const net::any_io_executor& ex, StoreDone done) = 0;

  // What the store holds now.
  virtual void Usage(const net::any_io_executor& ex, std::function<void(StoreUsage)> done) = 0;
};

// Whether `name` is one the server itself gives items: 36 characters of a
// lowercase version-4 UUID text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y
// one of 8, 9, a, b). Every other name is not an item, whatever is stored.
bool IsItemName(std::string_view name);

// Runs `done(value)` on `ex`, later: how a store answers at once without
// answering inside the call.
template <typename Done, typename Value>
void AnswerLater(const net::any_io_executor& ex, Done done, Value value) {
  net::post(ex, [done = std::move(done), value = std::move(value)]() mutable {
    if (done) done(std::move(value));
  });
}

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_ITEM_STORE_H_
