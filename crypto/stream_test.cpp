#include "crypto/stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::crypto {
namespace {

using Kind = base::Status::Kind;

// Magic of 8 bytes and salt of 16, so the first segment starts at offset 24.
constexpr size_t kHeader = kStreamHeaderSize;
// 65,536 bytes of ciphertext and a 16-byte tag, 65,552 in all. Sealed segment i starts at kHeader
// + i * kSealed.
constexpr size_t kSealed = kSealedSegmentSize;

// Repeatable filler bytes from a linear congruential generator. For one seed a shorter string is a
// prefix of a longer one, and DamagedBodies relies on that when it compares the sink's bytes with
// its longest data.
std::string patterned(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A file size whose plaintext stream (length, metadata, data) is `plain` bytes.
uint64_t fileSizeForStream(std::string_view name, uint64_t plain) {
  // The metadata spells out the size in decimal, so its length depends on the result. The first
  // guess uses `plain` itself as the size, and the loop then settles the digit count. For "f.bin"
  // and 65,536 the metadata is 33 bytes, which gives 65,536 - 4 - 33 = 65,499, also five digits.
  // `plain` must have room for the prefix and the metadata, or the unsigned subtraction wraps.
  uint64_t size = plain - 4 - StreamMetadata(name, plain).size();
  for (int i = 0; i < 3; ++i) size = plain - 4 - StreamMetadata(name, size).size();
  return size;
}

// The plaintext stream as the format lays it out: length, metadata, data.
std::string plainStream(std::string_view metadata, std::string_view data) {
  // The length goes out as four bytes, highest first, which is the order the opener's
  // readMetadata() puts them together in: 29 becomes 00 00 00 1d.
  const auto n = static_cast<uint32_t>(metadata.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  out += metadata;
  out += data;
  return out;
}

// What an open gave: its status, the bytes the sink got, the metadata.
struct Opened {
  // The first failure from Feed or Finish, or the result of Finish when every feed went well.
  base::Status status;
  std::string data;
  // Can be true next to a failed status: the metadata is known once the first segment is released,
  // and a later segment may still fail.
  bool has_info = false;
  StreamInfo info;
};

// Seals and opens bodies, and builds damaged ones by cutting, corrupting and
// resealing bytes.
class StreamTest : public ::testing::Test {
 protected:
  // A fixed key and salt make sealing repeatable, so whole bodies can be compared byte for byte.
  const std::string key_ = patterned(32, 7);
  const std::string salt_ = patterned(kStreamSaltSize, 9);

  // The body of `data` named `name`, read from the sealer in reads of
  // `read_size` and from the file in reads of at most `source_step`.
  std::string seal(std::string_view data, std::string_view name = "f.bin", size_t read_size = 1 << 16,
                   size_t source_step = 1 << 20) {
    size_t pos = 0;
    auto source = [&](char* buf, size_t n) -> base::Result<size_t> {
      // Gives short reads of up to `source_step` bytes and then 0 once the data is used up, which
      // is how the sealer learns that the file has ended.
      const size_t m = std::min({n, data.size() - pos, source_step});
      std::memcpy(buf, data.data() + pos, m);
      pos += m;
      return m;
    };
    auto [sealer, st] = StreamSealer::CreateWithSalt(key_, salt_, name, data.size(), source);
    EXPECT_TRUE(st.ok()) << st.ToString();
    if (!st.ok()) return "";
    std::string body;
    std::vector<char> buf(read_size);
    for (;;) {
      auto [n, rst] = sealer->Read(buf.data(), buf.size());
      EXPECT_TRUE(rst.ok()) << rst.ToString();
      // A read of 0 bytes without an error is the end of the body.
      if (!rst.ok() || n == 0) break;
      body.append(buf.data(), n);
    }
    // Three counts must agree with what was really read: the size announced by the sealer, its
    // running count, and the size worked out from the name and file size alone.
    EXPECT_EQ(body.size(), sealer->BodySize());
    EXPECT_EQ(sealer->BytesRead(), sealer->BodySize());
    EXPECT_EQ(body.size(), StreamBodySize(name, data.size()));
    return body;
  }

  // Opens `body` fed in pieces of `step` bytes, with `key`.
  static Opened open(std::string_view body, std::string_view key, size_t step = 1 << 14) {
    Opened out;
    auto [opener, st] = StreamOpener::Create(key, [&](const char* p, size_t n) {
      out.data.append(p, n);
      return base::Status::OK();
    });
    EXPECT_TRUE(st.ok()) << st.ToString();
    // Feeding stops at the first failure and Finish is then skipped, so the status kept is the one
    // the fault first caused. An empty body skips the loop and is judged by Finish alone.
    for (size_t pos = 0; pos < body.size() && out.status.ok(); pos += step) {
      out.status = opener->Feed(body.data() + pos, std::min(step, body.size() - pos));
    }
    if (out.status.ok()) out.status = opener->Finish();
    if (opener->info() != nullptr) {
      out.has_info = true;
      // info() points into the opener, which is destroyed on return, so the metadata is copied
      // out.
      out.info = *opener->info();
    }
    return out;
  }
  Opened open(std::string_view body, size_t step = 1 << 14) const { return open(body, key_, step); }

  // A body sealed here, independently of StreamSealer, from any plaintext
  // stream, with the flag of each segment given by `last_flag` (by default
  // only the last one's is set).
  std::string sealPlain(std::string_view plain, std::vector<bool> last_flag = {}) const {
    // Rounds up, with at least one segment even for an empty stream: 65,536 bytes make one
    // segment, 65,537 make two.
    const size_t segments = std::max<size_t>(1, (plain.size() + kSegmentSize - 1) / kSegmentSize);
    // An empty vector asks for the default flags. A vector that is passed in needs an entry for
    // each segment, since last_flag[i] is read without a bounds check.
    if (last_flag.empty()) {
      last_flag.assign(segments, false);
      last_flag.back() = true;
    }
    auto [file_key, st] = DeriveStreamKey(key_, salt_);
    EXPECT_TRUE(st.ok());
    std::string body = std::string(kStreamMagic) + salt_;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (size_t i = 0; i < segments; ++i) {
      const std::string_view piece = plain.substr(i * kSegmentSize, kSegmentSize);
      // The nonce is the segment's index, big-endian, followed by a last-segment flag in byte 11.
      // Only the two low index bytes are filled in, enough for 65,536 segments. Segment 1, when it
      // is the last, has 1 in byte 10 and 1 in byte 11.
      unsigned char nonce[12] = {};
      nonce[10] = static_cast<unsigned char>(i);
      nonce[9] = static_cast<unsigned char>(i >> 8);
      nonce[11] = last_flag[i] ? 1 : 0;
      std::string out(piece.size() + 16, '\0');
      auto* o = reinterpret_cast<unsigned char*>(out.data());
      int n = 0;
      // The context is set up again for each segment because each has its own nonce. The 12 bytes
      // match the default IV length of GCM, so no length has to be set.
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(file_key.data()),
                         nonce);
      EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(piece.data()),
                        static_cast<int>(piece.size()));
      // GCM writes no more ciphertext here, but the tag can be fetched only after this call. It
      // then goes right behind the ciphertext, in the 16 bytes reserved for it.
      EVP_EncryptFinal_ex(ctx, o + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + piece.size());
      body += out;
    }
    EVP_CIPHER_CTX_free(ctx);
    return body;
  }

  // Sealed segment i of a body, and the body without it or with it elsewhere.
  static std::string segment(const std::string& body, size_t i) { return body.substr(kHeader + i * kSealed, kSealed); }
  static std::string without(std::string body, size_t i) { return body.erase(kHeader + i * kSealed, kSealed); }
  // `bit` counts from the lowest, 0 to 7. One changed bit is enough to make a tag fail.
  static std::string flipped(std::string body, size_t offset, int bit = 0) {
    body[offset] = static_cast<char>(body[offset] ^ (1 << bit));
    return body;
  }
};

TEST_F(StreamTest, IsStreamFormLooksAtTheFirstByte) {
  EXPECT_TRUE(IsStreamForm(0x89));
  // The loop variable is unsigned, so '\x88' arrives as 0x88, right below the accepted value, even
  // where char is signed.
  for (unsigned char c : {'A', '_', '-', '=', '\0', '\x88', '\xff'}) EXPECT_FALSE(IsStreamForm(c)) << int(c);
}

TEST_F(StreamTest, BodySizeMatchesTheLayout) {
  // Metadata of 29 bytes for an empty file named f.bin: one segment of 33 bytes.
  EXPECT_EQ(StreamMetadata("f.bin", 0), R"({"filename":"f.bin","size":0})");
  EXPECT_EQ(StreamBodySize("f.bin", 0), kHeader + 4 + 29 + 16);
  // Here the first argument is the length of the metadata, not a name. With the 4-byte prefix the
  // plaintext fills one segment exactly, and one file byte more adds a second segment and a second
  // tag.
  EXPECT_EQ(StreamBodySize(65536 - 4, 0), kHeader + 65536 + 16);
  EXPECT_EQ(StreamBodySize(65536 - 4, 1), kHeader + 65537 + 32);
  // The plaintext is 2^30 + 14 bytes: 16,384 full segments and one of 14 bytes, hence 16,385 tags.
  EXPECT_EQ(StreamBodySize(10, uint64_t{1} << 30), kHeader + 14 + (uint64_t{1} << 30) + 16 * 16385);
}

TEST_F(StreamTest, MetadataIsEscapedLikeThePayload) {
  EXPECT_EQ(StreamMetadata("a\"<b>&\n\xff.txt", 12), R"({"filename":"a\"\u003cb\u003e\u0026\n\ufffd.txt","size":12})");
  EXPECT_EQ(StreamMetadata("x", 9223372036854775807u), R"({"filename":"x","size":9223372036854775807})");
}

