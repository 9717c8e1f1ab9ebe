// Result<T>: a value together with the Status of the operation that made it.
//
//   auto [key, st] = GenerateKey();
//   if (!st.ok()) return st;
//
// On failure the value is default-constructed and must not be relied on.
#ifndef OMBRIX_BASE_RESULT_H_
#define OMBRIX_BASE_RESULT_H_

#include <utility>

#include "base/status.h"

namespace ombrix::base {

template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Status status;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, for `return value;`
  Result(Status st) : status(std::move(st)) {}  // NOLINT: implicit on purpose, for `return status;`
  Result(T v, Status st) : value(std::move(v)), status(std::move(st)) {}

  bool ok() const { return status.ok(); }
};

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_RESULT_H_
