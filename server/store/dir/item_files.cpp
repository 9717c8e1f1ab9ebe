#include "server/store/dir/item_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>
#include <vector>

#include "base/errno_status.h"
#include "base/strings.h"
#include "server/store/item_store.h"

namespace ombrix::server::files {

using base::ErrnoStatus;
using base::Result;
using base::Status;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  // A close failure cannot be acted on: the data was either synced already
  // or the file is being thrown away.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return base::CleanFilePath(name);
  std::string joined = dir;
  joined += '/';
  joined += name;
  return base::CleanFilePath(joined);
}

Status WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write " + what, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Result<std::string> ReadUpTo(int fd, size_t n, const std::string& what) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    ssize_t got = ::read(fd, out.data() + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoStatus("read " + what, errno);
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  out.resize(have);
  return out;
}

Status DirectorySync::syncOnce() {
  UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoStatus("open " + dir_, errno);
  if (::fsync(fd.get()) != 0) return ErrnoStatus("sync " + dir_, errno);
  return Status::OK();
}

Status DirectorySync::Sync() {
  std::unique_lock lock(mu_);
  // Every change this caller made is done before its ticket is drawn, so a
  // round that starts after the ticket covers it.
  const uint64_t ticket = ++issued_;
  if (running_ >= max_rounds_) {
    Waiter me;
    me.ticket = ticket;
    waiting_.push_back(&me);
    me.woken_cv.wait(lock, [&me] { return me.woken; });
    if (!me.lead) return std::move(me.status);
    // A lead runs in the slot of the round that woke it.
  } else {
    ++running_;
  }
  const uint64_t last = issued_;
  lock.unlock();
  Status st = syncOnce();
  lock.lock();
  // Those the round covers go with its result; the first of the others runs
  // the next round in this one's slot. Each is woken under the lock, so that
  // it cannot leave (and take its Waiter with it) before it is told.
  size_t covered = 0;
  while (covered < waiting_.size() && waiting_[covered]->ticket <= last) {
    Waiter* w = waiting_[covered++];
    w->status = st;
    w->woken = true;
    w->woken_cv.notify_one();
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(covered));
  if (waiting_.empty()) {
    --running_;
  } else {
    Waiter* next = waiting_.front();
    waiting_.erase(waiting_.begin());
    next->lead = true;
    next->woken = true;
    next->woken_cv.notify_one();
  }
  return st;
}

bool NoAttributes(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

namespace {

Result<StoredVerifier> loadSidecar(const std::string& dir, std::string_view id, int item_fd) {
  const std::string path = JoinPath(dir, std::string(kSidecarPrefix) + std::string(id));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno != ENOENT) return Status::IOError(ErrnoStatus("open " + path, errno).message());
    // A burn removes the item before its sidecar: a missing sidecar beside an
    // item that is already unlinked says the item went, not that it had none.
    struct stat st;
    if (::fstat(item_fd, &st) == 0 && st.st_nlink == 0) return Status::NotFound("no item " + std::string(id));
    return StoredVerifier{};
  }
  auto [bytes, st] = ReadUpTo(fd.get(), kVerifierBytes + 1, path);
  if (!st.ok()) return Status::IOError(st.message());
  if (bytes.size() != kVerifierBytes) return Status::IOError("read " + path + ": damaged verifier");
  return StoredVerifier{std::move(bytes), true};
}

}  // namespace

Result<StoredVerifier> LoadVerifier(const std::string& dir, std::string_view id, int fd) {
  char buf[kVerifierBytes];
  ssize_t n = ::fgetxattr(fd, kVerifierAttribute, buf, sizeof buf);
  if (n == static_cast<ssize_t>(kVerifierBytes)) return StoredVerifier{std::string(buf, kVerifierBytes), false};
  if (n >= 0 || errno == ERANGE) return Status::IOError("read verifier of " + std::string(id) + ": damaged verifier");
  if (errno != ENODATA && !NoAttributes(errno)) {
    return Status::IOError(ErrnoStatus("read verifier of " + std::string(id), errno).message());
  }
  return loadSidecar(dir, id, fd);
}

bool ProofMatches(std::string_view verifier, std::string_view proof) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(proof.data()), proof.size(), digest);
  static_assert(SHA256_DIGEST_LENGTH == kVerifierBytes);
  return verifier.size() == kVerifierBytes && CRYPTO_memcmp(digest, verifier.data(), kVerifierBytes) == 0;
}

}  // namespace ombrix::server::files
