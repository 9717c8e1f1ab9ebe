#include "client/progress.h"

#include <algorithm>
#include <cstring>

namespace ombrix::client {
namespace {

constexpr int kBarLen = 20;

// Draws "\r<cyan>Progress: [<bar>] <percent>%<reset>", ending the line once
// the count stands exactly at the total. Past the total the bar stays full at
// its 20 cells while the percentage shows the true figure.
void printProgress(const TrackedReader& r) {
  const double percent = 100 * (static_cast<double>(r.BytesRead) / static_cast<double>(r.Total));
  const double cells = kBarLen * (percent / 100);
  // Truncation toward zero, clamped so that no count can overrun the bar.
  int filled = 0;
  if (cells >= kBarLen) {
    filled = kBarLen;
  } else if (cells > 0) {
    filled = static_cast<int>(cells);
  }
  char bar[kBarLen + 1];
  std::memset(bar, '=', filled);
  std::memset(bar + filled, '-', kBarLen - filled);
  bar[kBarLen] = '\0';

  std::fprintf(r.Out, "\r\x1b[36mProgress: [%s] %.2f%%\x1b[0m", bar, percent);
  if (r.BytesRead == r.Total) std::fputc('\n', r.Out);
  // Drawing goes to the terminal now, not when a buffer fills up.
  std::fflush(r.Out);
}

}  // namespace

ReadResult StringSource::Read(char* p, size_t size) {
  ReadResult r;
  if (pos_ >= data_.size()) {
    r.end = true;
    return r;
  }
  r.n = std::min(size, data_.size() - pos_);
  if (r.n > 0) std::memcpy(p, data_.data() + pos_, r.n);
  pos_ += r.n;
  return r;
}

ReadResult TrackedReader::Read(char* p, size_t size) {
  ReadResult r = Reader->Read(p, size);
  BytesRead += static_cast<int64_t>(r.n);
  printProgress(*this);
  return r;
}

}  // namespace ombrix::client
