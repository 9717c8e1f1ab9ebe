#include "client/shown_text.h"

#include <cstddef>

#include "base/strings.h"

namespace ombrix::client {
namespace {

void appendEscape(unsigned char c, std::string* out) {
  out->append("\\x");
  base::AppendHexByte(c, out);
}

// Unicode's format characters (general category Cf), as ranges.
struct Range {
  char32_t first, last;
};
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool isFormat(char32_t c) {
  for (const Range& r : kFormat) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// The code point of the valid UTF-8 sequence of `n` bytes at `p`.
char32_t decode(const unsigned char* p, size_t n) {
  if (n == 1) return p[0];
  char32_t c = p[0] & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3f);
  return c;
}

}  // namespace

std::string SafeFileName(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    size_t n = c < 0x80 ? 1 : base::Utf8SequenceLength(name, i);
    if (n == 0) {
      if (c > 0x9f) out.push_back(static_cast<char>(c));  // not UTF-8, and no control either
      ++i;
      continue;
    }
    const char32_t cp = decode(reinterpret_cast<const unsigned char*>(name.data()) + i, n);
    const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    if (!control && !isFormat(cp)) out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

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
    size_t n = base::Utf8SequenceLength(text, i);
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