// Plaintext streams at and around the segment size, and several segments.
TEST_F(StreamTest, RoundTripsAtTheSegmentBoundaries) {
  const uint64_t plains[] = {33, 65535, 65536, 65537, 2 * 65536, 3 * 65536 + 7};
  for (uint64_t plain : plains) {
    // 33 is the stream of an empty file: 4 + 29 bytes. fileSizeForStream() would wrap below zero
    // for it, as its first guess counts a two-digit size.
    const uint64_t size = plain == 33 ? 0 : fileSizeForStream("f.bin", plain);
    const std::string data = patterned(size, static_cast<unsigned>(plain));
    const std::string body = seal(data);
    ASSERT_EQ(body.size(), kHeader + plain + 16 * ((plain + 65535) / 65536)) << plain;
    EXPECT_EQ(body.substr(0, 8), "\x89OMBS1\r\n") << plain;
    EXPECT_EQ(body.substr(8, 16), salt_) << plain;
    // Because of the 24-byte header, pieces of kSealed bytes end inside segments and not on their
    // borders. The largest step hands over the whole body in one feed.
    for (size_t step : {size_t{1000}, kSealed, kSealed + 1, size_t{1} << 20}) {
      const Opened o = open(body, step);
      ASSERT_TRUE(o.status.ok()) << plain << " step " << step << ": " << o.status.ToString();
      // Comparing inside EXPECT_TRUE keeps a failure from printing the whole contents.
      EXPECT_TRUE(o.data == data) << plain << " step " << step;
      ASSERT_TRUE(o.has_info) << plain;
      EXPECT_EQ(o.info.Filename, "f.bin") << plain;
      EXPECT_EQ(o.info.Size, size) << plain;
    }
  }
}

