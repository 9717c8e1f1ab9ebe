// The directory store: one regular file per item, named by its identifier.
// Its claims, looks, sweeps and counts; its uploads are in
// directory_writer.cpp.
#include "server/store/dir/directory_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errno_status.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/store/dir/directory_shared.h"
#include "server/store/dir/file_ring.h"
#include "server/store/dir/item_files.h"

namespace ombrix::server {
namespace {

using base::ErrnoStatus;
using base::Result;
using base::Status;
using files::FileRing;
using files::JoinPath;
using files::RingChain;
using files::UniqueFd;
using namespace dirstore;

// How much of an item Claim reads before taking it (at least the sniffing
// window, and all of a typical small item).
constexpr size_t kClaimHeadBytes = 32 * 1024;

bool isTempName(std::string_view name) {
  return name.size() == kTempPrefix.size() + kTempHexDigits && name.substr(0, kTempPrefix.size()) == kTempPrefix &&
         base::IsLowerHex(name.substr(kTempPrefix.size()));
}

// The identifier whose sidecar `name` is, or "" when it is none.
std::string_view sidecarOwner(std::string_view name) {
  if (name.substr(0, files::kSidecarPrefix.size()) != files::kSidecarPrefix) return {};
  std::string_view id = name.substr(files::kSidecarPrefix.size());
  return IsItemName(id) ? id : std::string_view{};
}

// The largest item whose file is freed quickly enough for a network thread.
constexpr int64_t kQuickReleaseBytes = 64 * 1024;

class DirectoryItem : public ClaimedItem {
 public:
  DirectoryItem(Shared& shared, int fd, int64_t size, std::string head, std::string path)
      : shared_(shared), fd_(fd), size_(size), head_(std::move(head)), path_(std::move(path)),
        delivered_(static_cast<int64_t>(head_.size())) {}

  ~DirectoryItem() override { release(); }

  int64_t size() const override { return size_; }
  const std::string& head() const override { return head_; }
  int FileDescriptor() const override { return fd_.get(); }

  void Read(const net::any_io_executor& ex, char* buf, size_t n, StoreResultDone<size_t> done) override {
    onPool(shared_.files, ex, [this, buf, n] { return read(buf, n); }, std::move(done));
  }

  void Release(const net::any_io_executor& ex, StoreDone done) override {
    release();
    if (done) AnswerLater(ex, std::move(done), Status::OK());
  }

 private:
  // Closing the last descriptor of a burnt file frees its blocks: quick for a
  // small file, disk work for a large one, which goes to the file pool.
  void release() {
    if (fd_.get() < 0) return;
    if (size_ <= kQuickReleaseBytes) return fd_.reset();
    net::post(shared_.files, [fd = std::move(fd_)]() mutable { fd.reset(); });
  }

  Result<size_t> read(char* buf, size_t n) {
    const int64_t left = size_ - delivered_;
    if (left <= 0 || n == 0) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return ErrnoStatus("read " + path_, errno);
      if (got == 0) return Status::IOError("read " + path_ + ": unexpected end of file");
      delivered_ += got;
      return static_cast<size_t>(got);
    }
  }

 
  Shared& shared_;
  UniqueFd fd_;
  int64_t size_;
  std::string head_;
  std::string path_;
  int64_t delivered_;
};

class DirectoryStore : public ItemStore {
 public:
  DirectoryStore(std::string dir, DirectoryOptions options, net::any_io_executor files)
      : shared_(std::move(dir), options, std::move(files)) {
    scan();
  }

  void Begin(const net::any_io_executor& ex, const std::string& id,
             StoreResultDone<std::unique_ptr<ItemWriter>> done) override {
    Result<std::unique_ptr<ItemWriter>> out;
    if (IsItemName(id)) {
      out = NewWriter(shared_, id);
    } else {
      out = Status::InvalidArgument("not an item name: " + id);
    }
    AnswerLater(ex, std::move(done), std::move(out));
  }

  // Without fsync a claim is an open, a read of the head from the page cache
  // and an unlink: done at once. With fsync it waits for a directory sync and
  // goes to the file pool (or, on io_uring, waits for it on the caller's
  // ring); a look goes to the pool.
  void Claim(const net::any_io_executor& ex, const std::string& id, std::optional<std::string> proof,
             StoreResultDone<std::unique_ptr<ClaimedItem>> done) override {
    if (shared_.options.sync && shared_.options.durable_burns) {
      if (FileRing* ring = shared_.ring(ex); ring != nullptr && ringClaim(*ring, ex, id, proof, done)) return;
    }
    onDisk(!shared_.options.sync, shared_.files, ex, [this, id, proof = std::move(proof)] {
      return claim(id, proof ? std::optional<std::string_view>(*proof) : std::nullopt);
    }, std::move(done));
  }

