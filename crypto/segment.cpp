/*
 * Seals and opens numbered pieces with AES-256-GCM on one reused EVP context. Create fixes the key
 * and direction; each piece then sets its own nonce, passes its bytes through, and ends by writing
 * or checking a tag. The context carries the state of the piece in progress, so one piece must end
 * before the next starts. Index and last flag enter only through the nonce, so a piece opened
 * under another position or flag fails its tag. When sealing, a pair of index and flag must not be
 * reused under the same key, since GCM loses its protection when a nonce repeats.
 */
#include "crypto/segment.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace ombrix::crypto {
namespace {

constexpr int kTag = 16;

// i as 11 big-endian bytes, then the last-piece flag.
void makeNonce(uint64_t index, bool last, unsigned char nonce[12]) {
  nonce[0] = nonce[1] = nonce[2] = 0;
  // The lowest byte lands in nonce[10] and the highest in nonce[3]: index 258 gives nonce[9] = 1
  // and nonce[10] = 2.
  for (int k = 0; k < 8; ++k) nonce[10 - k] = static_cast<unsigned char>(index >> (8 * k));
  nonce[11] = last ? 0x01 : 0x00;
}

base::Status cipherFailed(const char* step) {
  ERR_clear_error();  // nothing in the queue helps a reader; no stale error is left behind
  return base::Status::Crypto(std::string("cipher failed: ") + step);
}

}  // namespace

base::Result<std::unique_ptr<SegmentCipher>> SegmentCipher::Create(std::string_view file_key, bool seal) {
  if (file_key.size() != 32) return base::Status::Internal("file key is not 32 bytes");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return cipherFailed("no context");
  // The cipher owns the context from here, so the early return on a failed init frees it through
  // the destructor.
  std::unique_ptr<SegmentCipher> cipher(new SegmentCipher(ctx));
  const auto* key = reinterpret_cast<const unsigned char*>(file_key.data());
  // The key schedule is made once; each segment then only sets its nonce.
  const int ok = seal ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr)
                      : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  if (ok != 1) return cipherFailed("init");
  return cipher;
}

SegmentCipher::~SegmentCipher() { EVP_CIPHER_CTX_free(ctx_); }

base::Status SegmentCipher::Start(uint64_t index, bool last) {
  unsigned char nonce[12];
  makeNonce(index, last, nonce);
  // Null cipher and key arguments keep those set by Create; the new nonce alone restarts the
  // counter and the tag computation.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return cipherFailed("nonce");
  return base::Status::OK();
}

base::Status SegmentCipher::Update(const unsigned char* plain, size_t len, unsigned char* out) {
  int n = 0;
  // GCM encrypts without padding or buffering, so a call yields exactly as many bytes as it takes.
  // EVP counts in int, so `len` must fit one.
  if (EVP_EncryptUpdate(ctx_, out, &n, plain, static_cast<int>(len)) != 1 || static_cast<size_t>(n) != len) {
    return cipherFailed("update");
  }
  return base::Status::OK();
}

base::Status SegmentCipher::End(unsigned char* tag) {
  int n = 0;
  // The tag can be read only after the final step. That step has no bytes left to write in GCM, so
  // passing `tag` as its output leaves it untouched.
  if (EVP_EncryptFinal_ex(ctx_, tag, &n) != 1 || n != 0) return cipherFailed("final");
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1) return cipherFailed("tag");
  return base::Status::OK();
}

base::Status SegmentCipher::Seal(uint64_t index, bool last, const unsigned char* plain, size_t len,
                                 unsigned char* out) {
  base::Status st = Start(index, last);
  if (st.ok()) st = Update(plain, len, out);
  // The tag goes right behind the ciphertext, so `out` needs 16 bytes more than `plain` even when
  // both are the same buffer.
  if (st.ok()) st = End(out + len);
  return st;
}

base::Status SegmentCipher::StartOpen(uint64_t index, bool last) {
  unsigned char nonce[12];
  makeNonce(index, last, nonce);
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return cipherFailed("nonce");
  return base::Status::OK();
}

base::Status SegmentCipher::OpenUpdate(const unsigned char* sealed, size_t len, unsigned char* out) {
  int n = 0;
  if (EVP_DecryptUpdate(ctx_, out, &n, sealed, static_cast<int>(len)) != 1 || static_cast<size_t>(n) != len) {
    return cipherFailed("update");
  }
  return base::Status::OK();
}

bool SegmentCipher::OpenEnd(const unsigned char* tag) {
  // EVP reads the expected tag through a non-const pointer but does not change it.
  unsigned char* expected = const_cast<unsigned char*>(tag);
  unsigned char none[16];
  int n = 0;
  // The expected tag must be set before the final step, which compares it with the one computed
  // over the bytes fed so far. GCM writes nothing to `none`.
  const bool ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTag, expected) == 1 &&
                  EVP_DecryptFinal_ex(ctx_, none, &n) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool SegmentCipher::Open(uint64_t index, bool last, const unsigned char* sealed, size_t sealed_len,
                         unsigned char* out) {
  // The subtraction is unsigned, so a `sealed_len` under 16 would wrap to a huge length; a full
  // piece of 65,552 bytes gives 65,536.
  const size_t len = sealed_len - kTag;
  const bool ok = StartOpen(index, last).ok() && OpenUpdate(sealed, len, out).ok() && OpenEnd(sealed + len);
  // Unverified plaintext must not outlive the call.
  if (!ok) OPENSSL_cleanse(out, len);
  return ok;
}

}  // namespace ombrix::crypto