TEST_F(StreamTest, ByteAtATimeFeedOpensToo) {
  // With the length and metadata this is more than 65,536 bytes, so single bytes run through the
  // header, a full segment with its tag, and a short last segment.
  const std::string data = patterned(70000);
  const Opened o = open(seal(data), 1);
  ASSERT_TRUE(o.status.ok()) << o.status.ToString();
  EXPECT_TRUE(o.data == data);
}

// The body is the same whatever the sizes of the reads on either side.
TEST_F(StreamTest, BodyDoesNotDependOnReadSizes) {
  const std::string data = patterned(3 * 65536 + 100);
  const std::string want = seal(data);
  for (size_t read_size : {size_t{1}, size_t{777}, kSealed - 1, kSealed, kSealed + 1, size_t{1} << 20}) {
    for (size_t source_step : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
      if (read_size == 1 && source_step == 1) continue;  // slow and covered by its neighbours
      EXPECT_TRUE(seal(data, "f.bin", read_size, source_step) == want)
          << "read " << read_size << ", source " << source_step;
    }
  }
}

// Against a sealing written here from the layout alone.
TEST_F(StreamTest, SealerWritesTheLayout) {
  const std::string data = patterned(2 * 65536);
  const std::string meta = StreamMetadata("f.bin", data.size());
  EXPECT_TRUE(seal(data) == sealPlain(plainStream(meta, data)));
  EXPECT_TRUE(seal("") == sealPlain(plainStream(StreamMetadata("f.bin", 0), "")));
}

