// Fuzzes the flag parser with argument vectors cut from the input at NUL bytes.
//
// Properties: parsing never crashes; on success the arguments left over are a
// tail of the input, and every flag holds its default or a value that occurs in
// the arguments; the usage listing does not depend on what was parsed.
#include "base/flags.h"

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

std::FILE* devNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

bool occursIn(const std::vector<std::string>& args, const std::string& value) {
  for (const std::string& a : args) {
    if (a == value) return true;
    size_t eq = a.find('=');
    if (eq != std::string::npos && a.compare(eq + 1, std::string::npos, value) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ombrix::base::FlagSet;
  std::string_view in = ombrix::fuzz::AsText(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= in.size() && args.size() < 64) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) nul = in.size();
    args.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  if (in.empty()) args.clear();

  FlagSet set("get");
  std::string* id = set.String("id", "", "Item ID");
  std::string* key = set.String("key", "", "Decryption key");
  std::string* host = set.String("host", "http://localhost:8080", "Server URL");
  const std::string usage_before = set.Usage();

  FlagSet::Outcome outcome = set.ParseNoExit(args, devNull());
  FUZZ_CHECK(set.Usage() == usage_before);
  FUZZ_CHECK(usage_before.rfind("Usage of get:\n", 0) == 0);
  if (outcome == FlagSet::Outcome::kOk) {
    const std::vector<std::string>& rest = set.Args();
    FUZZ_CHECK(rest.size() <= args.size());
    FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));
    FUZZ_CHECK(id->empty() || occursIn(args, *id));
    FUZZ_CHECK(key->empty() || occursIn(args, *key));
    FUZZ_CHECK(*host == "http://localhost:8080" || occursIn(args, *host));
    // Whatever stopped the parse is not a flag, unless it came after "--".
    if (!rest.empty()) {
      const std::string& first = rest.front();
      bool after_double_dash = rest.size() < args.size() && args[args.size() - rest.size() - 1] == "--";
      FUZZ_CHECK(after_double_dash || first.size() < 2 || first[0] != '-');
    }
  }

  // Quote always gives one double-quoted token without raw control bytes.
  std::string quoted = ombrix::base::Quote(std::string(in));
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (unsigned char c : quoted) FUZZ_CHECK((c >= 0x20 && c != 0x7f) || c >= 0x80);
  return 0;
}
