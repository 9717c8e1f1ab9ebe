#include "client/shown_text.h"

#include <cstddef>

namespace ombrix::client {
namespace {

void appendEscape(unsigned char c, std::string* out) {
  static const char digits[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(digits[c >> 4]);
  out->push_back(digits[c & 15]);
}

// The length of the valid UTF-8 sequence that starts at text[i] (2 to 4), or 0.
size_t utf8Length(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = at(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string ShownText(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      if (breaks == LineBreaks::kKept && (c == '\n' || c == '\t')) {
        out.push_back(static_cast<char>(c));
      } else {
        appendEscape(c, &out);
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = utf8Length(text, i);
    if (n == 0) {
      // A byte that begins no character: a terminal in an 8-bit mode takes
      // 0x80-0x9f as a C1 control, so those are escaped; the rest pass.
      if (c <= 0x9f) {
        appendEscape(c, &out);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      appendEscape(c, &out);
      appendEscape(static_cast<unsigned char>(text[i + 1]), &out);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace ombrix::client
