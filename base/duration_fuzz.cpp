// Fuzzes duration texts.
//
// Properties: parsing never crashes; an unsigned text that parses to v parses
// to -v with a leading "-" and to v with a leading "+"; two unsigned texts made
// of pieces parse, written one after the other, to the sum of their values, or
// fail exactly when that sum is beyond the signed 64-bit range.
#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

bool hasSign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ombrix::base::ParseDuration;
  std::string_view in = ombrix::fuzz::AsText(data, size);
  std::string_view a, b;
  ombrix::fuzz::SplitAtNul(in, &a, &b);

  auto [whole, whole_st] = ParseDuration(in);
  (void)whole;
  if (!whole_st.ok()) FUZZ_CHECK(!whole_st.message().empty());

  auto [va, sta] = ParseDuration(a);
  if (sta.ok() && !hasSign(a)) {
    FUZZ_CHECK(va >= 0);
    auto [neg, neg_st] = ParseDuration("-" + std::string(a));
    FUZZ_CHECK(neg_st.ok() && neg == -va);
    auto [pos, pos_st] = ParseDuration("+" + std::string(a));
    FUZZ_CHECK(pos_st.ok() && pos == va);
  }

  auto [vb, stb] = ParseDuration(b);
  // "0" alone is not a piece: "1h" followed by "0" is a number without a unit.
  if (sta.ok() && stb.ok() && !hasSign(a) && !hasSign(b) && b != "0") {
    auto [sum, sum_st] = ParseDuration(std::string(a) + std::string(b));
    bool overflows = va > std::numeric_limits<int64_t>::max() - vb;
    if (overflows) {
      FUZZ_CHECK(!sum_st.ok());
    } else {
      FUZZ_CHECK(sum_st.ok() && sum == va + vb);
    }
  }
  return 0;
}
