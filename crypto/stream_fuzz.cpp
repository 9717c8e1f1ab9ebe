// Fuzzes opening stream bodies.
//
// Properties: the input taken as a whole body never crashes the opener and
// never opens (a tag cannot be forged by chance); the input taken as a
// plaintext stream and sealed segment by segment either opens or fails as
// damaged, never as a decryption failure, and when it opens the bytes the
// sink got are exactly the stream's bytes after the metadata; fed in pieces
// of any size, the outcome is the same.
#include <string>

#include "crypto/segment.h"
#include "crypto/stream.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace ombrix::crypto;
using ombrix::base::Status;

const std::string kKey(32, '\x5a');
const std::string kSalt(kStreamSaltSize, '\x33');

struct Outcome {
  Status status;
  std::string data;
};

Outcome openBody(std::string_view body, size_t step) {
  Outcome out;
  auto [opener, st] = StreamOpener::Create(kKey, [&](const char* p, size_t n) {
    out.data.append(p, n);
    return Status::OK();
  });
  for (size_t pos = 0; pos < body.size() && out.status.ok(); pos += step) {
    out.status = opener->Feed(body.data() + pos, std::min(step, body.size() - pos));
  }
  if (out.status.ok()) out.status = opener->Finish();
  return out;
}

std::string sealStream(std::string_view plain) {
  auto [file_key, kst] = DeriveStreamKey(kKey, kSalt);
  auto [cipher, st] = SegmentCipher::Create(file_key, true);
  FUZZ_CHECK(kst.ok() && st.ok());
  std::string body = std::string(kStreamMagic) + kSalt;
  const size_t count = std::max<size_t>(1, (plain.size() + kSegmentSize - 1) / kSegmentSize);
  for (size_t i = 0; i < count; ++i) {
    const std::string_view piece = plain.substr(i * kSegmentSize, kSegmentSize);
    std::string sealed(piece.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    FUZZ_CHECK(cipher->Seal(i, i + 1 == count, reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), out)
                   .ok());
    body += sealed;
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = ombrix::fuzz::AsText(data, size);
  const size_t step = size > 0 ? 1 + data[0] * 257 % 70000 : 1;

  FUZZ_CHECK(!openBody(in, step).status.ok());

  const std::string body = sealStream(in);
  const Outcome whole = openBody(body, body.size() + 1);
  const Outcome pieces = openBody(body, step);
  FUZZ_CHECK(whole.status.kind() == pieces.status.kind() && whole.status.message() == pieces.status.message());
  if (whole.status.ok()) {
    FUZZ_CHECK(whole.data == pieces.data);
    const uint32_t n = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    FUZZ_CHECK(whole.data == in.substr(4 + n));
  } else {
    FUZZ_CHECK(whole.status.kind() == Status::Kind::kCorruption);
  }
  return 0;
}
