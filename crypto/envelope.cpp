#include "crypto/envelope.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/large_buffer.h"

namespace ombrix::crypto {
namespace {

using base::Base64Alphabet;
using base::Result;
using base::Status;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Sealing and opening go through a small buffer that stays in cache: the
// cipher writes into it and the text is coded from it, so no whole copy of
// nonce, ciphertext and tag is ever made. A multiple of 3 bytes, so that
// each full buffer encodes to whole quanta.
constexpr size_t kChunk = 3 * 4096;

// Turns the OpenSSL error queue of this thread into a Status naming `what`,
// and empties the queue so that no stale error outlives the call.
Status openSslError(const char* what) {
  std::string message = std::string(what) + " failed";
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

Status authenticationFailed() { return Status::Crypto("message authentication failed"); }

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
      return Status::InvalidArgument("invalid key length " + std::to_string(key.size()) +
                                     " (AES takes 16, 24 or 32 bytes)");
  }
}

Status randomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return openSslError("RAND_bytes");
  return Status::OK();
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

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

  // buf holds the next piece of nonce || ciphertext || tag.
  std::string buf_store(kChunk + kTagSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(buf_store.data());
  st = randomBytes(buf, kNonceSize);
  if (!st.ok()) return st;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return openSslError("EVP_CIPHER_CTX_new");
  // The default GCM nonce length is 12 bytes, which is ours.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), buf) != 1) {
    return openSslError("EVP_EncryptInit_ex");
  }

  std::string text;
  base::ReserveLarge(&text, base::Base64EncodedLength(kNonceSize + data.size() + kTagSize));
  char encoded[base::Base64EncodedLength(kChunk + kTagSize)];
  auto emit = [&](size_t n) {
    const std::string_view piece(reinterpret_cast<const char*>(buf), n);
    text.append(encoded, static_cast<size_t>(base::Base64EncodeTo(piece, Base64Alphabet::kUrlSafe, encoded) - encoded));
  };
  size_t fill = kNonceSize;
  for (;;) {
    const size_t n = std::min(kChunk - fill, data.size());
    int written = 0;
    if (n > 0 && (EVP_EncryptUpdate(ctx.get(), buf + fill, &written, bytes(data), static_cast<int>(n)) != 1 ||
                  static_cast<size_t>(written) != n)) {
      return openSslError("EVP_EncryptUpdate");
    }
    data.remove_prefix(n);
    fill += n;
    if (data.empty()) break;
    emit(fill);  // a full buffer: whole quanta
    fill = 0;
  }
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), buf + fill, &written) != 1 || written != 0) {
    return openSslError("EVP_EncryptFinal_ex");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), buf + fill) != 1) {
    return openSslError("EVP_CTRL_GCM_GET_TAG");
  }
  emit(fill + kTagSize);  // the end, padded
  return text;
}

Result<std::string> Decrypt(std::string_view cryptoText, std::string_view key) {
  auto [cipher, key_st] = gcmForKey(key);
  if (!key_st.ok()) {
    // A text that is not an envelope text at all is the first failure.
    auto [ignored, text_st] = base::Base64Decode(cryptoText, Base64Alphabet::kUrlSafe);
    if (!text_st.ok()) return text_st;
    return key_st;
  }

  // The text is decoded a piece at a time into buf, behind the bytes kept
  // from the piece before. The last 16 bytes seen could be the tag, so they
  // always stay behind until the text ends.
  base::Base64StreamDecoder decoder(cryptoText, Base64Alphabet::kUrlSafe);
  std::string buf_store(kTagSize + kChunk + base::Base64StreamDecoder::kSlack, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(buf_store.data());
  size_t have = 0;   // bytes waiting in buf
  size_t total = 0;  // bytes decoded
  std::string plain;
  // At most three bytes for four characters, less nonce and tag.
  const size_t most = cryptoText.size() / 4 * 3;
  base::ReserveLarge(&plain, most > kNonceSize + kTagSize ? most - kNonceSize - kTagSize : 0);
  CipherCtx ctx;
  auto discard = [&] {
    // Unauthenticated plaintext must not outlive the call.
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(buf, buf_store.size());
  };

  for (;;) {
    auto [n, st] = decoder.Next(reinterpret_cast<char*>(buf) + have, kChunk);
    if (!st.ok()) {
      discard();
      return st;
    }
    if (n == 0) break;
    have += n;
    total += n;
    if (!ctx) {
      if (have < kNonceSize) continue;
      ctx.reset(EVP_CIPHER_CTX_new());
      if (!ctx) return openSslError("EVP_CIPHER_CTX_new");
      if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), buf) != 1) {
        return openSslError("EVP_DecryptInit_ex");
      }
      have -= kNonceSize;
      std::memmove(buf, buf + kNonceSize, have);
    }
    if (have <= kTagSize) continue;
    const size_t m = have - kTagSize;
    int written = 0;
    // GCM decrypts in place.
    if (EVP_DecryptUpdate(ctx.get(), buf, &written, buf, static_cast<int>(m)) != 1 ||
        static_cast<size_t>(written) != m) {
      discard();
      return openSslError("EVP_DecryptUpdate");
    }
    plain.append(reinterpret_cast<const char*>(buf), m);
    std::memmove(buf, buf + m, kTagSize);
    have = kTagSize;
  }

  if (total < kNonceSize) return Status::Crypto("ciphertext too short");
  // Without room for a whole tag nothing can authenticate.
  if (have < kTagSize) {
    discard();
    return authenticationFailed();
  }
  // EVP reads the expected tag through a non-const pointer but does not change it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), buf) != 1) {
    discard();
    return openSslError("EVP_CTRL_GCM_SET_TAG");
  }
  int written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), buf + kTagSize, &written) != 1) {
    // A tag mismatch is the expected failure; it leaves nothing useful in
    // the error queue, which is emptied so as not to confuse a later call.
    ERR_clear_error();
    discard();
    return authenticationFailed();
  }
  return plain;
}

std::string KeyText(std::string_view key) { return base::Base64Encode(key, Base64Alphabet::kUrlSafe); }

Result<std::string> ParseKeyText(std::string_view text) {
  return base::Base64Decode(text, Base64Alphabet::kUrlSafe);
}

}  // namespace ombrix::crypto
