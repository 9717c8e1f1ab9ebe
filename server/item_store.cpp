// The directory store: one regular file per item, named by its identifier.
//
// An upload is written into a file that no download can reach: on Linux an
// anonymous file (O_TMPFILE) in the storage directory, which gets its name by
// linkat only when it is complete and on disk, so a crash leaves nothing
// behind. Where the file system refuses O_TMPFILE, a hidden file with a random
// name takes its place and is renamed at the end; Claim refuses such names.
#include "server/item_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/errno_status.h"
#include "base/log.h"

namespace ombrix::server {
namespace {

using base::ErrnoStatus;
using base::Result;
using base::Status;

// Names of the fallback temporaries begin with this; no identifier does.
constexpr std::string_view kTempPrefix = ".ombrix-upload-";
// How much of an item Claim reads before taking it (at least the sniffing
// window, and all of a typical small item).
constexpr size_t kClaimHeadBytes = 32 * 1024;

// An owned file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    // A close failure cannot be acted on: the data was either synced already
    // or the item is being thrown away.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Lexical cleaning of a file path: doubled separators and "." elements drop
// out, ".." removes the element before it (or, in a rooted path, itself);
// relative paths stay relative and "" becomes ".".
std::string cleanFilePath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// `dir` joined with `name`, cleaned; an empty `dir` is the current directory.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return cleanFilePath(name);
  std::string joined = dir;
  joined += '/';
  joined += name;
  return cleanFilePath(joined);
}

// linkat through /proc/self/fd needs /proc; without it an anonymous file
// could never be named, so the named fallback is used from the start.
bool procFdAvailable() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

Status writeAll(int fd, std::string_view data, const std::string& what) {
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

Status syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoStatus("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return ErrnoStatus("sync " + dir, errno);
  return Status::OK();
}

class DirectoryWriter : public ItemWriter {
 public:
  // `temp_path` is empty for an anonymous file.
  DirectoryWriter(std::string dir, std::string id, bool sync, int fd, std::string temp_path)
      : dir_(std::move(dir)), id_(std::move(id)), sync_(sync), fd_(fd), temp_path_(std::move(temp_path)) {}

  ~DirectoryWriter() override {
    fd_.reset();
    // An anonymous file vanishes with its descriptor; a named temporary
    // must be removed. Its removal can only fail if it is gone already.
    if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
  }

  Status Append(std::string_view data) override {
    Status st = writeAll(fd_.get(), data, describe());
    if (st.ok()) size_ += static_cast<int64_t>(data.size());
    return st;
  }

  // Verifiers are not kept yet: the item is stored as if it had none.
  Status Commit(std::string_view /*verifier*/) override {
    const std::string final_path = joinPath(dir_, id_);
    if (sync_ && ::fsync(fd_.get()) != 0) return ErrnoStatus("sync " + describe(), errno);
    if (temp_path_.empty()) {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return ErrnoStatus("link " + final_path, errno);
      }
    } else if (::rename(temp_path_.c_str(), final_path.c_str()) != 0) {
      return ErrnoStatus("rename " + final_path, errno);
    }
    committed_ = true;
    if (sync_) {
      Status st = syncDirectory(dirOrDot());
      if (!st.ok()) {
        // The name may not survive a crash, and the caller will report a
        // failure: an item nobody was told about must not stay behind.
        ::unlink(final_path.c_str());
        return st;
      }
    }
    return Status::OK();
  }

  int64_t size() const override { return size_; }
  const std::string& id() const override { return id_; }

 private:
  std::string dirOrDot() const { return dir_.empty() ? "." : dir_; }
  std::string describe() const { return temp_path_.empty() ? "temporary file in " + dirOrDot() : temp_path_; }

  std::string dir_;
  std::string id_;
  bool sync_;
  UniqueFd fd_;
  std::string temp_path_;
  bool committed_ = false;
  int64_t size_ = 0;
};

class DirectoryItem : public ClaimedItem {
 public:
  DirectoryItem(int fd, int64_t size, std::string head, std::string path)
      : fd_(fd), size_(size), head_(std::move(head)), path_(std::move(path)),
        delivered_(static_cast<int64_t>(head_.size())) {}

  int64_t size() const override { return size_; }
  const std::string& head() const override { return head_; }
  int FileDescriptor() const override { return fd_.get(); }

