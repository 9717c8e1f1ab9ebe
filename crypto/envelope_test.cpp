/*
 * Exercises sealing, opening and key texts: round trips, exact text lengths, the order of failures
 * and their wording. The fixture seals a plaintext, decodes the envelope to bytes so that a test
 * can corrupt a chosen one, and encodes the result again for Decrypt. Failures are told apart by
 * message, since a corrupted text that stopped at decoding would otherwise pass for an
 * authentication failure. The byte layout is also checked without Encrypt and Decrypt agreeing
 * with each other, through direct OpenSSL calls and through the Wycheproof vectors. Nonces are
 * random, so no test expects a fixed envelope text.
 */
#include "crypto/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"

namespace ombrix::crypto {
namespace {

using base::Base64Alphabet;
using base::Base64Decode;
using base::Base64Encode;

// Both messages are compared in full with what Decrypt returns, so a change of wording in the
// implementation must be repeated here.
constexpr char kAuthFailed[] = "message authentication failed";
constexpr char kTooShort[] = "ciphertext too short";

// Takes two digits at a time, high half first: "5a" gives 5 << 4 | 10, the byte 0x5a. The bound i
// + 1 < size drops a last unpaired digit and makes empty input give an empty string.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(base::HexValue(hex[i]) << 4 | base::HexValue(hex[i + 1]));
  }
  return out;
}

// A predictable key of a chosen length, valid for AES or not. The parentheses matter: braces would
// build a string of two characters instead of n copies.
std::string keyOf(size_t n, char fill = 'k') { return std::string(n, fill); }

// Envelope texts as bytes and back, for tests that corrupt the bytes.
class EnvelopeTest : public ::testing::Test {
 protected:
  // EXPECT is used because gtest's ASSERT macros cannot return from a function that has a value to
  // give back. A failed seal is therefore recorded and the test goes on.
  static std::string seal(std::string_view plain, std::string_view key) {
    auto [text, st] = Encrypt(plain, key);
    EXPECT_TRUE(st.ok()) << st.ToString();
    return text;
  }
  static std::string bytesOf(std::string_view text) {
    auto [bytes, st] = Base64Decode(text, Base64Alphabet::kUrlSafe);
    EXPECT_TRUE(st.ok()) << st.ToString();
    return bytes;
  }
  static std::string textOf(std::string_view bytes) { return Base64Encode(bytes, Base64Alphabet::kUrlSafe); }

  // Asserts that opening fails with exactly `message`.
  static void expectFailure(std::string_view text, std::string_view key, std::string_view message) {
    // The start of the text and the key length go into the output because callers run this in
    // loops over many cases.
    auto [plain, st] = Decrypt(text, key);
    EXPECT_FALSE(st.ok()) << "text " << text.substr(0, 60) << ", key of " << key.size();
    EXPECT_EQ(st.message(), message) << "text " << text.substr(0, 60) << ", key of " << key.size();
  }
};

TEST_F(EnvelopeTest, GenerateKeyGivesFreshKeysOf32Bytes) {
  // A set collapses duplicates, so 16 draws leave 16 entries only if no two keys were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto [key, st] = GenerateKey();
    ASSERT_TRUE(st.ok()) << st.ToString();
    ASSERT_EQ(key.size(), kKeySize);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST_F(EnvelopeTest, RoundTripForEveryKeySize) {
  // Lengths 0 to 3 reach each base64 remainder, those near 16 and 32 straddle AES block
  // boundaries, and the last two need several internal buffers.
  const size_t lengths[] = {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 1000, 65536 + 5, (1 << 20) + 1};
  for (size_t key_size : {16, 24, 32}) {
    const std::string key = keyOf(key_size, static_cast<char>(key_size));
    for (size_t n : lengths) {
      std::string plain(n, '\0');
      // The multiplier is odd, so the byte pattern takes on all 256 values before it repeats, zero
      // and bytes above 0x7f among them.
      for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 131 + key_size);
      const std::string text = seal(plain, key);
      // Nonce and tag add 28 bytes, and adding 2 before the division rounds up to whole groups of
      // three. For n = 1 that is 31 / 3 = 10 groups, or 40 characters.
      EXPECT_EQ(text.size(), 4 * ((n + 28 + 2) / 3)) << "length " << n;
      EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
                std::string::npos);
      auto [back, st] = Decrypt(text, key);
      ASSERT_TRUE(st.ok()) << "key " << key_size << ", length " << n << ": " << st.ToString();
      EXPECT_EQ(back, plain) << "key " << key_size << ", length " << n;
    }
  }
}

