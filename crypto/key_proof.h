// Proof of the drop key, for a server that must not learn the key itself.
//
// The download proof P is HKDF-SHA256 (RFC 5869) of the drop key's bytes with
// an empty salt, the info text "ombrix download proof" and 32 bytes of output.
// The verifier V is SHA-256 of P. A sender gives the server V with the upload;
// a recipient shows P with the download, and the server, which keeps only V,
// hands the item out only to whoever knows the key. Neither value reveals the
// key. On the wire both are URL-safe base64 with padding (44 characters).
// Stateless and thread-safe.
#ifndef OMBRIX_CRYPTO_KEY_PROOF_H_
#define OMBRIX_CRYPTO_KEY_PROOF_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::crypto {

inline constexpr size_t kProofSize = 32;
inline constexpr char kProofInfo[] = "ombrix download proof";

// The download proof P of a drop key (32 bytes).
base::Result<std::string> DownloadProof(std::string_view key);
// The verifier V of a download proof: its SHA-256 (32 bytes).
std::string ProofVerifier(std::string_view proof);

// P and V of `key` as they go in the request headers.
struct KeyProofTexts {
  std::string proof;     // for "Ombrix-Proof"
  std::string verifier;  // for "Ombrix-Verifier"
};
base::Result<KeyProofTexts> KeyProofHeaders(std::string_view key);

}  // namespace ombrix::crypto

#endif  // OMBRIX_CRYPTO_KEY_PROOF_H_
