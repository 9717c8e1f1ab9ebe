// Fuzzes the decoding of configuration texts.
//
// Properties: decoding never crashes; a text followed by a stray "x" is never
// well-formed and changes nothing; a text that begins with a byte-order mark
// changes nothing; any valid UTF-8 string and any integer from 0 to the signed
// 64-bit maximum, written as a JSON document, decode to exactly themselves, and
// a negative one is refused.
#include "server/config/config.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"

namespace {

using ombrix::server::Config;

Config sentinel() {
  Config c;
  c.Port = "sentinel-port";
  c.StoragePath = "sentinel-path";
  c.MaxFileSize = 4242;
  c.Retention = "sentinel-retention";
  return c;
}

bool sameFields(const Config& a, const Config& b) {
  return a.Port == b.Port && a.StoragePath == b.StoragePath && a.MaxFileSize == b.MaxFileSize &&
         a.Retention == b.Retention;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ombrix::server::DecodeConfig;
  std::string_view in = ombrix::fuzz::AsText(data, size);

  Config cfg = sentinel();
  (void)DecodeConfig(in, &cfg);  // any outcome; only the properties below are checked

  Config trailing = sentinel();
  ombrix::base::Status st = DecodeConfig(std::string(in) + "x", &trailing);
  FUZZ_CHECK(!st.ok());
  FUZZ_CHECK(sameFields(trailing, sentinel()));

  Config bom = sentinel();
  (void)DecodeConfig("\xEF\xBB\xBF" + std::string(in), &bom);  // refused; the fields tell
  FUZZ_CHECK(sameFields(bom, sentinel()));

  if (ombrix::fuzz::IsValidUtf8(in)) {
    std::string quoted = nlohmann::json(std::string(in)).dump();
    std::string doc = "{\"port\":" + quoted + ",\"Storage_Path\":" + quoted + ",\"retention\":null}";
    Config got;
    st = DecodeConfig(doc, &got);
    FUZZ_CHECK(st.ok());
    FUZZ_CHECK(got.Port == in && got.StoragePath == in && got.Retention.empty());
  }

  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    Config got;
    st = DecodeConfig("{\"max_file_size\":" + std::to_string(n) + "}", &got);
    // A negative size is refused and leaves the field as it was.
    FUZZ_CHECK(n >= 0 ? st.ok() && got.MaxFileSize == n : !st.ok() && got.MaxFileSize == Config{}.MaxFileSize);
  }
  return 0;
}
