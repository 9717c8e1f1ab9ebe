// Small text helpers that several parts of the program share: character
// classes, hexadecimal, quoting for messages, UTF-8 well-formedness and
// lexical path cleaning. Every function is pure and thread-safe.
#ifndef OMBRIX_BASE_STRINGS_H_
#define OMBRIX_BASE_STRINGS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::base {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// '0' to '9' only, whatever the locale.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A hex digit in either case.
constexpr bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A hex digit as this program writes them: '0' to '9' and 'a' to 'f'.
constexpr bool IsLowerHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// ASCII letters in lower case; every other byte as it is.
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Comparisons that take ASCII letters in either case as the same.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// The value of a hex digit in either case (0 to 15), or -1 for any other byte.
int HexValue(char c);

// Whether every byte of `s` is a lowercase hex digit (true for "").
bool IsLowerHex(std::string_view s);

enum class HexCase { kLower, kUpper };

// Appends the two hex digits of `b`, high nibble first.
void AppendHexByte(unsigned char b, std::string* out, HexCase hex_case = HexCase::kLower);

// Every byte of `bytes` as two hex digits.
std::string HexEncode(std::string_view bytes, HexCase hex_case = HexCase::kLower);

// `s` in double quotes for a message or a usage line: '"' and '\' are
// escaped, the C escapes \a \b \f \n \r \t \v stand for their controls, any
// other control byte (below 0x20, and DEL) is written \xNN, and every other
// byte, UTF-8 included, passes as it is.
std::string Quote(std::string_view s);

// `s` in double quotes with '"' and '\' escaped and every byte outside
// printable ASCII (below 0x20, and 0x7f and above) written \xNN, so that a
// message stays one line of plain ASCII whatever it quotes.
std::string QuoteAscii(std::string_view s);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i],
// or 0 when none does there (a stray continuation byte, an overlong form, an
// encoded surrogate, a code point above U+10FFFF, or a sequence cut short by
// the end of `s`).
// REQUIRES: i < s.size()
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Whether all of `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// Lexical cleaning of a file path: doubled separators and "." elements drop
// out, ".." removes the element before it (or, in a rooted path, itself);
// relative paths stay relative, leading ".." of a relative path stay, and ""
// becomes ".". The file system is not consulted.
std::string CleanFilePath(std::string_view path);

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_STRINGS_H_
