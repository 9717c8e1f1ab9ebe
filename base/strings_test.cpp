/*
 * Table-driven checks of the string helpers: hex digit classes and encoding, quoting, UTF-8
 * checking and path cleaning. A test walks its rows of input and expected result and calls the
 * helper on them. The comparisons are EXPECT checks, so a failed row is reported and the rest
 * still run, and the streamed text tells which row it was. The tests share no state and can run in
 * any order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::base {
namespace {

TEST(StringsTest, DigitClasses) {
  // The counter is an int because a char could not reach 256 and the loop would not end. Where
  // char is signed, values from 128 up become negative, which exercises a helper that uses its
  // argument as an index.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool digit = i >= '0' && i <= '9';
    const bool lower = digit || (i >= 'a' && i <= 'f');
    const bool hex = lower || (i >= 'A' && i <= 'F');
    EXPECT_EQ(IsDigit(c), digit) << i;
    EXPECT_EQ(IsLowerHexDigit(c), lower) << i;
    EXPECT_EQ(IsHexDigit(c), hex) << i;
    const int want = digit ? i - '0' : (i >= 'a' && i <= 'f') ? i - 'a' + 10 : (i >= 'A' && i <= 'F') ? i - 'A' + 10 : -1;
    EXPECT_EQ(HexValue(c), want) << i;
  }
}

TEST(StringsTest, IsLowerHex) {
  static const struct {
    const char* input;
    bool want;
  } kCases[] = {
      {"", true},           {"0123456789abcdef", true}, {"00ff", true}, {"00FF", false},
      {"0x1", false},       {"abcdefg", false},         {" 1", false},  {"12-34", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsLowerHex(c.input), c.want) << c.input;
}

TEST(StringsTest, HexEncode) {
  static const struct {
    // The input is a std::string so that it can hold a NUL byte: a literal with nothing but NUL
    // would convert to an empty string.
    std::string input;
    std::string lower;
    std::string upper;
  } kCases[] = {
      {"", "", ""},
      {std::string(1, '\0'), "00", "00"},
      {"\x01\x7f\x80\xff", "017f80ff", "017F80FF"},
      {"Ombrix", "4f6d62726978", "4F6D62726978"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(HexEncode(c.input), c.lower) << c.lower;
    EXPECT_EQ(HexEncode(c.input, HexCase::kUpper), c.upper) << c.lower;
  }
  std::string out = "x";
  // The byte goes behind what the string already holds and keeps its leading zero: "x" grows to
  // "xab" and then to "xab0C".
  AppendHexByte(0xab, &out);
  AppendHexByte(0x0c, &out, HexCase::kUpper);
  EXPECT_EQ(out, "xab0C");
}

TEST(StringsTest, Quote) {
  static const struct {
    std::string input;
    std::string quote;
    std::string ascii;
  } kCases[] = {
      {"", "\"\"", "\"\""},
      {"ombrix.json", "\"ombrix.json\"", "\"ombrix.json\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\t\n\x01", "\"\\t\\n\\x01\"", "\"\\x09\\x0a\\x01\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\"", "\"\\x07\\x08\\x0c\\x0d\\x0b\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\"", "\"\\x00\\x1f\\x7f\""},
      // UTF-8 passes Quote as it is; QuoteAscii writes every byte of it.
      {"7\xc3\xa9", "\"7\xc3\xa9\"", "\"7\\xc3\\xa9\""},
      {"\x80\xff", "\"\x80\xff\"", "\"\\x80\\xff\""},
  };
  // The label is the QuoteAscii form because that is printable in every row, while the input may
  // hold control bytes or broken UTF-8.
  for (const auto& c : kCases) {
    EXPECT_EQ(Quote(c.input), c.quote) << c.ascii;
    EXPECT_EQ(QuoteAscii(c.input), c.ascii) << c.ascii;
  }
}

TEST(StringsTest, Utf8) {
  static const struct {
    std::string input;
    size_t first;  // Utf8SequenceLength(input, 0)
    bool valid;
  } kCases[] = {
      {"a", 1, true},
      {std::string(1, '\0'), 1, true},
      {"\x7f", 1, true},
      {"\xc2\x80", 2, true},
      {"\xdf\xbf", 2, true},
      {"\xe0\xa0\x80", 3, true},
      {"\xed\x9f\xbf", 3, true},              // U+D7FF, the last before the surrogates
      {"\xee\x80\x80", 3, true},
      {"\xef\xbf\xbf", 3, true},
      {"\xf0\x90\x80\x80", 4, true},
      {"\xf4\x8f\xbf\xbf", 4, true},          // U+10FFFF
      {"\xe2\x82\xac and more", 3, true},
      // Rejected: continuation bytes alone, overlong forms, surrogates, beyond
      // U+10FFFF, bytes that never occur, sequences cut short.
      {"\x80", 0, false},
      {"\xbf", 0, false},
      {"\xc0\x80", 0, false},
      {"\xc1\xbf", 0, false},
      {"\xe0\x9f\xbf", 0, false},
      {"\xf0\x8f\xbf\xbf", 0, false},
      {"\xed\xa0\x80", 0, false},             // U+D800
      {"\xed\xbf\xbf", 0, false},             // U+DFFF
      {"\xf4\x90\x80\x80", 0, false},
      {"\xf5\x80\x80\x80", 0, false},
      {"\xff", 0, false},
      {"\xc2", 0, false},
      {"\xe2\x82", 0, false},
      {"\xf0\x90\x80", 0, false},
      {"\xc2\x41", 0, false},
      {"\xe2\x82\x41", 0, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Utf8SequenceLength(c.input, 0), c.first) << HexEncode(c.input);
    EXPECT_EQ(IsValidUtf8(c.input), c.valid) << HexEncode(c.input);
  }
  EXPECT_TRUE(IsValidUtf8(""));
  // A sequence is judged where it starts, and does not run past the end.
  const std::string mixed = "a\xc3\xa9\x80";
  // Offset 1 begins a two-byte sequence; offset 3 is a continuation byte with no lead, and that
  // one byte makes the whole string invalid.
  EXPECT_EQ(Utf8SequenceLength(mixed, 1), 2u);
  EXPECT_EQ(Utf8SequenceLength(mixed, 3), 0u);
  EXPECT_FALSE(IsValidUtf8(mixed));
  // The third byte is there in memory but outside the view, so a helper that ignored the view's
  // size would return 3 here.
  EXPECT_EQ(Utf8SequenceLength(std::string_view("\xe2\x82\xac", 2), 0), 0u);
}

TEST(StringsTest, CleanFilePath) {
  // A ".." removes the part before it if there is one: in a/../.. the first cancels a and the
  // second stays, giving "..". At the root there is nothing to climb, so it is dropped. A relative
  // result may still lead upwards, as ../etc/passwd does.
  static const struct {
    const char* input;
    const char* want;
  } kCases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/var/lib/ombrix/items/", "/var/lib/ombrix/items"},
      {"items/../../etc/passwd", "../etc/passwd"},
      {"a/.../b", "a/.../b"},
      // Already clean: given back as they are.
      {"a/b", "a/b"},
      {"/a", "/a"},
      {"..a/b.", "..a/b."},
      {"/srv/items/0f4c8d2e-1b7a-4c3e-9f5d-2a6b8c0d4e1f", "/srv/items/0f4c8d2e-1b7a-4c3e-9f5d-2a6b8c0d4e1f"},
      // One part away from clean, at each end and in the middle.
      {"./a/b", "a/b"},
      {"a/b/.", "a/b"},
      {"a/./b", "a/b"},
      {"/a/b/", "/a/b"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CleanFilePath(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace ombrix::base
