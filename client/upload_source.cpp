#include "client/upload_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/errno_status.h"
#include "base/large_buffer.h"

namespace ombrix::client {

base::Result<std::string> ReadWhole(const std::string& path, int64_t limit, int64_t size_hint) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus("open " + path, errno);
  std::string data;
  // Sized once from the file's status instead of grown by copies; a file
  // that changed since only costs a reallocation.
  if (size_hint > 0) base::ReserveLarge(&data, static_cast<size_t>(std::min(size_hint, limit)) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return base::ErrnoStatus("read " + path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > limit) break;
  }
  close(fd);  // a read-only descriptor has nothing left to report on close
  return data;
}

FileReader::~FileReader() { close(fd_); }  // read-only: nothing left to report on close

base::Result<size_t> FileReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::ErrnoStatus("read " + path_, errno);
  }
}

ReadResult SealedBody::Read(char* p, size_t size) {
  ReadResult r;
  auto [n, st] = sealer_->Read(p, size);
  if (st.ok() && !sealer_->SizeKnown() && limit_ >= 0 && sealer_->BytesRead() > static_cast<uint64_t>(limit_)) {
    st = base::Status::OutOfRange("over the server's limit");
  }
  if (!st.ok()) {
    failure_ = st;
    r.status = std::move(st);
    return r;
  }
  r.n = n;
  // Without a length, the end is the read that brings nothing.
  r.end = sealer_->SizeKnown() ? sealer_->BytesRead() == sealer_->BodySize() : n == 0;
  return r;
}

}  // namespace ombrix::client
