#include "base/base64.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/large_buffer.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define OMBRIX_BASE64_AVX2 1
#endif

namespace ombrix::base {
namespace {

constexpr char kStandardChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// ---------------------------------------------------------------------------
// Portable tables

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

// ---------------------------------------------------------------------------
// Vector tables: 16-byte shuffle tables indexed by nibbles (AVX2 shuffles
// work within 16-byte lanes).

struct VectorTable {
  // Encoding: offset added to a six-bit value, by the class that
  // "saturating value - 51, plus 1 above 25" gives (0 for A-Z, 1 for a-z,
  // 2..11 for digits, 12 and 13 for the two last characters).
  alignas(16) int8_t encode_offset[16]{};
  // Decoding: a character is in the alphabet when the bits of its low
  // nibble and of its high nibble share none.
  alignas(16) uint8_t low_bits[16]{};
  alignas(16) uint8_t high_bits[16]{};
  // Offset from a character to its value, by high nibble, and the one
  // character whose offset differs from its nibble-mates'.
  alignas(16) int8_t decode_offset[16]{};
  char special = 0;
  int8_t special_fix = 0;
};

constexpr VectorTable makeVectorTable(const char* chars) {
  VectorTable t;
  const int c62 = static_cast<unsigned char>(chars[62]);
  const int c63 = static_cast<unsigned char>(chars[63]);
  t.encode_offset[0] = 'A';
  t.encode_offset[1] = 'a' - 26;
  for (int i = 2; i < 12; ++i) t.encode_offset[i] = '0' - 52;
  t.encode_offset[12] = static_cast<int8_t>(c62 - 62);
  t.encode_offset[13] = static_cast<int8_t>(c63 - 63);

  // One class bit per high nibble (4 and 6 share a shape); nibbles with no
  // alphabet character at all share bit 0, which every low nibble sets.
  constexpr uint8_t kClass[16] = {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20,
                                  0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  for (int h = 0; h < 16; ++h) t.high_bits[h] = kClass[h];
  for (int lo = 0; lo < 16; ++lo) {
    uint8_t bits = 0x01;
    for (int h = 2; h <= 7; ++h) {
      bool in_alphabet = false;
      for (int v = 0; v < 64; ++v) {
        if (static_cast<unsigned char>(chars[v]) == h * 16 + lo) in_alphabet = true;
      }
      // A class is invalid at this low nibble when some nibble of the class
      // has no alphabet character there; 4 and 6 agree on every low nibble.
      if (!in_alphabet) bits = static_cast<uint8_t>(bits | kClass[h]);
    }
    t.low_bits[lo] = bits;
  }

  // The offset of the first alphabet character of each high nibble; the
  // special character is the one whose offset differs.
  for (int h = 0; h < 16; ++h) {
    for (int v = 63; v >= 0; --v) {
      const int c = static_cast<unsigned char>(chars[v]);
      if (c >> 4 == h) t.decode_offset[h] = static_cast<int8_t>(v - c);
    }
  }
  for (int v = 0; v < 64; ++v) {
    const int c = static_cast<unsigned char>(chars[v]);
    const int off = v - c;
    if (off != t.decode_offset[c >> 4]) {
      t.special = static_cast<char>(c);
      t.special_fix = static_cast<int8_t>(off - t.decode_offset[c >> 4]);
    }
  }
  return t;
}

constexpr VectorTable kStandardVector = makeVectorTable(kStandardChars);
constexpr VectorTable kUrlSafeVector = makeVectorTable(kUrlSafeChars);

struct Alphabet {
  const EncodeTable& encode;
  const DecodeTable& decode;
  const VectorTable& vector;
};

Alphabet tables(Base64Alphabet alphabet) {
  if (alphabet == Base64Alphabet::kStandard) return {kStandardEncode, kStandardDecode, kStandardVector};
  return {kUrlSafeEncode, kUrlSafeDecode, kUrlSafeVector};
}

#ifdef OMBRIX_BASE64_AVX2
bool cpuHasAvx2() {
  // This may run among the static constructors, before the compiler's own
  // detection has.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
bool cpuHasAvx2() { return false; }
#endif

std::atomic<bool> g_vector{cpuHasAvx2()};

bool useVector() { return g_vector.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Vector code: 24 bytes to 32 characters and back per step.

#ifdef OMBRIX_BASE64_AVX2

__attribute__((target("avx2"))) inline __m256i broadcast16(const void* p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(static_cast<const __m128i*>(p)));
}

// Encodes whole steps of 24 bytes while 28 can be read; returns the bytes used.
__attribute__((target("avx2"))) size_t encodeAvx2(const unsigned char* in, size_t n, const VectorTable& t,
                                                  char* out) {
  const __m256i offsets = broadcast16(t.encode_offset);
  // Each 32-bit lane gets the bytes [b1, b0, b2, b1] of one group of three.
  const __m256i spread =
      _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9,
                       11, 10);
  size_t done = 0;
  while (n - done >= 28) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, spread);
    // Move the four six-bit fields of each lane into its four bytes.
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(ac, bd);
    // Values to characters.
    __m256i cls = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    cls = _mm256_sub_epi8(cls, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, cls));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    done += 24;
    out += 32;
  }
  return done;
}

