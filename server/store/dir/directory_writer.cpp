// The directory store's uploads.
//
// An upload is written into a file that no download can reach: on Linux an
// anonymous file (O_TMPFILE) in the storage directory, which gets its name by
// linkat only when it is complete and on disk, so a crash leaves nothing
// behind. Where the file system refuses O_TMPFILE, a hidden file with a random
// name takes its place and is renamed at the end; no such name is an item.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/errno_status.h"
#include "base/strings.h"
#include "server/store/dir/directory_shared.h"

namespace ombrix::server::dirstore {
namespace {

using base::ErrnoStatus;
using base::Result;
using base::Status;
using files::FileRing;
using files::JoinPath;
using files::RingChain;
using files::UniqueFd;

// Opens the file an upload is written into: an anonymous one where the
// system has them, else a hidden named one. `temp_path` gets the name of a
// named one.
Result<UniqueFd> openUpload(const Shared& shared, std::string* temp_path);

// The largest final piece a store without fsync commits at once on the
// caller's thread: a small upload then costs no trip to the file pool.
constexpr size_t kQuickCommitBytes = 64 * 1024;

// An upload. Its file is opened with its first bytes, on the thread that
// writes them, so that beginning an upload touches no disk from the
// caller's thread.
class DirectoryWriter : public ItemWriter {
 public:
  DirectoryWriter(Shared& shared, std::string id) : shared_(shared), id_(std::move(id)) {}

  ~DirectoryWriter() override {
    if (committed_ || (fd_.get() < 0 && temp_path_.empty())) return;
    // Closing a large unnamed file frees its blocks, and a named temporary
    // must be removed: disk work, for the file pool. Its removal can only
    // fail if it is gone already.
    net::post(shared_.files, [fd = std::move(fd_), path = std::move(temp_path_)]() mutable {
      fd.reset();
      if (!path.empty()) ::unlink(path.c_str());
    });
  }

  void Append(const net::any_io_executor& ex, std::string_view data, StoreDone done) override {
    size_ += static_cast<int64_t>(data.size());
    onPool(shared_.files, ex, [this, data] { return append(data); }, std::move(done));
  }

  void Commit(const net::any_io_executor& ex, std::string_view last, std::string_view verifier,
              StoreDone done) override {
    size_ += static_cast<int64_t>(last.size());
    if (shared_.options.sync) {
      if (FileRing* ring = shared_.ring(ex); ring != nullptr && ringCommit(*ring, ex, last, verifier, done)) return;
    }
    const bool quick = !shared_.options.sync && last.size() <= kQuickCommitBytes;
    onDisk(quick, shared_.files, ex, [this, last, verifier] {
      Status st = append(last);
      if (st.ok()) st = commit(verifier);
      // A named item's descriptor is no longer needed.
      if (st.ok()) fd_.reset();
      return st;
    }, std::move(done));
  }

  int64_t size() const override { return size_; }
  const std::string& id() const override { return id_; }

 private:
  std::string describe() const { return temp_path_.empty() ? "temporary file in " + shared_.dirOrDot() : temp_path_; }
  Status append(std::string_view data);
  Status commit(std::string_view verifier);
  Status writeSidecar(std::string_view verifier, const std::string& path);
  Status name(const std::string& final_path);
  bool ringCommit(FileRing& ring, const net::any_io_executor& ex, std::string_view last, std::string_view verifier,
                  StoreDone& done);
  void ringName(FileRing& ring, std::string_view last, const std::string& final_path, StoreDone done);
  void ringCommitted(FileRing& ring, const RingChain& chain, const files::ChainResults& results,
                     const std::vector<std::string>& what, std::string_view last, const std::string& final_path,
                     StoreDone done);
  void unname(const std::string& final_path, StoreDone done, Status why);

  Shared& shared_;
  std::string id_;
  // Those below are the thread's that runs the writer's operation.
  UniqueFd fd_;
  std::string temp_path_;
  Status failure_;  // the first failure: the writer is spoilt after one
  bool committed_ = false;
  int64_t written_ = 0;
  // The caller's: counted as calls are made.
  int64_t size_ = 0;
};

Status DirectoryWriter::append(std::string_view data) {
  if (!failure_.ok()) return failure_;
  if (fd_.get() < 0) {
    auto [fd, st] = openUpload(shared_, &temp_path_);
    if (!st.ok()) return failure_ = st;
    fd_ = std::move(fd);
  }
  if (data.empty()) return Status::OK();
  Status st = files::WriteAll(fd_.get(), data, describe());
  if (!st.ok()) return failure_ = st;
  written_ += static_cast<int64_t>(data.size());
  return Status::OK();
}

Status DirectoryWriter::writeSidecar(std::string_view verifier, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return ErrnoStatus("open " + path, errno);
  Status st = files::WriteAll(fd.get(), verifier, path);
  if (st.ok() && shared_.options.sync && ::fsync(fd.get()) != 0) st = ErrnoStatus("sync " + path, errno);
  if (!st.ok()) ::unlink(path.c_str());  // it was made just now; nothing else can have taken it
  return st;
}

// Gives the finished file its name, never replacing one that exists.
Status DirectoryWriter::name(const std::string& final_path) {
  if (temp_path_.empty()) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return ErrnoStatus("link " + final_path, errno);
    }
    return Status::OK();
  }
  if (::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
    return Status::OK();
  }
  // A file system without the no-replace flag: identifiers are fresh, so a
  // plain rename is what it would have done.
  if (errno == EINVAL && ::rename(temp_path_.c_str(), final_path.c_str()) == 0) return Status::OK();
  return ErrnoStatus("rename " + final_path, errno);
}

