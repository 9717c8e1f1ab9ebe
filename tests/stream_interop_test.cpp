// The stream form against an implementation of it written apart, in Python
// (tests/interop/stream_form.py): bodies sealed by each open with the other,
// and with the same salt both seal the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "crypto/stream.h"
#include "tests/harness.h"

namespace ombrix {
namespace {

using crypto::StreamOpener;
using crypto::StreamSealer;
using testing::ReadFile;
using testing::RunProcess;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

// Runs one sealed-stream format through two implementations: the C++ sealer and opener in process,
// and a Python script as a child process that swaps files with them through a temporary directory.
// The fixture holds the key, salt and directory, and its helpers seal, open or launch the script.
// A shared case table drives the tests in both directions, and a last test feeds damaged bodies to
// both openers and compares their errors as text. Without an executable interpreter, each test is
// skipped.
constexpr char kPython[] = "/usr/bin/python3";

std::string hex(std::string_view bytes) { return base::HexEncode(bytes); }

std::string script() { return std::string(OMBRIX_SOURCE_DIR) + "/tests/interop/stream_form.py"; }

class StreamInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython << " (install python3-cryptography)";
  }

  // Tests that compare bytes need this same key and salt on both sides; the script gets them as
  // hex arguments.
  const std::string key_ = testing::RandomBytes(32, 5);
  const std::string salt_ = testing::RandomBytes(16, 6);
  // gtest builds a new fixture for each test, so files left by one test are not seen by another.
  TempDir dir_;

  // Seals with the fixed salt_, so the result can be compared byte for byte. The checks are EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string sealHere(const std::string& data, const std::string& name) {
    size_t pos = 0;
    // Hands out data from pos onwards, at most n bytes a call, and returns 0 once all is read. It
    // captures locals by reference, so the sealer must not outlive this call.
    auto source = [&](char* buf, size_t n) -> base::Result<size_t> {
      const size_t m = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, m);
      pos += m;
      return m;
    };
    auto [sealer, st] = StreamSealer::CreateWithSalt(key_, salt_, name, data.size(), source);
    EXPECT_TRUE(st.ok()) << st.ToString();
    std::string body(sealer->BodySize(), '\0');
    // One Read must fill the whole buffer; a short count fails the test even with an OK status.
    auto [n, rst] = sealer->Read(body.data(), body.size());
    EXPECT_TRUE(rst.ok() && n == body.size()) << rst.ToString();
    return body;
  }

  struct Opened {
    base::Status status;
    std::string data;
    std::string name;
  };
  Opened openHere(const std::string& body) {
    Opened o;
    auto [opener, st] = StreamOpener::Create(key_, [&](const char* p, size_t n) {
      o.data.append(p, n);
      return base::Status::OK();
    });
    o.status = opener->Feed(body.data(), body.size());
    // Finish runs only after a good Feed, so the first error is the one kept.
    if (o.status.ok()) o.status = opener->Finish();
    if (opener->info() != nullptr) o.name = opener->info()->Filename;
    return o;
  }

  RunResult python(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kPython, script()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
};

struct Case {
  const char* what;
  size_t size;
  std::string name;
  // Differs from name only in the last case, where the invalid byte \xff comes back as
  // \xef\xbf\xbd, the UTF-8 replacement character.
  std::string opened_name;  // the name as the metadata carries it
};

// With the subtracted 38 added back, the second and third sizes give 65535 and 65537, one byte
// either side of 65536.
const Case kCases[] = {
    {"empty", 0, "empty.txt", "empty.txt"},
    {"one segment", 65535 - 4 - 34, "one.bin", "one.bin"},
    {"segment and a byte", 65537 - 4 - 34, "two.bin", "two.bin"},
    {"several segments", 5 * 65536 + 123, "many.bin", "many.bin"},
    {"name with escapes and a bad byte", 1000, "r\xc3\xa9sum\xc3\xa9 <draft> & \"x\"\t\xff\xe2\x80\xa8.txt",
     "r\xc3\xa9sum\xc3\xa9 <draft> & \"x\"\t\xef\xbf\xbd\xe2\x80\xa8.txt"},
};