// Decodes steps of 32 alphabet characters while there are 32 to read and 24
// bytes of room (writing 32); stops before the first step holding anything
// else. Returns the characters used.
__attribute__((target("avx2"))) size_t decodeAvx2(const unsigned char* in, size_t n, const VectorTable& t,
                                                  unsigned char* out, size_t room) {
  const __m256i low_bits = broadcast16(t.low_bits);
  const __m256i high_bits = broadcast16(t.high_bits);
  const __m256i offsets = broadcast16(t.decode_offset);
  const __m256i special = _mm256_set1_epi8(t.special);
  const __m256i special_fix = _mm256_set1_epi8(t.special_fix);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i pack =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12,
                       -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t used = 0;
  while (n - used >= 32 && room >= 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + used));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i lo = _mm256_and_si256(c, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(low_bits, lo), _mm256_shuffle_epi8(high_bits, hi));
    if (!_mm256_testz_si256(bad, bad)) break;
    __m256i off = _mm256_shuffle_epi8(offsets, hi);
    off = _mm256_add_epi8(off, _mm256_and_si256(_mm256_cmpeq_epi8(c, special), special_fix));
    const __m256i values = _mm256_add_epi8(c, off);
    // Four six-bit values per lane into 24 bits, then the three bytes of each
    // lane together at the front.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    used += 32;
    out += 24;
    room -= 24;
  }
  return used;
}

#endif  // OMBRIX_BASE64_AVX2

// ---------------------------------------------------------------------------
// Portable code

inline uint64_t loadBigEndian64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// Writes the encoding of `n` bytes at `in` to `out`, which has room for
// Base64EncodedLength(n) characters; returns the end.
char* encodeInto(const unsigned char* in, size_t n, const Alphabet& a, char* out) {
#ifdef OMBRIX_BASE64_AVX2
  if (useVector()) {
    const size_t done = encodeAvx2(in, n, a.vector, out);
    in += done;
    n -= done;
    out += done / 3 * 4;
  }
#endif
  const auto& pair = a.encode.pair;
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
  const auto& single = a.encode.single;
  if (n == 1) {
    out[0] = single[in[0] >> 2];
    out[1] = single[(in[0] & 0x03) << 4];
    out[2] = '=';
    out[3] = '=';
    out += 4;
  } else if (n == 2) {
    out[0] = single[in[0] >> 2];
    out[1] = single[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = single[(in[1] & 0x0F) << 2];
    out[3] = '=';
    out += 4;
  }
  return out;
}

Status badByte(size_t offset) {
  return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(offset));
}

inline bool isLineBreak(unsigned char c) { return c == '\r' || c == '\n'; }

inline uint32_t quantum(const DecodeTable& t, const unsigned char* p) {
  return t.at[0][p[0]] | t.at[1][p[1]] | t.at[2][p[2]] | t.at[3][p[3]];
}

// Stores the three bytes of a decoded quantum with one 32-bit store; the
// fourth byte lands in scratch room that the next quantum overwrites.
inline void storeQuantum(uint32_t word, unsigned char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &word, 4);
  } else {
    out[0] = static_cast<unsigned char>(word);
    out[1] = static_cast<unsigned char>(word >> 8);
    out[2] = static_cast<unsigned char>(word >> 16);
  }
}

