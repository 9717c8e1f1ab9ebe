// What the parts of the directory store share: its state, where its work
// runs, and its hidden names. Internal to server/store/dir/.
#ifndef OMBRIX_SERVER_STORE_DIR_DIRECTORY_SHARED_H_
#define OMBRIX_SERVER_STORE_DIR_DIRECTORY_SHARED_H_

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/net.h"
#include "server/store/dir/directory_store.h"
#include "server/store/dir/file_ring.h"
#include "server/store/dir/item_files.h"
#include "server/store/item_store.h"

namespace ombrix::server::dirstore {

// Names of the fallback temporaries begin with this; no identifier does.
constexpr std::string_view kTempPrefix = ".ombrix-upload-";
constexpr size_t kTempHexDigits = 32;
// linkat through /proc/self/fd needs /proc; without it an anonymous file
// could never be named, so the named fallback is used from the start.
inline bool procFdAvailable() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

// Runs `work` on `where` (the file pool), then hands its result to `done` on
// `ex`.
template <typename Work, typename Done>
void onPool(const net::any_io_executor& where, const net::any_io_executor& ex, Work work, Done done) {
  net::post(where, [ex, work = std::move(work), done = std::move(done)]() mutable {
    AnswerLater(ex, std::move(done), work());
  });
}

// Runs `work` at once on the caller's thread when `quick`, else on the file
// pool; either way `done` gets its result later on `ex`. Quick is for disk
// work that never waits for a sync (a store without fsync works in the page
// cache), where the two thread hops would cost more than the work itself.
template <typename Work, typename Done>
void onDisk(bool quick, const net::any_io_executor& where, const net::any_io_executor& ex, Work work, Done done) {
  if (quick) return AnswerLater(ex, std::move(done), work());
  onPool(where, ex, std::move(work), std::move(done));
}

// What the writers, the claims and the sweep of one store share.
struct Shared {
  Shared(std::string d, DirectoryOptions o, net::any_io_executor f)
      : dir(std::move(d)), options(o), files(std::move(f)), dir_sync(dir.empty() ? "." : dir) {
    if (options.sync && UsesRing(options)) {
      // Without its descriptor the directory cannot be synced on a ring: the
      // pool's way opens it for each sync, and says why it cannot.
      dir_fd = files::UniqueFd(::open(dirOrDot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ring_options.directory_rounds = options.ring_directory_rounds;
  }

  // The ring of the caller's thread for synced work, or null for the pool's way.
  files::FileRing* ring(const net::any_io_executor& ex) const {
    if (dir_fd.get() < 0) return nullptr;
    return files::FileRing::Of(ex, ring_options);
  }

  std::string dirOrDot() const { return dir.empty() ? "." : dir; }
  void Count(int64_t items_delta, int64_t bytes_delta) {
    items.fetch_add(items_delta, std::memory_order_relaxed);
    bytes.fetch_add(bytes_delta, std::memory_order_relaxed);
  }

  const std::string dir;
  const DirectoryOptions options;
  const net::any_io_executor files;  // the file pool, for disk work
  files::DirectorySync dir_sync;
  files::UniqueFd dir_fd;  // the directory, for its syncs on io_uring; -1 on the pool's way
  files::FileRing::Options ring_options;
  std::atomic<int64_t> items{0};
  std::atomic<int64_t> bytes{0};
  // Held shared by a commit from its sidecar to its name, and exclusively by
  // the sweep while it removes a sidecar it found without an item, so that a
  // commit's sidecar is never taken for an orphan.
  std::shared_mutex sidecars;
};

// A new upload into the store of `shared`, to be named `id`.
std::unique_ptr<ItemWriter> NewWriter(Shared& shared, std::string id);

}  // namespace ombrix::server::dirstore

#endif  // OMBRIX_SERVER_STORE_DIR_DIRECTORY_SHARED_H_