TEST_F(StreamTest, FreshSaltEachTime) {
  auto make = [&] {
    // Reports the end of the file at once, which fits the announced size of 0.
    auto source = [](char*, size_t) -> base::Result<size_t> { return size_t{0}; };
    auto [sealer, st] = StreamSealer::Create(key_, "e", 0, source);
    EXPECT_TRUE(st.ok());
    std::string body(sealer->BodySize(), '\0');
    auto [n, rst] = sealer->Read(body.data(), body.size());
    EXPECT_TRUE(rst.ok() && n == body.size());
    return body;
  };
  const std::string a = make(), b = make();
  EXPECT_NE(a.substr(8, 16), b.substr(8, 16));
  // The opener derives its key from the salt in the header, so this also shows that the salt
  // written is the one the segments were sealed with.
  EXPECT_TRUE(open(a).status.ok());
}

// The file ends early or grows while the sealer reads it: the failure comes
// before the last byte of the body.
TEST_F(StreamTest, FileThatChangesStopsTheBodyBeforeItsLastByte) {
  struct Case {
    const char* what;
    uint64_t announced;
    size_t actual;
  };
  const Case kCases[] = {
      {"empty file grew", 0, 1},
      {"grew by a byte", 3 * 65536, 3 * 65536 + 1},
      {"ended a byte early", 3 * 65536, 3 * 65536 - 1},
      {"ended before the last segment", 3 * 65536, 65536},
      {"ended at once", 1000, 0},
  };
  for (const auto& c : kCases) {
    const std::string data = patterned(c.actual);
    size_t pos = 0;
    auto source = [&](char* buf, size_t n) -> base::Result<size_t> {
      const size_t m = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, m);
      pos += m;
      return m;
    };
    auto [sealer, st] = StreamSealer::CreateWithSalt(key_, salt_, "f.bin", c.announced, source);
    ASSERT_TRUE(st.ok()) << c.what;
    char buf[10000];
    base::Status failure;
    for (;;) {
      auto [n, rst] = sealer->Read(buf, sizeof buf);
      if (!rst.ok()) {
        failure = rst;
        break;
      }
      ASSERT_NE(n, 0u) << c.what << ": the whole body went out";
    }
    EXPECT_EQ(failure.kind(), Kind::kChanged) << c.what;
    EXPECT_EQ(failure.message(), kFileChanged) << c.what;
    EXPECT_LT(sealer->BytesRead(), sealer->BodySize()) << c.what;
    auto [n, again] = sealer->Read(buf, sizeof buf);
    EXPECT_EQ(again.message(), kFileChanged) << c.what << ": the failure stays";
  }
}

TEST_F(StreamTest, SourceFailurePassesThrough) {
  auto source = [](char*, size_t) -> base::Result<size_t> { return base::Status::IOError("disk on fire"); };
  auto [sealer, st] = StreamSealer::CreateWithSalt(key_, salt_, "f.bin", 10, source);
  ASSERT_TRUE(st.ok());
  char buf[100];
  auto [n, rst] = sealer->Read(buf, sizeof buf);
  EXPECT_EQ(rst.message(), "disk on fire");
  // Not even the header goes out when the first read of the file fails.
  EXPECT_EQ(sealer->BytesRead(), 0u);
}

TEST_F(StreamTest, SealerRefusesWhatTheFormCannotHold) {
  auto source = [](char*, size_t) -> base::Result<size_t> { return size_t{0}; };
  auto too_long = StreamSealer::Create(key_, std::string(16384, 'a'), 0, source);
  EXPECT_EQ(too_long.status.kind(), Kind::kInvalidArgument);
  auto too_large = StreamSealer::Create(key_, "f", kMaxStreamFileSize + 1, source);
  EXPECT_EQ(too_large.status.kind(), Kind::kOutOfRange);
  // The longest name whose metadata still fits.
  const std::string name(kMaxMetadataSize - StreamMetadata("", 0).size(), 'a');
  EXPECT_TRUE(open(seal("", name)).status.ok());
}

