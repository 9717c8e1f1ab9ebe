#include "server/config/json_repair.h"

#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace ombrix::server {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The value of the four hex digits at `s[i]`, or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = base::HexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The length of the JSON number at `s[i]` (grammar -?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?),
// or 0 when none begins there.
size_t numberLength(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j >= s.size() || !base::IsDigit(s[j])) return 0;
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < s.size() && base::IsDigit(s[j])) ++j;
  }
  if (j + 1 < s.size() && s[j] == '.' && base::IsDigit(s[j + 1])) {
    j += 2;
    while (j < s.size() && base::IsDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && base::IsDigit(s[k])) {
      while (k < s.size() && base::IsDigit(s[k])) ++k;
      j = k;
    }
  }
  return j - i;
}

// Copies the string escape at `s[i]` (a backslash) to `out`; returns its length.
size_t copyEscape(std::string_view s, size_t i, std::string* out) {
  if (i + 1 >= s.size() || s[i + 1] != 'u' || hex4(s, i + 2) < 0) {
    // Any other escape, valid or not, is the reader's to judge. A following
    // non-ASCII byte is left to the UTF-8 repair.
    size_t n = (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80) ? 2 : 1;
    out->append(s.substr(i, n));
    return n;
  }
  int u = hex4(s, i + 2);
  if (u >= 0xD800 && u <= 0xDBFF) {
    int low = (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? hex4(s, i + 8) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      out->append(s.substr(i, 12));
      return 12;
    }
    out->append("\\uFFFD");
    return 6;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) {
    out->append("\\uFFFD");
    return 6;
  }
  out->append(s.substr(i, 6));
  return 6;
}

}  // namespace

std::string RepairForReader(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t n = base::Utf8SequenceLength(s, i);
      if (n == 0) {
        out.append(kReplacement);
        i += 1;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    } else if (in_string) {
      if (c == '\\') {
        i += copyEscape(s, i, &out);
        continue;
      }
      if (c == '"') in_string = false;
      out.push_back(c);
      ++i;
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
    } else if (size_t n = numberLength(s, i); n > 0) {
      std::string token(s.substr(i, n));
      // Only numbers beyond the double range are swapped: "0.0" is refused by
      // every field just as the number it stands for would be, and skipped
      // elsewhere.
      if (std::isfinite(std::strtod(token.c_str(), nullptr))) {
        out.append(token);
      } else {
        out.append("0.0");
      }
      i += n;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace ombrix::server
