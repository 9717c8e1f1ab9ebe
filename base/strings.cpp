#include "base/strings.h"

#include <vector>

namespace ombrix::base {

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!IsLowerHexDigit(c)) return false;
  }
  return true;
}

void AppendHexByte(unsigned char b, std::string* out, HexCase hex_case) {
  const char* digits = hex_case == HexCase::kUpper ? kUpperHexDigits : kLowerHexDigits;
  out->push_back(digits[b >> 4]);
  out->push_back(digits[b & 0xF]);
}

std::string HexEncode(std::string_view bytes, HexCase hex_case) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) AppendHexByte(static_cast<unsigned char>(c), &out, hex_case);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned on purpose: where char is signed, bytes from 0x80 up would be negative and pass the c
  // < 0x20 test, escaping UTF-8 text.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          AppendHexByte(c, &out);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Has no short forms for controls, unlike Quote: a newline becomes \x0a, and a three-byte
// character becomes three \xNN groups.
std::string QuoteAscii(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      AppendHexByte(c, &out);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  // Past the end `at` gives 0, which is no continuation byte.
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out and fall through to 0, since they could only begin overlong forms
  // of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;           // no overlong forms
  // Must come before the 0xE1 to 0xEF range, which includes 0xED and would accept surrogates.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;     // no encoded surrogates
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;  // at most U+10FFFF
  return 0;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    // Stopping here also keeps the loop finite, as a length of 0 would never advance i.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Whether `path` is already as CleanFilePath leaves it: no empty, "." or ".."
// part and no trailing slash. Paths the store joins nearly always are.
bool isCleanFilePath(std::string_view path) {
  if (path.empty()) return false;
  size_t i = path[0] == '/' ? 1 : 0;
  if (i == path.size()) return true;  // "/"
  for (;;) {
    // After a trailing slash i equals path.size(), so the part is empty and the path counts as
    // unclean.
    const size_t slash = path.find('/', i);
    const std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

}  // namespace

std::string CleanFilePath(std::string_view path) {
  if (isCleanFilePath(path)) return std::string(path);
  const bool rooted = !path.empty() && path[0] == '/';
  // Works as a stack of views into `path`: "/a/./b/../c" pushes a and b, pops b, pushes c and
  // gives "/a/c".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be popped by the next one, or "../.." would shrink to ".". In a
      // rooted path with nothing left to pop, ".." is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  // Only a relative path can end up empty here, such as "a/.."; a rooted one still has its slash.
  if (out.empty()) return std::string(1, '.');
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace ombrix::base