TEST_F(StreamTest, SinkFailureStopsTheOpening) {
  const std::string body = seal(patterned(3 * 65536));
  int calls = 0;
  auto [opener, st] = StreamOpener::Create(key_, [&](const char*, size_t) {
    ++calls;
    return base::Status::IOError("No space left on device");
  });
  ASSERT_TRUE(st.ok());
  base::Status fed = opener->Feed(body.data(), body.size());
  EXPECT_EQ(fed.message(), "No space left on device");
  // The opener keeps its first failure, so Finish repeats the sink's message instead of judging
  // the body.
  EXPECT_EQ(opener->Finish().message(), "No space left on device");
  // The body holds four segments and all were fed in one call, so a single sink call shows that
  // the opener stopped at the first.
  EXPECT_EQ(calls, 1);
}

// Each fault of a body and what opening it says. The sink must never have
// been given a byte that is not the sender's.
TEST_F(StreamTest, DamagedBodies) {
  const std::string data = patterned(3 * 65536 + 500);  // four segments
  const std::string body = seal(data);
  ASSERT_EQ((body.size() - kHeader + kSealed - 1) / kSealed, 4u);
  const size_t last = kHeader + 3 * kSealed;  // where the last segment starts
  const std::string small = seal("hi");       // one segment
  const std::string meta = StreamMetadata("f.bin", 2);
  const size_t full_size = fileSizeForStream("f.bin", 2 * 65536);
  const std::string full = seal(patterned(full_size));  // two full segments
  const uint64_t one_full = fileSizeForStream("f.bin", 65536);

  struct Case {
    const char* what;
    std::string body;
    Kind kind;
    const char* message;
  };
  const Case kCases[] = {
      {"empty body", "", Kind::kCorruption, "too short"},
      {"magic alone", std::string(kStreamMagic), Kind::kCorruption, "too short"},
      {"header and a lone tag", small.substr(0, kHeader + 16), Kind::kCorruption, "too short"},
      {"not the magic", "hello, this is not a stream at all, no", Kind::kCorruption, "not a stream"},
      {"magic flipped", flipped(body, 0), Kind::kCorruption, "not a stream"},
      {"magic's last byte flipped", flipped(body, 7, 3), Kind::kCorruption, "not a stream"},
      {"salt flipped", flipped(body, 8 + 5), Kind::kCrypto, "decryption failed"},
      {"metadata length flipped", flipped(body, kHeader + 2), Kind::kCrypto, "decryption failed"},
      {"metadata flipped", flipped(body, kHeader + 10), Kind::kCrypto, "decryption failed"},
      {"data flipped", flipped(body, kHeader + kSealed + 100), Kind::kCrypto, "decryption failed"},
      {"tag flipped", flipped(body, kHeader + 2 * kSealed - 1, 7), Kind::kCrypto, "decryption failed"},
      {"last tag flipped", flipped(body, body.size() - 1), Kind::kCrypto, "decryption failed"},
      {"cut inside the last segment", body.substr(0, body.size() - 1), Kind::kCrypto, "decryption failed"},
      {"cut inside a middle segment", body.substr(0, kHeader + kSealed + 1000), Kind::kCrypto,
       "decryption failed"},
      {"cut after a whole segment", body.substr(0, last), Kind::kCorruption, "cut short"},
      {"cut inside the last tag", body.substr(0, last + 10), Kind::kCorruption, "cut short"},
      {"last segment dropped", without(body, 3), Kind::kCorruption, "cut short"},
      {"middle segment dropped", without(body, 1), Kind::kCrypto, "decryption failed"},
      {"segments swapped",
       body.substr(0, kHeader) + segment(body, 1) + segment(body, 0) + body.substr(kHeader + 2 * kSealed),
       Kind::kCrypto, "decryption failed"},
      {"segment duplicated", body.substr(0, kHeader + kSealed) + segment(body, 0) + body.substr(kHeader + kSealed),
       Kind::kCrypto, "decryption failed"},
      {"byte appended", body + "x", Kind::kCrypto, "decryption failed"},
      {"segment appended after a full last one", full + segment(full, 0), Kind::kCorruption,
       "data after the last segment"},
      {"byte appended after a full last one", full + "x", Kind::kCorruption, "data after the last segment"},
      {"empty final segment", sealPlain(plainStream(StreamMetadata("f.bin", one_full), patterned(one_full)), {false}) +
                                  std::string(16, 't'),
       Kind::kCorruption, "empty last segment"},
      {"wrong key", body, Kind::kCrypto, "decryption failed"},  // opened with another key below
      {"metadata over 16,384 bytes",
       sealPlain(plainStream(R"({"filename":"f","size":0})" + std::string(16384 - 25 + 1, ' '), "")),
       Kind::kCorruption, "metadata too long"},
      {"metadata length past the stream", sealPlain(plainStream(meta, "hi").substr(0, 20)), Kind::kCorruption,
       "metadata cut short"},
      {"stream shorter than the length", sealPlain(std::string(2, '\0'), {true}), Kind::kCorruption, "metadata cut short"},
      {"metadata not JSON", sealPlain(plainStream(R"({"filename":"f","size":0)", "")), Kind::kCorruption,
       "metadata is not JSON"},
      {"metadata an array", sealPlain(plainStream(R"(["f",0])", "")), Kind::kCorruption,
       "metadata is not a JSON object"},
      {"filename a number", sealPlain(plainStream(R"({"filename":5,"size":0})", "")), Kind::kCorruption,
       "file name in metadata is not a string"},
      {"size a string", sealPlain(plainStream(R"({"filename":"f","size":"0"})", "")), Kind::kCorruption,
       "size in metadata is not an integer from 0 to 2^63-1"},
      {"size negative", sealPlain(plainStream(R"({"filename":"f","size":-1})", "")), Kind::kCorruption,
       "size in metadata is not an integer from 0 to 2^63-1"},
      {"size 2^63", sealPlain(plainStream(R"({"filename":"f","size":9223372036854775808})", "")),
       Kind::kCorruption, "size in metadata is not an integer from 0 to 2^63-1"},
      {"size with a fraction", sealPlain(plainStream(R"({"filename":"f","size":0.0})", "")), Kind::kCorruption,
       "size in metadata is not an integer from 0 to 2^63-1"},
      {"size with an exponent", sealPlain(plainStream(R"({"filename":"f","size":1e0})", "x")),
       Kind::kCorruption, "size in metadata is not an integer from 0 to 2^63-1"},
      {"no filename", sealPlain(plainStream(R"({"size":0})", "")), Kind::kCorruption, "metadata has no file name"},
      {"folder a string", sealPlain(plainStream(R"({"filename":"f","folder":"yes"})", "")), Kind::kCorruption,
       "folder in metadata is not true or false"},
      {"case of a name is another member", sealPlain(plainStream(R"({"Filename":"f","size":0})", "")),
       Kind::kCorruption, "metadata has no file name"},
      {"size larger than the data", sealPlain(plainStream(StreamMetadata("f.bin", 3), "hi")), Kind::kCorruption,
       "less data than the metadata says"},
      {"size 2^63-1", sealPlain(plainStream(R"({"filename":"f","size":9223372036854775807})", "hi")),
       Kind::kCorruption, "less data than the metadata says"},
      {"size smaller than the data", sealPlain(plainStream(StreamMetadata("f.bin", 1), "hi")), Kind::kCorruption,
       "more data than the metadata says"},
      {"flag on a middle segment",
       sealPlain(plainStream(StreamMetadata("f.bin", 2 * 65536), patterned(2 * 65536)), {false, true, true}),
       Kind::kCorruption, "data after the last segment"},
      {"no flag on the last segment", sealPlain(plainStream(meta, "hi"), {false}), Kind::kCrypto,
       "decryption failed"},
      {"no flag on a full last segment", sealPlain(plainStream(StreamMetadata("f.bin", one_full), patterned(one_full)), {false}),
       Kind::kCorruption, "cut short"},
  };
  const std::string other_key = patterned(32, 99);
  for (const auto& c : kCases) {
    const bool wrong_key = std::string_view(c.what) == "wrong key";
    for (size_t step : {size_t{4096}, size_t{1} << 20}) {
      const Opened o = open(c.body, wrong_key ? std::string_view(other_key) : std::string_view(key_), step);
      EXPECT_EQ(o.status.kind(), c.kind) << c.what << " step " << step << ": " << o.status.ToString();
      EXPECT_EQ(o.status.message(), c.message) << c.what << " step " << step;
      EXPECT_TRUE(std::string_view(data).substr(0, o.data.size()) == o.data || o.data.size() < 10)
          << c.what << ": the sink got bytes that are not the file's";
    }
  }
}

