#include "client/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ombrix::client {
namespace {

constexpr int kBarLen = 20;
// The least time between two drawings on a terminal.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// Draws "\r<cyan>Progress: [<bar>] <percent>%<reset>", ending the line once
// the count stands exactly at the total. Past the total the bar stays full at
// its 20 cells while the percentage shows the true figure.
void printProgress(const TrackedReader& r, const std::string& extra = "") {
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

  // On a terminal the line is cleared to its end, since a shorter drawing
  // would leave the end of a longer one behind.
  std::fprintf(r.Out, extra.empty() ? "\r\x1b[36mProgress: [%s] %.2f%%\x1b[0m" : "\r\x1b[36mProgress: [%s] %.2f%%%s\x1b[0m\x1b[K", bar,
               percent, extra.c_str());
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

std::string HumanBytes(int64_t n) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return std::to_string(n) + " B";
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", v, kUnits[unit]);
  return text;
}

std::string HumanDuration(double seconds) {
  const auto s = static_cast<int64_t>(std::ceil(std::max(0.0, seconds)));
  char text[48];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  }
  return text;
}

namespace {

// A rate for people: "410 MiB/s", "1.5 MiB/s", "12 B/s".
std::string humanRate(double per_second) {
  std::string text = HumanBytes(static_cast<int64_t>(per_second));
  // Three digits need no decimal.
  if (auto dot = text.find('.'); dot != std::string::npos && dot >= 3) text.erase(dot, 2);
  return text + "/s";
}

}  // namespace

void TrackedReader::draw(bool end) {
  const Clock::time_point t = now();
  const bool whole = Total > 0 && BytesRead == Total;
  if (!decided_) {
    decided_ = true;
    rich_ = terminal == Terminal::kYes || (terminal == Terminal::kAsOut && isatty(fileno(Out)) == 1);
    start_ = t;
    start_bytes_ = BytesRead;
  }
  const bool limited = rich_ || Total <= 0;
  const bool final = whole || (Total <= 0 && end);
  if (limited && drawn_ && !final && t - last_draw_ < kRedrawEvery) return;
  drawn_ = true;
  last_draw_ = t;

  const double elapsed = std::chrono::duration<double>(t - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(BytesRead - start_bytes_) / elapsed : 0;
  if (Total <= 0) {
    std::string line = "\r\x1b[36mProgress: " + HumanBytes(BytesRead);
    if (rich_ && rate > 0) line += "  " + humanRate(rate);
    line += rich_ ? "\x1b[0m\x1b[K" : "\x1b[0m";
    if (end) line += "\n";
    std::fputs(line.c_str(), Out);
    std::fflush(Out);
    return;
  }
  if (!rich_) {
    printProgress(*this);
    return;
  }
  std::string extra = "  " + HumanBytes(BytesRead) + " / " + HumanBytes(Total);
  if (rate > 0) {
    extra += "  " + humanRate(rate);
    if (BytesRead < Total) extra += "  " + HumanDuration(static_cast<double>(Total - BytesRead) / rate) + " left";
  }
  printProgress(*this, extra);
}

ReadResult TrackedReader::Read(char* p, size_t size) {
  ReadResult r = Reader->Read(p, size);
  BytesRead += static_cast<int64_t>(r.n);
  draw(r.end || !r.status.ok());
  return r;
}

}  // namespace ombrix::client
