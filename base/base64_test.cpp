#include "base/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace ombrix::base {
namespace {

using A = Base64Alphabet;

// A slow encoder written bit by bit, as an independent check of the
// table-driven one.
std::string referenceEncode(const std::string& data, A alphabet) {
  const std::string chars = alphabet == A::kStandard
                                ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += chars[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += chars[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Every test runs twice: with the vector code where the processor has it,
// and with the portable code alone.
class Base64Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { internal::SetBase64VectorCode(GetParam()); }
  void TearDown() override { internal::SetBase64VectorCode(true); }
};

INSTANTIATE_TEST_SUITE_P(Paths, Base64Test, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "Vector" : "Portable"; });

struct Vector {
  const char* plain;
  const char* encoded;
};

// RFC 4648, section 10.
constexpr Vector kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST_P(Base64Test, RfcVectorsBothAlphabets) {
  for (const auto& v : kRfcVectors) {
    for (A a : {A::kStandard, A::kUrlSafe}) {
      EXPECT_EQ(Base64Encode(v.plain, a), v.encoded) << v.plain;
      auto [plain, st] = Base64Decode(v.encoded, a);
      ASSERT_TRUE(st.ok()) << v.encoded << ": " << st.ToString();
      EXPECT_EQ(plain, v.plain) << v.encoded;
    }
  }
}

TEST_P(Base64Test, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  const std::string bytes("\xfb\xef\xbe\xff\xff", 5);
  EXPECT_EQ(Base64Encode(bytes, A::kStandard), "++++//8=");
  EXPECT_EQ(Base64Encode(bytes, A::kUrlSafe), "----__8=");
  EXPECT_EQ(Base64Decode("----__8=", A::kUrlSafe).value, bytes);
  EXPECT_EQ(Base64Decode("++++//8=", A::kStandard).value, bytes);
}

TEST_P(Base64Test, EncodedLength) {
  for (size_t n = 0; n < 20; ++n) {
    EXPECT_EQ(Base64EncodedLength(n), Base64Encode(std::string(n, 'x'), A::kStandard).size()) << n;
  }
}

TEST_P(Base64Test, AppendKeepsWhatWasThere) {
  std::string out = "data:";
  Base64EncodeAppend("foob", A::kStandard, &out);
  EXPECT_EQ(out, "data:Zm9vYg==");
}

// Lengths around every step of the unrolled loops, against the reference.
TEST_P(Base64Test, RoundTripAllShortLengths) {
  for (size_t n = 0; n <= 300; ++n) {
    const std::string data = randomBytes(n, static_cast<uint32_t>(n));
    for (A a : {A::kStandard, A::kUrlSafe}) {
      const std::string text = Base64Encode(data, a);
      ASSERT_EQ(text, referenceEncode(data, a)) << "length " << n;
      auto [back, st] = Base64Decode(text, a);
      ASSERT_TRUE(st.ok()) << "length " << n << ": " << st.ToString();
      ASSERT_EQ(back, data) << "length " << n;
    }
  }
}

TEST_P(Base64Test, RoundTripLarge) {
  const std::string data = randomBytes((1 << 20) + 7, 42);
  const std::string text = Base64Encode(data, A::kUrlSafe);
  EXPECT_EQ(text, referenceEncode(data, A::kUrlSafe));
  EXPECT_EQ(Base64Decode(text, A::kUrlSafe).value, data);
}

TEST_P(Base64Test, LineBreaksAnywhereAreSkipped) {
  struct Case {
    const char* text;
    const char* plain;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {"\r\n", ""},
      {"\n\n\n", ""},
      {"Zg==\r\n", "f"},
      {"\nZ\rg\n=\r\n=\n", "f"},
      {"Zm8\n=", "fo"},
      {"Z\nm\n9\nv\nY\nm\nF\ny", "foobar"},
      {"Zm9vYmFy\r", "foobar"},
  };
  for (const auto& c : cases) {
    auto [plain, st] = Base64Decode(c.text, A::kStandard);
    ASSERT_TRUE(st.ok()) << c.text << ": " << st.ToString();
    EXPECT_EQ(plain, c.plain) << c.text;
  }

  // MIME-style lines of 76 characters over a long text.
  const std::string data = randomBytes(10000, 7);
  const std::string text = Base64Encode(data, A::kStandard);
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  EXPECT_EQ(Base64Decode(wrapped, A::kStandard).value, data);
}

TEST_P(Base64Test, SpareLowBitsBeforePaddingAreNotTested) {
  // 'g' and 'h' differ only in the low bits that "Zg==" leaves unused, and so
  // do '8' and '9' in "Zm8=".
  EXPECT_EQ(Base64Decode("Zh==", A::kStandard).value, "f");
  EXPECT_EQ(Base64Decode("Zv==", A::kStandard).value, "f");
  EXPECT_EQ(Base64Decode("Zm9=", A::kStandard).value, "fo");
  EXPECT_EQ(Base64Decode("Zm_=", A::kUrlSafe).value, Base64Decode("Zm8=", A::kUrlSafe).value);
}

TEST_P(Base64Test, RejectedInputsNameTheFirstBadByte) {
  struct Case {
    std::string text;
    A alphabet;
    size_t offset;
  };
  const Case cases[] = {
      {"Z", A::kStandard, 1},              // one character is never a quantum
      {"Zg", A::kStandard, 2},             // padding missing
      {"Zg=", A::kStandard, 3},            // half the padding
      {"Zm8", A::kStandard, 3},            // padding missing
      {"Zm9vY", A::kStandard, 5},          // a trailing lone character
      {"Zm9vYmFy\nZ", A::kStandard, 10},   // the same after a line break
      {"=", A::kStandard, 0},              // padding first
      {"====", A::kStandard, 0},
      {"Z===", A::kStandard, 1},           // padding after one character
      {"Zm9v=", A::kStandard, 4},          // padding starts a quantum
      {"Zg=A", A::kStandard, 3},           // padding then data in one quantum
      {"Zg==Zg==", A::kStandard, 4},       // data after the padding
      {"Zm8=Zm8=", A::kStandard, 4},
      {"Zg===", A::kStandard, 4},          // too much padding
      {"Zm8==", A::kStandard, 4},
      {"Zg==\r\n=", A::kStandard, 6},
      {"Zm9v Ymfy", A::kStandard, 4},      // white space other than CR and LF
      {"Zm9v\tYmFy", A::kStandard, 4},
      {" Zm9v", A::kStandard, 0},
      {"Zg== ", A::kStandard, 4},
      {std::string("Zm9v\0Ymfy", 9), A::kStandard, 4},
      {std::string("Zg==\0", 5), A::kStandard, 4},
      {"Zm9v\xffYmFy", A::kStandard, 4},   // a byte outside ASCII
      {"Zm9vYmF\x80", A::kStandard, 7},
      {"ab-d", A::kStandard, 2},           // URL-safe characters in the standard alphabet
      {"abc_", A::kStandard, 3},
      {"ab+d", A::kUrlSafe, 2},            // and the other way round
      {"abc/", A::kUrlSafe, 3},
      {"Zm9vYmFyZm9vYmF+", A::kUrlSafe, 15},  // in the fast path's second quantum
      {"Zm9vYm.yZm9vYmFy", A::kUrlSafe, 6},
      {"Zm9v.mFy", A::kUrlSafe, 4},
  };
  for (const auto& c : cases) {
    auto [plain, st] = Base64Decode(c.text, c.alphabet);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.kind(), Status::Kind::kInvalidArgument) << c.text;
    EXPECT_EQ(st.message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.text;
  }
}

TEST_P(Base64Test, EveryForeignByteIsRejectedInEveryPosition) {
  // Long enough for a vector step, two portable steps and a tail.
  const std::string good = Base64Encode("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTU", A::kStandard);
  ASSERT_EQ(good.size(), 76u);
  for (A a : {A::kStandard, A::kUrlSafe}) {
    const std::string chars = a == A::kStandard ? "+/" : "-_";
    for (int c = 0; c < 256; ++c) {
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (alnum || chars.find(static_cast<char>(c)) != std::string::npos || c == '\r' || c == '\n') {
        continue;
      }
      for (size_t pos = 0; pos < good.size(); ++pos) {
        std::string text = good;
        text[pos] = static_cast<char>(c);
        if (c == '=' && pos == good.size() - 1) continue;  // legitimate padding
        auto [plain, st] = Base64Decode(text, a);
        ASSERT_FALSE(st.ok()) << "byte " << c << " at " << pos;
        // Padding in the third or fourth place of a quantum is fine until
        // the character after it: no second "=" after the third place, and
        // no data after a padded quantum.
        const size_t at = c == '=' && pos % 4 >= 2 ? pos + 1 : pos;
        ASSERT_EQ(st.message(), "illegal base64 data at input byte " + std::to_string(at)) << c;
      }
    }
  }
}

TEST_P(Base64Test, EncodeToPiecesMakeTheWhole) {
  const std::string data = randomBytes(100000, 9);
  std::string text(Base64EncodedLength(data.size()), '\0');
  char* out = text.data();
  // Pieces whose lengths are multiples of three, of many sizes.
  size_t pos = 0;
  for (size_t step = 3; pos < data.size(); step = step * 2 % 9999 + 3) {
    const size_t n = std::min(step / 3 * 3, data.size() - pos);
    out = Base64EncodeTo(std::string_view(data).substr(pos, n), A::kUrlSafe, out);
    pos += n;
  }
  EXPECT_EQ(out, text.data() + text.size());
  EXPECT_EQ(text, Base64Encode(data, A::kUrlSafe));
}

// Decodes `text` with a stream decoder in pieces of at most `cap` bytes.
Result<std::string> decodeInPieces(std::string_view text, A alphabet, size_t cap) {
  Base64StreamDecoder decoder(text, alphabet);
  std::string out;
  std::string buf(cap + Base64StreamDecoder::kSlack, '\0');
  for (;;) {
    auto [n, st] = decoder.Next(buf.data(), cap);
    if (!st.ok()) {
      // Failing once, it keeps failing.
      auto again = decoder.Next(buf.data(), cap);
      EXPECT_EQ(again.status.message(), st.message());
      return st;
    }
    if (n == 0) break;
    EXPECT_LE(n, cap);
    out.append(buf.data(), n);
  }
  EXPECT_TRUE(decoder.done());
  return out;
}

TEST_P(Base64Test, StreamDecoderAgreesWithWholeDecoding) {
  const std::string data = randomBytes(20000, 11);
  const std::string text = Base64Encode(data, A::kUrlSafe);
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 64) wrapped += text.substr(i, 64) + "\r\n";
  const std::string texts[] = {
      text,
      wrapped,
      text.substr(0, 4000) + "\n\n\n" + text.substr(4000),
      "Zg==",
      "",
      "\r\n\r\n",
      text.substr(0, 10000) + "*" + text.substr(10001),  // failures mid-way
      text + "=",
      text.substr(0, text.size() - 1),
      text.substr(0, 300) + "Zg==" + text.substr(300),
  };
  for (const auto& t : texts) {
    auto whole = Base64Decode(t, A::kUrlSafe);
    for (size_t cap : {3, 4, 5, 6, 7, 23, 24, 25, 47, 48, 49, 1000, 4096, 100000}) {
      auto pieces = decodeInPieces(t, A::kUrlSafe, cap);
      ASSERT_EQ(pieces.status.message(), whole.status.message()) << "cap " << cap;
      ASSERT_EQ(pieces.value, whole.value) << "cap " << cap;
    }
  }
}

TEST_P(Base64Test, StreamDecoderRefusesRoomForLessThanAQuantum) {
  Base64StreamDecoder decoder("Zm9v", A::kStandard);
  char buf[2 + Base64StreamDecoder::kSlack];
  EXPECT_FALSE(decoder.Next(buf, 2).status.ok());
}

}  // namespace
}  // namespace ombrix::base