// Members other than the two are ignored; a repeated one takes its last value.
TEST_F(StreamTest, MetadataRules) {
  struct Case {
    const char* json;
    const char* name;
  };
  // Each final size is 2, the length of "hi". In the case with 7 and then 2, the opening succeeds
  // only if the later value counts.
  const Case kCases[] = {
      {R"({"filename":"a","size":2})", "a"},
      {R"( { "size" : 2 , "filename" : "a" } )", "a"},
      {R"({"filename":"a","size":2,"mode":420,"tags":[1,{"x":null}],"filename":"b"})", "b"},
      {R"({"filename":"a","size":7,"size":2})", "a"},
      {R"({"filename":"caf\u00e9 \ud83d\ude00\n","size":2})", "caf\xc3\xa9 \xf0\x9f\x98\x80\n"},
      {R"({"filename":"","size":2})", ""},
      {R"({"filename":"../../etc/passwd","size":2})", "../../etc/passwd"},  // the caller makes names safe
  };
  for (const auto& c : kCases) {
    // The JSON has to reach the opener exactly as written here, so the body comes from sealPlain()
    // and not from the sealer, which writes its own metadata.
    const Opened o = open(sealPlain(plainStream(c.json, "hi")));
    ASSERT_TRUE(o.status.ok()) << c.json << ": " << o.status.ToString();
    EXPECT_EQ(o.info.Filename, c.name) << c.json;
    EXPECT_EQ(o.info.Size, 2u) << c.json;
    EXPECT_EQ(o.data, "hi") << c.json;
  }
}

