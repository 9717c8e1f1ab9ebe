// Fuzzes opening envelopes, and sealing then opening.
//
// Properties: opening arbitrary text under a fixed key never crashes and never
// succeeds; a sealed input opens to itself under its key, has the length its
// size gives, and fails to open after any single bit of its bytes is flipped or
// under another key; key texts read back to their key.
#include "crypto/envelope.h"

#include <string>

#include "base/base64.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::string& fixedKey() {
  static const std::string key(ombrix::crypto::kKeySize, '\x5a');
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix::crypto;
  using ombrix::base::Base64Alphabet;
  std::string_view in = ombrix::fuzz::AsText(data, size);

  // Forging a tag by chance is out of reach: arbitrary text never opens.
  auto [opened, st] = Decrypt(in, fixedKey());
  (void)opened;
  FUZZ_CHECK(!st.ok());
  // Under keys of every length, including the ones refused.
  for (size_t n : {size_t{0}, size_t{16}, size_t{24}, size_t{31}}) {
    auto r = Decrypt(in, std::string(n, 'k'));
    FUZZ_CHECK(!r.ok());
  }

  auto [text, est] = Encrypt(in, fixedKey());
  FUZZ_CHECK(est.ok());
  FUZZ_CHECK(text.size() == ombrix::base::Base64EncodedLength(size + kNonceSize + kTagSize));
  auto [plain, dst] = Decrypt(text, fixedKey());
  FUZZ_CHECK(dst.ok() && plain == in);

  auto [bytes, bst] = ombrix::base::Base64Decode(text, Base64Alphabet::kUrlSafe);
  FUZZ_CHECK(bst.ok() && bytes.size() == size + kNonceSize + kTagSize);
  size_t bit = size == 0 ? 0 : (static_cast<size_t>(data[0]) * 131 + size) % (bytes.size() * 8);
  bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
  auto tampered = Decrypt(ombrix::base::Base64Encode(bytes, Base64Alphabet::kUrlSafe), fixedKey());
  FUZZ_CHECK(!tampered.ok());

  std::string other = fixedKey();
  other[size % other.size()] ^= 1;
  auto wrong = Decrypt(text, other);
  FUZZ_CHECK(!wrong.ok());

  if (size >= kKeySize) {
    std::string key(in.substr(0, kKeySize));
    std::string key_text = KeyText(key);
    FUZZ_CHECK(key_text.size() == 44 && key_text.back() == '=');
    auto [back, kst] = ParseKeyText(key_text);
    FUZZ_CHECK(kst.ok() && back == key);
  }
  return 0;
}