// Opens an envelope with OpenSSL directly, reading the layout as nonce,
// ciphertext and tag, to pin the layout independently of Decrypt.
TEST_F(EnvelopeTest, EnvelopeIsNonceCiphertextTag) {
  const std::string key = keyOf(32);
  const std::string bytes = bytesOf(seal("hello", key));
  ASSERT_EQ(bytes.size(), kNonceSize + 5 + kTagSize);
  auto u = [](const std::string& s, size_t at) { return reinterpret_cast<const unsigned char*>(s.data()) + at; };

  // After this check the steps use EXPECT rather than ASSERT, so that a failure still reaches the
  // call that frees the raw context.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  unsigned char out[5];
  int n = 0, final_n = 0;
  // A separate non-const copy, because the control call takes a void pointer and bytes is const.
  std::string tag = bytes.substr(kNonceSize + 5);
  // No nonce length is set: GCM in OpenSSL defaults to 12 bytes, which is kNonceSize.
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key, 0), u(bytes, 0)), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out, &n, u(bytes, kNonceSize), 5), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  // The tag has to be set before this call, which is the one that verifies it. DecryptUpdate hands
  // out plaintext without having checked anything.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out + n, &final_n), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
}

TEST_F(EnvelopeTest, EmptyPlaintextGives40Characters) {
  // An empty plaintext still carries nonce and tag, 28 bytes. That is nine groups of three and one
  // byte over, so ten quanta, the last ending in two padding characters.
  const std::string text = seal("", keyOf(32));
  EXPECT_EQ(text.size(), 40u);
  EXPECT_EQ(text.substr(38), "==");
  EXPECT_EQ(bytesOf(text).size(), 28u);
  auto [plain, st] = Decrypt(text, keyOf(32));
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(plain, "");
}

TEST_F(EnvelopeTest, SealingTwiceDrawsNewNonces) {
  const std::string key = keyOf(32);
  const std::string a = seal("same plaintext", key);
  const std::string b = seal("same plaintext", key);
  EXPECT_NE(a, b);
  // Comparing the first 12 bytes shows that the nonce itself changed. GCM loses its protection
  // when a nonce repeats under one key.
  EXPECT_NE(bytesOf(a).substr(0, kNonceSize), bytesOf(b).substr(0, kNonceSize));
}

TEST_F(EnvelopeTest, EncryptRejectsOtherKeyLengths) {
  // Takes the neighbours of each accepted length as well as zero and 64, so that a range test in
  // place of the exact lengths would be caught.
  for (size_t n : {0, 1, 15, 17, 23, 25, 31, 33, 64}) {
    auto [text, st] = Encrypt("data", keyOf(n));
    EXPECT_FALSE(st.ok()) << n;
    EXPECT_EQ(st.message(), "invalid key length " + std::to_string(n) + " (AES takes 16, 24 or 32 bytes)");
  }
}

// Each failure in the order opening meets them: the text first, then the key,
// then the length, then authentication.
TEST_F(EnvelopeTest, DecryptFailuresComeInOrder) {
  // 7 bytes of payload make a 35-byte envelope and 48 characters, one of them padding. An added
  // "A" is thus illegal at index 48. Cutting four characters leaves 33 bytes, still enough for
  // nonce and tag, so that case fails on authentication and not on length.
  const std::string good = seal("payload", keyOf(32));
  struct Case {
    std::string text;
    size_t key_size;
    std::string message;
  };
  const Case cases[] = {
      {"", 32, kTooShort},
      {"", 31, "invalid key length 31 (AES takes 16, 24 or 32 bytes)"},  // the key before the length
      {"!!!!", 31, "illegal base64 data at input byte 0"},  // the text before the key
      {good + "A", 31, "illegal base64 data at input byte " + std::to_string(good.size())},
      {good, 31, "invalid key length 31 (AES takes 16, 24 or 32 bytes)"},
      {good, 0, "invalid key length 0 (AES takes 16, 24 or 32 bytes)"},
      {good, 33, "invalid key length 33 (AES takes 16, 24 or 32 bytes)"},
      {good, 16, kAuthFailed},                              // a wrong key of a good length
      {good, 24, kAuthFailed},
      {textOf(std::string(11, 'x')), 32, kTooShort},
      {textOf(std::string(12, 'x')), 32, kAuthFailed},     // nonce only
      {textOf(std::string(27, 'x')), 32, kAuthFailed},     // tag cut short
      {textOf(std::string(28, 'x')), 32, kAuthFailed},     // made-up tag
      {"AAAA", 32, kTooShort},
      {good.substr(0, good.size() - 4), 32, kAuthFailed},  // last quantum cut off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    expectFailure(c.text, keyOf(c.key_size), c.message);
  }
}