// A stream whose length was not known when it began (a pipe, a folder's
// archive): the metadata has no size, and the flag of the last piece alone
// ends it. The sealer reads ahead one byte to know which piece is last.
TEST_F(StreamTest, UnsizedStreamsRoundTripAtTheSegmentBoundaries) {
  const std::string meta = UnsizedStreamMetadata("f.bin", false);
  EXPECT_EQ(meta, R"({"filename":"f.bin"})");
  EXPECT_EQ(UnsizedStreamMetadata("dir", true), R"({"filename":"dir","folder":true})");
  const size_t prefix = 4 + meta.size();
  for (const size_t plain : {prefix, prefix + 1, kSegmentSize - 1, kSegmentSize, kSegmentSize + 1,
                             2 * kSegmentSize, 3 * kSegmentSize + 17}) {
    for (const size_t step : {size_t{1} << 20, size_t{1000}}) {
      const std::string data = patterned(plain - prefix, static_cast<unsigned>(plain));
      size_t pos = 0;
      auto source = [&](char* buf, size_t n) -> base::Result<size_t> {
        const size_t m = std::min({n, data.size() - pos, step});
        std::memcpy(buf, data.data() + pos, m);
        pos += m;
        return m;
      };
      auto [sealer, st] = StreamSealer::CreateUnsized(key_, "f.bin", false, source);
      ASSERT_TRUE(st.ok()) << st.ToString();
      EXPECT_FALSE(sealer->SizeKnown());
      std::string body;
      char buf[7000];
      for (;;) {
        auto [n, rst] = sealer->Read(buf, sizeof buf);
        ASSERT_TRUE(rst.ok()) << rst.ToString();
        if (n == 0) break;
        body.append(buf, n);
      }
      const std::string label = std::to_string(plain) + "/" + std::to_string(step);
      EXPECT_EQ(body.size(), StreamBodySize(meta.size(), data.size())) << label;
      // The same layout as a body sealed apart from the sealer, salt aside.
      const std::string apart = sealPlain(plainStream(meta, data));
      EXPECT_EQ(body.substr(0, kStreamMagic.size()), apart.substr(0, kStreamMagic.size())) << label;
      const Opened o = open(body);
      ASSERT_TRUE(o.status.ok()) << label << ": " << o.status.ToString();
      EXPECT_EQ(o.data, data) << label;
      EXPECT_FALSE(o.info.SizeKnown) << label;
      EXPECT_FALSE(o.info.Folder) << label;
      const Opened a = open(apart);
      ASSERT_TRUE(a.status.ok()) << label;
      EXPECT_EQ(a.data, data) << label;
    }
  }
  // A folder says so; a sized stream says it has its size.
  const Opened folder = open(sealPlain(plainStream(UnsizedStreamMetadata("d", true), "tar")));
  ASSERT_TRUE(folder.status.ok());
  EXPECT_TRUE(folder.info.Folder);
  EXPECT_EQ(folder.info.Filename, "d");
  const Opened sized = open(seal("abc"));
  EXPECT_TRUE(sized.info.SizeKnown);
  EXPECT_FALSE(sized.info.Folder);
}

