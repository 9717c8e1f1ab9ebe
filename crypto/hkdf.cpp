/*
 * Derives key bytes with HKDF over SHA-256 through OpenSSL's EVP_KDF interface. The inputs are
 * described in a parameter array that points at the caller's bytes, and one derive call fills the
 * output string. A failing OpenSSL step empties the error queue and returns a Status naming that
 * step.
 */
#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace ombrix::crypto {
namespace {

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

base::Status kdfFailed(const char* step) {
  // The queue's detail helps nobody reading a message; it is dropped so no
  // stale error outlives the call.
  ERR_clear_error();
  return base::Status::Crypto(std::string("key derivation failed: ") + step);
}

// OSSL_PARAM takes non-const pointers to the bytes it only reads.
void* mutableBytes(std::string_view s) { return const_cast<char*>(s.data()); }

}  // namespace

base::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     size_t length) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return kdfFailed("no HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return kdfFailed("no context");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. The entries point at the inputs without
  // copying them, so digest and the views must live until the derive call.
  OSSL_PARAM params[5];
  size_t p = 0;
  // Length 0 makes OpenSSL measure the string itself.
  params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableBytes(ikm), ikm.size());
  // HKDF defines a missing salt as a block of zeros, so an empty one can be left out.
  if (!salt.empty()) {
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt), salt.size());
  }
  params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableBytes(info), info.size());
  params[p] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // The size of out sets how much is derived. HKDF with SHA-256 gives at most 255 * 32 = 8160
  // bytes, and a longer request fails here.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return kdfFailed("derive");
  }
  return out;
}

}  // namespace ombrix::crypto
