// Duration texts such as "24h", "90m", "1h30m", "1.5h", "-1h", "300ms" or "0".
#ifndef OMBRIX_BASE_DURATION_H_
#define OMBRIX_BASE_DURATION_H_

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace ombrix::base {

// Parses a duration text into a signed count of nanoseconds.
//
// Grammar: an optional "+" or "-", then either the single digit "0" or one or
// more pieces with no space between them; a piece is a decimal number with an
// optional fraction (at least one digit in all) followed by a unit: "ns", "us",
// "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m" or "h".
// Fractions of a nanosecond are cut off; fraction digits beyond what 63 bits
// hold are ignored. The range is exactly that of int64_t: "-9223372036854775808ns"
// parses, "9223372036854775808ns" and "2562048h" do not.
//
// Fails with kInvalidArgument, the value then 0, and one of these messages
// (the texts quoted with '"' and '\' escaped and bytes outside printable
// ASCII written \xNN):
//   invalid duration "<text>"                   empty, no digits, bad sign, overflow
//   missing unit in duration "<text>"           "3", "1h30"
//   unknown unit "<unit>" in duration "<text>"  "1d", "1 s"
Result<int64_t> ParseDuration(std::string_view text);

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_DURATION_H_