  void Inspect(const net::any_io_executor& ex, const std::string& id, std::optional<std::string> proof,
               StoreResultDone<ItemInfo> done) override {
    onDisk(!shared_.options.sync, shared_.files, ex, [this, id, proof = std::move(proof)] {
      return inspect(id, proof ? std::optional<std::string_view>(*proof) : std::nullopt);
    }, std::move(done));
  }

  void Sweep(const net::any_io_executor& ex, int64_t ttl, int64_t now_ns, StoreResultDone<int64_t> done) override {
    onPool(shared_.files, ex, [this, ttl, now_ns] { return Result<int64_t>(sweep(ttl, now_ns)); }, std::move(done));
  }

  void Ready(const net::any_io_executor& ex, StoreDone done) override {
    onPool(shared_.files, ex, [this] { return ready(); }, std::move(done));
  }

  void Usage(const net::any_io_executor& ex, std::function<void(StoreUsage)> done) override {
    AnswerLater(ex, std::move(done),
                StoreUsage{shared_.items.load(std::memory_order_relaxed), shared_.bytes.load(std::memory_order_relaxed)});
  }

 private:
  // An item opened, its verifier checked, but not yet taken.
  struct OpenItem {
    UniqueFd fd{-1};
    int64_t size = 0;
    std::string head;
    std::string path;
    bool sidecar = false;
  };

  Result<OpenItem> open(std::string_view id, std::optional<std::string_view> proof);
  Result<ItemInfo> inspect(std::string_view id, std::optional<std::string_view> proof);
  Result<std::unique_ptr<ClaimedItem>> claim(std::string_view id, std::optional<std::string_view> proof);
  bool ringClaim(FileRing& ring, const net::any_io_executor& ex, const std::string& id,
                 const std::optional<std::string>& proof, StoreResultDone<std::unique_ptr<ClaimedItem>>& done);
  int64_t sweep(int64_t ttl, int64_t now_ns);
  Status ready();
  void scan();
  void removeSidecar(std::string_view id, bool quiet_if_absent);
  bool removeOrphan(const std::string& name, std::string_view id);

