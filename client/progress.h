// A byte source interface and TrackedReader, which counts the bytes that pass
// and redraws a one-line progress bar at every read.
#ifndef OMBRIX_CLIENT_PROGRESS_H_
#define OMBRIX_CLIENT_PROGRESS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/status.h"

namespace ombrix::client {

// What one Read returned: `n` bytes, and whether the source is at its end, or
// failed. `end` and a failure may come together with bytes.
struct ReadResult {
  size_t n = 0;
  bool end = false;      // no more bytes will come
  base::Status status;   // a failure of the source; ok() otherwise
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `p`.
  virtual ReadResult Read(char* p, size_t size) = 0;
};

// A source over bytes held in memory. Like a stream over a buffer, it reports
// its end on a read of its own after the last bytes were delivered.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  ReadResult Read(char* p, size_t size) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Passes every read on to `Reader`, adds what came to `BytesRead` and draws the
// bar on `Out` (standard output unless set), flushing after every drawing.
// One consumer at a time; no lock.
struct TrackedReader : ByteSource {
  ByteSource* Reader = nullptr;
  int64_t Total = 0;      // the count that stands for 100 %; above zero
  int64_t BytesRead = 0;
  std::FILE* Out = stdout;

  TrackedReader(ByteSource* reader, int64_t total) : Reader(reader), Total(total) {}
  ReadResult Read(char* p, size_t size) override;
};

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_PROGRESS_H_
