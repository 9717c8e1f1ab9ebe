#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace ombrix::base {
namespace {

constexpr char kStandardChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encoding maps 12 input bits at a time to two output characters, so a group
// of three bytes costs two table loads.
struct EncodeTable {
  std::array<char, 64> single{};
  std::array<std::array<char, 2>, 4096> pair{};
};

constexpr EncodeTable makeEncodeTable(const char* chars) {
  EncodeTable t;
  for (int i = 0; i < 64; ++i) t.single[i] = chars[i];
  for (int i = 0; i < 4096; ++i) t.pair[i] = {chars[i >> 6], chars[i & 63]};
  return t;
}

constexpr EncodeTable kStandardEncode = makeEncodeTable(kStandardChars);
constexpr EncodeTable kUrlSafeEncode = makeEncodeTable(kUrlSafeChars);

// Decoding uses one table per position in a quantum of four characters. Each
// entry holds the character's six bits already shifted to where they land in
// the three output bytes (little-endian order in a 32-bit word), so a quantum
// decodes to the OR of four loads. A character outside the alphabet (padding,
// line breaks and every stray byte) has bit 24 set, which survives the OR and
// sends the quantum to the careful path.
constexpr uint32_t kBad = 0x01FFFFFF;

struct DecodeTable {
  std::array<uint8_t, 256> value{};  // six-bit value, or 0xFF outside the alphabet
  std::array<std::array<uint32_t, 256>, 4> at{};
};

constexpr DecodeTable makeDecodeTable(const char* chars) {
  DecodeTable t;
  for (int c = 0; c < 256; ++c) {
    t.value[c] = 0xFF;
    for (auto& a : t.at) a[c] = kBad;
  }
  for (uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<uint8_t>(chars[v]);
    t.value[c] = static_cast<uint8_t>(v);
    t.at[0][c] = v << 2;
    t.at[1][c] = (v >> 4) | ((v & 0x0F) << 12);
    t.at[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
    t.at[3][c] = v << 16;
  }
  return t;
}

constexpr DecodeTable kStandardDecode = makeDecodeTable(kStandardChars);
constexpr DecodeTable kUrlSafeDecode = makeDecodeTable(kUrlSafeChars);

const EncodeTable& encodeTable(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kStandard ? kStandardEncode : kUrlSafeEncode;
}

const DecodeTable& decodeTable(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kStandard ? kStandardDecode : kUrlSafeDecode;
}

inline uint64_t loadBigEndian64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// Writes the encoding of `n` bytes at `in` to `out`, which has room for
// Base64EncodedLength(n) characters.
void encodeInto(const unsigned char* in, size_t n, const EncodeTable& t, char* out) {
  const auto& pair = t.pair;
  // Six bytes to eight characters per step; the 8-byte load needs two bytes
  // beyond the six it uses.
  while (n >= 8) {
    const uint64_t w = loadBigEndian64(in);
    std::memcpy(out + 0, pair[(w >> 52) & 0xFFF].data(), 2);
    std::memcpy(out + 2, pair[(w >> 40) & 0xFFF].data(), 2);
    std::memcpy(out + 4, pair[(w >> 28) & 0xFFF].data(), 2);
    std::memcpy(out + 6, pair[(w >> 16) & 0xFFF].data(), 2);
    in += 6;
    n -= 6;
    out += 8;
  }
  while (n >= 3) {
    const uint32_t w = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out + 0, pair[w >> 12].data(), 2);
    std::memcpy(out + 2, pair[w & 0xFFF].data(), 2);
    in += 3;
    n -= 3;
    out += 4;
  }
  if (n == 1) {
    out[0] = t.single[in[0] >> 2];
    out[1] = t.single[(in[0] & 0x03) << 4];
    out[2] = '=';
    out[3] = '=';
  } else if (n == 2) {
    out[0] = t.single[in[0] >> 2];
    out[1] = t.single[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = t.single[(in[1] & 0x0F) << 2];
    out[3] = '=';
  }
}

Status badByte(size_t offset) {
  return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(offset));
}

inline bool isLineBreak(unsigned char c) { return c == '\r' || c == '\n'; }

inline uint32_t quantum(const DecodeTable& t, const unsigned char* p) {
  return t.at[0][p[0]] | t.at[1][p[1]] | t.at[2][p[2]] | t.at[3][p[3]];
}

// Stores the three bytes of a decoded quantum. `out` has at least one spare
// byte behind them (the caller sizes the buffer so), which lets one 32-bit
// store do the work; the spare byte is overwritten by the next quantum or cut
// off at the end.
inline void storeQuantum(uint32_t word, unsigned char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &word, 4);
  } else {
    out[0] = static_cast<unsigned char>(word);
    out[1] = static_cast<unsigned char>(word >> 8);
    out[2] = static_cast<unsigned char>(word >> 16);
  }
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet) {
  std::string out;
  Base64EncodeAppend(data, alphabet, &out);
  return out;
}

void Base64EncodeAppend(std::string_view data, Base64Alphabet alphabet, std::string* out) {
  const size_t old = out->size();
  out->resize(old + Base64EncodedLength(data.size()));
  encodeInto(reinterpret_cast<const unsigned char*>(data.data()), data.size(), encodeTable(alphabet),
             out->data() + old);
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  const DecodeTable& t = decodeTable(alphabet);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();

  // Every four significant characters give at most three bytes; one spare
  // byte serves storeQuantum.
  std::string out(n / 4 * 3 + 1, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t i = 0;

  for (;;) {
    // Fast path: whole quanta of alphabet characters.
    while (i + 8 <= n) {
      const uint32_t a = quantum(t, in + i);
      const uint32_t b = quantum(t, in + i + 4);
      if ((a | b) >> 24) break;
      storeQuantum(a, o);
      storeQuantum(b, o + 3);
      i += 8;
      o += 6;
    }
    while (i + 4 <= n) {
      const uint32_t a = quantum(t, in + i);
      if (a >> 24) break;
      storeQuantum(a, o);
      i += 4;
      o += 3;
    }
    if (i == n) break;

    // Careful path: one quantum that holds line breaks, padding, a bad
    // character, or runs into the end of the text.
    uint32_t v[4];
    int k = 0;
    while (k < 4 && i < n) {
      const unsigned char c = in[i];
      if (isLineBreak(c)) {
        ++i;
        continue;
      }
      const uint8_t d = t.value[c];
      if (d != 0xFF) {
        v[k++] = d;
        ++i;
        continue;
      }
      if (c != '=' || k < 2) return badByte(i);
      // Padding: "xx==" or "xxx=". The spare low bits of the last character
      // before it are dropped untested.
      if (k == 2) {
        size_t j = i + 1;
        while (j < n && isLineBreak(in[j])) ++j;
        if (j == n) return badByte(n);
        if (in[j] != '=') return badByte(j);
        i = j + 1;
        *o++ = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
      } else {
        i += 1;
        *o++ = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
        *o++ = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
      }
      // Padding ends the text; only line breaks may follow.
      while (i < n && isLineBreak(in[i])) ++i;
      if (i < n) return badByte(i);
      out.resize(o - reinterpret_cast<unsigned char*>(out.data()));
      return out;
    }
    if (k == 0) break;           // only line breaks were left
    if (k < 4) return badByte(n);  // a quantum cut short: padding missing
    *o++ = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    *o++ = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
    *o++ = static_cast<unsigned char>((v[2] << 6) | v[3]);
  }
  out.resize(o - reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace ombrix::base
