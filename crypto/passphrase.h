// A second secret for a drop whose link may be seen by others: the key that
// seals the drop, and thereby its download proof, comes from the link's key
// and a passphrase together, so that the link alone opens nothing.
//
// The construction, with K the 32 random bytes of the link's key and P the
// passphrase's UTF-8 bytes as typed (no normalisation):
//   S  = PBKDF2-HMAC-SHA256(password P, salt K, kPassphraseIterations, 32 bytes)
//   K' = HKDF-SHA256(IKM S, salt K, info "ombrix passphrase v1", 32 bytes)
// K' then takes K's place everywhere: the envelope or stream form is sealed
// under K', and the download proof is the one of K'. K salts both steps, so
// no two drops share a derivation and no table of passphrases serves more
// than one. The link's key text is marked "p1." so that a recipient knows to
// ask. WebCrypto and OpenSSL both have every step.
// Stateless and thread-safe.
#ifndef OMBRIX_CRYPTO_PASSPHRASE_H_
#define OMBRIX_CRYPTO_PASSPHRASE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::crypto {

// High enough to make each guess cost (about a quarter of a second on one
// core), low enough for a phone's browser to open a drop without a long wait.
inline constexpr unsigned kPassphraseIterations = 600'000;
inline constexpr char kPassphraseInfo[] = "ombrix passphrase v1";
// What a key text begins with when the drop needs a passphrase too.
inline constexpr char kPassphraseKeyMark[] = "p1.";

// K' from the link's key `key` (32 bytes) and `passphrase` (not empty).
// `iterations` is for tests of the construction; every drop uses the default.
base::Result<std::string> PassphraseKey(std::string_view key, std::string_view passphrase,
                                        unsigned iterations = kPassphraseIterations);

}  // namespace ombrix::crypto

#endif  // OMBRIX_CRYPTO_PASSPHRASE_H_
