#include "base/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace ombrix::base {
namespace {

constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
// Below this, a buffer holds too few whole huge pages to be worth a call.
constexpr size_t kAdviseFrom = 4 * 1024 * 1024;

}  // namespace

void ReserveLarge(std::string* s, size_t n) {
  if (n <= s->capacity()) return;
  s->reserve(n);
  if (n < kAdviseFrom) return;
  // Only whole huge pages inside the buffer can be backed by huge pages.
  const uintptr_t start = reinterpret_cast<uintptr_t>(s->data());
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + s->capacity()) & ~(kHugePage - 1);
  // Advice only: a kernel without transparent huge pages refuses it, and the
  // buffer works the same either way.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace ombrix::base
