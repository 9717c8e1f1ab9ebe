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

// Writes the encoding of `data` at `out`, which has room for
// Base64EncodedLength(data.size()) characters, and returns the end of what was
// written. Pieces whose lengths are multiples of 3, encoded one after the
// other, give the encoding of the whole.
char* Base64EncodeTo(std::string_view data, Base64Alphabet alphabet, char* out);

// Fails with kInvalidArgument, naming the offset of the first bad input byte,
// e.g. "illegal base64 data at input byte 4".
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet);

// Decodes a long text in pieces, with exactly the rules and errors of
// Base64Decode, so that a caller can work on each piece while it is in cache.
// The text must outlive the decoder. One thread at a time.
class Base64StreamDecoder {
 public:
  // Bytes past the requested capacity that Next may use as scratch.
  static constexpr size_t kSlack = 32;

  Base64StreamDecoder(std::string_view text, Base64Alphabet alphabet);

  // Decodes the next bytes into `out`, at most `cap` of them, and returns how
  // many it wrote; `out` must have room for cap + kSlack bytes, and what lies
  // past the returned count is scratch. Returns 0 only once the whole text is
  // decoded. Fails as Base64Decode would, and then keeps failing.
  // REQUIRES: cap >= 3.
  Result<size_t> Next(char* out, size_t cap);

  bool done() const { return done_; }

 private:
  std::string_view text_;
  Base64Alphabet alphabet_;
  size_t pos_ = 0;
  bool done_ = false;
  Status error_;
};

namespace internal {
// Turns the vector code paths off, or on again where the processor has them,
// so that tests can check the portable paths on any machine. Not to be called
// while another thread encodes or decodes.
void SetBase64VectorCode(bool enabled);
}  // namespace internal

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_BASE64_H_
