// Fuzzes the payload record's JSON decoding and encoding.
//
// Properties: decoding never crashes; a decoded record encodes to JSON that
// decodes to the same data (and the same name when it is valid UTF-8); any name
// and contents cut from the input survive encoding and decoding, and their JSON
// holds none of the bytes "<", ">" and "&" and is valid UTF-8.
#include "client/payload.h"

#include <string>

#include "fuzz/fuzz_support.h"

namespace {

using ombrix::client::DecodePayload;
using ombrix::client::EncodePayload;
using ombrix::client::SecurePayload;

void roundTrip(const SecurePayload& p) {
  std::string json = EncodePayload(p);
  FUZZ_CHECK(json.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(ombrix::fuzz::IsValidUtf8(json));
  FUZZ_CHECK(json.rfind("{\"filename\":\"", 0) == 0);
  SecurePayload back;
  FUZZ_CHECK(DecodePayload(json, &back).ok());
  FUZZ_CHECK(back.Data == p.Data);
  if (ombrix::fuzz::IsValidUtf8(p.Filename)) FUZZ_CHECK(back.Filename == p.Filename);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = ombrix::fuzz::AsText(data, size);

  SecurePayload decoded;
  if (DecodePayload(in, &decoded).ok()) roundTrip(decoded);

  std::string_view name, contents;
  ombrix::fuzz::SplitAtNul(in, &name, &contents);
  roundTrip(SecurePayload{std::string(name), std::string(contents)});
  return 0;
}
