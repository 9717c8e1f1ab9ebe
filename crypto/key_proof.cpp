/*
 * Derives two values from a key, each one-way from the last: HKDF turns the key into the proof,
 * and SHA-256 turns the proof's raw bytes into the verifier. Base64 is applied only at the end.
 */
#include "crypto/key_proof.h"

#include <openssl/sha.h>

#include "base/base64.h"
#include "crypto/hkdf.h"

namespace ombrix::crypto {
base::Result<std::string> DownloadProof(std::string_view key) {
  // sizeof counts the array's closing NUL; without the - 1 that byte would enter the info text and
  // change every proof.
  return HkdfSha256(key, "", std::string_view(kProofInfo, sizeof kProofInfo - 1), kProofSize);
}

std::string ProofVerifier(std::string_view proof) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(proof.data()), proof.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

base::Result<KeyProofTexts> KeyProofHeaders(std::string_view key) {
  auto [proof, st] = DownloadProof(key);
  if (!st.ok()) return st;
  KeyProofTexts texts;
  texts.proof = base::Base64Encode(proof, base::Base64Alphabet::kUrlSafe);
  texts.verifier = base::Base64Encode(ProofVerifier(proof), base::Base64Alphabet::kUrlSafe);
  return texts;
}

}  // namespace ombrix::crypto