TEST_F(EnvelopeTest, StandardAlphabetFailsAtDecoding) {
  const std::string key = keyOf(32);
  // Seal until the text holds a character the two alphabets spell differently.
  std::string text;
  size_t at = std::string::npos;
  // Each seal draws a new nonce and so gives a new text, which is why trying again helps. The
  // bound keeps the loop finite, and the assertion after it reports a search that found nothing.
  for (int i = 0; i < 1000 && at == std::string::npos; ++i) {
    text = seal("a plaintext of some length to give many characters", key);
    at = text.find_first_of("-_");
  }
  ASSERT_NE(at, std::string::npos);
  std::string standard = text;
  // Swaps the character for its counterpart of the same value in the standard alphabet, '-' for
  // '+' and '_' for '/'. A decoder that took both alphabets would open this envelope.
  standard[at] = standard[at] == '-' ? '+' : '/';
  expectFailure(standard, key, "illegal base64 data at input byte " + std::to_string(at));
}

TEST_F(EnvelopeTest, FlippingAnyBitFailsAuthentication) {
  const std::string key = keyOf(32);
  const std::string bytes = bytesOf(seal("seven b", key));
  // 7 bytes of plaintext give 35 bytes, so 280 single-bit changes are tried across nonce,
  // ciphertext and tag.
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = bytes;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      SCOPED_TRACE("byte " + std::to_string(i) + " bit " + std::to_string(bit));
      expectFailure(textOf(changed), key, kAuthFailed);
    }
  }
}

TEST_F(EnvelopeTest, LengthChangesFailAuthentication) {
  const std::string key = keyOf(24);
  const std::string bytes = bytesOf(seal("some plaintext", key));
  // The tag is whatever the last 16 bytes are, so losing or gaining a byte at the end shifts the
  // split between ciphertext and tag. The third case keeps the tag whole and drops the first
  // ciphertext byte instead.
  expectFailure(textOf(bytes.substr(0, bytes.size() - 1)), key, kAuthFailed);
  expectFailure(textOf(bytes + '\0'), key, kAuthFailed);
  expectFailure(textOf(bytes.substr(0, kNonceSize) + bytes.substr(kNonceSize + 1)), key, kAuthFailed);
}

TEST_F(EnvelopeTest, LineBreaksInTheTextAreSkipped) {
  const std::string key = keyOf(16);
  const std::string text = seal("wrapped for mail", key);
  std::string wrapped;
  // A break also follows the last piece, so the text ends in "\r\n" after its padding.
  for (size_t i = 0; i < text.size(); i += 10) wrapped += text.substr(i, 10) + "\r\n";
  auto [plain, st] = Decrypt(wrapped, key);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(plain, "wrapped for mail");
}

