// File-system helpers of the directory store: owned descriptors, path
// joining, the group directory sync and where an item's verifier is kept.
// Internal to the store; nothing outside server/item_store.cpp uses them.
#ifndef OMBRIX_SERVER_STORE_DIR_ITEM_FILES_H_
#define OMBRIX_SERVER_STORE_DIR_ITEM_FILES_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"

namespace ombrix::server::files {

// An owned file descriptor; -1 holds nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_;
};

// `dir` joined with `name` and cleaned lexically; an empty `dir` is the
// current directory.
std::string JoinPath(const std::string& dir, std::string_view name);

// Writes all of `data` to `fd`; `what` names the file in the error.
base::Status WriteAll(int fd, std::string_view data, const std::string& what);

// Reads up to `n` bytes from the current offset of `fd` (fewer only at end of
// file).
base::Result<std::string> ReadUpTo(int fd, size_t n, const std::string& what);

// Syncs one directory for any number of threads, grouped: Sync returns once a
// directory fsync that began after the call has finished, so one fsync covers
// every change that its callers made before they called. Up to `max_rounds`
// fsyncs run at once, so that a caller need not wait for a round that began
// before it to end only to start its own: the file system joins concurrent
// syncs into one journal commit anyway, and a serial queue of rounds would add
// a whole commit's wait to each. Callers beyond that wait; each is woken once,
// by the round that covers it (with that round's result) or to run the next
// round in its slot, so that a round never wakes those it does not cover.
// Thread-safe.
class DirectorySync {
 public:
  static constexpr int kDefaultRounds = 16;
  explicit DirectorySync(std::string dir, int max_rounds = kDefaultRounds)
      : dir_(std::move(dir)), max_rounds_(max_rounds < 1 ? 1 : max_rounds) {}
  base::Status Sync();

 private:
  struct Waiter {
    uint64_t ticket = 0;
    std::condition_variable woken_cv;
    bool woken = false;
    bool lead = false;  // woken to run the next round, not covered by one
    base::Status status;
  };
  base::Status syncOnce();

  const std::string dir_;
  std::mutex mu_;
  uint64_t issued_ = 0;  // tickets handed out
  const int max_rounds_;
  int running_ = 0;  // rounds running, or handed over to their next
  std::vector<Waiter*> waiting_;  // in the order of their tickets
};

// ---- Verifiers ----
//
// Where the file system takes user extended attributes, an item's verifier is
// the attribute kVerifierAttribute of the item's own file, set on the file
// before it gets its name: item and verifier are one inode and can neither
// exist nor vanish apart. Elsewhere it is a sidecar file, kSidecarPrefix
// followed by the identifier, holding the verifier's bytes, which is made (and
// synced) before the item is named and removed after the item is.

inline constexpr char kVerifierAttribute[] = "user.ombrix.verifier";
inline constexpr std::string_view kSidecarPrefix = ".ombrix-verifier-";

// Whether `err` says the file system keeps no user attributes.
bool NoAttributes(int err);

// The verifier stored with an item: the attribute of `fd`, or, without one,
// the sidecar of `id` in `dir`. An empty string is an item without a verifier;
// `from_sidecar` says where it came from. A verifier of the wrong length is an
// error (kIOError): the item is damaged and must not be handed out.
struct StoredVerifier {
  std::string bytes;
  bool from_sidecar = false;
};
base::Result<StoredVerifier> LoadVerifier(const std::string& dir, std::string_view id, int fd);

// Whether SHA-256(proof) equals `verifier`, compared in constant time.
bool ProofMatches(std::string_view verifier, std::string_view proof);

}  // namespace ombrix::server::files

#endif  // OMBRIX_SERVER_STORE_DIR_ITEM_FILES_H_
