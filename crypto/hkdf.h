// HKDF with SHA-256 (RFC 5869): extract, then expand. Stateless and
// thread-safe.
#ifndef OMBRIX_CRYPTO_HKDF_H_
#define OMBRIX_CRYPTO_HKDF_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::crypto {

// `length` bytes of output keying material from the input keying material
// `ikm`, the salt `salt` (empty for none, which means 32 zero bytes) and the
// context text `info`. Fails, with a kCrypto status, only when OpenSSL does
// (for instance on a `length` over 255 × 32).
base::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     size_t length);

}  // namespace ombrix::crypto

#endif  // OMBRIX_CRYPTO_HKDF_H_
