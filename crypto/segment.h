// The AES-256-GCM step of the stream form, shared by its sealer and opener:
// one cipher context under the file key, given a fresh nonce per segment.
// Not thread-safe: each sealer and opener owns one.
#ifndef OMBRIX_CRYPTO_SEGMENT_H_
#define OMBRIX_CRYPTO_SEGMENT_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace ombrix::crypto {

class SegmentCipher {
 public:
  // A cipher for sealing (`seal` true) or opening under the 32-byte file key.
  static base::Result<std::unique_ptr<SegmentCipher>> Create(std::string_view file_key, bool seal);
  ~SegmentCipher();
  SegmentCipher(const SegmentCipher&) = delete;
  SegmentCipher& operator=(const SegmentCipher&) = delete;

  // Seals a piece a part at a time: Start, any number of Update calls (in
  // place allowed), then End, which writes the 16-byte tag.
  base::Status Start(uint64_t index, bool last);
  base::Status Update(const unsigned char* plain, size_t len, unsigned char* out);
  base::Status End(unsigned char* tag);

  // Seals piece `index` of `len` bytes from `plain` into `out` as ciphertext
  // || tag (len + 16 bytes). `out` may be `plain`.
  base::Status Seal(uint64_t index, bool last, const unsigned char* plain, size_t len, unsigned char* out);
  // Opens a piece a part at a time: StartOpen, any number of OpenUpdate
  // calls (in place allowed), then OpenEnd with the piece's tag, true when
  // it verifies. What OpenUpdate writes is not to be trusted, nor shown to
  // anyone, before OpenEnd said true. OpenUpdate alone, over bytes it wrote
  // itself under the same index and flag, gives back the bytes it was fed:
  // the counter mode is its own inverse.
  base::Status StartOpen(uint64_t index, bool last);
  base::Status OpenUpdate(const unsigned char* sealed, size_t len, unsigned char* out);
  bool OpenEnd(const unsigned char* tag);

  // Opens sealed piece `index` (`sealed_len` bytes, tag included, more than
  // 16) into `out` (sealed_len - 16 bytes). Returns false when the tag does
  // not verify; `out` then holds nothing useful and is wiped. `out` may be
  // `sealed`.
  bool Open(uint64_t index, bool last, const unsigned char* sealed, size_t sealed_len, unsigned char* out);

 private:
  explicit SegmentCipher(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace ombrix::crypto

#endif  // OMBRIX_CRYPTO_SEGMENT_H_