  Shared shared_;
};

Result<DirectoryStore::OpenItem> DirectoryStore::open(std::string_view id, std::optional<std::string_view> proof) {
  // Only names the store gives can be items: anything else is not looked up.
  if (!IsItemName(id)) return Status::NotFound("no item " + std::string(id));
  const std::string path = JoinPath(shared_.dir, id);
  // O_NOFOLLOW: a planted link is not followed; O_NONBLOCK: a planted FIFO
  // must not hang the request.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ELOOP) return Status::IOError("read " + path + ": a symbolic link, not an item");
    return ErrnoStatus("open " + path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Status::IOError(ErrnoStatus("stat " + path, errno).message());
  if (S_ISDIR(st.st_mode)) return Status::IOError("read " + path + ": is a directory");
  if (!S_ISREG(st.st_mode)) return Status::IOError("read " + path + ": not a regular file");
  auto [verifier, vst] = files::LoadVerifier(shared_.dir, id, fd.get());
  if (!vst.ok()) return vst;
  if (!verifier.bytes.empty() && (!proof || !files::ProofMatches(verifier.bytes, *proof))) {
    return Status::PermissionDenied("wrong key for " + std::string(id));
  }
  const size_t head_len = static_cast<size_t>(std::min<int64_t>(st.st_size, kClaimHeadBytes));
  auto [head, rst] = files::ReadUpTo(fd.get(), head_len, path);
  if (!rst.ok()) return Status::IOError(rst.message());
  OpenItem out;
  out.fd = UniqueFd(fd.release());
  out.size = st.st_size;
  out.head = std::move(head);
  out.path = path;
  out.sidecar = verifier.from_sidecar;
  return out;
}

Result<ItemInfo> DirectoryStore::inspect(std::string_view id, std::optional<std::string_view> proof) {
  auto [item, st] = open(id, proof);
  if (!st.ok()) return st;
  ItemInfo info;
  info.size = item.size;
  info.head = std::move(item.head);
  return info;
}

Result<std::unique_ptr<ClaimedItem>> DirectoryStore::claim(std::string_view id, std::optional<std::string_view> proof) {
  auto [item, st] = open(id, proof);
  if (!st.ok()) return st;
  const std::string& path = item.path;
  // The claim itself: of all requests that opened the file, only the one
  // whose unlink succeeds serves it. One that cannot remove it serves
  // nothing, or the item could be delivered again and again.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Status::NotFound("no item " + path);
    return Status::Internal(ErrnoStatus("remove " + path, errno).message());
  }
  shared_.Count(-1, -item.size);
  // The item first, then its sidecar: a verifier may outlive its item for a
  // moment, never the other way round.
  if (item.sidecar) removeSidecar(id, true);
  if (shared_.options.sync && shared_.options.durable_burns) {
    // The removal is made durable before anything of the item is handed out,
    // so that a delivered item cannot come back after a power loss. Should
    // that fail, the item is gone from the directory but perhaps not from the
    // disk: it is not delivered.
    Status sst = shared_.dir_sync.Sync();
    if (!sst.ok()) return Status::Internal("removal of " + path + " not made durable: " + sst.message());
  }
  return std::unique_ptr<ClaimedItem>(
      new DirectoryItem(shared_, item.fd.release(), item.size, std::move(item.head), path));
}

// The claim on the caller's ring: the item opened, checked and removed at
// once (page-cache work, as a store without sync does it), and only the
// directory sync that makes the removal durable waits, on the ring, grouped
// with the thread's other syncs. An item whose verifier is a sidecar takes
// the pool's way (false, leaving `done` to the caller).
bool DirectoryStore::ringClaim(FileRing& ring, const net::any_io_executor& ex, const std::string& id,
                               const std::optional<std::string>& proof,
                               StoreResultDone<std::unique_ptr<ClaimedItem>>& done) {
  auto [opened, st] = open(id, proof ? std::optional<std::string_view>(*proof) : std::nullopt);
  if (!st.ok()) {
    AnswerLater(ex, std::move(done), Result<std::unique_ptr<ClaimedItem>>(st));
    return true;
  }
  if (opened.sidecar) return false;
  auto item = std::make_shared<OpenItem>(std::move(opened));
  const std::string path = item->path;
  // `removed` and `synced`: the results of the unlink and of the directory
  // sync after it (0 or -errno).
  auto finish = [this, item, done = std::move(done)](int removed, int synced) {
    if (removed == -ENOENT) return done(Status::NotFound("no item " + item->path));
    if (removed < 0) return done(Status::Internal(ErrnoStatus("remove " + item->path, -removed).message()));
    shared_.Count(-1, -item->size);
    // The removal is made durable before anything of the item is handed
    // out; should that fail, the item is gone from the directory but perhaps
    // not from the disk: it is not delivered.
    if (synced < 0) {
      const std::string why = ErrnoStatus("sync " + shared_.dirOrDot(), -synced).message();
      return done(Status::Internal("removal of " + item->path + " not made durable: " + why));
    }
    done(std::unique_ptr<ClaimedItem>(
        new DirectoryItem(shared_, item->fd.release(), item->size, std::move(item->head), item->path)));
  };
  if (shared_.options.ring_linked_syncs) {
    RingChain chain;
    chain.Unlink(path).Fsync(shared_.dir_fd.get());
    ring.Run(std::move(chain), [finish](const files::ChainResults& r) { finish(r[0], r[0] < 0 ? 0 : r[1]); });
    return true;
  }
  // The claim itself: of all requests that opened the file, only the one
  // whose unlink succeeds serves it. One that cannot remove it serves
  // nothing, or the item could be delivered again and again.
  if (::unlink(path.c_str()) != 0) {
    net::post(ex, [finish, err = errno] { finish(-err, 0); });
    return true;
  }
  ring.SyncDirectory(shared_.dir_fd.get(), [finish](int synced) { finish(0, synced); });
  return true;
}

void DirectoryStore::removeSidecar(std::string_view id, bool quiet_if_absent) {
  const std::string path = JoinPath(shared_.dir, std::string(files::kSidecarPrefix) + std::string(id));
  if (::unlink(path.c_str()) == 0 || (quiet_if_absent && errno == ENOENT)) return;
  // Harmless now that the item is gone; the next sweep tries again.
  base::Logf("Could not remove the verifier of %.*s: %s", static_cast<int>(id.size()), id.data(),
             ErrnoStatus("", errno).message().c_str());
}

Status DirectoryStore::ready() {
  const std::string dir = shared_.dirOrDot();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return ErrnoStatus("storage directory " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Status::IOError("storage directory " + dir + ": not a directory");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return Status::IOError(ErrnoStatus("storage directory " + dir, errno).message());
  }
  return Status::OK();
}

// The names in `dir` ("" is the current directory), sorted; on failure the
// errno, and the names read before it.
int listNames(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return errno;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return err;
}

// Says why the storage directory could not be listed for `what`: a sweep or
// a count that finds nothing must not pass for one that found no items.
void logUnlistable(const char* what, const std::string& dir, int err) {
  base::Logf("%s", ErrnoStatus(std::string(what) + ": cannot list the storage directory " + (dir.empty() ? "." : dir),
                               err).message().c_str());
}

// Nanoseconds from the modification time in `st` to `now_ns`.
__int128 ageOf(const struct stat& st, int64_t now_ns) {
  const __int128 mtime = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return static_cast<__int128>(now_ns) - mtime;
}

void logFailedRemoval(const std::string& name, int err) {
  base::Logf("Could not remove expired %s: %s", name.c_str(), ErrnoStatus("", err).message().c_str());
}

// Counts the items; a sidecar whose item is gone was left by a crash and
// goes. No commit runs yet, so no sidecar can be one on its way to an item.
void DirectoryStore::scan() {
  std::vector<std::string> names;
  if (int err = listNames(shared_.dir, &names); err != 0) {
    // Nothing to count; uploads will report the directory too.
    logUnlistable("Counting stored items", shared_.dir, err);
    return;
  }
  for (const std::string& name : names) {
    struct stat st;
    if (IsItemName(name)) {
      if (::lstat(JoinPath(shared_.dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) shared_.Count(1, st.st_size);
    } else if (std::string_view id = sidecarOwner(name); !id.empty()) {
      removeOrphan(name, id);
    }
  }
}

// Removes the sidecar `name` when its item `id` is not there. The exclusive
// lock keeps out a commit between its sidecar and its name.
bool DirectoryStore::removeOrphan(const std::string& name, std::string_view id) {
  std::unique_lock lock(shared_.sidecars);
  struct stat st;
  if (::lstat(JoinPath(shared_.dir, id).c_str(), &st) == 0 || errno != ENOENT) return false;
  if (::unlink(JoinPath(shared_.dir, name).c_str()) == 0) {
    base::Logf("Removed a verifier left without its item: %s", name.c_str());
    return true;
  }
  // Gone already is what was wanted; anything else is said.
  if (errno != ENOENT) {
    base::Logf("Could not remove the verifier %s: %s", name.c_str(), ErrnoStatus("", errno).message().c_str());
  }
  return false;
}

int64_t DirectoryStore::sweep(int64_t ttl, int64_t now_ns) {
  std::vector<std::string> names;
  if (int err = listNames(shared_.dir, &names); err != 0) {
    logUnlistable("Sweep", shared_.dir, err);
    return 0;
  }
  int64_t expired = 0;
  for (const std::string& name : names) {
    const bool item = IsItemName(name);
    if (std::string_view id = sidecarOwner(name); !id.empty()) {
      removeOrphan(name, id);
      continue;
    }
    // Everything that is neither an item nor a temporary of the store's own
    // belongs to someone else and is left alone.
    if (!item && !isTempName(name)) continue;
    const std::string path = JoinPath(shared_.dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone or unreadable: skip it
    if (ageOf(st, now_ns) <= ttl) continue;
    if (::unlink(path.c_str()) != 0) {
      // A claim may have taken the item a moment ago: that is no failure.
      if (errno != ENOENT) logFailedRemoval(name, errno);
      continue;
    }
    base::Logf("Expired and removed: %s", name.c_str());
    if (!item) continue;
    if (S_ISREG(st.st_mode)) {
      shared_.Count(-1, -st.st_size);
      ++expired;
    }
    removeSidecar(name, true);
  }
  return expired;
}

}  // namespace

namespace {

bool poolFromEnvironment() {
  const char* asked = std::getenv("OMBRIX_FILE_IO");
  return asked != nullptr && std::string_view(asked) == "pool";
}

}  // namespace

bool UsesRing(const DirectoryOptions& options) {
  return options.io == FileIo::kAuto && !poolFromEnvironment() && files::ProbeRing().usable;
}

std::string DescribeFileIo(const DirectoryOptions& options) {
  if (UsesRing(options)) return "io_uring";
  if (options.io == FileIo::kPool) return "the file pool";
  if (poolFromEnvironment()) return "the file pool (OMBRIX_FILE_IO=pool)";
  return "the file pool (io_uring unusable: " + files::ProbeRing().reason + ")";
}

void PrepareRing(const DirectoryOptions& options, const net::any_io_executor& ex) {
  if (!options.sync || !UsesRing(options)) return;
  FileRing::Options ring;
  ring.directory_rounds = options.ring_directory_rounds;
  (void)FileRing::Of(ex, ring);
}

std::unique_ptr<ItemStore> NewDirectoryStore(std::string dir, DirectoryOptions options, net::any_io_executor files) {
  return std::make_unique<DirectoryStore>(std::move(dir), options, std::move(files));
}

std::unique_ptr<ItemStore> NewDirectoryStore(std::string dir, bool sync, net::any_io_executor files, TempFiles temp) {
  DirectoryOptions options;
  options.sync = sync;
  options.temp = temp;
  return NewDirectoryStore(std::move(dir), options, std::move(files));
}

}  // namespace ombrix::server
