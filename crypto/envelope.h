// Drop keys and sealed envelopes.
//
// A sealed envelope is nonce (12 bytes) || ciphertext || tag (16 bytes) under
// AES-GCM with no additional data, written as URL-safe base64 with padding. The
// key's length picks AES-128, -192 or -256. Stateless and thread-safe.
#ifndef OMBRIX_CRYPTO_ENVELOPE_H_
#define OMBRIX_CRYPTO_ENVELOPE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// 32 bytes from the secure random source. Fails only if that source fails.
base::Result<std::string> GenerateKey();

// Seals `data` under `key` (16, 24 or 32 bytes) with a fresh random nonce and
// returns the envelope text. Fails on another key length or a random failure.
base::Result<std::string> Encrypt(std::string_view data, std::string_view key);

// Opens an envelope text. Fails, in this order: on text that is not URL-safe
// padded base64; on a key that is not 16, 24 or 32 bytes; with
// "ciphertext too short" when fewer than 12 bytes decode; on failed
// authentication (wrong key, any changed byte, fewer than 16 bytes after the
// nonce).
base::Result<std::string> Decrypt(std::string_view cryptoText, std::string_view key);

// The key text of a drop key: URL-safe base64 with padding (44 characters for 32 bytes).
std::string KeyText(std::string_view key);
// Reads a key text back; fails on anything that is not URL-safe padded base64.
// The decoded length is not tested.
base::Result<std::string> ParseKeyText(std::string_view text);

}  // namespace ombrix::crypto

#endif  // OMBRIX_CRYPTO_ENVELOPE_H_