// Sealing and opening work through the text in pieces of some kilobytes;
// lengths around those pieces, with the tag split across two of them, and
// texts whose line breaks shift every piece.
TEST_F(EnvelopeTest, LengthsAroundInternalPieces) {
  const std::string key = keyOf(32, 'p');
  // Equal to kChunk in envelope.cpp, which is private to that file. If the buffer size changes
  // there, this must follow, or the lengths below no longer meet the boundaries.
  constexpr size_t kPiece = 3 * 4096;
  std::vector<size_t> lengths;
  for (size_t base : {kPiece, 2 * kPiece, 5 * kPiece}) {
    // Covers base - 30 to base + 10, so the whole envelope runs from 2 bytes under a boundary to
    // 38 over it. From base - 27 to base - 13 the boundary falls inside the tag.
    for (size_t d = 0; d <= 40; ++d) lengths.push_back(base + d - 30);
  }
  for (size_t n : lengths) {
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 17 + n);
    const std::string text = seal(plain, key);
    ASSERT_EQ(text.size(), base::Base64EncodedLength(n + 28)) << n;
    auto [back, st] = Decrypt(text, key);
    ASSERT_TRUE(st.ok()) << n << ": " << st.ToString();
    ASSERT_EQ(back, plain) << n;
    // The same bytes by the whole-text decoder: the pieces join up.
    const std::string bytes = bytesOf(text);
    ASSERT_EQ(bytes.size(), n + 28);
    std::string last = bytes, first = bytes;
    // Changes the last byte of the tag, then the first byte of the ciphertext. The second shows
    // that plaintext decrypted in an early piece is still refused once the tag is checked at the
    // end.
    last.back() = static_cast<char>(last.back() ^ 0x80);
    first[kNonceSize] ^= 0x01;
    expectFailure(textOf(last), key, kAuthFailed);
    expectFailure(textOf(first), key, kAuthFailed);
  }
}

TEST_F(EnvelopeTest, LongWrappedTextOpens) {
  const std::string key = keyOf(32, 'w');
  std::string plain(100000, '\0');
  // Mixing in the higher byte makes neighbouring 256-byte blocks differ, so pieces joined in the
  // wrong order would not compare equal.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i ^ (i >> 8));
  const std::string text = seal(plain, key);
  // Widths that are not multiples of four put line breaks inside base64 quanta, and width 1 puts
  // one after each character.
  for (size_t width : {1, 3, 76, 4095, 4097}) {
    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += width) wrapped += text.substr(i, width) + "\r\n";
    auto [back, st] = Decrypt(wrapped, key);
    ASSERT_TRUE(st.ok()) << width << ": " << st.ToString();
    EXPECT_EQ(back, plain) << width;
  }
  // A bad character deep inside fails at decoding, not authentication, and
  // also when the key is bad as well.
  std::string bad = text;
  // With a good key this fails in the streaming decoder, with a bad key in the whole-text decode
  // that Decrypt falls back to. Both must report the same offset.
  bad[90000] = '+';
  expectFailure(bad, key, "illegal base64 data at input byte 90000");
  expectFailure(bad, keyOf(31), "illegal base64 data at input byte 90000");
}

TEST_F(EnvelopeTest, ThreadsSealAndOpenAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      // Key lengths cycle through 16, 24 and 32 as t grows. The fill runs from 'a' to 'h', so the
      // '?' key used below is wrong for each thread.
      const std::string key = keyOf(16 + 8 * (t % 3), static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        // Sizes run from 0 to 49007 bytes, so the longer ones pass through several internal
        // buffers.
        const std::string plain(static_cast<size_t>(1000 * i + t), static_cast<char>(i));
        auto [text, st] = Encrypt(plain, key);
        auto [back, open_st] = Decrypt(text, key);
        auto [ignored, wrong_st] = Decrypt(text, keyOf(32, '?'));
        if (!st.ok() || !open_st.ok() || back != plain || wrong_st.message() != kAuthFailed) ++failures;
      }
    });
  }
  // The threads hold a reference to failures, so they must be joined before it is read or goes out
  // of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(EnvelopeTest, KeyTextRoundTrip) {
  auto [key, st] = GenerateKey();
  ASSERT_TRUE(st.ok());
  const std::string text = KeyText(key);
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  auto [back, parse_st] = ParseKeyText(text);
  ASSERT_TRUE(parse_st.ok()) << parse_st.ToString();
  EXPECT_EQ(back, key);
}

TEST_F(EnvelopeTest, KeyTextsDifferingInSpareBitsGiveOneKey) {
  const std::string key(32, '\x5a');
  const std::string text = KeyText(key);
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The 43rd character carries four bits of the last byte and two spare bits.
  const size_t v = chars.find(text[42]);
  // 42 characters hold 252 bits, leaving the low four of the last byte for this one. For 0x5a
  // these are 1010, followed by two zero bits: 40, the letter 'o'. Setting the spare bits gives
  // 'p', 'q' and 'r', which must decode to the same key.
  ASSERT_EQ(v & 3, 0u);
  for (size_t spare = 1; spare < 4; ++spare) {
    std::string other = text;
    other[42] = chars[v | spare];
    auto [back, st] = ParseKeyText(other);
    ASSERT_TRUE(st.ok()) << other;
    EXPECT_EQ(back, key) << other;
  }
}

