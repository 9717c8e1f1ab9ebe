// Converts an errno value into a Status once, at the border with the system.
#ifndef OMBRIX_BASE_ERRNO_STATUS_H_
#define OMBRIX_BASE_ERRNO_STATUS_H_

#include <string_view>

#include "base/status.h"

namespace ombrix::base {

// Returns a failure whose message reads "<context>: <strerror text>", for example
// "open uploads/x: no such file or directory". ENOENT gives kNotFound, every other
// value kIOError. The system's text is lower-cased at its first letter so that it
// reads as part of a sentence.
Status ErrnoStatus(std::string_view context, int err);

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_ERRNO_STATUS_H_
