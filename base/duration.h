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
// Fails with kInvalidArgument on an empty text, a number without unit, an
// unknown unit, and on a value beyond the signed 64-bit range of nanoseconds
// (about 292 years). The message quotes the input: `time: invalid duration "x"`.
Result<int64_t> ParseDuration(std::string_view text);

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_DURATION_H_