Status DirectoryWriter::commit(std::string_view verifier) {
  if (!verifier.empty() && verifier.size() != kVerifierBytes) {
    return Status::InvalidArgument("verifier of " + std::to_string(verifier.size()) + " bytes");
  }
  const std::string final_path = JoinPath(shared_.dir, id_);
  std::string sidecar;
  if (!verifier.empty()) {
    bool attribute = false;
    if (shared_.options.verifiers == VerifierHome::kAttributeFirst) {
      // Set before the file has a name, so the name never appears without it.
      if (::fsetxattr(fd_.get(), files::kVerifierAttribute, verifier.data(), verifier.size(), XATTR_CREATE) == 0) {
        attribute = true;
      } else if (!files::NoAttributes(errno)) {
        return ErrnoStatus("store verifier of " + describe(), errno);
      }
    }
    if (!attribute) sidecar = JoinPath(shared_.dir, std::string(files::kSidecarPrefix) + id_);
  }
  if (shared_.options.sync && ::fsync(fd_.get()) != 0) return ErrnoStatus("sync " + describe(), errno);
  {
    std::shared_lock lock(shared_.sidecars, std::defer_lock);
    if (!sidecar.empty()) {
      lock.lock();
      Status st = writeSidecar(verifier, sidecar);
      if (!st.ok()) return st;
    }
    Status st = name(final_path);
    if (!st.ok()) {
      if (!sidecar.empty()) ::unlink(sidecar.c_str());  // ours, and its item never came
      return st;
    }
  }
  committed_ = true;
  if (shared_.options.sync) {
    // One directory sync makes both the sidecar and the name durable.
    Status st = shared_.dir_sync.Sync();
    if (!st.ok()) {
      // The name may not survive a crash, and the caller will report a
      // failure: an item nobody was told about must not stay behind.
      ::unlink(final_path.c_str());
      if (!sidecar.empty()) ::unlink(sidecar.c_str());
      return st;
    }
  }
  shared_.Count(1, written_);
  return Status::OK();
}

// The commit on the caller's ring: what costs no wait (opening the file,
// setting its verifier) at once, then the last piece's write, the file's sync
// and its link to its name as one chain, then the grouped directory sync.
// Returns false, leaving `done` to the caller, for what only the pool's way
// does: a named temporary, a sidecar verifier, a verifier of the wrong length
// or a writer already spoilt.
bool DirectoryWriter::ringCommit(FileRing& ring, const net::any_io_executor& ex, std::string_view last,
                                 std::string_view verifier, StoreDone& done) {
  if (!failure_.ok() || !temp_path_.empty() || (!verifier.empty() && verifier.size() != kVerifierBytes)) return false;
  if (!verifier.empty() && shared_.options.verifiers != VerifierHome::kAttributeFirst) return false;
  if (fd_.get() < 0) {
    if (shared_.options.temp != TempFiles::kAnonymousFirst || !procFdAvailable()) return false;
    const std::string dir = shared_.dirOrDot();
    fd_ = UniqueFd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (fd_.get() < 0) {
      // No anonymous files here: the pool's way makes a named one.
      if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS) return false;
      failure_ = ErrnoStatus("open " + dir, errno);
      AnswerLater(ex, std::move(done), failure_);
      return true;
    }
  }
  if (!verifier.empty() &&
      ::fsetxattr(fd_.get(), files::kVerifierAttribute, verifier.data(), verifier.size(), XATTR_CREATE) != 0) {
    // No user attributes here: the pool's way keeps the verifier in a sidecar.
    if (files::NoAttributes(errno)) return false;
    AnswerLater(ex, std::move(done), ErrnoStatus("store verifier of " + describe(), errno));
    return true;
  }
  ringName(ring, last, JoinPath(shared_.dir, id_), std::move(done));
  return true;
}

