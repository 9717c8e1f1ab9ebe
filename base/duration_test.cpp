/*
 * Checks ParseDuration from several sides. Two tables pin down exact values for accepted texts and
 * exact messages for rejected ones. Sweeps and generated texts then cover the range limit,
 * agreement with integer arithmetic, whole nanoseconds over the full signed range, and arbitrary
 * bytes. The generators use fixed seeds, so a failing text comes back on the next run.
 */
#include "base/duration.h"

#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace ombrix::base {
namespace {

// Each unit is an integer multiple of the one before, so expected values carry no floating-point
// error; an hour is 3,600,000,000,000 ns.
constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1000 * kNs;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kM = 60 * kS;
constexpr int64_t kH = 60 * kM;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// One text that must parse, with its exact value in nanoseconds.
struct Accepted {
  std::string text;
  int64_t want;
};

// The rows near the 64-bit limit stay exact although fractions go through double. In
// "9223372036.854775807s" the nine fraction digits give a scale of 10^9, which equals the
// nanoseconds in a second, so the factor is 1.0 and exactly 854775807 is added.
// "0.3333333333333333333h" does depend on rounding: the true value lies just under 20 minutes, and
// exact truncation would give one nanosecond less.
const Accepted kAccepted[] = {
    // The lone zero, with and without sign.
    {"0", 0},
    {"+0", 0},
    {"-0", 0},
    // Every unit.
    {"1ns", 1 * kNs},
    {"1us", 1 * kUs},
    {"1\xC2\xB5s", 1 * kUs},  // micro sign U+00B5
    {"1\xCE\xBCs", 1 * kUs},  // Greek small mu U+03BC
    {"1ms", 1 * kMs},
    {"1s", 1 * kS},
    {"1m", 1 * kM},
    {"1h", 1 * kH},
    // Plain values and signs.
    {"5s", 5 * kS},
    {"+5s", 5 * kS},
    {"-5s", -5 * kS},
    {"24h", 24 * kH},
    {"90m", 90 * kM},
    {"-1h", -1 * kH},
    {"300ms", 300 * kMs},
    {"1478s", 1478 * kS},
    {"0s", 0},
    {"-0s", 0},
    {"00s", 0},
    {"007s", 7 * kS},
    // Several pieces, in any order and repeated.
    {"1h30m", 90 * kM},
    {"3h2m1s", 3 * kH + 2 * kM + 1 * kS},
    {"1s1h", 1 * kH + 1 * kS},
    {"1h1h", 2 * kH},
    {"-1h30m", -90 * kM},
    {"2h45m30s10ms5us3ns", 2 * kH + 45 * kM + 30 * kS + 10 * kMs + 5 * kUs + 3 * kNs},
    // Fractions.
    {"1.5h", 90 * kM},
    {"5.h", 5 * kH},
    {".5h", 30 * kM},
    {"0.5s", 500 * kMs},
    {"-.5s", -500 * kMs},
    {"1.004s", 1004 * kMs},
    {"1.0040s", 1004 * kMs},
    {"100.00100s", 100 * kS + 1 * kMs},
    {"0.0s", 0},
    {"1.5h30m", 2 * kH},
    {"0.1ns", 0},  // below a nanosecond
    {"1.9ns", 1},  // fractions of a nanosecond are cut, not rounded
    // Long fractions: digits beyond what can count are dropped, not overflowed.
    {"0.3333333333333333333h", 20 * kM},
    {"0.100000000000000000000h", 6 * kM},
    {"0.830103483285477580700h", 49 * kM + 48 * kS + 372539827 * kNs},
    {"1.00000000000000000000000000000000000000000000000000000000000000000000000000001s", 1 * kS},
    // The edges of the signed 64-bit range.
    {"9223372036854775807ns", kMax},
    {"9223372036854775.807us", kMax},
    {"9223372036854.775807ms", kMax},
    {"9223372036.854775807s", kMax},
    {"9223372036854775807.9ns", kMax},
    {"-9223372036854775808ns", kMin},
    {"-9223372036854775.808us", kMin},
    {"-9223372036.854775808s", kMin},
    {"2562047h", 2562047 * kH},
    {"-2562047h", -2562047 * kH},
    {"2562047h47m16.854775807s", kMax},
    {"9223372036854775806ns1ns", kMax},
};

TEST(ParseDurationTest, AcceptsTheGrammar) {
  for (const Accepted& c : kAccepted) {
    auto [got, st] = ParseDuration(c.text);
    EXPECT_TRUE(st.ok()) << c.text << ": " << st.ToString();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// One text that must fail, with its complete message. The text is a std::string so that a row can
// hold a NUL byte, given with an explicit length.
struct Rejected {
  std::string text;
  std::string message;
};

// The messages are raw strings, so "\xc2" in them is four visible characters, while in the text
// column it is a single byte. Which message appears depends on where the parser stops: in "1.5.5h"
// the piece "1.5" is followed directly by a point, so its unit is empty and reported as missing. A
// positive 2^63 ns passes the checks inside the loop and is refused only by the last one, after
// the sign is known.
const Rejected kRejected[] = {
    // Nothing, or a sign alone.
    {"", R"(invalid duration "")"},
    {"+", R"(invalid duration "+")"},
    {"-", R"(invalid duration "-")"},
    {"--1s", R"(invalid duration "--1s")"},
    {"+-1s", R"(invalid duration "+-1s")"},
    // A number without unit; only the lone "0" may do without one.
    {"3", R"(missing unit in duration "3")"},
    {"-3", R"(missing unit in duration "-3")"},
    {"3.4", R"(missing unit in duration "3.4")"},
    {"00", R"(missing unit in duration "00")"},
    {"-00", R"(missing unit in duration "-00")"},
    {"1h30", R"(missing unit in duration "1h30")"},
    {"1ms5", R"(missing unit in duration "1ms5")"},
    {"1.5.5h", R"(missing unit in duration "1.5.5h")"},
    // A piece without any digit.
    {"s", R"(invalid duration "s")"},
    {"h1", R"(invalid duration "h1")"},
    {".", R"(invalid duration ".")"},
    {".s", R"(invalid duration ".s")"},
    {".h", R"(invalid duration ".h")"},
    {"+.s", R"(invalid duration "+.s")"},
    {"1s.s", R"(invalid duration "1s.s")"},
    // Spaces are not allowed anywhere.
    {" 1s", R"(invalid duration " 1s")"},
    {"1s ", R"(unknown unit "s " in duration "1s ")"},
    {"1 s", R"(unknown unit " s" in duration "1 s")"},
    {"1h 30m", R"(unknown unit "h " in duration "1h 30m")"},
    // Unknown units: case matters and there are no days.
    {"1d", R"(unknown unit "d" in duration "1d")"},
    {"1H", R"(unknown unit "H" in duration "1H")"},
    {"1S", R"(unknown unit "S" in duration "1S")"},
    {"1hh", R"(unknown unit "hh" in duration "1hh")"},
    {"1sec", R"(unknown unit "sec" in duration "1sec")"},
    {"1e3s", R"(unknown unit "e" in duration "1e3s")"},
    {"0x10s", R"(unknown unit "x" in duration "0x10s")"},
    {"1h-30m", R"(unknown unit "h-" in duration "1h-30m")"},
    {"1h+30m", R"(unknown unit "h+" in duration "1h+30m")"},
    {"1\xC2\xB5", R"(unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
    {"1\xCE\xBC", R"(unknown unit "\xce\xbc" in duration "1\xce\xbc")"},
    {"1\xB5s", R"(unknown unit "\xb5s" in duration "1\xb5s")"},
    // Non-printable and special bytes are escaped in the message.
    {"1\xFFs", R"(unknown unit "\xffs" in duration "1\xffs")"},
    {std::string("1s\0", 3), R"(unknown unit "s\x00" in duration "1s\x00")"},
    {"1\ts", R"(unknown unit "\x09s" in duration "1\x09s")"},
    {"1\"s", R"(unknown unit "\"s" in duration "1\"s")"},
    {"1\\s", R"(unknown unit "\\s" in duration "1\\s")"},
    {"\x7f", R"(invalid duration "\x7f")"},
    {"\n", R"(invalid duration "\x0a")"},
    // Beyond the signed 64-bit range of nanoseconds.
    {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
    {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
    {"99999999999999999999ns", R"(invalid duration "99999999999999999999ns")"},
    {"18446744073709551616ns", R"(invalid duration "18446744073709551616ns")"},
    {"2562048h", R"(invalid duration "2562048h")"},
    {"-2562048h", R"(invalid duration "-2562048h")"},
    {"9223372036854775.808us", R"(invalid duration "9223372036854775.808us")"},
    {"2562047h47m16.854775808s", R"(invalid duration "2562047h47m16.854775808s")"},
    {"9223372036854775807ns1ns", R"(invalid duration "9223372036854775807ns1ns")"},
    {"-9223372036854775808ns1ns", R"(invalid duration "-9223372036854775808ns1ns")"},
    {"153722867280912931m", R"(invalid duration "153722867280912931m")"},
    // Two pieces of 2^63 each must not wrap around to zero.
    {"9223372036854775808ns9223372036854775808ns",
     R"(invalid duration "9223372036854775808ns9223372036854775808ns")"},
    {"-9223372036854775808ns9223372036854775808ns",
     R"(invalid duration "-9223372036854775808ns9223372036854775808ns")"},
    {"1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h2562000h",
     R"(invalid duration "1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h1h2562000h")"},
};

TEST(ParseDurationTest, RejectsEverythingElseWithItsMessage) {
  for (const Rejected& c : kRejected) {
    auto [got, st] = ParseDuration(c.text);
    EXPECT_FALSE(st.ok()) << c.text << " gave " << got;
    EXPECT_EQ(st.kind(), Status::Kind::kInvalidArgument) << c.text;
    EXPECT_EQ(st.message(), c.message) << c.text;
    // A failure must also leave the value at 0, so that no partial total from earlier pieces gets
    // out.
    EXPECT_EQ(got, 0) << c.text;
  }
}

// 2562047 hours are 9223369200000000000 ns and still fit; 2562048 hours are 9223372800000000000
// ns, above the maximum of 9223372036854775807.
TEST(ParseDurationTest, AcceptsEveryWholeHourUpToTheLimit) {
  // A sweep of the largest hour counts, to catch an off-by-one in the bound.
  for (int64_t h = 2562040; h <= 2562050; ++h) {
    std::string text = std::to_string(h) + "h";
    auto [got, st] = ParseDuration(text);
    if (h <= 2562047) {
      EXPECT_TRUE(st.ok()) << text;
      // The product is formed only in this branch, because h * kH would overflow int64_t for the
      // larger counts.
      EXPECT_EQ(got, h * kH) << text;
    } else {
      EXPECT_FALSE(st.ok()) << text;
    }
  }
}

// Random pieces against exact integer arithmetic. The fraction is scaled in
// floating point, so it may differ from the exact value by a nanosecond.
TEST(ParseDurationTest, RandomPiecesAgreeWithExactArithmetic) {
  // Micro appears here in two spellings, "us" and the one with the micro sign, which must give the
  // same factor.
  struct Unit {
    const char* name;
    int64_t nanos;
  } const units[] = {{"ns", kNs}, {"us", kUs}, {"\xC2\xB5s", kUs}, {"ms", kMs},
                     {"s", kS},   {"m", kM},   {"h", kH}};
  std::mt19937_64 rng(20240601);
  for (int round = 0; round < 20000; ++round) {
    std::string text = (rng() % 3 == 0) ? "-" : "";
    // 128 bits are needed for the intermediate products: nine fraction digits times the
    // nanoseconds of an hour reach about 3.6 * 10^21, far above the 64-bit range.
    __int128 exact = 0;
    bool negative = !text.empty();
    // Three pieces of under 100000 hours each stay below 300000 hours, well inside the limit of
    // 2562047, so every generated text must parse.
    int pieces = 1 + static_cast<int>(rng() % 3);
    for (int p = 0; p < pieces; ++p) {
      const Unit& u = units[rng() % std::size(units)];
      int64_t whole = static_cast<int64_t>(rng() % 100000);
      int frac_digits = static_cast<int>(rng() % 10);
      std::string frac;
      for (int d = 0; d < frac_digits; ++d) frac += static_cast<char>('0' + rng() % 10);
      text += std::to_string(whole);
      // Without fraction digits the point is left out as well, so both plain and fractional
      // numbers are produced.
      if (!frac.empty()) text += "." + frac;
      text += u.name;
      __int128 scale = 1, f = 0;
      for (char c : frac) {
        f = f * 10 + (c - '0');
        scale *= 10;
      }
      // Multiplying before dividing keeps the digits, and the division then cuts each piece down
      // to whole nanoseconds as the parser does. For "1.5h", f is 5 and scale 10, so the fraction
      // adds 5 * 3600000000000 / 10 = 1800000000000.
      exact += static_cast<__int128>(whole) * u.nanos + f * u.nanos / scale;
    }
    // The sign is applied after the sum, as in the parser, so cutting goes toward zero for
    // negative texts too.
    if (negative) exact = -exact;
    auto [got, st] = ParseDuration(text);
    ASSERT_TRUE(st.ok()) << text << ": " << st.ToString();
    __int128 diff = static_cast<__int128>(got) - exact;
    // Each piece is converted on its own and may be off by one nanosecond, so the tolerance grows
    // with the number of pieces.
    EXPECT_LE(diff < 0 ? -diff : diff, pieces) << text;
  }
}

TEST(ParseDurationTest, WholeNanosecondsRoundTrip) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 10000; ++round) {
    // Reading all 64 random bits as signed yields negative and positive values of any size. There
    // is no fraction, so the result must match exactly, without tolerance.
    int64_t v = static_cast<int64_t>(rng());
    auto [got, st] = ParseDuration(std::to_string(v) + "ns");
    ASSERT_TRUE(st.ok()) << v;
    EXPECT_EQ(got, v);
  }
}

TEST(ParseDurationTest, ArbitraryBytesNeverCrash) {
  // The alphabet holds the bytes of both two-byte micro spellings separately, so random picks
  // produce broken sequences as well as whole ones.
  const char alphabet[] = "0123456789.+-nsuhm\xC2\xB5\xCE\xBC x";
  std::mt19937 rng(99);
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    size_t len = rng() % 30;
    // Subtracting one leaves out the literal's terminating NUL. Lengths run from 0 to 29, so the
    // empty text occurs too.
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    auto [got, st] = ParseDuration(text);
    if (!st.ok()) {
      EXPECT_EQ(got, 0) << text;
      EXPECT_EQ(st.message().rfind("", 0), 0u) << text;
    }
  }
}

}  // namespace
}  // namespace ombrix::base
