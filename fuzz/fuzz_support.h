// Small helpers shared by the libFuzzer targets.
//
// A target checks properties of the unit it drives and uses FUZZ_CHECK; when one
// does not hold: the message goes to standard error and the process aborts, so
// libFuzzer records the input as a crash.
#ifndef OMBRIX_FUZZ_FUZZ_SUPPORT_H_
#define OMBRIX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"

// Provided by the sanitizer runtime; it writes where sanitizer reports go, which
// stays open when libFuzzer closes standard error (-close_fd_mask=2).
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace ombrix::fuzz {

[[noreturn]] inline void FuzzFail(const char* file, int line, const char* what) {
  char message[512];
  std::snprintf(message, sizeof message, "property failed at %s:%d: %s", file, line, what);
  std::fprintf(stderr, "%s\n", message);
  if (__sanitizer_report_error_summary != nullptr) __sanitizer_report_error_summary(message);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::ombrix::fuzz::FuzzFail(__FILE__, __LINE__, #cond); \
  } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
inline bool IsValidUtf8(std::string_view s) { return base::IsValidUtf8(s); }

// Splits the fuzz input at its first NUL byte into two parts; `second` is empty
// when there is no NUL.
inline void SplitAtNul(std::string_view in, std::string_view* first, std::string_view* second) {
  size_t nul = in.find('\0');
  if (nul == std::string_view::npos) {
    *first = in;
    *second = {};
  } else {
    *first = in.substr(0, nul);
    *second = in.substr(nul + 1);
  }
}

}  // namespace ombrix::fuzz

#endif  // OMBRIX_FUZZ_FUZZ_SUPPORT_H_
