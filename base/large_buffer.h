// Reserving room for large byte strings.
//
// The client holds whole files, payloads and envelopes of up to about 10 MiB
// in memory; fresh memory of that size costs thousands of page faults, most
// of the time of a send or a get. ReserveLarge reserves the room and asks
// the kernel to back it with huge pages where it has them.
#ifndef OMBRIX_BASE_LARGE_BUFFER_H_
#define OMBRIX_BASE_LARGE_BUFFER_H_

#include <cstddef>
#include <string>

namespace ombrix::base {

// Reserves room for `n` bytes in `*s` (as s->reserve(n)). When the new room
// is fresh and at least a few MiB large, advises huge pages for it: only
// advice, with no effect on the contents or on failure.
void ReserveLarge(std::string* s, size_t n);

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_LARGE_BUFFER_H_
