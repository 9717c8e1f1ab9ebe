/*
 * Checks HKDF-SHA256 against fixed answers and just past its output limit. The expected output is
 * decoded from hex first, and its size is then the length requested, so the table needs no
 * separate length column.
 */
#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ombrix::crypto {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Consecutive values rather than one repeated: (0xf0, 10) gives f0 to f9, and (0xb0, 80) ends
// exactly at ff.
std::string repeatedBytes(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>(from + i);
  return out;
}

struct Vector {
  const char* name;
  std::string ikm, salt, info;
  const char* okm_hex;
};

// RFC 5869, appendix A, cases 1 to 3 (the SHA-256 ones).
TEST(HkdfTest, MatchesTheRfcVectors) {
  const Vector kVectors[] = {
      {"case 1", std::string(22, '\x0b'), repeatedBytes(0x00, 13), repeatedBytes(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", repeatedBytes(0x00, 80), repeatedBytes(0x60, 80), repeatedBytes(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", std::string(22, '\x0b'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : kVectors) {
    const std::string want = fromHex(v.okm_hex);
    auto [okm, st] = HkdfSha256(v.ikm, v.salt, v.info, want.size());
    ASSERT_TRUE(st.ok()) << v.name << ": " << st.ToString();
    EXPECT_EQ(okm, want) << v.name;
  }
}

TEST(HkdfTest, RefusesMoreOutputThanTheDigestAllows) {
  // HKDF numbers its 32-byte output blocks with a single byte from 1 to 255, so 8160 bytes is the
  // most it can give; 8161 would need block 256.
  auto [okm, st] = HkdfSha256("ikm", "salt", "info", 255 * 32 + 1);
  EXPECT_EQ(st.kind(), base::Status::Kind::kCrypto) << st.ToString();
}

}  // namespace
}  // namespace ombrix::crypto
