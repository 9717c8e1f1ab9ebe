#include "base/json_text.h"

#include "base/strings.h"

namespace ombrix::base {

void AppendJsonEscaped(std::string_view s, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the pending run of characters that need no escape
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const char* escape = nullptr;
    char unicode[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    size_t width = 1;
    if (c < 0x80) {
      switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        case '<': escape = "\\u003c"; break;
        case '>': escape = "\\u003e"; break;
        case '&': escape = "\\u0026"; break;
        default:
          if (c < 0x20) {
            unicode[4] = kLowerHexDigits[c >> 4];
            unicode[5] = kLowerHexDigits[c & 0x0F];
            escape = unicode;
          }
      }
    } else {
      width = Utf8SequenceLength(s, i);
      if (width == 0) {
        // One replacement character per byte that begins no valid sequence;
        // the bytes after it are looked at on their own.
        escape = "\\ufffd";
        width = 1;
      } else if (width == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        escape = p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      }
    }
    if (escape != nullptr) {
      out->append(s.data() + run, i - run);
      out->append(escape);
      run = i + width;
    }
    i += width;
  }
  out->append(s.data() + run, n - run);
}

}  // namespace ombrix::base
