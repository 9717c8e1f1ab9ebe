#include "crypto/passphrase.h"

#include <openssl/evp.h>

#include "crypto/hkdf.h"

namespace ombrix::crypto {

base::Result<std::string> PassphraseKey(std::string_view key, std::string_view passphrase, unsigned iterations) {
  if (key.size() != 32) return base::Status::InvalidArgument("a drop key is 32 bytes");
  if (passphrase.empty()) return base::Status::InvalidArgument("the passphrase is empty");
  std::string stretched(32, '\0');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(stretched.size()),
                        reinterpret_cast<unsigned char*>(stretched.data())) != 1) {
    return base::Status::Crypto("PBKDF2 failed");
  }
  return HkdfSha256(stretched, key, kPassphraseInfo, 32);
}

}  // namespace ombrix::crypto
