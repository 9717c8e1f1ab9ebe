// The item store: where uploaded items live until they are fetched once or
// expire. The HTTP side talks to it only through these interfaces, so another
// kind of store can stand beside the directory store later.
//
// Every call here may block on the disk: callers run them on the server's
// file pool, never on a network thread. The only exceptions are the two
// "Now" calls, which a store that waits on the network rather than the disk
// may offer for the common small cases: they return at once, and the answer
// comes later on the caller's own network thread. A store is shared by all
// requests and the sweeper at once; its calls are thread-safe. A writer or a
// claimed item belongs to one request and is used by one thread at a time.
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

// A new item being written. Until Commit succeeds it has no name that any
// download can reach; destroying an uncommitted writer leaves nothing behind.
class ItemWriter {
 public:
  virtual ~ItemWriter() = default;

  // Appends the next piece of the body. On failure the writer is spoilt: the
  // caller drops it (Commit would fail too).
  virtual base::Status Append(std::string_view data) = 0;

  // Makes the whole body, durably, the item named id(), together with its
  // `verifier` (kVerifierBytes bytes, or empty for an item without one): the
  // item never exists under its name without its verifier. A verifier of any
  // other length is refused (kInvalidArgument) and nothing is stored. After success the
  // writer is spent; after failure nothing is left under id() or elsewhere.
  virtual base::Status Commit(std::string_view verifier) = 0;

  // The identifier the item gets on Commit.
  virtual const std::string& id() const = 0;

  // Bytes appended so far.
  virtual int64_t size() const = 0;
};

// An item taken out of the store for its one delivery. Once claimed, no other
// Claim of the same identifier finds it; its bytes stay readable through this
// object until it is destroyed.
class ClaimedItem {
 public:
  virtual ~ClaimedItem() = default;

  // The item's length in bytes.
  virtual int64_t size() const = 0;

  // The opening bytes, read before the item was claimed: all of a small item,
  // and at least the first min(size, 512) bytes of any item.
  virtual const std::string& head() const = 0;

  // Reads the bytes that follow head() (or follow the previous Read) into
  // `buf`, at most `n`; returns the count, 0 only at the end. A failure, or an
  // item that ends before size() bytes, returns an error.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;

  // An open file whose bytes are the item's, for sending without copies
  // (sendfile with explicit offsets; the caller never closes it), or -1 when
  // the store has none and Read is the only way.
  virtual int FileDescriptor() const { return -1; }

  // Whether destroying this object is quick and touches neither the disk nor
  // the network, so that it may be let go on a network thread.
  virtual bool ReleasesQuickly() const { return false; }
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
  // IsItemName). Fails (kIOError, with the system's text; kUnavailable when
  // the store cannot be reached) when the store cannot take it.
  // REQUIRES: IsItemName(id); the directory store refuses any other name
  // with kInvalidArgument.
  virtual base::Result<std::unique_ptr<ItemWriter>> Begin(const std::string& id) = 0;

  // Claims the item `id` so that exactly one of any number of concurrent
  // claims gets it. `proof` is the download proof the request carried, as
  // bytes (decoded; unset when it carried none); an item with a verifier is
  // claimed only when SHA-256(proof) equals it, compared in constant time. An
  // item without a verifier is claimed whatever the proof. A name that is
  // not an item name (IsItemName) is kNotFound without a file-system call; a
  // symbolic link, a directory or anything else that is not a regular file
  // is kIOError and stays. With a syncing store the removal is durable
  // before Claim returns. Failures, after which the item stays exactly as
  // it was unless it was never there:
  //   kNotFound          no such item (or another claim took it first)
  //   kPermissionDenied  the item has a verifier and the proof is missing or wrong
  //   kIOError           it exists but cannot be read ("Read error")
  //   kInternal          it could not be removed, so it is not delivered
  //   kUnavailable       the store cannot be reached now
  virtual base::Result<std::unique_ptr<ClaimedItem>> Claim(std::string_view id,
                                                           std::optional<std::string_view> proof) = 0;

  // What a HEAD on `id` answers: the item's size and opening bytes, checked
  // against `proof` as Claim does, leaving the item in place. The same
  // failures as Claim, kInternal aside.
  virtual base::Result<ItemInfo> Inspect(std::string_view id, std::optional<std::string_view> proof) = 0;

  // Removes the items (and stale temporaries of its own) older than `ttl`
  // nanoseconds at wall-clock time `now_ns` (nanoseconds since the epoch),
  // logging each removal that succeeded and each that failed. Returns how
  // many items it removed (temporaries and stores whose items expire by
  // themselves count none).
  virtual int64_t Sweep(int64_t ttl, int64_t now_ns) = 0;

  // OK when an upload could be taken right now; otherwise why not.
  virtual base::Status Ready() = 0;

  // What the store holds now.
  virtual StoreUsage Usage() = 0;

  // The largest body StoreNow takes: 0 for a store without the call.
  virtual size_t StoreNowLimit() const { return 0; }

  // Begin, Append and Commit of a whole `body` of at most StoreNowLimit()
  // bytes in one, without blocking: the body and the verifier are copied
  // before the call returns, and `done` gets Commit's outcome later on the
  // io_context of `ex`, which the calling thread runs, alone. Never inside
  // the call. REQUIRES: IsItemName(id); body.size() <= StoreNowLimit().
  using StoreDone = std::function<void(base::Status)>;
  virtual void StoreNow(const net::any_io_executor& ex, const std::string& id, std::string_view body,
                        std::string_view verifier, StoreDone done);

  // Whether ClaimNow is offered.
  virtual bool ClaimsNow() const { return false; }

  // Claim without blocking: `done` gets Claim's outcome later on the
  // io_context of `ex`, which the calling thread runs, alone. Reading the
  // claimed item and destroying it stay blocking calls, unless its
  // ReleasesQuickly says otherwise. REQUIRES: ClaimsNow().
  using ClaimDone = std::function<void(base::Result<std::unique_ptr<ClaimedItem>>)>;
  virtual void ClaimNow(const net::any_io_executor& ex, const std::string& id, std::optional<std::string> proof,
                        ClaimDone done);
};

// Whether `name` is one the server itself gives items: 36 characters of a
// lowercase version-4 UUID text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y
// one of 8, 9, a, b). Every other name is not an item, whatever is stored.
bool IsItemName(std::string_view name);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_ITEM_STORE_H_
