// Fuzzes base64 in both alphabets.
//
// Properties: encoding then decoding gives the input back, and the encoding has
// the padded length and only characters of its alphabet; any text that decodes
// re-encodes to a text that decodes to the same bytes; decoding never crashes.
#include "base/base64.h"

#include <string>

#include "fuzz/fuzz_support.h"

namespace {

using ombrix::base::Base64Alphabet;

bool inAlphabet(char c, Base64Alphabet alphabet) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '=') return true;
  return alphabet == Base64Alphabet::kStandard ? (c == '+' || c == '/') : (c == '-' || c == '_');
}

void check(std::string_view in, Base64Alphabet alphabet) {
  using namespace ombrix::base;
  std::string text = Base64Encode(in, alphabet);
  FUZZ_CHECK(text.size() == Base64EncodedLength(in.size()));
  for (char c : text) FUZZ_CHECK(inAlphabet(c, alphabet));
  std::string appended = "x";
  Base64EncodeAppend(in, alphabet, &appended);
  FUZZ_CHECK(appended == "x" + text);
  auto [back, st] = Base64Decode(text, alphabet);
  FUZZ_CHECK(st.ok() && back == in);

  auto [decoded, dst] = Base64Decode(in, alphabet);
  if (dst.ok()) {
    FUZZ_CHECK(decoded.size() <= in.size() / 4 * 3);
    auto [again, ast] = Base64Decode(Base64Encode(decoded, alphabet), alphabet);
    FUZZ_CHECK(ast.ok() && again == decoded);
  } else {
    FUZZ_CHECK(!dst.message().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = ombrix::fuzz::AsText(data, size);
  check(in, Base64Alphabet::kStandard);
  check(in, Base64Alphabet::kUrlSafe);
  return 0;
}
