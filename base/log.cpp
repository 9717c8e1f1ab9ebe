#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace ombrix::base {
namespace {

// Serialises writers inside the process, so that a line longer than the
// pipe's atomic-write size still never interleaves with another one.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

void writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log stream; the line is lost.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

namespace {

// "YYYY/MM/DD HH:MM:SS " of `when` in local time, into `out` (at least 64
// bytes); returns its length.
size_t formatStamp(std::time_t when, char* out) {
  std::tm local{};
  localtime_r(&when, &local);
  int n = std::snprintf(out, 64, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The stamp of the current second, made once per second per thread, and the
// thread's line buffer, kept for the next line: a line costs no formatting
// of the time and, after the first, no allocation.
struct ThreadLog {
  std::time_t second = -1;
  char stamp[64];
  size_t stamp_len = 0;
  std::string line;
};

void writeLine(std::initializer_list<std::string_view> parts) {
  thread_local ThreadLog t;
  const std::time_t now = std::time(nullptr);
  if (now != t.second) {
    t.stamp_len = formatStamp(now, t.stamp);
    t.second = now;
  }
  t.line.assign(t.stamp, t.stamp_len);
  for (std::string_view part : parts) t.line.append(part);
  if (t.line.size() == t.stamp_len || t.line.back() != '\n') t.line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  writeAll(STDERR_FILENO, t.line);
}

}  // namespace

std::string FormatLogLine(std::time_t when, std::string_view message) {
  char stamp[64];
  const size_t n = formatStamp(when, stamp);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void LogLine(std::string_view message) { writeLine({message}); }

void LogParts(std::initializer_list<std::string_view> parts) { writeLine(parts); }

void Logf(const char* format, ...) {
  char stack[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(stack, sizeof stack, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    LogLine(format);  // A broken format: log it as it stands rather than nothing.
    return;
  }
  if (static_cast<size_t>(n) < sizeof stack) {
    va_end(again);
    LogLine(std::string_view(stack, static_cast<size_t>(n)));
    return;
  }
  std::string heap(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(heap.data(), heap.size(), format, again);
  va_end(again);
  heap.resize(static_cast<size_t>(n));
  LogLine(heap);
}

}  // namespace ombrix::base
