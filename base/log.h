// The process-wide line logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS <message>\n" in local time, written with one write(2)
// call so that lines from concurrent threads never interleave. No levels.
// A message that already ends in a newline gets no second one.
#ifndef OMBRIX_BASE_LOG_H_
#define OMBRIX_BASE_LOG_H_

#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ombrix::base {

// printf-style. Thread-safe.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLine(std::string_view message);
// The line of `parts` one after another, without printf: for the lines
// written for every request.
void LogParts(std::initializer_list<std::string_view> parts);

// Lets the lines the calling thread logs from now on wait in a buffer of
// its own, to be written together by FlushLog, so that a thread that logs
// several lines in one turn of its event loop writes them with one system
// call. `schedule` runs when a line is the first to wait; it must see that
// FlushLog is called on this thread soon, once the work at hand is done.
// Lines never wait for more than 64 KiB. An empty `schedule` writes what
// waits and then each line at once again. For this thread only.
void BatchLogWrites(std::function<void()> schedule);
// Writes the lines waiting on the calling thread, if any.
void FlushLog();

// The line LogLine would write at `when`, without writing it (for tests).
std::string FormatLogLine(std::time_t when, std::string_view message);

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_LOG_H_
