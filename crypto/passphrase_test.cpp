#include "crypto/passphrase.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace ombrix::crypto {
namespace {

std::string Bytes(int first, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(first + static_cast<int>(i)));
  return out;
}

// Vectors of the construction, worked out by the second implementation
// (tests/interop/passphrase_key.py); the README shows the first.
TEST(PassphraseKeyTest, MatchesTheWrittenVectors) {
  struct Vector {
    std::string key;
    std::string passphrase;
    unsigned iterations;
    std::string want_hex;
  } const vectors[] = {
      {std::string(32, '\0'), "correct horse battery staple", kPassphraseIterations,
       "856a8eb4553338b8b2769e2386db5df8b589d5c75d46c4c14f96f7eb3bd9ab00"},
      {Bytes(0, 32), "P\xC3\xA4ssw\xC3\xB6rd \xF0\x9F\x94\x91", kPassphraseIterations,
       "77e6884105965ced7c7715fb3b201c9842c3902add194afec3b9abf1f26dad12"},
      {Bytes(0, 32), "a", 1, "2a71fdfc558160436719216b82aed0660ce806e7788e66aebbdceb7a963c4179"},
  };
  for (const Vector& v : vectors) {
    auto [got, st] = PassphraseKey(v.key, v.passphrase, v.iterations);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(base::HexEncode(got), v.want_hex) << v.passphrase;
  }
}

// The second implementation, run on inputs of this run: each side's output
// is checked by the other.
std::string Independent(const std::string& key, const std::string& passphrase, unsigned iterations) {
  const std::string command = "python3 " + std::string(OMBRIX_SOURCE_DIR) + "/tests/interop/passphrase_key.py " +
                              base::HexEncode(key) + " " + base::HexEncode(passphrase) + " " +
                              std::to_string(iterations);
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  std::string out = read ? line : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(PassphraseKeyTest, AgreesWithAnIndependentImplementation) {
  struct Input {
    std::string key;
    std::string passphrase;
    unsigned iterations;
  } const inputs[] = {
      {Bytes(7, 32), "P\xC3\xA4ssw\xC3\xB6rd \xF0\x9F\x94\x91", kPassphraseIterations},
      {Bytes(100, 32), std::string(1000, 'x'), 1000},
      {Bytes(200, 32), std::string("nul\0inside", 10), 3},
  };
  for (const Input& in : inputs) {
    auto [got, st] = PassphraseKey(in.key, in.passphrase, in.iterations);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(base::HexEncode(got), Independent(in.key, in.passphrase, in.iterations)) << in.iterations;
  }
}

TEST(PassphraseKeyTest, EachSecretChangesTheKey) {
  const std::string key = Bytes(1, 32);
  auto base = PassphraseKey(key, "one", 10).value;
  EXPECT_NE(PassphraseKey(key, "two", 10).value, base);
  EXPECT_NE(PassphraseKey(Bytes(2, 32), "one", 10).value, base);
  EXPECT_NE(base, key);
  EXPECT_EQ(base.size(), 32u);
}

TEST(PassphraseKeyTest, RefusesWhatIsNoDropKeyOrPassphrase) {
  EXPECT_EQ(PassphraseKey(Bytes(0, 31), "x").status.kind(), base::Status::Kind::kInvalidArgument);
  EXPECT_EQ(PassphraseKey(Bytes(0, 32), "").status.kind(), base::Status::Kind::kInvalidArgument);
}

}  // namespace
}  // namespace ombrix::crypto