  Result<size_t> Read(char* buf, size_t n) override {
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

 private:
  UniqueFd fd_;
  int64_t size_;
  std::string head_;
  std::string path_;
  int64_t delivered_;
};

// Reads up to `n` bytes from the start of `fd` (fewer only at end of file).
Result<std::string> readHead(int fd, size_t n, const std::string& path) {
  std::string head(n, '\0');
  size_t have = 0;
  while (have < n) {
    ssize_t got = ::read(fd, head.data() + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoStatus("read " + path, errno);
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  head.resize(have);
  return head;
}

class DirectoryStore : public ItemStore {
 public:
  DirectoryStore(std::string dir, bool sync, TempFiles temp) : dir_(std::move(dir)), sync_(sync), temp_(temp) {}

  Result<std::unique_ptr<ItemWriter>> Begin(const std::string& id) override {
    const std::string dir = dir_.empty() ? "." : dir_;
    if (temp_ == TempFiles::kAnonymousFirst && procFdAvailable()) {
      int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) return std::unique_ptr<ItemWriter>(new DirectoryWriter(dir_, id, sync_, fd, ""));
      // These say that the kernel or the file system has no anonymous files;
      // every other failure is the directory's own and is reported.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
        return ErrnoStatus("open " + dir, errno);
      }
    }
    return beginNamed(id);
  }

  Result<ItemInfo> Inspect(std::string_view id, std::optional<std::string_view> proof) override {
    auto [item, st] = open(id, proof);
    if (!st.ok()) return st;
    ItemInfo info;
    info.size = item.size;
    info.head = std::move(item.head);
    return info;
  }

  Status Ready() override { return Status::OK(); }
  StoreUsage Usage() override { return {}; }

  Result<std::unique_ptr<ClaimedItem>> Claim(std::string_view id, std::optional<std::string_view> proof) override {
    auto [item, st] = open(id, proof);
    if (!st.ok()) return st;
    const std::string& path = item.path;
    // The claim itself: of all requests that opened the file, only the one
    // whose unlink succeeds serves it.
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return Status::NotFound("no item " + path);
      // Any other refusal leaves the file where it is; it is still served.
    }
    return std::unique_ptr<ClaimedItem>(
        new DirectoryItem(item.fd.release(), item.size, std::move(item.head), path));
  }

  void Sweep(int64_t ttl, int64_t now_ns) override;

 private:
  // An item opened but not yet taken.
  struct OpenItem {
    UniqueFd fd{-1};
    int64_t size = 0;
    std::string head;
    std::string path;
  };

  Result<OpenItem> open(std::string_view id, std::optional<std::string_view> /*proof*/) {
    if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos ||
        id.substr(0, kTempPrefix.size()) == kTempPrefix) {
      return Status::NotFound("no item " + std::string(id));
    }
    const std::string path = joinPath(dir_, id);
    // O_NONBLOCK: a FIFO planted in the directory must not hang the request.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return ErrnoStatus("open " + path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Status::IOError(ErrnoStatus("stat " + path, errno).message());
    if (S_ISDIR(st.st_mode)) return Status::IOError("read " + path + ": is a directory");
    if (!S_ISREG(st.st_mode)) return Status::IOError("read " + path + ": not a regular file");
    const size_t head_len = static_cast<size_t>(std::min<int64_t>(st.st_size, kClaimHeadBytes));
    auto [head, rst] = readHead(fd.get(), head_len, path);
    if (!rst.ok()) return Status::IOError(rst.message());
    OpenItem out;
    out.fd = UniqueFd(fd.release());
    out.size = st.st_size;
    out.head = std::move(head);
    out.path = path;
    return out;
  }

  Result<std::unique_ptr<ItemWriter>> beginNamed(const std::string& id);

  std::string dir_;
  bool sync_;
  TempFiles temp_;
};

Result<std::unique_ptr<ItemWriter>> DirectoryStore::beginNamed(const std::string& id) {
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return Status::IOError("random source failed");
  std::string name(kTempPrefix);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : rnd) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  std::string path = joinPath(dir_, name);
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoStatus("open " + path, errno);
  return std::unique_ptr<ItemWriter>(new DirectoryWriter(dir_, id, sync_, fd, std::move(path)));
}

void DirectoryStore::Sweep(int64_t ttl, int64_t now_ns) {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;  // an unlistable directory makes an empty sweep
  std::vector<std::string> names;
  bool failed = false;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      failed = errno != 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  if (failed) return;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = joinPath(dir_, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone or unreadable: skip it
    const __int128 mtime = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (static_cast<__int128>(now_ns) - mtime <= ttl) continue;
    // The outcome is ignored on purpose: a download may have burnt the item
    // a moment ago, and a non-empty subdirectory cannot go; the line is
    // logged either way.
    std::remove(path.c_str());
    base::Logf("Expired and removed: %s", name.c_str());
  }
}

}  // namespace

bool IsItemName(std::string_view name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return name[14] == '4' && (name[19] == '8' || name[19] == '9' || name[19] == 'a' || name[19] == 'b');
}

std::unique_ptr<ItemStore> NewDirectoryStore(std::string dir, bool sync, TempFiles temp) {
  return std::make_unique<DirectoryStore>(std::move(dir), sync, temp);
}

}  // namespace ombrix::server