TEST_F(StreamInteropTest, SealedHereOpensThere) {
  for (const auto& c : kCases) {
    const std::string data = testing::RandomBytes(c.size, static_cast<unsigned>(c.size));
    WriteFile(dir_.File("body"), sealHere(data, c.name));
    const RunResult r = python({"open", hex(key_), dir_.File("body"), dir_.File("out")});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.opened_name + "\n") << c.what;
    // Comparing inside EXPECT_TRUE keeps up to 327803 bytes of binary out of a failure message.
    EXPECT_TRUE(ReadFile(dir_.File("out")) == data) << c.what;
  }
}

TEST_F(StreamInteropTest, SealedThereOpensHereAndMatchesByteForByte) {
  for (const auto& c : kCases) {
    const std::string data = testing::RandomBytes(c.size, static_cast<unsigned>(c.size) + 1);
    WriteFile(dir_.File("file"), data);
    const RunResult r = python({"seal", hex(key_), c.name, dir_.File("file"), dir_.File("body"), hex(salt_)});
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    const std::string body = ReadFile(dir_.File("body"));
    EXPECT_TRUE(body == sealHere(data, c.name)) << c.what << ": the two sealers differ";
    const Opened o = openHere(body);
    ASSERT_TRUE(o.status.ok()) << c.what << ": " << o.status.ToString();
    EXPECT_EQ(o.name, c.opened_name) << c.what;
    EXPECT_TRUE(o.data == data) << c.what;
  }
}

TEST_F(StreamInteropTest, FreshSaltThereOpensHere) {
  const std::string data = testing::RandomBytes(200000, 3);
  WriteFile(dir_.File("file"), data);
  // No salt argument here, unlike the test above, so the script has to supply its own.
  const RunResult r = python({"seal", hex(key_), "f", dir_.File("file"), dir_.File("body")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string body = ReadFile(dir_.File("body"));
  // The salt sits at bytes 8 to 23 of the body, so sealed segments start at offset 24.
  EXPECT_NE(body.substr(8, 16), salt_);
  const Opened o = openHere(body);
  ASSERT_TRUE(o.status.ok()) << o.status.ToString();
  EXPECT_TRUE(o.data == data);
}

// Both sides refuse the same damaged bodies for the same reasons.
TEST_F(StreamInteropTest, DamagedBodiesFailThereToo) {
  const std::string body = sealHere(testing::RandomBytes(3 * 65536, 8), "f");
  constexpr size_t kSealed = crypto::kSealedSegmentSize;
  std::string flipped = body;
  // Byte 100 lies past the 24 leading bytes, inside the first sealed segment.
  flipped[100] ^= 1;
  const struct {
    const char* what;
    std::string body;
    const char* err;
  } kDamaged[] = {
      {"flipped bit", flipped, "decryption failed\n"},
      {"cut after a segment", body.substr(0, 24 + 2 * kSealed), "damaged: cut short\n"},
      {"segment appended", body + body.substr(24, kSealed), "decryption failed\n"},
      {"too short", body.substr(0, 40), "damaged: too short\n"},
  };
  for (const auto& d : kDamaged) {
    const Opened here = openHere(d.body);
    // Rebuilds the script's error line from the C++ status, so one expected string serves both
    // sides: a message "cut short" becomes "damaged: cut short" plus a newline, while a kCrypto
    // status drops its own message.
    EXPECT_EQ((here.status.kind() == base::Status::Kind::kCrypto ? "decryption failed"
                                                                 : "damaged: " + here.status.message()) +
                  "\n",
              d.err)
        << d.what;
    WriteFile(dir_.File("bad"), d.body);
    const RunResult r = python({"open", hex(key_), dir_.File("bad"), dir_.File("out")});
    EXPECT_EQ(r.status, 1) << d.what;
    EXPECT_EQ(r.err, d.err) << d.what;
    // Nothing in this test creates "out" beforehand, so its presence would mean the script left
    // output from a refused body.
    EXPECT_FALSE(testing::FileExists(dir_.File("out"))) << d.what;
  }
}

}  // namespace
}  // namespace ombrix
