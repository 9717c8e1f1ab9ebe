// Fuzzes content sniffing.
//
// Properties: sniffing never crashes, always names a type with a "/", and looks
// at no byte past the first 512.
#include "server/http/sniff.h"

#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ombrix::server::DetectContentType;
  using ombrix::server::kSniffLength;
  std::string_view in = ombrix::fuzz::AsText(data, size);

  std::string_view type = DetectContentType(in);
  FUZZ_CHECK(!type.empty() && type.find('/') != std::string_view::npos);
  FUZZ_CHECK(DetectContentType(in.substr(0, kSniffLength)) == type);
  // Bytes beyond the window change nothing.
  if (in.size() >= kSniffLength) {
    std::string longer(in);
    longer.append(in);
    FUZZ_CHECK(DetectContentType(longer) == type);
  }
  return 0;
}
