#include "base/duration.h"

#include <string>

#include "base/strings.h"

namespace ombrix::base {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of INT64_MIN

// Consumes the leading decimal digits of `*s` into `*value`. Returns false
// when the number exceeds 2^63, the largest magnitude a duration can hold.
bool leadingInt(std::string_view* s, uint64_t* value) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (x > kLimit) return false;
  }
  *value = x;
  s->remove_prefix(i);
  return true;
}

// Consumes the leading decimal digits of `*s` as a fraction: `*value` over
// `*scale`. Digits beyond what 63 bits can hold are consumed but dropped;
// they are far below a nanosecond of any unit.
void leadingFraction(std::string_view* s, uint64_t* value, double* scale) {
  uint64_t x = 0;
  double sc = 1;
  bool full = false;
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    if (full) continue;
    if (x > (kLimit - 1) / 10) {
      full = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kLimit) {
      full = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  *value = x;
  *scale = sc;
  s->remove_prefix(i);
}

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [orig] { return Status::InvalidArgument("invalid duration " + QuoteAscii(orig)); };

  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;  // magnitude, at most 2^63
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();

    uint64_t whole = 0;
    size_t before = s.size();
    if (!leadingInt(&s, &whole)) return invalid();
    bool had_whole = s.size() != before;

    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(&s, &frac, &scale);
      had_frac = s.size() != before;
    }
    if (!had_whole && !had_frac) return invalid();  // "." or ".h": no digit at all

    // The unit runs up to the next digit or point.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Status::InvalidArgument("missing unit in duration " + QuoteAscii(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return Status::InvalidArgument("unknown unit " + QuoteAscii(u) + " in duration " + QuoteAscii(orig));
    }

    if (whole > kLimit / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      // frac/scale < 1, so this adds less than one unit and cannot wrap.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    if (v > kLimit - total) return invalid();
    total += v;
  }

  if (neg) return static_cast<int64_t>(~total + 1);  // wraps to INT64_MIN for 2^63
  if (total > kLimit - 1) return invalid();
  return static_cast<int64_t>(total);
}

}  // namespace ombrix::base