TEST_F(StreamTest, UnsizedStreamStillEndsOnlyAtItsLastFlag) {
  const std::string plain = plainStream(UnsizedStreamMetadata("f", false), patterned(2 * kSegmentSize));
  // Cut after a whole segment: without a size, only the missing flag shows it.
  const std::string body = sealPlain(plain);
  const Opened cut = open(body.substr(0, kHeader + kSealed));
  EXPECT_EQ(cut.status.kind(), Kind::kCorruption) << cut.status.ToString();
  EXPECT_EQ(cut.status.message(), "cut short");
  // A failing source passes its error through and ends the body.
  auto [sealer, st] = StreamSealer::CreateUnsized(key_, "f", false, [](char*, size_t) -> base::Result<size_t> {
    return base::Status::IOError("read f: broken");
  });
  ASSERT_TRUE(st.ok());
  char buf[100];
  auto [n, rst] = sealer->Read(buf, sizeof buf);
  EXPECT_EQ(rst.message(), "read f: broken");
  auto again = sealer->Read(buf, sizeof buf);
  EXPECT_FALSE(again.ok());
}

// A whole segment that verifies as one with more behind it is the sender's
// and goes out at once; the last one, which verifies only as the last, waits
// for Finish, and so do bytes that might yet turn out to be damage.
TEST_F(StreamTest, OpenerHandsOnEachSegmentOnceItsPlaceIsKnown) {
  // Two whole segments of plaintext stream: the second is the last and full.
  const size_t prefix = 4 + StreamMetadata("f.bin", 100000).size();  // a size of six digits
  // The prefix is 4 + 34 = 38 bytes, which leaves 131,034 for the file. That has six digits like
  // the size assumed above, so the prefix is right and the stream fills two segments exactly.
  const std::string data = patterned(2 * 65536 - prefix);
  const std::string body = seal(data);
  ASSERT_EQ(body.size(), kHeader + 2 * kSealed);
  std::string got;
  auto [opener, st] = StreamOpener::Create(key_, [&](const char* p, size_t n) {
    got.append(p, n);
    return base::Status::OK();
  });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(opener->info(), nullptr);
  // The first segment but its last byte: nothing verified yet.
  ASSERT_TRUE(opener->Feed(body.data(), kHeader + kSealed - 1).ok());
  // All the ciphertext of the segment is in, but its tag lacks a byte, so nothing may be handed
  // on.
  EXPECT_EQ(got.size(), 0u);
  EXPECT_EQ(opener->info(), nullptr);
  // Its last byte: it verifies as one with more behind it and goes out.
  ASSERT_TRUE(opener->Feed(body.data() + kHeader + kSealed - 1, 1).ok());
  EXPECT_EQ(got.size(), 65536 - prefix);
  ASSERT_NE(opener->info(), nullptr);
  EXPECT_EQ(opener->info()->Size, data.size());
  // The second, whole: it is the last, which only the end of the body shows.
  ASSERT_TRUE(opener->Feed(body.data() + kHeader + kSealed, kSealed).ok());
  // The segment failed to verify as one with more behind it. Feed still reports success, because
  // only a further byte or Finish can tell a last segment from a damaged one.
  EXPECT_EQ(got.size(), 65536 - prefix);
  ASSERT_TRUE(opener->Finish().ok());
  EXPECT_TRUE(got == data);
  // The earlier success does not cover later bytes: a non-empty feed after Finish is refused.
  EXPECT_EQ(opener->Feed("x", 1).kind(), Kind::kCorruption) << "bytes after Finish";
}

}  // namespace
}  // namespace ombrix::crypto
