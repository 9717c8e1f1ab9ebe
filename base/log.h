// The process-wide line logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS <message>\n" in local time, written with one write(2)
// call so that lines from concurrent threads never interleave. No levels.
// A message that already ends in a newline gets no second one.
#ifndef OMBRIX_BASE_LOG_H_
#define OMBRIX_BASE_LOG_H_

#include <ctime>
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

// The line LogLine would write at `when`, without writing it (for tests).
std::string FormatLogLine(std::time_t when, std::string_view message);

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_LOG_H_