// Decodes text from `*pos` into `out`, at most `cap` bytes (with up to
// Base64StreamDecoder::kSlack bytes of scratch past them). Advances `*pos`,
// adds the bytes written to `*written` and sets `*done` once the text is
// through. Stops early only when fewer than three bytes of room are left.
Status decodeSome(std::string_view text, const Alphabet& a, size_t* pos, unsigned char* out, size_t cap,
                  size_t* written, bool* done) {
  const DecodeTable& t = a.decode;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  unsigned char* o = out;
  unsigned char* const limit = out + cap;
  size_t i = *pos;
  auto room = [&] { return static_cast<size_t>(limit - o); };
  auto finish = [&](bool through) {
    *pos = i;
    *written += static_cast<size_t>(o - out);
    *done = through;
    return Status::OK();
  };

  for (;;) {
#ifdef OMBRIX_BASE64_AVX2
    if (useVector()) {
      const size_t used = decodeAvx2(in + i, n - i, a.vector, o, room());
      i += used;
      o += used / 4 * 3;
    }
#endif
    // Whole quanta of alphabet characters.
    while (i + 8 <= n && room() >= 6) {
      const uint32_t x = quantum(t, in + i);
      const uint32_t y = quantum(t, in + i + 4);
      if ((x | y) >> 24) break;
      storeQuantum(x, o);
      storeQuantum(y, o + 3);
      i += 8;
      o += 6;
    }
    while (i + 4 <= n && room() >= 3) {
      const uint32_t x = quantum(t, in + i);
      if (x >> 24) break;
      storeQuantum(x, o);
      i += 4;
      o += 3;
    }
    if (i == n) return finish(true);
    if (room() < 3) return finish(false);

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
      return finish(true);
    }
    if (k == 0) return finish(true);  // only line breaks were left
    if (k < 4) return badByte(n);     // a quantum cut short: padding missing
    *o++ = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    *o++ = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
    *o++ = static_cast<unsigned char>((v[2] << 6) | v[3]);
  }
}

}  // namespace

// Long texts go through a small buffer that stays in cache and are appended
// from there: a std::string cannot grow without filling its new room first,
// and filling many megabytes only to overwrite them costs as much as the
// coding itself.
constexpr size_t kEncodeChunk = 3 * 4096;   // input bytes per step
constexpr size_t kDecodeChunk = 3 * 4096;   // output bytes per step

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet) {
  std::string out;
  Base64EncodeAppend(data, alphabet, &out);
  return out;
}

void Base64EncodeAppend(std::string_view data, Base64Alphabet alphabet, std::string* out) {
  ReserveLarge(out, out->size() + Base64EncodedLength(data.size()));
  char buf[Base64EncodedLength(kEncodeChunk)];
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kEncodeChunk);
    data.remove_prefix(piece.size());
    out->append(buf, static_cast<size_t>(Base64EncodeTo(piece, alphabet, buf) - buf));
  }
}

char* Base64EncodeTo(std::string_view data, Base64Alphabet alphabet, char* out) {
  return encodeInto(reinterpret_cast<const unsigned char*>(data.data()), data.size(), tables(alphabet), out);
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  std::string out;
  // Every four significant characters give at most three bytes.
  ReserveLarge(&out, text.size() / 4 * 3);
  Base64StreamDecoder decoder(text, alphabet);
  char buf[kDecodeChunk + Base64StreamDecoder::kSlack];
  for (;;) {
    auto [n, st] = decoder.Next(buf, kDecodeChunk);
    if (!st.ok()) return st;
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Base64StreamDecoder::Base64StreamDecoder(std::string_view text, Base64Alphabet alphabet)
    : text_(text), alphabet_(alphabet) {}

Result<size_t> Base64StreamDecoder::Next(char* out, size_t cap) {
  if (!error_.ok()) return error_;
  if (done_) return size_t{0};
  // Room for less than a quantum would never move on.
  if (cap < 3) return Status::InvalidArgument("base64: room for fewer than 3 bytes");
  // With room for a quantum, a call either writes bytes or gets through.
  size_t written = 0;
  Status st = decodeSome(text_, tables(alphabet_), &pos_, reinterpret_cast<unsigned char*>(out), cap, &written,
                         &done_);
  if (!st.ok()) {
    error_ = st;
    return st;
  }
  return written;
}

namespace internal {
void SetBase64VectorCode(bool enabled) { g_vector.store(enabled && cpuHasAvx2(), std::memory_order_relaxed); }
}  // namespace internal

}  // namespace ombrix::base
