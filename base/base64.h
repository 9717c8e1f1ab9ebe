// Base64 (RFC 4648) in the standard and the URL-safe alphabet, always with "=" padding.
//
// Decoding is strict where it matters and lenient where the wire format is:
// a character outside the alphabet, missing padding, padding in the middle or a
// length that is not a whole number of quanta fails; carriage returns and line
// feeds anywhere are skipped; the unused low bits of the last character before
// the padding are not tested. Bytes are carried in std::string. Thread-safe.
#ifndef OMBRIX_BASE_BASE64_H_
#define OMBRIX_BASE_BASE64_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::base {

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kUrlSafe,   // A-Z a-z 0-9 - _
};

// Length of the padded encoding of `n` bytes: 4 * ceil(n / 3).
constexpr size_t Base64EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet);
// Appends the encoding of `data` to `*out`.
void Base64EncodeAppend(std::string_view data, Base64Alphabet alphabet, std::string* out);

// Fails with kInvalidArgument, naming the offset of the first bad input byte,
// e.g. "illegal base64 data at input byte 4".
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet);

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_BASE64_H_
