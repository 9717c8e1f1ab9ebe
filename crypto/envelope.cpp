#include "crypto/envelope.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "base/base64.h"

namespace ombrix::crypto {
namespace {

using base::Base64Alphabet;
using base::Result;
using base::Status;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// EVP takes lengths as int; longer texts go through in pieces of this size.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Turns the OpenSSL error queue of this thread into a Status naming `what`,
// and empties the queue so that no stale error outlives the call.
Status openSslError(const char* what) {
  std::string message = std::string("crypto/openssl: ") + what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return Status::Crypto(std::move(message));
}

Status authenticationFailed() { return Status::Crypto("cipher: message authentication failed"); }

// AES in GCM for the key's length: 16 bytes AES-128, 24 AES-192, 32 AES-256.
Result<const EVP_CIPHER*> gcmForKey(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Status::InvalidArgument("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
}

Status randomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return openSslError("RAND_bytes");
  return Status::OK();
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs `in` through the cipher context into `out` (same length; GCM is a
// stream mode), in pieces that fit EVP's int lengths.
template <typename Update>
bool updateAll(Update update, EVP_CIPHER_CTX* ctx, const unsigned char* in, size_t n, unsigned char* out) {
  while (n > 0) {
    const size_t piece = std::min(n, kMaxChunk);
    int written = 0;
    if (update(ctx, out, &written, in, static_cast<int>(piece)) != 1) return false;
    if (static_cast<size_t>(written) != piece) return false;
    in += piece;
    out += piece;
    n -= piece;
  }
  return true;
}

}  // namespace

Result<std::string> GenerateKey() {
  std::string key(kKeySize, '\0');
  Status st = randomBytes(reinterpret_cast<unsigned char*>(key.data()), key.size());
  if (!st.ok()) return st;
  return key;
}

Result<std::string> Encrypt(std::string_view data, std::string_view key) {
  auto [cipher, st] = gcmForKey(key);
  if (!st.ok()) return st;

  // nonce || ciphertext || tag, sealed in place.
  std::string sealed(kNonceSize + data.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  unsigned char* ciphertext = nonce + kNonceSize;
  unsigned char* tag = ciphertext + data.size();
  st = randomBytes(nonce, kNonceSize);
  if (!st.ok()) return st;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return openSslError("EVP_CIPHER_CTX_new");
  // The default GCM nonce length is 12 bytes, which is ours.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), nonce) != 1) {
    return openSslError("EVP_EncryptInit_ex");
  }
  if (!updateAll(EVP_EncryptUpdate, ctx.get(), bytes(data), data.size(), ciphertext)) {
    return openSslError("EVP_EncryptUpdate");
  }
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tag, &written) != 1 || written != 0) {
    return openSslError("EVP_EncryptFinal_ex");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return openSslError("EVP_CTRL_GCM_GET_TAG");
  }
  return base::Base64Encode(sealed, Base64Alphabet::kUrlSafe);
}

Result<std::string> Decrypt(std::string_view cryptoText, std::string_view key) {
  auto [sealed, st] = base::Base64Decode(cryptoText, Base64Alphabet::kUrlSafe);
  if (!st.ok()) return st;
  auto [cipher, key_st] = gcmForKey(key);
  if (!key_st.ok()) return key_st;
  if (sealed.size() < kNonceSize) return Status::Crypto("ciphertext too short");
  // Without room for a whole tag nothing can authenticate.
  if (sealed.size() < kNonceSize + kTagSize) return authenticationFailed();

  const unsigned char* nonce = bytes(sealed);
  const unsigned char* ciphertext = nonce + kNonceSize;
  const size_t length = sealed.size() - kNonceSize - kTagSize;
  const unsigned char* tag = ciphertext + length;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return openSslError("EVP_CIPHER_CTX_new");
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), nonce) != 1) {
    return openSslError("EVP_DecryptInit_ex");
  }
  std::string plain(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!updateAll(EVP_DecryptUpdate, ctx.get(), ciphertext, length, out)) {
    return openSslError("EVP_DecryptUpdate");
  }
  // EVP reads the expected tag through a non-const pointer but does not change it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(tag)) != 1) {
    return openSslError("EVP_CTRL_GCM_SET_TAG");
  }
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + length, &written) != 1) {
    // A tag mismatch is the expected failure; it leaves nothing useful in
    // the error queue, which is emptied so as not to confuse a later call.
    ERR_clear_error();
    // The unauthenticated plaintext must not leave this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return authenticationFailed();
  }
  return plain;
}

std::string KeyText(std::string_view key) { return base::Base64Encode(key, Base64Alphabet::kUrlSafe); }

Result<std::string> ParseKeyText(std::string_view text) {
  return base::Base64Decode(text, Base64Alphabet::kUrlSafe);
}

}  // namespace ombrix::crypto
