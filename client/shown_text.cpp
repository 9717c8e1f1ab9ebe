#include "client/shown_text.h"

#include <cstddef>

#include "base/strings.h"

namespace ombrix::client {
namespace {

void appendEscape(unsigned char c, std::string* out) {
  out->append("\\x");
  base::AppendHexByte(c, out);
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
