#include "crypto/key_proof.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <memory>

#include "base/base64.h"

namespace ombrix::crypto {
namespace {

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

base::Status kdfError(const char* what) {
  std::string message = std::string("key proof: ") + what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return base::Status::Crypto(std::move(message));
}

// OpenSSL takes the octet parameters as non-const pointers but only reads them.
void* octets(std::string_view s) { return const_cast<char*>(s.data()); }

}  // namespace

base::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     size_t length) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return kdfError("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return kdfError("cannot make an HKDF context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return kdfError("HKDF failed");
  }
  return out;
}

base::Result<std::string> DownloadProof(std::string_view key) {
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
