/*
 * Pins the derivation of proofs and verifiers to fixed answers, then checks their base64 form and
 * that distinct keys give distinct texts. Keys and raw results are binary, so the tables hold them
 * as hex and two small helpers convert in each direction.
 */
#include "crypto/key_proof.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace ombrix::crypto {
namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const std::string& bytes) { return base::HexEncode(bytes); }

// Proofs and verifiers computed apart from this code, with
//   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:<key>
//     -kdfopt salt: -kdfopt info:"ombrix download proof" HKDF
// and the SHA-256 of that output.
TEST(DownloadProofTest, KnownAnswers) {
  // All three columns are hex. The keys decode to 32, 32, 16 and 24 bytes, while proof and
  // verifier stay at 32 whatever the key's length.
  struct Case {
    const char* key;
    const char* proof;
    const char* verifier;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "7fc0c06f98007174dbb326fa5d7f21242245df90d4ddda440079857a772c5fc3",
       "08c09d17d7cfef1896797acb0ddad0f10b6901982aa3fab87803d5ac90d0f0e6"},
      {"4f6d62726978206b6579206578616d706c652c20333220627974657320212121",
       "73b05b1d7898ff4a4183027e892d07b61d584d07c95843ccf07147e5ef714c93",
       "ea5a04a6c65486c7cc45aac9cfc702a068d17839a877893a2a735d14637f7be5"},
      // Keys of AES-128 and AES-192 length, which other senders may use.
      {"00000000000000000000000000000000", "0645aee6342dbc430c1746d640ed0407bbf33e8e70b52529f9b919f9a550db53",
       "ddb75e78d0717789a53e4cbcedcb82bc64c6424276266412caf26b0f5a10fc52"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffff",
       "784dfe6ebbc40505e594d560f4d4cc2ddf0a4087a611b3e69ff0f3d551befb8a",
       "d72a289d65ca0e1574c1c09c3b69ce1b6f1fd14c57ba0c02a59674ecf5e3424f"},
  };
  for (const auto& c : cases) {
    auto [proof, st] = DownloadProof(unhex(c.key));
    ASSERT_TRUE(st.ok()) << c.key << ": " << st.message();
    EXPECT_EQ(hex(proof), c.proof) << c.key;
    // The verifier is taken from the proof just computed, so a wrong derivation fails both
    // expectations, while a fault in the hash alone fails only this one.
    EXPECT_EQ(hex(ProofVerifier(proof)), c.verifier) << c.key;
  }
}

TEST(KeyProofHeadersTest, UrlSafeBase64WithPadding) {
  auto [texts, st] = KeyProofHeaders(unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  ASSERT_TRUE(st.ok()) << st.message();
  // The key is that of the first known answer, so this text encodes the proof starting 7f c0 c0,
  // which becomes "f8DA".
  EXPECT_EQ(texts.proof, "f8DAb5gAcXTbsyb6XX8hJCJF35DU3dpEAHmFencsX8M=");
  // The bytes a3 fa b8 encode as "o_q4"; the standard alphabet would give "o/q4", so this value
  // also tells the two alphabets apart.
  EXPECT_EQ(texts.verifier, "CMCdF9fP7xiWeXrLDdrQ8QtpAZgqo_q4eAPVrJDQ8OY=");
}

TEST(KeyProofHeadersTest, DifferentKeysGiveDifferentProofs) {
  auto a = KeyProofHeaders(std::string(32, 'a'));
  auto b = KeyProofHeaders(std::string(32, 'b'));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value.proof, b.value.proof);
  EXPECT_NE(a.value.verifier, b.value.verifier);
  // If the two were equal, whoever holds the verifier could present it as the proof.
  EXPECT_NE(a.value.proof, a.value.verifier);
}

}  // namespace
}  // namespace ombrix::crypto