TEST_F(EnvelopeTest, ParseKeyTextRejectsWhatIsNotUrlSafeBase64) {
  // In turn: padding missing, characters of the standard alphabet, data after padding, too much
  // padding, and a space, which is not skipped as line breaks are.
  const char* bad[] = {"abc", "ab+/", "ab==cd==", "a===", "ab c"};
  for (const char* text : bad) {
    auto [key, st] = ParseKeyText(text);
    EXPECT_FALSE(st.ok()) << text;
  }
  // The decoded length is left to the caller.
  auto [key, st] = ParseKeyText("AAAA");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(key.size(), 3u);
}

// Every Wycheproof vector with a 96-bit nonce, a 128-bit tag and no
// additional data, valid and invalid alike, opened as one envelope text.
TEST(WycheproofTest, AesGcmVectors) {
  // The vectors are kept in the repository, under tests/testdata.
  const std::string path = std::string(OMBRIX_TESTDATA) + "/wycheproof/aes_gcm_test.json";
  simdjson::padded_string json;
  ASSERT_EQ(simdjson::padded_string::load(path).get(json), simdjson::SUCCESS) << path;
  // The parser owns the parsed document, so the elements and string views taken from it below are
  // valid only while it lives and parses nothing else.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(json).get(root), simdjson::SUCCESS);
  simdjson::dom::array groups;
  ASSERT_EQ(root["testGroups"].get(groups), simdjson::SUCCESS);

  int valid = 0, invalid = 0;
  for (simdjson::dom::element group : groups) {
    int64_t iv_size = 0, tag_size = 0;
    ASSERT_EQ(group["ivSize"].get(iv_size), simdjson::SUCCESS);
    ASSERT_EQ(group["tagSize"].get(tag_size), simdjson::SUCCESS);
    // The file gives sizes in bits: 96 is the 12-byte nonce and 128 the 16-byte tag, the one shape
    // an envelope can hold.
    if (iv_size != 96 || tag_size != 128) continue;
    simdjson::dom::array tests;
    ASSERT_EQ(group["tests"].get(tests), simdjson::SUCCESS);
    for (simdjson::dom::element t : tests) {
      int64_t id = 0;
      std::string_view key, iv, aad, msg, ct, tag, result;
      ASSERT_EQ(t["tcId"].get(id), simdjson::SUCCESS);
      ASSERT_EQ(t["aad"].get(aad), simdjson::SUCCESS);
      // Decrypt passes no additional data to the cipher, so a valid vector that has some would
      // fail to authenticate.
      if (!aad.empty()) continue;
      ASSERT_EQ(t["key"].get(key), simdjson::SUCCESS);
      ASSERT_EQ(t["iv"].get(iv), simdjson::SUCCESS);
      ASSERT_EQ(t["msg"].get(msg), simdjson::SUCCESS);
      ASSERT_EQ(t["ct"].get(ct), simdjson::SUCCESS);
      ASSERT_EQ(t["tag"].get(tag), simdjson::SUCCESS);
      ASSERT_EQ(t["result"].get(result), simdjson::SUCCESS);

      const std::string text = Base64Encode(fromHex(iv) + fromHex(ct) + fromHex(tag), Base64Alphabet::kUrlSafe);
      auto [plain, st] = Decrypt(text, fromHex(key));
      if (result == "valid") {
        ++valid;
        ASSERT_TRUE(st.ok()) << "tcId " << id << ": " << st.ToString();
        EXPECT_EQ(plain, fromHex(msg)) << "tcId " << id;
      } else {
        ++invalid;
        ASSERT_FALSE(st.ok()) << "tcId " << id;
        // The exact message shows that the vector got past decoding, the key check and the length
        // check, and was refused by its tag.
        EXPECT_EQ(st.message(), kAuthFailed) << "tcId " << id;
      }
    }
  }
  // The fixture's count of such vectors: a filter gone wrong shows here.
  EXPECT_EQ(valid, 64);
  EXPECT_EQ(invalid, 81);
}

}  // namespace
}  // namespace ombrix::crypto
