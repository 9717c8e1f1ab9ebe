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

// ---- Terms and records ----

namespace {

void putBig64(int64_t v, std::string* out) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>((u >> shift) & 0xff));
}

int64_t getBig64(std::string_view b) {
  uint64_t u = 0;
  for (size_t i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(b[i]);
  return static_cast<int64_t>(u);
}

constexpr size_t kRecordBytes = 2 + 8 + 8 + kVerifierBytes;

// Reads the small file at `path`: kNotFound when it is not there.
Result<std::string> readSmall(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Status::NotFound("no " + path);
    return Status::IOError(ErrnoStatus("open " + path, errno).message());
  }
  auto [bytes, st] = ReadUpTo(fd.get(), limit + 1, path);
  if (!st.ok()) return Status::IOError(st.message());
  return std::move(bytes);
}

}  // namespace

std::string EncodeTerms(const ItemTerms& terms) {
  std::string out;
  putBig64(terms.expires_at_ns, &out);
  out += terms.owner;
  return out;
}

bool DecodeTerms(std::string_view bytes, ItemTerms* terms) {
  if (bytes.size() != 8 && bytes.size() != 8 + kVerifierBytes) return false;
  terms->expires_at_ns = getBig64(bytes);
  terms->owner = std::string(bytes.substr(8));
  return true;
}

Result<StoredTerms> LoadTerms(const std::string& dir, std::string_view id, int fd) {
  char buf[8 + kVerifierBytes + 1];
  StoredTerms out;
  ssize_t n = ::fgetxattr(fd, kTermsAttribute, buf, sizeof buf);
  if (n >= 0 || errno == ERANGE) {
    if (n < 0 || !DecodeTerms(std::string_view(buf, static_cast<size_t>(n)), &out.terms)) {
      return Status::IOError("read terms of " + std::string(id) + ": damaged terms");
    }
    out.found = true;
    return out;
  }
  if (errno != ENODATA && !NoAttributes(errno)) {
    return Status::IOError(ErrnoStatus("read terms of " + std::string(id), errno).message());
  }
  auto [bytes, st] = readSmall(JoinPath(dir, std::string(kTermsPrefix) + std::string(id)), 8 + kVerifierBytes);
  if (st.kind() == Status::Kind::kNotFound) return out;
  if (!st.ok()) return st;
  if (!DecodeTerms(bytes, &out.terms)) return Status::IOError("read terms of " + std::string(id) + ": damaged terms");
  out.found = true;
  out.from_sidecar = true;
  return out;
}

std::string EncodeRecord(const Record& record) {
  std::string out = "R";
  out.push_back(static_cast<char>(record.state));
  putBig64(record.at_ns, &out);
  putBig64(record.expires_at_ns, &out);
  out += record.owner;
  return out;
}

bool DecodeRecord(std::string_view bytes, Record* record) {
  if (bytes.size() != kRecordBytes || bytes[0] != 'R') return false;
  const int state = static_cast<unsigned char>(bytes[1]);
  if (state < static_cast<int>(ItemState::kDelivered) || state > static_cast<int>(ItemState::kRevoked)) return false;
  record->state = static_cast<ItemState>(state);
  record->at_ns = getBig64(bytes.substr(2));
  record->expires_at_ns = getBig64(bytes.substr(10));
  record->owner = std::string(bytes.substr(18));
  return true;
}

Result<Record> LoadRecord(const std::string& dir, std::string_view id) {
  const std::string path = JoinPath(dir, std::string(kRecordPrefix) + std::string(id));
  auto [bytes, st] = readSmall(path, kRecordBytes);
  if (!st.ok()) return st;
  Record record;
  if (!DecodeRecord(bytes, &record)) return Status::IOError("read " + path + ": damaged record");
  return record;
}

bool OwnerMatches(std::string_view owner, std::string_view token) {
  return owner.size() == kVerifierBytes && ProofMatches(owner, token);
}

}  // namespace ombrix::server::files
