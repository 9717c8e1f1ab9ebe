// The byte sources of an upload: a file read whole for the first form, a
// file or pipe read a piece at a time for the stream form, and the sealed
// body that the HTTP client pulls from a stream sealer.
#ifndef OMBRIX_CLIENT_UPLOAD_SOURCE_H_
#define OMBRIX_CLIENT_UPLOAD_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/status.h"
#include "client/progress.h"
#include "crypto/stream.h"

namespace ombrix::client {

// Reads the whole file at `path`, but never more than `limit` + 1 bytes, so
// that a file that grows, or a device without end, cannot exhaust memory.
// `size_hint` (its size as its status said) sizes the buffer once. Fails with
// kIOError ("open <path>: ...", "read <path>: ...").
base::Result<std::string> ReadWhole(const std::string& path, int64_t limit, int64_t size_hint);

// Reads an open descriptor, which it owns and closes, for the stream sealer;
// a failure names `path`. One reader at a time.
class FileReader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Up to `n` bytes; 0 at the end. Fails with kIOError ("read <path>: ...").
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  int fd_;
  std::string path_;
};

// The upload body drawn from a sealer; remembers why it failed, if it did.
// A body of unknown length stops once it is longer than `limit` (when that
// is known, else -1) with kOutOfRange, since the server would refuse it
// anyway; the rest of a pipe is then not sealed for nothing.
class SealedBody : public ByteSource {
 public:
  SealedBody(crypto::StreamSealer* sealer, int64_t limit) : sealer_(sealer), limit_(limit) {}
  ReadResult Read(char* p, size_t size) override;
  const base::Status& failure() const { return failure_; }

 private:
  crypto::StreamSealer* sealer_;
  const int64_t limit_;
  base::Status failure_;
};

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_UPLOAD_SOURCE_H_