// Writes `last` at the end of the file (when there is any), syncs the file
// and links it to `final_path`, as one chain on `ring`.
void DirectoryWriter::ringName(FileRing& ring, std::string_view last, const std::string& final_path, StoreDone done) {
  RingChain chain;
  std::vector<std::string> what;
  if (!last.empty()) {
    chain.Write(fd_.get(), last, static_cast<uint64_t>(written_));
    what.push_back("write " + describe());
  }
  chain.Fsync(fd_.get());
  what.push_back("sync " + describe());
  chain.Link("/proc/self/fd/" + std::to_string(fd_.get()), final_path, AT_SYMLINK_FOLLOW);
  what.push_back("link " + final_path);
  if (shared_.options.ring_linked_syncs) {
    chain.Fsync(shared_.dir_fd.get());
    what.push_back("sync " + shared_.dirOrDot());
  }
  // The chain is needed again to read its results: a copy of its steps.
  auto steps = std::make_shared<RingChain>(chain);
  ring.Run(std::move(chain), [this, &ring, steps, what = std::move(what), last, final_path,
                              done = std::move(done)](const files::ChainResults& results) mutable {
    ringCommitted(ring, *steps, results, what, last, final_path, std::move(done));
  });
}

void DirectoryWriter::ringCommitted(FileRing& ring, const RingChain& chain, const files::ChainResults& results,
                                    const std::vector<std::string>& what, std::string_view last,
                                    const std::string& final_path, StoreDone done) {
  if (!last.empty() && results[0] >= 0 && static_cast<size_t>(results[0]) < last.size()) {
    // A short write (the disk filling up, say) cut the chain: the rest is
    // written here, which either says why it cannot be or lets the commit
    // go on.
    written_ += results[0];
    const std::string_view rest = last.substr(static_cast<size_t>(results[0]));
    // The ring wrote at an offset of its own and left the file's position
    // where the earlier pieces ended: the rest goes after what it wrote, not
    // over it.
    Status st = ::lseek(fd_.get(), written_, SEEK_SET) == written_ ? files::WriteAll(fd_.get(), rest, describe())
                                                                    : ErrnoStatus("seek " + describe(), errno);
    if (!st.ok()) {
      failure_ = st;
      return done(st);
    }
    written_ += static_cast<int64_t>(rest.size());
    return ringName(ring, {}, final_path, std::move(done));
  }
  const size_t link_step = last.empty() ? 1 : 2;
  const bool named = results[link_step] == 0;
  Status st = files::ChainStatus(chain, results, what);
  if (!st.ok()) {
    if (!last.empty() && results[0] < 0) failure_ = st;
    // The kernel links even after a failed sync: a name nobody was told
    // about must not stay.
    if (named) return unname(final_path, std::move(done), st);
    return done(st);
  }
  written_ += static_cast<int64_t>(last.size());
  committed_ = true;
  fd_.reset();  // named: closing it frees nothing
  if (shared_.options.ring_linked_syncs) {
    shared_.Count(1, written_);
    return done(Status::OK());
  }
  ring.SyncDirectory(shared_.dir_fd.get(), [this, final_path, done = std::move(done)](int res) mutable {
    if (res < 0) return unname(final_path, std::move(done), ErrnoStatus("sync " + shared_.dirOrDot(), -res));
    shared_.Count(1, written_);
    done(Status::OK());
  });
}

// Takes back the name a failed commit gave, then reports `why`.
void DirectoryWriter::unname(const std::string& final_path, StoreDone done, Status why) {
  ::unlink(final_path.c_str());
  done(std::move(why));
}


Result<UniqueFd> openNamed(const Shared& shared, std::string* temp_path) {
  unsigned char rnd[kTempHexDigits / 2];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return Status::IOError("random source failed");
  std::string name(kTempPrefix);
  for (unsigned char b : rnd) base::AppendHexByte(b, &name);
  std::string path = JoinPath(shared.dir, name);
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.get() < 0) return ErrnoStatus("open " + path, errno);
  *temp_path = std::move(path);
  return fd;
}

Result<UniqueFd> openUpload(const Shared& shared, std::string* temp_path) {
  const std::string dir = shared.dirOrDot();
  if (shared.options.temp == TempFiles::kAnonymousFirst && procFdAvailable()) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (fd.get() >= 0) return fd;
    // These say that the kernel or the file system has no anonymous files;
    // every other failure is the directory's own and is reported.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
      return ErrnoStatus("open " + dir, errno);
    }
  }
  return openNamed(shared, temp_path);
}
}  // namespace

std::unique_ptr<ItemWriter> NewWriter(Shared& shared, std::string id) {
  return std::unique_ptr<ItemWriter>(new DirectoryWriter(shared, std::move(id)));
}

}  // namespace ombrix::server::dirstore
