// A byte source interface and TrackedReader, which counts the bytes that pass
// and redraws a one-line progress bar at every read.
#ifndef OMBRIX_CLIENT_PROGRESS_H_
#define OMBRIX_CLIENT_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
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
//
// When `Out` is not a terminal, every read draws the bare bar and percentage,
// the same whatever the timing, for scripts and logs. On a terminal (or with
// `Terminal` set to kYes) the line also shows the bytes done and the total,
// the rate and the time left, and is redrawn at most ten times a second
// (the drawing that reaches the total always). A `Total` of 0 or less means
// the length is unknown (a pipe): the line then shows the bytes so far
// ("Progress: 12.0 MiB"), at most ten times a second and once more, with a
// newline, when the source ends.
// One consumer at a time; no lock.
struct TrackedReader : ByteSource {
  enum class Terminal { kAsOut, kYes, kNo };
  using Clock = std::chrono::steady_clock;

  ByteSource* Reader = nullptr;
  int64_t Total = 0;      // the count that stands for 100 %; 0 or less: unknown
  int64_t BytesRead = 0;
  std::FILE* Out = stdout;
  Terminal terminal = Terminal::kAsOut;
  // Where the time comes from; tests pass a clock of their own.
  Clock::time_point (*now)() = &Clock::now;

  TrackedReader(ByteSource* reader, int64_t total) : Reader(reader), Total(total) {}
  ReadResult Read(char* p, size_t size) override;

 private:
  void draw(bool end);
  bool decided_ = false;
  bool rich_ = false;  // the terminal's line, rate-limited
  Clock::time_point start_{};
  int64_t start_bytes_ = 0;  // what the first read brought, which took no time we saw
  Clock::time_point last_draw_{};
  bool drawn_ = false;
};

// A byte count in binary units for people: "512 B", "1.5 KiB", "1.0 GiB".
std::string HumanBytes(int64_t n);
// A time left in whole seconds: "7s", "2m05s", "3h20m".
std::string HumanDuration(double seconds);

}  // namespace ombrix::client

#endif  // OMBRIX_CLIENT_PROGRESS_H_
